-- Constructors, length, equality and immutability of the value types.
local h = require("helpers")
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4
local mat2, mat3, mat4, quat = math.mat2, math.mat3, math.mat4, math.quat
local expect_value = h.expect_value

test("vector constructor forms", function()
    local cases = {
        {vec2(1), "vec2", {1, 1}},
        {vec3(2), "vec3", {2, 2, 2}},
        {vec3("2"), "vec3", {2, 2, 2}},
        {vec4(-0.5), "vec4", {-0.5, -0.5, -0.5, -0.5}},
        {vec2(1, 2), "vec2", {1, 2}},
        {vec4(vec2(1, 2), 3, 4), "vec4", {1, 2, 3, 4}},
        {vec2(vec3(1, 2, 3)), "vec2", {1, 2}},
        {vec3(1, vec3(5, 6, 7)), "vec3", {1, 5, 6}},
        {vec4(vec2(1, 2), vec2(3, 4)), "vec4", {1, 2, 3, 4}},
        {vec4(vec4(9, 8, 7, 6)), "vec4", {9, 8, 7, 6}},
        {vec3(vec2(1, 2), vec4(3, 4, 5, 6)), "vec3", {1, 2, 3}},
    }
    for i, c in ipairs(cases) do expect_value(c[1], c[2], c[3], nil, "case " .. i) end
end)

test("vector constructor errors", function()
    local cases = {
        {"vec2 constructor requires at least one argument", function() return vec2() end},
        {"vec3 constructor requires at least one argument", function() return vec3() end},
        {"vec4 constructor requires at least one argument", function() return vec4() end},
        {"too many arguments to vec2 constructor", function() return vec2(1, 2, 3) end},
        {"too many arguments to vec3 constructor", function() return vec3(vec2(1, 2), 3, 4) end},
        -- completed values refuse further arguments whatever their type
        {"too many arguments to vec2 constructor", function() return vec2(1, 2, {}) end},
        {"too many arguments to vec2 constructor", function() return vec2(vec2(1, 2), "x") end},
        {"vec4 constructor arguments have insufficient components", function() return vec4(vec3(1, 2, 3)) end},
        {"vec3 constructor arguments have insufficient components", function() return vec3(1, 2) end},
        {"unexpected type string at position 1 in vec3 argument list", function() return vec3("2", 1, 1) end},
        {"unexpected type string at position 1 in vec2 argument list", function() return vec2("x") end},
        {"unexpected type boolean at position 2 in vec4 argument list", function() return vec4(1, true) end},
        {"unexpected type mat2 at position 1 in vec4 argument list", function() return vec4(mat2(1)) end},
        {"unexpected type quat at position 2 in vec4 argument list", function() return vec4(1, quat(0)) end},
        {"unexpected type nil at position 2 in vec2 argument list", function() return vec2(1, nil) end},
        {"unexpected type table at position 1 in vec3 argument list", function() return vec3({}) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("matrix constructor forms", function()
    local I3 = {1, 0, 0, 0, 1, 0, 0, 0, 1}
    expect_value(mat4(1), "mat4", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})
    expect_value(mat3(2), "mat3", {2, 0, 0, 0, 2, 0, 0, 0, 2})
    expect_value(mat2("3"), "mat2", {3, 0, 0, 3})
    expect_value(mat2(1, 2, 3, 4), "mat2", {1, 2, 3, 4})
    expect_value(mat2("1", 2, "3", 4), "mat2", {1, 2, 3, 4})
    expect_value(mat3(vec2(1, 2), vec4(3, 4, 5, 6), vec3(7, 8, 9)), "mat3", {1, 2, 3, 4, 5, 6, 7, 8, 9})
    expect_value(mat2(vec3(1, 2, 3), vec3(4, 5, 6)), "mat2", {1, 2, 3, 4})
    -- a smaller matrix is padded with the identity, a larger one is cut
    expect_value(mat4(mat2(1, 2, 3, 4)), "mat4", {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})
    local m4 = mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)
    expect_value(mat2(m4), "mat2", {1, 2, 5, 6})
    expect_value(mat3(m4), "mat3", {1, 2, 3, 5, 6, 7, 9, 10, 11})
    expect_value(mat3(mat3(1, 2, 3, 4, 5, 6, 7, 8, 9)), "mat3", {1, 2, 3, 4, 5, 6, 7, 8, 9})
    expect_value(mat3(quat(0)), "mat3", I3)
end)

test("matrix of a quaternion is its rotation, not normalised", function()
    local a = 0.7
    local q = quat(a, vec3(0, 0, 1))
    local c, s = math.cos(a), math.sin(a)
    expect_value(mat3(q), "mat3", {c, s, 0, -s, c, 0, 0, 0, 1}, 1e-15)
    expect_value(mat4(q), "mat4", {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 1e-15)
    expect_value(mat2(q), "mat2", {c, s, -s, c}, 1e-15)
    -- (x, y, z, w) = (1, 2, 3, 4) by the formula, without normalising
    local m = mat3(quat(4, 1, 2, 3))
    expect_value(m, "mat3", {1 - 2 * (4 + 9), 2 * (2 + 12), 2 * (3 - 8),
                             2 * (2 - 12), 1 - 2 * (1 + 9), 2 * (6 + 4),
                             2 * (3 + 8), 2 * (6 - 4), 1 - 2 * (1 + 4)})
end)

test("matrix constructor errors", function()
    local cases = {
        {"mat2 constructor requires at least one argument", function() return mat2() end},
        {"mat4 constructor requires at least one argument", function() return mat4() end},
        {"invalid mat3 constructor arguments", function() return mat3(vec3(1, 2, 3)) end},
        {"invalid mat2 constructor arguments", function() return mat2("x") end},
        {"invalid mat4 constructor arguments", function() return mat4({}) end},
        {"vec2 constructor arguments have insufficient components", function() return mat2(1, 2, 3) end},
        {"vec3 constructor arguments have insufficient components", function() return mat3(vec4(1), vec4(1)) end},
        {"vec4 constructor arguments have insufficient components", function() return mat4(1, 2) end},
        {"too many arguments to mat2 constructor", function() return mat2(1, 2, 3, 4, 5) end},
        {"too many arguments to mat2 constructor", function() return mat2(vec4(1), true) end},
        -- the word order differs from the vector constructors' message
        {"unexpected type boolean in vec2 argument list at position 2", function() return mat2(1, true, 3, 4) end},
        {"unexpected type mat2 in vec3 argument list at position 1", function() return mat3(mat2(1), 1) end},
        {"unexpected type quat in vec4 argument list at position 3", function() return mat4(1, 2, quat(0)) end},
        {"unexpected type string in vec2 argument list at position 1", function() return mat2("x", 1, 2, 3) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("quaternion constructor forms", function()
    expect_value(quat(0), "quat", {0, 0, 0, 1})
    expect_value(quat(1, 0, 0, 0), "quat", {0, 0, 0, 1})
    expect_value(quat(4, 1, 2, 3), "quat", {1, 2, 3, 4})
    expect_value(quat(math.pi), "quat", {0, 0, math.sin(math.pi / 2), math.cos(math.pi / 2)})
    expect_value(quat("1"), "quat", {0, 0, math.sin(0.5), math.cos(0.5)})
    -- angle and axis: the axis is not normalised
    local s, c = math.sin(0.25), math.cos(0.25)
    expect_value(quat(0.5, vec3(0, 0, 2)), "quat", {0, 0, 2 * s, c})
    expect_value(quat(0.5, vec3(1, 2, 3)), "quat", {s, 2 * s, 3 * s, c})
    -- the rotation taking u to v
    expect_value(quat(vec3(1, 0, 0), vec3(1, 0, 0)), "quat", {0, 0, 0, 1})
    expect_value(quat(vec3(1, 0, 0), vec3(-1, 0, 0)), "quat", {0, 0, 0, 1})
    expect_value(quat(vec3(0, 0, 0), vec3(0, 0, 0)) * vec3(1, 2, 3), "vec3", {1, 2, 3})
    local q = quat(vec3(1, 0, 0), vec3(0, 1, 0))
    expect_value(q, "quat", {0, 0, 1 / math.sqrt(2), 1 / math.sqrt(2)}, 1e-15)
    expect_value(q * vec3(1, 0, 0), "vec3", {0, 1, 0}, 1e-15)
    -- (cross, 1 + dot) divided by its length, for vectors that are not unit length
    local u, v = vec3(2, 0, 0), vec3(0, 3, 0)
    local w = 1 + 0
    local len = math.sqrt(36 + w * w)
    expect_value(quat(u, v), "quat", {0, 0, 6 / len, 1 / len}, 1e-15)
end)

test("quaternion of Euler angles and of rotation matrices", function()
    local p, y, r = 0.3, -0.7, 1.1
    local cp, sp = math.cos(p / 2), math.sin(p / 2)
    local cy, sy = math.cos(y / 2), math.sin(y / 2)
    local cr, sr = math.cos(r / 2), math.sin(r / 2)
    expect_value(quat(p, y, r), "quat", {sp * cy * cr - cp * sy * sr, cp * sy * cr + sp * cy * sr,
                                         cp * cy * sr - sp * sy * cr, cp * cy * cr + sp * sy * sr}, 1e-15)
    -- round trips through each winning candidate (w, x, y, z)
    local qs = {quat(0.2, vec3(0, 0, 1)), quat(3.0, vec3(1, 0, 0)), quat(3.0, vec3(0, 1, 0)),
                quat(3.0, vec3(0, 0, 1)), quat(0.3, -0.2, 2.5)}
    for i, q in ipairs(qs) do
        local back = quat(mat3(q))
        if back.w < 0 then back = -1 * back end
        local want = q.w < 0 and -1 * q or q
        expect_value(back, "quat", h.comps(want), 1e-12, "round trip " .. i)
        expect_value(quat(mat4(q)), "quat", h.comps(back), 1e-15, "mat4 " .. i)
    end
end)

test("quaternion constructor errors", function()
    expect_error("expecting at least 1 argument", quat)
    expect_error("unexpected argument type: vec3", quat, vec3(1))
    expect_error("unexpected argument type: mat2", quat, mat2(1))
    expect_error("unexpected argument type: string", quat, "x")
    expect_error("expecting a value of type 'vec3' at position 2 (got 'vec2')", quat, 1, vec2(1))
    -- the second vector is checked before the first
    expect_error("expecting a value of type 'vec3' at position 2 (got 'boolean')", quat, true, true)
    expect_error("expecting a value of type 'vec3' at position 1 (got 'vec4')", quat, vec4(1), vec3(1))
    expect_error("bad argument #3", quat, 1, 2, "x")
    expect_error("bad argument #4", quat, 1, 2, 3, {})
    expect_error("too many arguments to quat", quat, 1, 2, 3, 4, 5)
end)

test("length operator", function()
    expect_eq(#vec2(0), 2)
    expect_eq(#vec3(0), 3)
    expect_eq(#vec4(0), 4)
    expect_eq(#mat2(1), 2)
    expect_eq(#mat3(1), 3)
    expect_eq(#mat4(1), 4)
    expect_error("attempt to get length", function() return #quat(0) end)
end)

test("equality", function()
    expect_true(vec2(1, 2) == vec2(1, 2))
    expect_true(vec2(1, 2) ~= vec2(1, 3))
    expect_true(mat3(1) == mat3(1))
    expect_true(mat3(1) ~= mat3(2))
    expect_true(quat(0.5) == quat(0.5))
    -- values of different types are never equal, whatever their components
    expect_true(vec2(1, 1) ~= vec3(1, 1, 1))
    expect_true(vec3(1, 1, 1) ~= vec2(1, 1))
    expect_true(vec3(0) ~= vec4(0))
    expect_true(vec4(0, 0, 0, 1) ~= quat(0))
    expect_true(quat(0) ~= vec4(0, 0, 0, 1))
    expect_true(mat2(1) ~= vec4(1, 0, 0, 1))
    expect_true(vec4(1, 0, 0, 1) ~= mat2(1))
    expect_true(mat2(1) ~= mat3(1))
    expect_true(vec2(0) ~= 0)
    -- the shared comparison itself refuses mixed operands
    local eq = getmetatable(vec2(0)).__eq
    expect_eq(eq(vec3(1), vec2(1)), false)
    expect_eq(eq(vec4(0, 0, 0, 1), quat(0)), false)
    expect_eq(eq(vec2(1), {}), false)
    expect_eq(eq(vec3(1, 2, 3), vec3(1, 2, 3)), true)
    local nan = 0 / 0
    expect_true(vec2(nan, 0) ~= vec2(nan, 0))
end)

test("values are immutable", function()
    local cases = {
        {vec2(0), "x", "vec2"}, {vec3(0), "x", "vec3"}, {vec4(0), 1, "vec4"},
        {mat2(1), 1, "mat2"}, {mat3(1), "set", "mat3"}, {mat4(1), "foo", "mat4"},
        {quat(0), "w", "quat"},
    }
    for _, c in ipairs(cases) do
        local v, key = c[1], c[2]
        local err = expect_error("attempt to update immutable type " .. c[3], function() v[key] = 5 end)
        expect_true(string.find(err, c[3] .. "$") ~= nil, "message ends with the type name")
    end
end)

test("type names and ids", function()
    local cases = {{vec2(0), "vec2", 86}, {vec3(0), "vec3", 87}, {vec4(0), "vec4", 88},
                   {mat2(1), "mat2", 89}, {mat3(1), "mat3", 90}, {mat4(1), "mat4", 91},
                   {quat(0), "quat", 92}}
    for _, c in ipairs(cases) do
        expect_eq(ko.type(c[1]), c[2])
        expect_eq(rawget(getmetatable(c[1]), 1), c[3])
    end
    expect_eq(getmetatable(quat(0)).__add, nil)
    expect_eq(getmetatable(quat(0)).__call, nil)
end)
