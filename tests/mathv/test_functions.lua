-- Component-wise math functions: rounding and its signed zeros, domain edges, the bound
-- and blend functions, and the flat pass against the element pass.
local h = require("helpers")
local unpack = unpack or table.unpack
local vec3 = math.vec3
local nan, inf = 0 / 0, 1 / 0
-- computed, since Lua 5.1 merges the constants 0 and -0
local negzero = -tonumber("0")
local pi = math.pi

test("rounding gives +0 for zero results and keeps whole values", function()
    local cases = {
        -- input, floor, ceil, fract, sign
        {-1.5, -2, -1, 0.5, -1}, {-0.5, -1, 0, 0.5, -1}, {0.5, 0, 1, 0.5, 1}, {2, 2, 2, 0, 1},
        -- fract is a - floor(a) as written, so -0 stays -0
        {-0.25, -1, 0, 0.75, -1}, {negzero, 0, 0, negzero, 0}, {0, 0, 0, 0, 0}, {-3, -3, -3, 0, -1}, {7, 7, 7, 0, 1},
        {inf, inf, inf, nan, 1}, {-inf, -inf, -inf, nan, -1}, {nan, nan, nan, nan, 0},
    }
    -- values from which every float (double) is whole, and their neighbours
    local big = {
        float = {2 ^ 23, -2 ^ 23, 2 ^ 23 + 1, 2 ^ 24 + 2, 2 ^ 30, -2 ^ 31, 2 ^ 40, 3e38},
        double = {2 ^ 52, -2 ^ 52, 2 ^ 52 + 1, 2 ^ 53 + 2, 2 ^ 63, -2 ^ 64, 1e300},
    }
    for _, t in ipairs({"float", "double"}) do
        for _, c in ipairs(cases) do
            local v = h.view(t, {c[1]})
            local what = t .. " " .. tostring(c[1])
            h.expect_list(mathv.floor(v), {c[2]}, "floor " .. what)
            h.expect_list(mathv.ceil(v), {c[3]}, "ceil " .. what)
            h.expect_list(mathv.fract(v), {c[4]}, "fract " .. what)
            h.expect_list(mathv.sign(v), {c[5]}, "sign " .. what)
        end
        for _, x in ipairs(big[t]) do
            local v = h.view(t, {x})
            local stored = h.list(v)[1]
            local what = t .. " " .. string.format("%.17g", x)
            h.expect_list(mathv.floor(v), {stored}, "floor " .. what)
            h.expect_list(mathv.ceil(v), {stored}, "ceil " .. what)
            h.expect_list(mathv.fract(v), {0}, "fract " .. what)
        end
        -- just below the limit the fraction still counts
        local below = t == "float" and 2 ^ 22 + 0.5 or 2 ^ 51 + 0.5
        h.expect_list(mathv.floor(h.view(t, {below, -below})), {below - 0.5, -below - 0.5}, t .. " below the limit")
        h.expect_list(mathv.ceil(h.view(t, {below, -below})), {below + 0.5, -below + 0.5}, t .. " below the limit")
        h.expect_list(mathv.abs(h.view(t, {negzero, -2, inf, -inf})), {0, 2, inf, inf}, "abs " .. t)
    end
end)

test("angles, logarithms and their domain edges", function()
    for _, t in ipairs({"float", "double"}) do
        local eps = t == "float" and 1e-6 or 1e-15
        local y, x = h.view(t, {1, 0, -1, 0}), h.view(t, {0, -1, 0, 1})
        local r = h.list(mathv.atan2(y, x))
        expect_near(r[1], pi / 2, eps, t .. " atan2(1, 0)")
        expect_near(r[2], pi, 2 * eps, t .. " atan2(0, -1)")
        expect_near(r[3], -pi / 2, eps, t .. " atan2(-1, 0)")
        expect_eq(r[4], 0, t .. " atan2(0, 1)")
        h.expect_list(mathv.log(h.view(t, {0, -1, 1})), {-inf, nan, 0}, t .. " log")
        h.expect_list(mathv.acos(h.view(t, {2, -2, 1})), {nan, nan, 0}, t .. " acos")
        h.expect_list(mathv.asin(h.view(t, {2, 0})), {nan, 0}, t .. " asin")
        local a = h.list(mathv.atan(h.view(t, {inf, -inf})))
        expect_near(a[1], pi / 2, eps, t .. " atan(inf)")
        expect_near(a[2], -pi / 2, eps, t .. " atan(-inf)")
        h.expect_list(mathv.sin(h.view(t, {inf})), {nan}, t .. " sin(inf)")
    end
    -- double views give the C library's double results
    local xs = h.randoms(200, -10, 10, 3)
    local d = h.view("double", xs)
    local fns = {"sin", "cos", "tan", "atan"}
    for _, fname in ipairs(fns) do
        local r = h.list(mathv[fname](d))
        for k = 1, #xs do expect_near(r[k], math[fname](xs[k]), 4e-16 * math.max(1, math.abs(r[k])), fname) end
    end
end)

test("min, max, clamp and mix", function()
    for _, t in ipairs({"float", "double"}) do
        local a, b = h.view(t, {1, 5, -2, nan, 1, negzero}), h.view(t, {3, 4, -2, 1, nan, 0})
        -- the formulas taken literally: max is a if a > b, else b
        h.expect_list(mathv.max(a, b), {3, 5, -2, 1, nan, 0}, "max " .. t)
        h.expect_list(mathv.min(a, b), {1, 4, -2, 1, nan, 0}, "min " .. t)
        local v = h.view(t, {-1, 0.25, 3, nan})
        h.expect_list(mathv.clamp(v, 0, 1), {0, 0.25, 1, nan}, "clamp " .. t)
        h.expect_list(mathv.clamp(v, 2, 1), {2, 2, 1, nan}, "lower above upper " .. t)
        local p, q = h.view(t, {1, -4, 10}), h.view(t, {5, 4, 10})
        h.expect_list(mathv.mix(p, q, 0), {1, -4, 10}, "mix at 0 " .. t)
        h.expect_list(mathv.mix(p, q, 0.25), {2, -2, 10}, "mix at 0.25 " .. t)
        h.expect_list(mathv.mix(p, q, h.view(t, {1, 0.5, 3})), {5, 0, 10}, "mix by a view " .. t)
        h.expect_list(mathv.mix(p, q, 2), {9, 12, 10}, "mix does not limit its blend " .. t)
    end
    -- a vec3 lower bound and a number upper bound broadcast over a vec3 view
    local v = h.view("vec3", {vec3(-5, 0.5, 9), vec3(0, 0, 0)})
    h.expect_list(mathv.clamp(v, vec3(0, 1, 2), 3), {{0, 1, 3}, {0, 1, 2}})
    local t = h.new("vec3", 2)
    expect_eq(t:clamp(v, vec3(0, 1, 2), 3), t)
    h.expect_list(t, {{0, 1, 3}, {0, 1, 2}}, "clamp into a target")
    v:floor(v)
    h.expect_list(v, {{-5, 0, 9}, {0, 0, 0}}, "floor in place")
end)

test("packed and strided views give identical results", function()
    local values = {-2.75, -1.5, -0.5, negzero, 0, 0.25, 0.5, 1.5, 2 ^ 23, -2 ^ 60, inf, -inf, nan, 1e-40, 3.3,
        -7.125, 1e20, -0.75, 12.5, 0.1}
    local seconds = {}
    local thirds = {}
    for i = 1, #values do
        seconds[i] = values[#values + 1 - i]
        thirds[i] = values[(i * 7) % #values + 1]
    end
    local fns = {
        {"floor", 1}, {"ceil", 1}, {"fract", 1}, {"sign", 1}, {"abs", 1}, {"sin", 1}, {"log", 1}, {"min", 2},
        {"max", 2}, {"atan2", 2}, {"clamp", 3}, {"mix", 3},
    }
    for _, t in ipairs({"float", "double"}) do
        local packed = {h.view(t, values), h.view(t, seconds), h.view(t, thirds)}
        local strided = {h.strided(t, values), h.strided(t, seconds), h.strided(t, thirds)}
        for _, f in ipairs(fns) do
            local name, k = f[1], f[2]
            local what = name .. " " .. t
            local flat = h.list(mathv[name](unpack(packed, 1, k)))
            h.expect_list(mathv[name](unpack(strided, 1, k)), flat, what .. " strided")
            -- a strided target makes the element pass with packed operands
            local target = h.strided(t, values)
            target[name](target, unpack(packed, 1, k))
            h.expect_list(target, flat, what .. " into a strided target")
        end
    end
    -- and for vector views, including a broadcasting operand
    local v = h.new("vec4", 5)
    v:set(values)
    local sv = ko.buffer(48 * 5):view("vec4", 0, 48)
    sv:set(values)
    for _, name in ipairs({"floor", "ceil", "fract", "sign", "abs"}) do
        h.expect_list(mathv[name](sv), h.list(mathv[name](v)), name .. " vec4")
    end
    h.expect_list(mathv.mix(sv, v, h.view("float", {0, 0.5, 1, 2, 3})),
        h.list(mathv.mix(v, v + 0, h.view("float", {0, 0.5, 1, 2, 3}))), "mix vec4 with a blend per element")
end)

test("math function faults", function()
    local f = h.view("float", {1, 2})
    local d = h.view("double", {1, 2})
    local cases = {
        {"invalid argument types for function mathv.max", mathv.max, d, f},
        {"invalid argument types for function mathv.abs", mathv.abs, h.view("int", {1, 2})},
        {"invalid argument types for function mathv.sin", mathv.sin, h.view("ubyte", {1, 2})},
        {"invalid argument types for function mathv.floor", mathv.floor, h.view("ushort_norm", {1, 2})},
        {"too many arguments for mathv.sin", mathv.sin, f, f},
        {"too many arguments for mathv.clamp", mathv.clamp, f, f, f, f},
        {"too many arguments for mathv.atan2", mathv.atan2, f, f, f},
        {"invalid argument types for function mathv.mix", mathv.mix, f, f},
        {"invalid argument types for function mathv.atan2", mathv.atan2, f},
        {"no arguments given for mathv.cos", mathv.cos},
        {"in call to mathv.clamp at least one argument must be a view", mathv.clamp, 1, 2, 3},
        {"in call to mathv.min argument 2 has 3 components, but previous arguments have 2 components", mathv.min,
            h.new("vec2", 2), h.new("vec3", 2)},
        {"target view has incorrect type (expecting float, got double)", d.sin, d, f},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
    local t = h.view("float", {9, 9})
    expect_error("invalid argument types for function mathv.max", t.max, t, f, d)
    h.expect_list(t, {9, 9}, "a failed call leaves the target alone")
end)
