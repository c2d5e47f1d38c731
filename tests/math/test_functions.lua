-- The math functions: argument forms, results at their edges and messages.
local h = require("helpers")
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4
local mat2, mat3, mat4, quat = math.mat2, math.mat3, math.mat4, math.quat
local expect_value = h.expect_value

test("length, distance, dot, cross", function()
    expect_eq(math.length(vec2(3, 4)), 5)
    expect_eq(math.length(vec3(2, 3, 6)), 7)
    expect_eq(math.length(vec4(1, 1, 1, 1)), 2)
    expect_eq(math.distance(vec3(1, 1, 1), vec3(3, 4, 7)), 7)
    expect_eq(math.dot(vec4(1, 2, 3, 4), vec4(5, 6, 7, 8)), 70)
    expect_eq(math.dot(vec2(1, 2), vec2(3, 4)), 11)
    expect_value(math.cross(vec3(1, 0, 0), vec3(0, 1, 0)), "vec3", {0, 0, 1})
    expect_value(math.cross(vec3(1, 2, 3), vec3(4, 5, 6)), "vec3", {-3, 6, -3})
end)

test("normalize", function()
    expect_value(math.normalize(vec3(0, 0, 0)), "vec3", {1, 0, 0})
    expect_value(math.normalize(vec2(0, 0)), "vec2", {1, 0})
    expect_value(math.normalize(vec4(0)), "vec4", {1, 0, 0, 0})
    expect_value(math.normalize(vec2(0, -3)), "vec2", {0, -1})
    expect_value(math.normalize(vec3(3, 0, 4)), "vec3", {0.6, 0, 0.8})
    -- any non-zero component leads to the division
    expect_value(math.normalize(vec2(1e-150, 0)), "vec2", {1, 0})
    expect_value(math.normalize(vec3(0, -1e-150, 0)), "vec3", {0, -1, 0})
end)

test("faceforward, reflect, refract", function()
    local n, i = vec3(0, 0, 1), vec3(0, 0, -1)
    expect_value(math.faceforward(n, i, n), "vec3", {0, 0, 1})
    expect_value(math.faceforward(n, -i, n), "vec3", {0, 0, -1})
    expect_value(math.faceforward(n, vec3(1, 0, 0), n), "vec3", {0, 0, -1})
    expect_value(math.reflect(vec2(1, -1), vec2(0, 1)), "vec2", {1, 1})
    expect_value(math.reflect(vec3(1, -2, 0), vec3(0, 1, 0)), "vec3", {1, 2, 0})
    -- eta 1 with dot(n, i) <= 0 passes i through
    local d = math.normalize(vec3(1, -1, 0))
    expect_value(math.refract(d, vec3(0, 1, 0), 1), "vec3", h.comps(d), 1e-15)
    -- total internal reflection gives the zero vector of the input's size
    expect_value(math.refract(math.normalize(vec2(1, -0.1)), vec2(0, 1), 1.5), "vec2", {0, 0})
    expect_value(math.refract(math.normalize(vec4(1, -0.1, 0, 0)), vec4(0, 1, 0, 0), 1.5), "vec4", {0, 0, 0, 0})
    -- eta i - (eta d + sqrt(k)) n
    local eta, iv, nv = 0.5, math.normalize(vec3(1, -1, 0)), vec3(0, 1, 0)
    local dd = math.dot(nv, iv)
    local k = 1 - eta * eta * (1 - dd * dd)
    expect_value(math.refract(iv, nv, eta), "vec3", h.comps(eta * iv - (eta * dd + math.sqrt(k)) * nv))
end)

test("vector function errors", function()
    local cases = {
        {"expecting a vec argument", function() return math.length(1) end},
        {"expecting a vec argument", function() return math.length(quat(0)) end},
        {"expecting a vec argument", function() return math.distance(mat2(1), vec2(1)) end},
        {"expecting a vec argument", function() return math.dot({}, {}) end},
        {"expecting a vec argument", function() return math.normalize("x") end},
        {"expecting a vec argument", function() return math.faceforward(1, 2, 3) end},
        {"expecting a vec argument", function() return math.reflect(1, 2) end},
        {"expecting a vec argument", function() return math.refract(1, 2, 3) end},
        {"expecting a value of type 'vec2' at position 2 (got 'vec3')", function() return math.dot(vec2(1), vec3(1)) end},
        {"expecting a value of type 'vec3' at position 3 (got 'vec2')",
         function() return math.faceforward(vec3(1), vec3(1), vec2(1)) end},
        {"expecting a value of type 'vec3' at position 1 (got 'vec2')", function() return math.cross(vec2(1), vec3(1)) end},
        {"expecting a value of type 'vec3' at position 2 (got 'vec4')", function() return math.cross(vec3(1), vec4(1)) end},
        {"bad argument #3", function() return math.refract(vec2(1), vec2(1), "x") end},
        {"expecting at least 1 argument", function() return math.length() end},
        {"expecting at least 2 arguments", function() return math.dot(vec2(1)) end},
        {"expecting at least 3 arguments", function() return math.refract(vec2(1), vec2(1)) end},
        {"expecting a number or vec in position 1", function() return math.fract("1.5") end},
        {"expecting a number or vec in position 1", function() return math.fract(quat(0)) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("fract and clamp", function()
    expect_eq(math.fract(-0.25), 0.75)
    expect_eq(math.fract(2.5), 0.5)
    expect_value(math.fract(vec3(1.25, -1.5, 3)), "vec3", {0.25, 0.5, 0})
    expect_eq(math.clamp(5, 0, 1), 1)
    expect_eq(math.clamp(-5, 0, 1), 0)
    expect_eq(math.clamp(0.5, 1, 0), 0)
    expect_value(math.clamp(vec2(-1, 2), 0, 1), "vec2", {0, 1})
    expect_value(math.clamp(vec2(-1, 2), 0), "vec2", {0, 0})
    expect_value(math.clamp(vec2(-1, 2), 0, "x"), "vec2", {0, 0})
    expect_value(math.clamp(vec3(-1, 0.5, 9), vec3(0, 0, 0), vec3(1, 0.25, 10)), "vec3", {0, 0.25, 9})
    expect_value(math.clamp(vec4(5), 2, 1), "vec4", {1, 1, 1, 1})
    local cases = {
        {"expecting a number or vec in position 1", function() return math.clamp(quat(0), 0, 1) end},
        {"expecting a number or vec2 in position 2", function() return math.clamp(vec2(1), vec3(1)) end},
        {"expecting a number or vec3 in position 2", function() return math.clamp(vec3(1), "0") end},
        {"expecting a number or vec4 in position 2", function() return math.clamp(vec4(1)) end},
        {"expecting a value of type 'vec2' at position 3 (got 'number')",
         function() return math.clamp(vec2(1), vec2(0), 1) end},
        {"bad argument #3", function() return math.clamp(1, 0) end},
        {"bad argument #2", function() return math.clamp(1, {}, 1) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("mix and slerp", function()
    expect_eq(math.mix(1, 3, 0.5), 2)
    expect_eq(math.mix(1, 3, 2), 5)
    expect_value(math.mix(vec2(0, 0), vec2(2, 4), vec2(0.5, 0.25)), "vec2", {1, 1})
    expect_value(math.mix(vec3(0), vec3(2, 4, 6), 0.5), "vec3", {1, 2, 3})
    expect_value(math.mix(vec4(1), vec4(3), -1), "vec4", {-1, -1, -1, -1})
    local q = quat(0.4, vec3(0, 1, 0))
    local nq = -1 * q
    for _, t in ipairs({0, 0.25, 0.5, 1, 1.5}) do
        expect_value(math.slerp(q, q, t), "quat", h.comps(q), nil, "slerp(q, q, " .. t .. ")")
    end
    expect_value(math.slerp(q, nq, 0.5), "quat", h.comps(q), 1e-15)
    local m = math.mix(q, nq, 0.5)
    expect_true(math.abs(m.w - q.w) > 0.1, "mix takes the longer arc")
    -- halfway between two rotations about one axis
    local a, b = quat(0.2, vec3(0, 0, 1)), quat(1.0, vec3(0, 0, 1))
    expect_value(math.slerp(a, b, 0.5), "quat", h.comps(quat(0.6, vec3(0, 0, 1))), 1e-15)
    expect_value(math.mix(a, b, 0.5), "quat", h.comps(quat(0.6, vec3(0, 0, 1))), 1e-15)
    -- t is read without the check: a missing or non-number t is 0
    expect_value(math.slerp(a, b, "x"), "quat", h.comps(a), 1e-15)
    expect_value(math.mix(a, b, nil), "quat", h.comps(a), 1e-15)
    local cases = {
        {"expecting a number or vec2 in position 3", function() return math.mix(vec2(0), vec2(1), vec3(1)) end},
        {"expecting a number or vec4 in position 3", function() return math.mix(vec4(0), vec4(1), "0.5") end},
        {"expecting a number, vec or quat in position 1", function() return math.mix(mat2(1), mat2(1), 0) end},
        {"expecting a value of type 'vec3' at position 2 (got 'vec2')", function() return math.mix(vec3(0), vec2(1), 0) end},
        {"expecting a value of type 'quat' at position 2 (got 'vec4')", function() return math.mix(q, vec4(0), 0) end},
        {"expecting a value of type 'quat' at position 1 (got 'vec4')", function() return math.slerp(vec4(0), q, 0) end},
        {"bad argument #3", function() return math.mix(1, 2, "x") end},
        {"expecting at least 3 arguments", function() return math.slerp(q, q) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("translate4 and scale4", function()
    local function col3(m) return h.comps(m[4]) end
    expect_value(math.translate4(1, 2)[4], "vec4", {1, 2, 0, 1})
    expect_value(math.translate4(1, 2, 3)[4], "vec4", {1, 2, 3, 1})
    expect_value(math.translate4(vec2(4, 5), 99)[4], "vec4", {4, 5, 0, 1})
    expect_value(math.translate4(vec3(4, 5, 6))[4], "vec4", {4, 5, 6, 1})
    expect_true(math.translate4(1, 2, 3)[1] == vec4(1, 0, 0, 0))
    local function diag(m) return {m[1][1], m[2][2], m[3][3], m[4][4]} end
    local function expect_diag(m, d)
        local got = diag(m)
        for i = 1, 4 do expect_eq(got[i], d[i]) end
        expect_eq(m[2][1], 0)
    end
    expect_diag(math.scale4(2), {2, 2, 1, 1})
    expect_diag(math.scale4(2, 3), {2, 3, 1, 1})
    expect_diag(math.scale4(2, 3, 4), {2, 3, 4, 1})
    expect_diag(math.scale4(vec2(5, 6)), {5, 6, 1, 1})
    expect_diag(math.scale4(vec3(5, 6, 7), "ignored"), {5, 6, 7, 1})
    local cases = {
        {"too few arguments", function() return math.translate4(1) end},
        {"too many arguments", function() return math.translate4(1, 2, 3, 4) end},
        {"expecting a vec3, vec2 or number args", function() return math.translate4(vec4(1)) end},
        {"expecting a vec3, vec2 or number args", function() return math.translate4("1", 2) end},
        {"bad argument #2", function() return math.translate4(1, "x") end},
        {"too many arguments", function() return math.scale4(2, 3, 4, 5) end},
        {"expecting a vec2 or vec3 argument", function() return math.scale4(vec4(1)) end},
        {"expecting a vec2 or vec3 argument", function() return math.scale4(nil) end},
        {"expecting at least 1 argument", function() return math.scale4() end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("projections", function()
    local o = math.ortho(-1, 1, -1, 1)
    expect_value(o, "mat4", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1})
    local od = math.ortho(0, 4, 0, 2, 1, 3)
    expect_value(od, "mat4", {0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, -1, -1, -2, 1})
    expect_true(math.oblique(0, 0, -1, 1, -1, 1) == o)
    expect_true(math.oblique(0, 0, 0, 4, 0, 2, 1, 3) == od)
    local ob = math.oblique(math.pi / 2, 2, -1, 1, -2, 2)
    expect_near(ob[3][1], 0, 1e-15)
    expect_eq(ob[3][2], -2 * math.sin(math.pi / 2) * (2 / 4))
    -- the shear: x and y move by -k cos(angle) z and -k sin(angle) z before the projection
    local a, k = 0.3, 0.7
    local shear = mat4(1)
    shear:set(3, 1, -k * math.cos(a))
    shear:set(3, 2, -k * math.sin(a))
    expect_value(math.oblique(a, k, -3, 5, -1, 2, 0.5, 9), "mat4",
                 h.comps(math.ortho(-3, 5, -1, 2, 0.5, 9) * shear), 1e-15)
    local p = math.perspective(math.pi / 2, 2, 1, 3)
    expect_value(p, "mat4", {0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -1, 0, 0, -3, 0}, 1e-15)
    local pz = math.perspective(0, 1, 1, 2)
    expect_true(math.abs(pz[1][1]) == 1 / 0, "a fovy of zero gives infinities, not an error")
    local cases = {
        {"bad argument #6", function() return math.ortho(-1, 1, -1, 1, 0.1) end},
        {"bad argument #5", function() return math.oblique(0, 0, -1, 1) end},
        {"bad argument #6", function() return math.oblique(0, 0, -1, 1, -1) end},
        {"bad argument #8", function() return math.oblique(0, 0, -1, 1, -1, 1, 0) end},
        {"expecting at least 4 arguments", function() return math.perspective(1, 1, 1) end},
        {"expecting at least 4 arguments", function() return math.ortho(1, 1, 1) end},
        {"bad argument #2", function() return math.perspective(1, {}, 1, 2) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("lookat", function()
    local m = math.lookat(vec3(0, 0, 5), vec3(0, 0, 0), vec3(0, 1, 0))
    expect_value(m, "mat4", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1})
    local e = vec3(1, 2, 3)
    local v = math.lookat(e, vec3(4, -1, 0), vec3(0, 0, 1)) * vec4(e, 1)
    expect_value(v, "vec4", {0, 0, 0, 1}, 1e-14)
    local bad = math.lookat(e, e, vec3(0, 1, 0))
    expect_true(bad[1][1] ~= bad[1][1], "a zero view direction gives NaN")
    expect_error("expecting a value of type 'vec3' at position 3 (got 'vec4')",
                 math.lookat, vec3(0), vec3(1), vec4(0))
end)

test("rotations and Euler matrices", function()
    local a = 0.6
    expect_value(math.rotate3(a, vec3(0, 0, 5)), "mat3", h.comps(mat3(math.rotate4(a))), 1e-16)
    local r = math.rotate4(a)
    expect_value(r, "mat4", {math.cos(a), math.sin(a), 0, 0, -math.sin(a), math.cos(a), 0, 0,
                             0, 0, 1, 0, 0, 0, 0, 1}, 1e-16)
    expect_value(math.rotate4(a, vec3(0, 0, 1)), "mat4", h.comps(r))
    expect_value(math.rotate3(math.pi / 2, vec3(1, 0, 0)) * vec3(0, 1, 0), "vec3", {0, 0, 1}, 1e-15)
    local zero = math.rotate3(1, vec3(0))
    expect_true(zero[1][1] ~= zero[1][1], "a zero axis gives NaN")
    expect_true(math.euleryxz3(vec3(0, 0, 0)) == mat3(1))
    expect_value(math.euleryxz3(vec3(0, a, 0)), "mat3", h.comps(math.rotate3(a, vec3(0, 1, 0))), 1e-16)
    expect_value(math.euleryxz3(vec3(a, 0, 0)), "mat3", h.comps(math.rotate3(a, vec3(1, 0, 0))), 1e-16)
    -- Ry(v.y) Rx(v.x) Rz(v.z)
    local v = vec3(0.3, -1.2, 2.1)
    local composed = math.rotate3(v.y, vec3(0, 1, 0)) * math.rotate3(v.x, vec3(1, 0, 0)) * math.rotate3(v.z, vec3(0, 0, 1))
    expect_value(math.euleryxz3(v), "mat3", h.comps(composed), 1e-15)
    expect_value(math.euleryxz4(v), "mat4", h.comps(mat4(composed)), 1e-15)
    expect_error("expecting a value of type 'vec3' at position 2 (got 'nil')", math.rotate3, 1, nil)
    expect_error("expecting a value of type 'vec3' at position 2 (got 'vec4')", math.rotate4, 1, vec4(1))
    expect_error("bad argument #1", math.rotate4, "x")
    expect_error("expecting a value of type 'vec3' at position 1 (got 'number')", math.euleryxz4, 1)
end)

test("inverse", function()
    expect_value(math.inverse(mat2(1, 2, 3, 4)), "mat2", {-2, 1, 1.5, -0.5})
    local m3 = mat3(2, 0, 0, 0, 4, 0, 1, 0, 1)
    expect_value(math.inverse(m3) * m3, "mat3", h.comps(mat3(1)), 1e-15)
    local m4 = math.translate4(1, 2, 3) * math.rotate4(0.5, vec3(1, 1, 0))
    expect_value(math.inverse(m4) * m4, "mat4", h.comps(mat4(1)), 1e-15)
    local q = quat(0.7, vec3(0, 1, 0))
    expect_value(math.inverse(q), "quat", {-q.x, -q.y, -q.z, q.w}, 1e-16)
    expect_value(math.inverse(quat(2, 0, 0, 0)), "quat", {0, 0, 0, 0.5})
    local s = math.inverse(mat2(0))
    expect_true(s[1][1] ~= s[1][1] or math.abs(s[1][1]) == 1 / 0, "singular: no error")
    expect_error("expecting a mat argument", math.inverse, vec2(1, 2))
    expect_error("expecting a mat argument", math.inverse, 2)
end)

test("noise argument forms", function()
    expect_eq(math.simplex(0.5), math.simplex(vec2(0.5, 0)))
    expect_eq(math.perlin(0.3), math.perlin(vec2(0.3, 0)))
    expect_eq(math.perlin(0.3, 4), math.perlin(vec2(0.3, 0), vec2(4, 1)))
    -- periodic noise repeats with its periods
    local p = vec2(3, 5)
    for _, pt in ipairs({vec2(0.3, 0.7), vec2(1.25, 2.5), vec2(-0.4, 0.1)}) do
        local base = math.perlin(pt, p)
        expect_near(math.perlin(pt + vec2(3, 0), p), base, 1e-12)
        expect_near(math.perlin(pt + vec2(0, 5), p), base, 1e-12)
    end
    local p3 = vec3(2, 3, 4)
    expect_near(math.perlin(vec3(0.1, 0.2, 0.3) + vec3(2, 3, 4), p3), math.perlin(vec3(0.1, 0.2, 0.3), p3), 1e-12)
    local cases = {
        {"too many arguments (at most 2)", function() return math.perlin(vec2(0), vec2(1), vec2(1)) end},
        {"expecting a vec argument", function() return math.perlin(quat(0)) end},
        {"expecting a vec argument", function() return math.simplex("0.5") end},
        {"expecting a vec argument", function() return math.simplex(mat2(1)) end},
        {"expecting a value of type 'vec3' at position 2 (got 'vec2')", function() return math.perlin(vec3(0), vec2(1)) end},
        {"bad argument #2", function() return math.perlin(0.5, "x") end},
        {"expecting at least 1 argument", function() return math.simplex() end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("the math table", function()
    local names = {"vec2", "vec3", "vec4", "mat2", "mat3", "mat4", "quat", "length", "distance", "dot", "cross",
                   "normalize", "faceforward", "reflect", "refract", "perspective", "ortho", "oblique", "lookat",
                   "rotate3", "rotate4", "translate4", "scale4", "euleryxz3", "euleryxz4", "inverse", "simplex",
                   "perlin", "mix", "slerp", "clamp", "fract", "sphere_visible", "box_visible"}
    expect_eq(#names, 34)
    for _, n in ipairs(names) do expect_eq(type(math[n]), "function", n) end
    expect_eq(type(math.sin), "function", "the standard functions stay")
end)
