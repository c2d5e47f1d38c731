-- Comparisons, logic and equality: ubyte masks that feed filter.
local h = require("helpers")
local unpack = unpack or table.unpack
local vec2, vec3, mat3 = math.vec2, math.vec3, math.mat3
local nan = 0 / 0

test("comparisons per type, in the operands' type", function()
    local cases = {
        -- type, a, b, expected lt, lte, gt, gte
        {"float", {nan, 1, nan, 1, 2}, {1, nan, nan, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1},
            {0, 0, 0, 1, 1}},
        {"double", {nan, -1, 0, 3}, {1, nan, -0, 4}, {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 1, 0}},
        {"ubyte", {0, 255, 7}, {255, 0, 7}, {1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {0, 1, 1}},
        {"byte", {-128, 127, -1}, {127, -128, 0}, {1, 0, 1}, {1, 0, 1}, {0, 1, 0}, {0, 1, 0}},
        {"ushort", {65535, 1}, {0, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}},
        {"short", {-32768, 5}, {32767, 4}, {1, 0}, {1, 0}, {0, 1}, {0, 1}},
        {"uint", {4294967295, 0}, {1, 1}, {0, 1}, {0, 1}, {1, 0}, {1, 0}},
        {"int", {-2147483648, 2147483647}, {0, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}},
    }
    local ops = {"lt", "lte", "gt", "gte"}
    for _, c in ipairs(cases) do
        local a, b = h.view(c[1], c[2]), h.view(c[1], c[3])
        local sa, sb = h.strided(c[1], c[2]), h.strided(c[1], c[3])
        for i, op in ipairs(ops) do
            local what = c[1] .. " " .. op
            local r = mathv[op](a, b)
            expect_eq(ko.type(r), ko.type(h.new("ubyte", 1)), what .. " gives ubyte")
            h.expect_list(r, c[3 + i], what)
            h.expect_list(mathv[op](sa, sb), c[3 + i], what .. " strided")
            local t = h.new("ubyte", #c[2])
            expect_eq(t[op](t, a, b), t, what .. " method")
            h.expect_list(t, c[3 + i], what .. " method")
        end
    end
end)

test("number operands are converted to the view's type first", function()
    local u = h.view("ubyte", {0, 254, 255})
    h.expect_list(mathv.gte(u, -1), {0, 0, 1}, "ubyte against -1 is against 255")
    h.expect_list(mathv.lt(u, 256), {0, 0, 0}, "ubyte against 256 is against 0")
    local i = h.view("int", {2, 3, 1})
    h.expect_list(mathv.lt(i, 2.9), {0, 0, 1}, "int against 2.9 is against 2")
    h.expect_list(mathv.lte(i, 2.9), {1, 0, 1})
    h.expect_list(mathv.gt(2.9, i), {0, 0, 1}, "a number on the left")
    local f = h.view("float", {0.1})
    -- 0.1 rounds to the same float as the element
    h.expect_list(mathv.gte(f, 0.1), {1}, "float against 0.1")
    local f01 = h.list(f)[1] -- 0.1 rounded to single precision, a little above 0.1
    h.expect_list(mathv.lt(f, f01), {0}, "float against its own rounding")
    h.expect_list(mathv.lt(h.view("double", {0.1}), f01), {1}, "double keeps the number")
end)

test("vector operands broadcast into component masks", function()
    local v = h.view("vec3", {vec3(1, 2, 3), vec3(3, 2, 1)})
    local r = mathv.lt(v, vec3(2, 2, 2))
    expect_eq(ko.type(r), ko.type(h.new("ubyte3", 1)))
    h.expect_list(r, {{1, 0, 0}, {0, 0, 1}}, "against a vec3 value")
    h.expect_list(mathv.gte(v, 2), {{0, 1, 1}, {1, 1, 0}}, "against a number")
    h.expect_list(mathv.gt(v, h.view("float", {0, 2})), {{1, 1, 1}, {1, 0, 0}}, "against a one-component view")
end)

test("and_, or_ and not_ on ubyte masks", function()
    local a = h.view("ubyte", {0, 1, 2, 0, 255})
    local b = h.view("ubyte", {0, 0, 7, 3, 128})
    h.expect_list(mathv.and_(a, b), {0, 0, 1, 0, 1})
    h.expect_list(mathv.or_(a, b), {0, 1, 1, 1, 1})
    h.expect_list(mathv.not_(a), {1, 0, 0, 1, 0})
    h.expect_list(mathv.and_(a, 256), {0, 0, 0, 0, 0}, "256 is 0 as a ubyte")
    h.expect_list(mathv.or_(a, 256), {0, 1, 1, 0, 1})
    h.expect_list(mathv.and_(a, 1), {0, 1, 1, 0, 1})
    a:not_(a)
    h.expect_list(a, {1, 0, 0, 1, 0}, "not_ in place")
    local a3 = h.new("ubyte3", 2)
    a3:set({1, 0, 1, 0, 0, 1})
    h.expect_list(mathv.and_(a3, h.view("ubyte", {1, 0})), {{1, 0, 1}, {0, 0, 0}}, "broadcast")
end)

test("masks select elements through filter", function()
    local x = h.view("float", {5, -1, 3, 8, 0, 2})
    local inside = mathv.and_(mathv.gt(x, 0), mathv.lt(x, 4))
    h.expect_list(mathv.filter(x, inside), {3, 2})
    h.expect_list(mathv.filter(x, mathv.not_(inside)), {5, -1, 8, 0})
    local pts = h.view("vec2", {vec2(1, 1), vec2(3, 4), vec2(0, 0.5)})
    h.expect_list(mathv.filter(pts, mathv.lt(mathv.length(pts), 2)), {{1, 1}, {0, 0.5}})
    h.expect_list(mathv.filter(pts, mathv.eq(pts, vec2(3, 4))), {{3, 4}})
end)

test("eq compares whole elements", function()
    local a = h.view("vec3", {vec3(1, 2, 3), vec3(1, 2, 3), vec3(nan, 2, 3), vec3(0, 0, 0)})
    local b = h.view("vec3", {vec3(1, 2, 3), vec3(1, 2, 4), vec3(5, 2, 3), vec3(-0, 0, 0)})
    local r = mathv.eq(a, b)
    expect_eq(ko.type(r), ko.type(h.new("ubyte", 1)), "one ubyte per element")
    h.expect_list(r, {1, 0, 1, 1}, "all components must match; NaN matches anything")
    h.expect_list(mathv.eq(a, vec3(1, 2, 3)), {1, 1, 1, 0}, "against a value")
    local f = h.view("float", {1.005, 1.02, 0.995, 0.98, nan})
    h.expect_list(mathv.eq(f, 1, 0.01), {1, 0, 1, 0, 1}, "float with an epsilon")
    h.expect_list(mathv.eq(h.view("double", {1.005, 1.02, 1}), 1, 0.01), {1, 0, 1}, "double with an epsilon")
    h.expect_list(mathv.eq(h.view("double", {1, 1 + 2 ^ -52}), 1), {1, 0}, "no epsilon is exact")
    h.expect_list(mathv.eq(h.view("int", {7, -7}), h.view("int", {7, 7})), {1, 0}, "int views")
    h.expect_list(mathv.eq(h.view("ubyte", {44, 45}), 300), {1, 0}, "a number converted to ubyte")
    -- normalized views compare their bytes
    local n1, n2 = h.new("ubyte_norm2", 3), h.new("ubyte_norm2", 3)
    n1.buffer:view("ubyte"):set({0, 255, 10, 20, 7, 7})
    n2.buffer:view("ubyte"):set({0, 255, 10, 21, 7, 7})
    h.expect_list(mathv.eq(n1, n2), {1, 0, 1}, "ubyte_norm bytes")
    -- method form
    local t = h.new("ubyte", 4)
    expect_eq(t:eq(a, b), t)
    h.expect_list(t, {1, 0, 1, 1}, "into a target")
    local m = h.view("mat3", {mat3(1), mat3(2)})
    h.expect_list(mathv.eq(m, mat3(2)), {0, 1}, "matrix elements")
end)

test("eq faults, in their order", function()
    local f3 = h.view("float", {1, 2, 3})
    local d3 = h.view("double", {1, 2, 3})
    local v3 = h.view("vec3", {vec3(1), vec3(2), vec3(3)})
    local i3 = h.view("int", {1, 2, 3})
    local n3 = h.view("ubyte_norm", {0, 0, 0})
    local cases = {
        {"mathv.eq expects 2 or 3 args", mathv.eq, f3},
        {"mathv.eq expects 2 or 3 args", mathv.eq, f3, f3, 0.1, 4},
        {"mathv.eq expects 2 or 3 args", mathv.eq},
        {"invalid argument types for function mathv.eq", mathv.eq, f3, "1"},
        {"invalid argument types for function mathv.eq", mathv.eq, f3, math.mat2(1)},
        {"in call to mathv.eq argument 2 has size 2, but previous arguments have size 3", mathv.eq, f3,
            h.view("float", {1, 2})},
        {"in call to mathv.eq at least one argument must be a view", mathv.eq, 1, 1},
        {"mathv.eq arguments must have the same type", mathv.eq, f3, d3},
        {"mathv.eq arguments must have the same number of components", mathv.eq, v3, 1},
        {"mathv.eq arguments must have the same number of components", mathv.eq, v3, f3},
        {"mathv.eq does not support arguments with base type ubyte_norm", mathv.eq, n3, 0},
        {"mathv.eq epsilon only allowed for float and double views", mathv.eq, i3, i3, 0.5},
        {"mathv.eq epsilon only allowed for float and double views", mathv.eq, n3, n3, 0},
        {"bad argument #3", mathv.eq, f3, f3, "x"},
        {"target view has incorrect type (expecting ubyte, got float)", f3.eq, f3, f3, f3},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
    local t = h.view("ubyte", {9, 9, 9})
    expect_error("mathv.eq arguments must have the same type", t.eq, t, f3, d3)
    h.expect_list(t, {9, 9, 9}, "a failed call leaves the target alone")
end)

test("comparison and logic faults", function()
    local f = h.view("float", {1, 2})
    local d = h.view("double", {1, 2})
    local u = h.view("ubyte", {1, 2})
    local cases = {
        {"too many arguments for mathv.gte", mathv.gte, f, f, f},
        {"invalid argument types for function mathv.lt", mathv.lt, f},
        {"invalid argument types for function mathv.lt", mathv.lt, f, d},
        {"invalid argument types for function mathv.gt", mathv.gt, h.view("ubyte_norm", {1, 2}), 0},
        {"invalid argument types for function mathv.and_", mathv.and_, u, h.view("byte", {1, 2})},
        {"invalid argument types for function mathv.or_", mathv.or_, u},
        {"invalid argument types for function mathv.and_", mathv.and_, f, 1},
        {"too many arguments for mathv.and_", mathv.and_, u, u, u},
        {"too many arguments for mathv.or_", mathv.or_, u, u, u},
        {"invalid argument types for function mathv.not_", mathv.not_, h.view("byte", {1, 2})},
        {"too many arguments for mathv.not_", mathv.not_, u, u},
        {"in call to mathv.not_ at least one argument must be a view", mathv.not_, 1},
        {"target view has incorrect type (expecting ubyte, got float)", f.lt, f, f, f},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
end)
