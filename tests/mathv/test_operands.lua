-- Operands, the count and component rules, result views and targets, through add.
local h = require("helpers")
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4
local mat2, mat3, mat4, quat = math.mat2, math.mat3, math.mat4, math.quat

test("every failure has its own message, raised in order", function()
    local f3 = h.view("float", {1, 2, 3})
    local f4 = h.view("float", {1, 2, 3, 4})
    local v2 = h.view("vec2", {vec2(1, 2), vec2(3, 4), vec2(5, 6)})
    local v3 = h.view("vec3", {vec3(1), vec3(2), vec3(3)})
    local d3 = h.view("double", {1, 2, 3})
    local n3 = h.view("ubyte_norm", {0, 0, 0})
    local freed = ko.buffer(12)
    local fv = freed:view("float")
    freed:free()
    local cases = {
        -- a later fault never hides an earlier one
        {"too many arguments for mathv.add", function() return mathv.add(f3, "x", f4) end},
        {"too many arguments for mathv.add", function() return f3:add(f3, f3, f3) end},
        {"no arguments given for mathv.add", function() return mathv.add() end},
        {"no arguments given for mathv.add", function() return f3:add() end},
        {"invalid argument types for function mathv.add", function() return mathv.add("x", f4) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3, "1") end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3, mat2(1)) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3, quat(0.5)) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3, {1}) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3, true) end},
        -- the bad kind at position 1 is found before the freed view at position 2
        {"invalid argument types for function mathv.add", function() return mathv.add(nil, fv) end},
        {"attempt to access freed buffer", function() return mathv.add(fv, "x") end},
        {"in call to mathv.add argument 2 has size 4, but previous arguments have size 3",
            function() return mathv.add(f3, f4) end},
        -- sizes come before the components
        {"in call to mathv.add argument 2 has size 4, but previous arguments have size 3",
            function() return mathv.add(v2, f4) end},
        {"in call to mathv.add at least one argument must be a view", function() return mathv.add(1, 2) end},
        {"in call to mathv.add at least one argument must be a view", function() return mathv.add(vec3(1), 2) end},
        {"in call to mathv.add argument 2 has 3 components, but previous arguments have 2 components",
            function() return mathv.add(v2, v3) end},
        {"in call to mathv.add argument 2 has 3 components, but previous arguments have 2 components",
            function() return mathv.add(v2, vec3(1)) end},
        -- positions are counted without the receiver
        {"in call to mathv.add argument 2 has 3 components, but previous arguments have 2 components",
            function() return f3:add(v2, v3) end},
        {"in call to mathv.sub argument 2 has size 4, but previous arguments have size 3",
            function() return f4:sub(f3, f4) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(f3, d3) end},
        {"invalid argument types for function mathv.add", function() return mathv.add(n3, 1) end},
        {"target view has incorrect type (expecting float, got double)", function() return d3:add(f3, 1) end},
        {"target view has incorrect number of components (expecting 1, got 3)", function() return v3:add(f3, 1) end},
        {"expecting at least 1 argument", function() return f3.add() end},
        {"attempt to access freed buffer", function() return fv:add(f3, 1) end},
    }
    for _, c in ipairs(cases) do
        expect_error(c[1], c[2])
    end
end)

test("a failed call leaves its target untouched", function()
    local t = h.view("float", {5, 6, 7})
    local b = t.buffer
    local calls = {
        function() return t:add(h.view("float", {1, 2}), h.view("float", {1, 2, 3})) end,
        function() return t:add(h.view("double", {1, 2, 3}), 1) end,
        function() return t:add(h.view("vec2", {vec2(1), vec2(1), vec2(1)}), 1) end,
        function() return t:add(t, "x") end,
        function() return t:pow(h.view("int", {1, 2, 3}), 2) end,
    }
    for _, f in ipairs(calls) do
        expect_error(nil, f)
        h.expect_list(t, {5, 6, 7}, "target after a failure")
    end
end)

test("numbers, vectors and matrices take part in every element", function()
    local v = h.view("vec3", {vec3(1, 2, 3), vec3(4, 5, 6)})
    h.expect_list(v + 1, {{2, 3, 4}, {5, 6, 7}})
    h.expect_list(v + vec3(10, 20, 30), {{11, 22, 33}, {14, 25, 36}})
    h.expect_list(vec3(10, 20, 30) - v, {{9, 18, 27}, {6, 15, 24}})
    local one = h.view("float", {1, 2})
    h.expect_list(one + vec3(10, 20, 30), {{11, 21, 31}, {12, 22, 32}}, "a one-component view broadcasts")
    local m = mathv.add(one, mat4(1))
    expect_eq(#m, 2)
    expect_eq(m[2][1][1], 3, "mat4 values add column by column")
    expect_eq(m[2][1][2], 2)
    expect_eq(ko.type(mathv.add(one, mat3(1))), "F32_view")
    expect_eq(#mathv.add(one, mat3(1)).buffer, 2 * 9 * 4, "nine floats per element")
end)

test("results go to a new packed view or into the target", function()
    local v = h.view("float", {1, 2, 3})
    local w = v + 1
    expect_true(rawequal(w.buffer, w.buffer) and w ~= v, "operators make a new view")
    h.expect_list(v, {1, 2, 3}, "v + 1 leaves v alone")
    expect_eq(#w.buffer, 12, "the new view is packed")
    expect_true(rawequal(v:add(v, 1), v), "the method returns its receiver")
    h.expect_list(v, {2, 3, 4})

    -- A longer target keeps its later elements; a shorter one computes only its own.
    local long = h.view("float", {0, 0, 0, 0, 9})
    long:slice(1, 5):add(h.view("float", {1, 2, 3, 4, 5}), 10)
    h.expect_list(long, {11, 12, 13, 14, 15})
    local src = h.view("float", {1, 2, 3})
    local short = h.view("float", {7, 7})
    short:add(src, src:slice(1))
    h.expect_list(short, {2, 4}, "only the target's two elements are computed")
    local big = h.view("float", {0, 0, 0, 0, 9})
    big:add(src, 1)
    h.expect_list(big, {2, 3, 4, 0, 9}, "elements past the count keep their values")

    -- Empty operands make an empty result; an empty target is returned unchanged.
    local e = mathv.add(ko.buffer(0):view("float"), 1)
    expect_eq(#e, 0)
    expect_eq(#e.buffer, 0)
    local t = h.view("float", {3})
    expect_true(rawequal(t:add(ko.buffer(0):view("float"), 1), t))
    h.expect_list(t, {3})
end)

test("a strided target is written element by element", function()
    local t = h.strided("vec3", {vec3(0), vec3(0)})
    local a = h.view("vec3", {vec3(1, 2, 3), vec3(4, 5, 6)})
    t:add(a, vec3(1, 1, 1))
    h.expect_list(t, {{2, 3, 4}, {5, 6, 7}})
    -- the bytes between elements stay zero
    local bytes = t.buffer:view("float")
    expect_eq(bytes[4], 0)
    expect_eq(bytes[9], 5)
end)

test("results inside a buffer pool run are pool buffers", function()
    local kept
    local a = h.view("float", {1, 2})
    ko.buffer_pool(function()
        kept = a + a
        h.expect_list(kept, {2, 4})
    end)
    expect_error("attempt to access freed buffer", function() return kept[1] end)
    h.expect_list(a + a, {2, 4}, "outside a run results are ordinary buffers")
end)

test("mul multiplies component-wise unless a matrix takes part", function()
    local v = h.view("vec3", {vec3(1, 2, 3), vec3(-1, 0, 4)})
    h.expect_list(v * 2, {{2, 4, 6}, {-2, 0, 8}})
    h.expect_list(2 * v, {{2, 4, 6}, {-2, 0, 8}})
    h.expect_list(mathv.mul(v, vec3(1, 10, 100)), {{1, 20, 300}, {-1, 0, 400}})
    expect_error("too many arguments for mathv.vec_mul", mathv.mul, v, 2, 3)
    expect_error("invalid argument types for function mathv.vec_mul", mathv.mul, v, "2")
    -- a matrix on either side makes it the matrix product, with its own messages
    h.expect_list(v * mat3(2), {{2, 4, 6}, {-2, 0, 8}})
    expect_error("invalid argument types for function mathv.mat_mul", function() return mat4(1) * v end)
    local freed = ko.buffer(8)
    local fv = freed:view("float")
    freed:free()
    expect_error("attempt to access freed buffer", mathv.mul, fv, 2)
end)

test("the value operators hand a view on the right over", function()
    local v = h.view("vec3", {vec3(1, 2, 3), vec3(4, 5, 6)})
    h.expect_list(vec3(1, 2, 3) + v, {{2, 4, 6}, {5, 7, 9}})
    h.expect_list(vec3(1, 2, 3) - v, {{0, 0, 0}, {-3, -3, -3}})
    h.expect_list(vec3(8, 10, 12) / v, {{8, 5, 4}, {2, 2, 2}})
    h.expect_list(vec3(2, 2, 2) * v, {{2, 4, 6}, {8, 10, 12}})
    h.expect_list(-v, {{-1, -2, -3}, {-4, -5, -6}})
    h.expect_list(v % 4, {{1, 2, 3}, {0, 1, 2}})
    h.expect_list(v ^ 2, {{1, 4, 9}, {16, 25, 36}})
end)

test("the mathv table and the view methods", function()
    local names = {"range", "random", "cart", "mul", "sum", "greatest", "least", "add", "sub", "vec_mul", "div",
        "mod", "pow", "unm", "abs", "acos", "asin", "atan", "atan2", "ceil", "clamp", "cos", "floor", "fract", "log",
        "max", "min", "mix", "sign", "sin", "tan", "lt", "lte", "gt", "gte", "and_", "or_", "not_", "vec2", "vec3",
        "vec4", "mat3", "mat4", "mat_mul", "cross", "distance", "dot", "inverse", "length", "normalize", "perlin",
        "simplex", "filter", "eq"}
    for _, n in ipairs(names) do expect_eq(type(mathv[n]), "function", "mathv." .. n) end
    local v = h.view("float", {1})
    for _, n in ipairs({"range", "random", "cart", "mul", "sum", "greatest", "least"}) do
        expect_eq(v[n], nil, n .. " has no method form")
    end
    expect_near(mathv.sin(v)[1], math.sin(1), 1e-7, "mathv.sin")
    local t = h.view("float", {0})
    expect_eq(t:sin(v), t, "a method returns its receiver")
    expect_near(t[1], math.sin(1), 1e-7, "the receiver holds the result")
    expect_true(package.loaded.mathv == mathv)
end)

test("a target overlapping an operand is written in element order", function()
    local cases = {
        -- target slice start, operand slice start, expected buffer afterwards
        {2, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1, 2, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 20}},
        {3, 1, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}},
    }
    for _, c in ipairs(cases) do
        local list = {}
        for i = 1, 20 do list[i] = i end
        for _, t in ipairs({"float", "double", "int"}) do
            local v = h.view(t, list)
            local n = 20 - math.max(c[1], c[2]) + 1
            v:slice(c[1], n):add(v:slice(c[2], n), 0)
            h.expect_list(v, c[3], t .. " target at " .. c[1] .. ", operand at " .. c[2])
        end
    end
end)
