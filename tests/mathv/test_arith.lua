-- Component-wise arithmetic per base type, and the flat pass against the element pass.
local h = require("helpers")
local vec3 = math.vec3
local nan, inf = 0 / 0, 1 / 0
-- computed, since Lua 5.1 merges the constants 0 and -0
local negzero = -tonumber("0")

local function apply(op, a, b)
    if op == "unm" then return mathv.unm(a) end
    return mathv[op](a, b)
end

test("results per base type", function()
    local cases = {
        -- type, op, a, b, expected
        {"ubyte", "add", 200, 100, 44}, {"ubyte", "sub", 3, 5, 254}, {"ubyte", "vec_mul", 16, 16, 0},
        {"ubyte", "div", 7, 2, 3}, {"ubyte", "mod", 7, 3, 1}, {"ubyte", "unm", 1, nil, 255},
        {"byte", "div", -7, 2, -3}, {"byte", "mod", -7, 3, -1}, {"byte", "unm", -128, nil, -128},
        {"byte", "add", 127, 1, -128}, {"byte", "vec_mul", -128, -1, -128},
        {"ushort", "add", 65535, 2, 1}, {"ushort", "vec_mul", 256, 256, 0}, {"short", "sub", -32768, 1, 32767},
        {"short", "mod", 7, -3, 1}, {"short", "unm", -32768, nil, -32768},
        {"uint", "sub", 0, 1, 4294967295}, {"uint", "vec_mul", 65536, 65536, 0},
        {"uint", "div", 4294967295, 2, 2147483647}, {"uint", "mod", 4294967295, 10, 5},
        {"uint", "unm", 1, nil, 4294967295},
        {"int", "add", 2147483647, 1, -2147483648}, {"int", "vec_mul", 65536, 65536, 0},
        {"int", "vec_mul", -2147483648, -1, -2147483648}, {"int", "div", -7, 2, -3}, {"int", "mod", -7, 3, -1},
        {"int", "unm", -2147483648, nil, -2147483648},
        {"float", "mod", -7, 3, 2}, {"float", "mod", 7, -3, -2}, {"float", "div", 1, 0, inf},
        {"float", "div", -1, 0, -inf}, {"float", "mod", 5, 0, nan}, {"float", "unm", 0, nil, negzero},
        {"float", "add", 0.5, 0.25, 0.75}, {"float", "pow", 2, 0.5, math.sqrt(2)},
        {"double", "mod", -7, 3, 2}, {"double", "mod", 5.5, 2, 1.5}, {"double", "unm", 0, nil, negzero},
        {"double", "pow", 2, 0.5, math.sqrt(2)}, {"double", "pow", 9, 0.5, 3}, {"double", "div", 0, 0, nan},
        {"double", "sub", 0.3, 0.1, 0.3 - 0.1},
    }
    for _, c in ipairs(cases) do
        local t, op, a, b, expected = c[1], c[2], c[3], c[4], c[5]
        local what = t .. " " .. op .. " " .. tostring(a) .. " " .. tostring(b)
        local av = h.view(t, {a})
        local r = op == "unm" and mathv.unm(av) or mathv[op](av, h.view(t, {b}))
        if t == "float" and op == "pow" then
            expect_near(r[1], expected, 1e-6, what)
        else
            h.expect_list(r, {expected}, what)
        end
        expect_eq(ko.type(r), ko.type(av), what .. " keeps the type")
        if op ~= "unm" then
            -- the number operand gives the same as the view operand
            h.expect_list(mathv[op](av, b), h.list(r), what .. " with a number")
        end
    end
end)

test("integer division and remainder never trap", function()
    local types = {
        -- type, its most negative value
        {"ubyte", 0}, {"byte", -128}, {"ushort", 0}, {"short", -32768}, {"uint", 0}, {"int", -2147483648},
    }
    for _, c in ipairs(types) do
        local t, min = c[1], c[2]
        local a = h.view(t, {7, min, 0, min})
        local zero = h.view(t, {0, 0, 0, 0})
        h.expect_list(mathv.div(a, zero), {0, 0, 0, 0}, t .. " / 0")
        h.expect_list(mathv.mod(a, zero), {0, 0, 0, 0}, t .. " mod 0")
        h.expect_list(mathv.div(a, 0), {0, 0, 0, 0}, t .. " / number 0")
        if min < 0 then
            local m1 = h.view(t, {-1, -1, -1, -1})
            h.expect_list(mathv.div(a, m1), {-7, min, 0, min}, t .. " / -1 wraps at the minimum")
            h.expect_list(mathv.mod(a, m1), {0, 0, 0, 0}, t .. " mod -1")
        end
        -- the element pass gives the same as the flat pass
        local sa = h.strided(t, {7, min, 0, min})
        h.expect_list(mathv.div(sa, h.strided(t, {0, 0, 0, 0})), {0, 0, 0, 0}, t .. " strided / 0")
    end
end)

test("a float view with a number adds the number rounded to single precision", function()
    local v = h.view("float", {0, 1})
    local r = v + 0.1
    expect_eq(r[1], h.view("float", {0.1})[1])
    expect_true(r[1] ~= 0.1, "the double 0.1 is not stored")
    h.expect_list(h.view("ubyte", {1, 2}) + 300, {45, 46}, "300 is 44 as a ubyte")
    h.expect_list(mathv.unm(h.view("float", {1}), "ignored"), {-1}, "unm ignores later arguments")
end)

test("operations refuse the types they do not support", function()
    local cases = {
        {"invalid argument types for function mathv.pow", function() return mathv.pow(h.view("int", {4}), 0.5) end},
        {"invalid argument types for function mathv.pow", function() return mathv.pow(h.view("ubyte", {4}), 2) end},
        {"invalid argument types for function mathv.add",
            function() return mathv.add(h.view("float", {1}), h.view("double", {1})) end},
        {"invalid argument types for function mathv.mod",
            function() return mathv.mod(h.view("ushort_norm", {1}), h.view("ushort_norm", {1})) end},
        {"invalid argument types for function mathv.unm", function() return mathv.unm(h.view("byte_norm", {1})) end},
        {"invalid argument types for function mathv.unm", function() return -h.view("uint_elem", {1}) end},
        {"no arguments given for mathv.unm", function() return mathv.unm() end},
        {"in call to mathv.unm at least one argument must be a view", function() return mathv.unm(3) end},
        {"too many arguments for mathv.div", function() return mathv.div(1, 2, 3) end},
        {"too many arguments for mathv.pow", function() return h.view("float", {1}):pow(1, 2, 3) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

-- Values with overflow, signs, zeros and fractions for every type.
local samples = {
    float = {0, negzero, 1.5, -2.25, 1e30, -1e-30, 7, -7, 3, 0.1, 1 / 0, 1e-40},
    double = {0, negzero, 1.5, -2.25, 1e300, -1e-300, 7, -7, 3, 0.1, 1 / 0, 2 ^ 60},
    ubyte = {0, 1, 2, 7, 100, 200, 255, 128, 3, 16, 254, 9},
    byte = {0, 1, -1, 7, -7, 127, -128, 100, -100, 3, -3, 16},
    ushort = {0, 1, 2, 7, 1000, 40000, 65535, 32768, 3, 256, 65534, 9},
    short = {0, 1, -1, 7, -7, 32767, -32768, 1000, -1000, 3, -3, 256},
    uint = {0, 1, 2, 7, 100000, 3000000000, 4294967295, 2147483648, 3, 65536, 4294967294, 9},
    int = {0, 1, -1, 7, -7, 2147483647, -2147483648, 100000, -100000, 3, -3, 65536},
}

local function shift(list, k)
    local out = {}
    for i = 1, #list do out[i] = list[(i + k - 1) % #list + 1] end
    return out
end

local function as_vec3(list)
    local out = {}
    for i = 1, #list, 3 do out[#out + 1] = vec3(list[i], list[i + 1], list[i + 2]) end
    return out
end

test("the flat and the element pass agree bit for bit", function()
    local ops = {"add", "sub", "vec_mul", "div", "mod", "pow", "unm"}
    for t, a in pairs(samples) do
        local b = shift(a, 5)
        local vt = ({float = "vec3", double = "dvec3"})[t] or (t .. "3")
        for _, op in ipairs(ops) do
            if op ~= "pow" or t == "float" or t == "double" then
                local what = t .. " " .. op
                -- packed views take the flat pass, stride-32 copies the element pass
                local flat = apply(op, h.view(t, a), h.view(t, b))
                local elem = apply(op, h.strided(t, a), h.strided(t, b))
                expect_eq(h.bytes(elem), h.bytes(flat), what .. ": strided")
                -- the same through a target: written in place over the strided copy
                local target = h.strided(t, a)
                if op == "unm" then target:unm(target) else target[op](target, target, h.strided(t, b)) end
                h.expect_list(target, h.list(flat), what .. ": strided target")
                local packed_target = h.view(t, a)
                if op == "unm" then packed_target:unm(packed_target)
                else packed_target[op](packed_target, packed_target, h.view(t, b)) end
                expect_eq(h.bytes(packed_target), h.bytes(flat), what .. ": in place")
                if op ~= "unm" then
                    -- a constant number on either side
                    local k = b[3]
                    local kflat = mathv[op](h.view(t, a), k)
                    expect_eq(h.bytes(mathv[op](h.strided(t, a), k)), h.bytes(kflat), what .. " number")
                    local kleft = mathv[op](k, h.view(t, a))
                    expect_eq(h.bytes(mathv[op](k, h.strided(t, a))), h.bytes(kleft), what .. " number first")
                    -- a one-component view against a three-component view, both packed
                    local one = {}
                    for i = 1, #a / 3 do one[i] = b[i] end
                    local wide = mathv[op](h.view(vt, as_vec3(a)), h.view(t, one))
                    local expect = {}
                    for i = 1, #a do expect[i] = a[i] end
                    local per = h.view(t, expect)
                    local rep = {}
                    for i = 1, #a do rep[i] = one[math.floor((i - 1) / 3) + 1] end
                    local ref = mathv[op](per, h.view(t, rep))
                    expect_eq(h.bytes(wide), h.bytes(ref), what .. " broadcast")
                end
            end
        end
    end
end)

-- Results of a megabyte and more are written with other stores; the bits must not change.
test("big new results agree with the element pass bit for bit", function()
    local ops = {"add", "sub", "vec_mul", "div", "unm"}
    for t, base in pairs({float = samples.float, double = samples.double}) do
        local esize = t == "float" and 4 or 8
        -- just over the size that streams, with a tail the vector width does not divide
        local n = math.floor(1048576 / esize) + 37
        local a, b = {}, {}
        for i = 1, n do
            a[i] = base[(i - 1) % #base + 1] * (1 + (i % 97) / 64)
            b[i] = base[(i * 5) % #base + 1] - (i % 13)
        end
        local pa, pb, sa, sb = h.view(t, a), h.view(t, b), h.strided(t, a), h.strided(t, b)
        local k = b[3]
        for _, op in ipairs(ops) do
            local forms = {{apply(op, pa, pb), apply(op, sa, sb), "views"}}
            if op ~= "unm" then
                forms[2] = {mathv[op](pa, k), mathv[op](sa, k), "number second"}
                forms[3] = {mathv[op](k, pa), mathv[op](k, sa), "number first"}
            end
            for _, f in ipairs(forms) do
                local what = t .. " " .. op .. " " .. f[3]
                local got, want = f[1], f[2]
                expect_eq(#got, n, what .. " size")
                -- both are new packed results: compare their bit patterns, so NaN and -0 count
                local gb, wb = got.buffer:view("uint"), want.buffer:view("uint")
                expect_eq(#gb, #wb, what .. " bytes")
                local bad
                for i = 1, #gb do
                    if gb[i] ~= wb[i] then
                        bad = i
                        break
                    end
                end
                expect_eq(bad, nil, what .. ": first differing word")
            end
        end
        -- a target over its own operand takes the ordinary stores and stays in place
        local r = h.view(t, a)
        r:add(r, pb)
        local ref = mathv.add(sa, sb)
        local bad
        for i = 1, n do
            if not h.same(r[i], ref[i]) then
                bad = i
                break
            end
        end
        expect_eq(bad, nil, t .. " add in place")
    end
end)
