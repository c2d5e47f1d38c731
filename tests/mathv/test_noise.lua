-- Perlin and simplex noise over views of positions.
local h = require("helpers")
local unpack = unpack or table.unpack
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4

local N = 64
local double_types = {[1] = "double", [2] = "dvec2", [3] = "dvec3", [4] = "dvec4"}
local float_types = {[1] = "float", [2] = "vec2", [3] = "vec3", [4] = "vec4"}
local value_of = {
    [1] = function(c) return c[1] end,
    [2] = function(c) return vec2(c[1], c[2]) end,
    [3] = function(c) return vec3(c[1], c[2], c[3]) end,
    [4] = function(c) return vec4(c[1], c[2], c[3], c[4]) end,
}

local function positions(types, c, seed)
    local v = h.new(types[c], N)
    v:set(h.randoms(N * c, -8, 8, seed))
    return v
end

test("double views give the scalar noise of the same points", function()
    for c = 1, 4 do
        local p = positions(double_types, c, 10 + c)
        local rep = positions(double_types, c, 20 + c)
        rep = mathv.add(mathv.floor(mathv.abs(rep)), 1) -- whole periods from 1 to 9
        local pe, re = h.elements(p), h.elements(rep)
        local plain, periodic, simplex = mathv.perlin(p), mathv.perlin(p, rep), mathv.simplex(p)
        expect_eq(ko.type(plain), ko.type(h.new("double", 1)), "a double result")
        for k = 1, N do
            local pv, rv = value_of[c](pe[k]), value_of[c](re[k])
            local what = c .. " components element " .. k
            expect_eq(plain[k], math.perlin(pv), "perlin " .. what)
            expect_eq(periodic[k], math.perlin(pv, rv), "periodic perlin " .. what)
            expect_eq(simplex[k], math.simplex(pv), "simplex " .. what)
        end
    end
end)

test("a period of 4 repeats along both axes", function()
    local p = positions(float_types, 2, 31)
    local rep = vec2(4, 4)
    local base = h.list(mathv.perlin(p, rep))
    for _, shift in ipairs({vec2(4, 0), vec2(0, 4), vec2(-8, 12)}) do
        local moved = mathv.perlin(p + shift, rep)
        for k = 1, N do
            expect_near(moved[k], base[k], 1e-5, "shifted by " .. tostring(shift) .. " element " .. k)
        end
    end
    -- without the period the same shift changes the noise somewhere
    local free, shifted = h.list(mathv.perlin(p)), h.list(mathv.perlin(p + vec2(4, 0)))
    local differs = false
    for k = 1, N do differs = differs or math.abs(free[k] - shifted[k]) > 1e-3 end
    expect_true(differs, "plain perlin does not repeat")
end)

test("a one-component position is the point (x, 0)", function()
    for _, types in ipairs({float_types, double_types}) do
        local x = positions(types, 1, 41)
        local xy = mathv.vec2(x, 0)
        h.expect_list(mathv.perlin(x), h.list(mathv.perlin(xy)), "perlin " .. types[1])
        h.expect_list(mathv.simplex(x), h.list(mathv.simplex(xy)), "simplex " .. types[1])
        h.expect_list(mathv.perlin(x, 3), h.list(mathv.perlin(xy, vec2(3, 1))), "periodic perlin " .. types[1])
    end
end)

test("double simplex is the float result widened", function()
    for c = 1, 4 do
        local d = positions(double_types, c, 50 + c)
        local f = h.new(float_types[c], N)
        f:set(h.randoms(N * c, -8, 8, 50 + c))
        local r = mathv.simplex(d)
        expect_eq(ko.type(r), ko.type(h.new("double", 1)), "a double result")
        h.expect_list(r, h.list(mathv.simplex(f)), "simplex " .. c)
    end
end)

test("noise results go into a target, constants fit every element", function()
    local p = positions(float_types, 3, 61)
    local t = h.new("float", N)
    expect_eq(t:perlin(p, vec3(2, 3, 4)), t)
    h.expect_list(t, h.list(mathv.perlin(p, vec3(2, 3, 4))))
    t:simplex(p)
    h.expect_list(t, h.list(mathv.simplex(p)))
end)

test("noise faults", function()
    local p2 = h.new("vec2", 3)
    local p3 = h.new("vec3", 3)
    local d2 = h.new("dvec2", 3)
    local m4 = h.new("mat4", 3)
    local cases = {
        {"invalid argument types for function mathv.perlin", mathv.perlin, p2, vec3(1, 2, 3)},
        {"invalid argument types for function mathv.perlin", mathv.perlin, p2, p3},
        {"invalid argument types for function mathv.perlin", mathv.perlin, p2, d2},
        {"invalid argument types for function mathv.perlin", mathv.perlin, m4},
        {"invalid argument types for function mathv.perlin", mathv.perlin, h.new("int2", 3)},
        {"invalid argument types for function mathv.simplex", mathv.simplex, h.new("short", 3)},
        {"invalid argument types for function mathv.simplex", mathv.simplex, m4},
        {"too many arguments for mathv.perlin", mathv.perlin, p2, p2, p2},
        {"too many arguments for mathv.simplex", mathv.simplex, p2, p2},
        {"in call to mathv.perlin at least one argument must be a view", mathv.perlin, vec2(1, 2)},
        {"target view has incorrect type (expecting float, got double)", p2.perlin, h.new("double", 3), p2},
        {"target view has incorrect number of components (expecting 1, got 2)", p2.simplex, p2, p2},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
end)
