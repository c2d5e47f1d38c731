-- Vector geometry and matrix products over whole views, element by element against the
-- scalar math functions and operators of the value types.
local h = require("helpers")
local unpack = unpack or table.unpack
local vec3, vec4, mat3, mat4 = math.vec3, math.vec4, math.mat3, math.mat4

local N = 40
local double_types = {[1] = "double", [2] = "dvec2", [3] = "dvec3", [4] = "dvec4", [9] = "dmat3", [16] = "dmat4"}
local float_types = {[1] = "float", [2] = "vec2", [3] = "vec3", [4] = "vec4", [9] = "mat3", [16] = "mat4"}
local value_of = {
    [1] = function(c) return c[1] end,
    [2] = function(c) return math.vec2(c[1], c[2]) end,
    [3] = function(c) return vec3(c[1], c[2], c[3]) end,
    [4] = function(c) return vec4(c[1], c[2], c[3], c[4]) end,
    [9] = function(c) return mat3(unpack(c)) end,
    [16] = function(c) return mat4(unpack(c)) end,
}

-- A view of N random elements with c components, and the same elements as values (read
-- back from the view, so float views give their rounded values).
local seed = 1
local function random_view(types, c)
    seed = seed + 1
    local v = h.new(types[c], N)
    v:set(h.randoms(N * c, -2, 2, seed))
    local values = {}
    for k, e in ipairs(h.elements(v)) do values[k] = value_of[c](e) end
    return v, values
end

local function check(types, rel, name, got, expected)
    local what = name .. " " .. types[1]
    expect_eq(#got, #expected, what .. " size")
    for k = 1, #expected do h.expect_close(h.comps(got[k]), h.comps(expected[k]), rel, what .. " element " .. k) end
end

local precisions = {{double_types, 1e-12}, {float_types, 2e-6}}

test("cross, dot, length, distance and normalize match the scalar functions", function()
    for _, p in ipairs(precisions) do
        local types, rel = p[1], p[2]
        for _, c in ipairs({2, 3, 4}) do
            local a, av = random_view(types, c)
            local b, bv = random_view(types, c)
            local dots, lengths, distances, normals = {}, {}, {}, {}
            for k = 1, N do
                dots[k] = math.dot(av[k], bv[k])
                lengths[k] = math.length(av[k])
                distances[k] = math.distance(av[k], bv[k])
                normals[k] = math.normalize(av[k])
            end
            check(types, rel, "dot" .. c, mathv.dot(a, b), dots)
            check(types, rel, "length" .. c, mathv.length(a), lengths)
            check(types, rel, "distance" .. c, mathv.distance(a, b), distances)
            check(types, rel, "normalize" .. c, mathv.normalize(a), normals)
            if c == 3 then
                local crosses, with_z = {}, {}
                for k = 1, N do
                    crosses[k] = math.cross(av[k], bv[k])
                    with_z[k] = math.cross(av[k], vec3(0, 0, 1))
                end
                check(types, rel, "cross", mathv.cross(a, b), crosses)
                check(types, rel, "cross with a constant", mathv.cross(a, vec3(0, 0, 1)), with_z)
            end
        end
    end
end)

test("geometry in place and its edge rows", function()
    local v = h.view("dvec3", {vec3(3, 0, 4), vec3(0, 0, 0), vec3(1, 2, 3)})
    local w = h.view("dvec3", {vec3(0, 1, 0), vec3(1, 1, 1), vec3(4, 5, 6)})
    -- a zero vector normalizes to NaN, unlike math.normalize
    local normals = {h.comps(math.normalize(vec3(3, 0, 4))), {0 / 0, 0 / 0, 0 / 0}, h.comps(math.normalize(vec3(1, 2, 3)))}
    local function expect_normals(got, what)
        for k, e in ipairs(h.elements(got)) do h.expect_close(e, normals[k], 1e-15, what .. " element " .. k) end
    end
    expect_normals(mathv.normalize(v), "normalize")
    expect_eq(v:normalize(v), v)
    expect_normals(v, "normalize in place")
    local a = h.view("dvec3", {vec3(1, 2, 3), vec3(-1, 0.5, 2)})
    local b = h.view("dvec3", {vec3(4, 5, 6), vec3(2, 2, -1)})
    local expected = {h.comps(math.cross(vec3(1, 2, 3), vec3(4, 5, 6))), h.comps(math.cross(vec3(-1, 0.5, 2), vec3(2, 2, -1)))}
    a:cross(a, b)
    h.expect_list(a, expected, "cross in place reads the whole element first")
    local f1 = h.view("float", {1, 2, 3})
    local f3 = h.view("vec3", {vec3(1), vec3(2), vec3(3)})
    local f4 = h.view("vec4", {vec4(1), vec4(2), vec4(3)})
    local cases = {
        {"invalid argument types for function mathv.dot", mathv.dot, f3, f4},
        {"invalid argument types for function mathv.length", mathv.length, f1},
        {"invalid argument types for function mathv.cross", mathv.cross, f4, f4},
        {"invalid argument types for function mathv.cross", mathv.cross, f3, w},
        {"invalid argument types for function mathv.normalize", mathv.normalize, h.new("int3", 1)},
        {"too many arguments for mathv.length", mathv.length, f3, f3},
        {"too many arguments for mathv.normalize", mathv.normalize, f3, f3},
        {"too many arguments for mathv.cross", mathv.cross, f3, f3, f3},
        {"too many arguments for mathv.dot", mathv.dot, f3, f3, f3},
        {"too many arguments for mathv.distance", mathv.distance, f3, f3, f3},
        {"invalid argument types for function mathv.distance", mathv.distance, f1, f1},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
end)

local function transpose(m, n)
    local c = h.comps(m)
    local t = {}
    for col = 0, n - 1 do
        for row = 0, n - 1 do t[col * n + row + 1] = c[row * n + col + 1] end
    end
    return value_of[n * n](t)
end

test("mat_mul in all ten signatures matches the value operators", function()
    -- operand component counts and the scalar product that gives the expected element
    local signatures = {
        {1, 16, function(s, m) return s * m end}, {1, 9, function(s, m) return s * m end},
        {3, 9, function(v, m) return v * m end}, {4, 16, function(v, m) return v * m end},
        {9, 1, function(m, s) return m * s end}, {9, 3, function(m, v) return m * v end},
        {9, 9, function(m, n) return m * n end}, {16, 1, function(m, s) return m * s end},
        {16, 4, function(m, v) return m * v end}, {16, 16, function(m, n) return m * n end},
    }
    for _, p in ipairs(precisions) do
        local types, rel = p[1], p[2]
        for _, s in ipairs(signatures) do
            local a, av = random_view(types, s[1])
            local b, bv = random_view(types, s[2])
            local name = "mat_mul " .. s[1] .. "x" .. s[2]
            local expected = {}
            for k = 1, N do expected[k] = s[3](av[k], bv[k]) end
            check(types, rel * 4, name, mathv.mat_mul(a, b), expected)
            check(types, rel * 4, name .. " through mul", mathv.mul(a, b), expected)
            -- a constant operand on either side is converted once and used for every element
            local consts = {}
            for k = 1, N do consts[k] = s[3](av[1], bv[k]) end
            check(types, rel * 4, name .. " with a constant", mathv.mat_mul(av[1], b), consts)
        end
    end
end)

test("row vector times matrix is the transposed product, scalars commute", function()
    local m = h.new("dmat4", N)
    m:set(h.randoms(N * 16, -1, 1, 77))
    local v = h.new("dvec4", N)
    v:set(h.randoms(N * 4, -1, 1, 78))
    local mt = h.new("dmat4", N)
    local ms = h.elements(m)
    local tl = {}
    for k = 1, N do tl[k] = transpose(mat4(unpack(ms[k])), 4) end
    mt:set(tl)
    check(double_types, 1e-12, "v M = transpose(M) v", mathv.mat_mul(v, m), h.elements(mathv.mat_mul(mt, v)))
    local m3 = h.new("mat3", 5)
    m3:set(h.randoms(45, -3, 3, 79))
    h.expect_list(mathv.mat_mul(2, m3), h.list(mathv.mat_mul(m3, 2)), "2 M = M 2")
    h.expect_list(h.elements(mathv.mat_mul(2, m3)), h.elements(m3 + m3), "2 M doubles every component")
end)

test("the operators transform every vertex of a view", function()
    local m = mat4(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1)
    local verts = h.view("vec4", {vec4(1, 1, 1, 1), vec4(-1, 0.5, 2, 1), vec4(0, 0, 0, 0)})
    h.expect_list(m * verts, {{11, 22, 31, 1}, {9, 21, 32, 1}, {0, 0, 0, 0}}, "m * verts")
    local expected = {}
    for k, e in ipairs(h.elements(verts)) do expected[k] = h.comps(vec4(unpack(e)) * m) end
    h.expect_list(verts * m, expected, "verts * m")
    local mv = h.view("mat4", {m, mat4(2)})
    h.expect_list(h.elements(mv * mv), {h.comps(m * m), h.comps(mat4(4))}, "matrix view times itself")
    -- in place: every element is read whole before it is written
    local v = h.view("vec4", {vec4(1, 1, 1, 1), vec4(-1, 0.5, 2, 1)})
    expect_eq(v:mat_mul(m, v), v)
    h.expect_list(v, {{11, 22, 31, 1}, {9, 21, 32, 1}}, "v:mat_mul(m, v)")
    mv:mat_mul(mv, mv)
    h.expect_list(h.elements(mv), {h.comps(m * m), h.comps(mat4(4))}, "m:mat_mul(m, m) gives the squares")
    local r3 = h.view("dvec3", {vec3(1, 2, 3)})
    r3:mat_mul(r3, mat3(1, 2, 3, 4, 5, 6, 7, 8, 10))
    h.expect_list(r3, {h.comps(vec3(1, 2, 3) * mat3(1, 2, 3, 4, 5, 6, 7, 8, 10))}, "v:mat_mul(v, m)")
end)

test("inverse matches math.inverse and undoes the matrix", function()
    for _, p in ipairs(precisions) do
        local types, rel = p[1], p[2]
        for _, c in ipairs({9, 16}) do
            local n = c == 9 and 3 or 4
            local m, mv = random_view(types, c)
            local expected = {}
            for k = 1, N do expected[k] = math.inverse(mv[k]) end
            local inv = mathv.inverse(m)
            -- float inverses of random matrices amplify rounding by the condition number
            check(types, types == double_types and 1e-9 or 1e-2, "inverse" .. c, inv, expected)
            local identity = value_of[c](h.comps(c == 9 and mat3(1) or mat4(1)))
            local products = mathv.mat_mul(m, inv)
            for k = 1, N do
                -- the residual grows with the size of the entries of m and its inverse
                local scale = 0
                for _, e in ipairs(h.comps(mv[k])) do scale = math.max(scale, math.abs(e)) end
                local iscale = 0
                for _, e in ipairs(h.comps(expected[k])) do iscale = math.max(iscale, math.abs(e)) end
                local eps = (types == double_types and 1e-15 or 1e-6) * 8 * n * scale * iscale
                local got, want = h.comps(products[k]), h.comps(identity)
                for j = 1, c do
                    expect_near(got[j], want[j], eps, "m inverse(m) element " .. k .. " " .. types[1])
                end
            end
        end
    end
    local ids = h.elements(mathv.inverse(h.view("dmat4", {mat4(1), mat4(2)})))
    h.expect_close(ids[1], h.comps(mat4(1)), 0, "inverse of the identity")
    h.expect_close(ids[2], h.comps(mat4(0.5)), 0, "inverse of 2 I")
    for _, e in ipairs(h.comps(mathv.inverse(h.view("mat3", {mat3(0)}))[1])) do
        expect_true(e ~= e or e == 1 / 0 or e == -1 / 0, "a singular matrix gives non-finite components")
    end
    local m = h.view("dmat3", {mat3(2, 0, 0, 0, 4, 0, 1, 0, 1)})
    m:inverse(m)
    h.expect_list(h.elements(m), {h.comps(math.inverse(mat3(2, 0, 0, 0, 4, 0, 1, 0, 1)))}, "in place")
end)

test("matrix product faults", function()
    local v3 = h.view("vec3", {vec3(1), vec3(2)})
    local v4 = h.view("vec4", {vec4(1), vec4(2)})
    local m4 = h.view("mat4", {mat4(1), mat4(1)})
    local d4 = h.view("dmat4", {mat4(1), mat4(1)})
    local i4 = h.new("int4", 2)
    local cases = {
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, v3, v3},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, m4, v3},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, v3, m4},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, v4, mat3(1)},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, m4, d4},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, mat4(1), i4},
        {"invalid argument types for function mathv.mat_mul", function() return m4 * v3 end},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, m4},
        {"invalid argument types for function mathv.mat_mul", mathv.mat_mul, math.mat2(1), v4},
        {"too many arguments for mathv.mat_mul", mathv.mat_mul, m4, m4, m4},
        {"invalid argument types for function mathv.inverse", mathv.inverse, v4},
        {"too many arguments for mathv.inverse", mathv.inverse, m4, m4},
        {"in call to mathv.inverse at least one argument must be a view", mathv.inverse, mat4(1)},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
    local before = h.elements(m4)
    expect_error("invalid argument types for function mathv.mat_mul", m4.mat_mul, m4, m4, v3)
    h.expect_list(h.elements(m4), before, "a failed call leaves the target alone")
end)
