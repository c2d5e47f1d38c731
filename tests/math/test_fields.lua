-- Component reads, swizzles, modified copies, matrix columns and set, quaternion fields.
local h = require("helpers")
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4
local mat2, mat3, mat4, quat = math.mat2, math.mat3, math.mat4, math.quat
local expect_value = h.expect_value

test("vector component reads", function()
    local v2, v3, v4 = vec2(1, 2), vec3(1, 2, 3), vec4(1, 2, 3, 4)
    local cases = {
        {v2, "x", 1}, {v2, "y", 2}, {v2, "r", 1}, {v2, "g", 2}, {v2, "s", 1}, {v2, "t", 2},
        {v2, "z", nil}, {v2, "w", nil}, {v2, "b", nil}, {v2, "p", nil}, {v2, "a", nil}, {v2, "q", nil},
        {v3, "z", 3}, {v3, "b", 3}, {v3, "p", 3}, {v3, "w", nil}, {v3, "a", nil}, {v3, "q", nil},
        {v4, "w", 4}, {v4, "a", 4}, {v4, "q", 4}, {v4, "X", nil}, {v4, "e", nil}, {v4, "", nil},
        {v2, 1, 1}, {v2, 2, 2}, {v2, 0, nil}, {v2, 3, nil}, {v2, -1, nil}, {v4, 4, 4}, {v4, 2.9, 2},
        {v2, 1e300, nil}, {v2, -1e300, nil}, {v2, 0 / 0, nil}, {v2, true, nil},
        -- a numeric string is a string: no letter
        {v2, "1", nil}, {v2, "12", nil},
        -- vectors have no methods
        {v2, "set", nil}, {v2, "length", nil}, {v3, "xyzxy", nil}, {v4, "xxxxx", nil},
    }
    for i, c in ipairs(cases) do expect_eq(c[1][c[2]], c[3], "case " .. i .. " key " .. tostring(c[2])) end
end)

test("swizzles read in any order with repeats and mixed sets", function()
    local v2, v3, v4 = vec2(1, 2), vec3(1, 2, 3), vec4(1, 2, 3, 4)
    expect_value(v3.zyx, "vec3", {3, 2, 1})
    expect_value(v2.xx, "vec2", {1, 1})
    expect_value(v2.yxyx, "vec4", {2, 1, 2, 1})
    expect_value(v4.rgba, "vec4", {1, 2, 3, 4})
    expect_true(v4.rgba == v4)
    expect_value(v4.xgbq, "vec4", {1, 2, 3, 4})
    expect_value(v4.wz, "vec2", {4, 3})
    expect_value(v3.stp, "vec3", {1, 2, 3})
    expect_value(v2.ts, "vec2", {2, 1})
    expect_eq(v2.xyz, nil)
    expect_eq(v2.xz, nil)
    expect_eq(v3.xyw, nil)
    expect_eq(v4.xyzX, nil)
    expect_eq(v4["x y"], nil)
end)

test("modified copies by pair", function()
    local v = vec3(1, 2, 3)
    expect_value(v("x", 9), "vec3", {9, 2, 3})
    expect_value(v("b", 9), "vec3", {1, 2, 9})
    expect_value(v(2, 7), "vec3", {1, 7, 3})
    expect_value(v(3, "8"), "vec3", {1, 2, 8})
    expect_value(v("xy", 7), "vec3", {7, 7, 3})
    expect_value(v("zx", vec2(8, 9)), "vec3", {9, 2, 8})
    expect_value(v("zyx", vec3(4, 5, 6)), "vec3", {6, 5, 4})
    expect_value(v("xx", vec2(4, 5)), "vec3", {5, 2, 3})
    expect_value(v, "vec3", {1, 2, 3}, nil, "the original never changes")
end)

test("modified copies by table", function()
    local v = vec2(1, 2)
    expect_value(v({}), "vec2", {1, 2})
    expect_true(rawequal(v({}), v) == false)
    expect_value(v({x = 5, [2] = 6}), "vec2", {5, 6})
    expect_value(v({7, 8}), "vec2", {7, 8})
    expect_value(v({y = 3}, "ignored", 1), "vec2", {1, 3})
    expect_value(vec4(0)({xy = vec2(1, 2), wz = 3}), "vec4", {1, 2, 3, 3})
    expect_value(vec4(0)({rgba = vec4(1, 2, 3, 4)}), "vec4", {1, 2, 3, 4})
end)

test("update errors", function()
    local v3, v2 = vec3(1, 2, 3), vec2(1, 2)
    local cases = {
        {"cannot set field xy to a vec3", function() return v3("xy", vec3(0, 0, 0)) end},
        {"cannot set field 1 to a number", function() return v3("1", 5) end},
        {"cannot set field z to a number", function() return v2("z", 5) end},
        {"cannot set field xyz to a number", function() return v2("xyz", 5) end},
        {"cannot set field  to a number", function() return v2("", 5) end},
        {"cannot set field xq to a vec2", function() return v3("xq", vec2(1, 2)) end},
        {"cannot set field xy to a string", function() return v3("xy", "1") end},
        {"cannot set field 4 to a number", function() return v3(4, 1) end},
        {"cannot set field 0 to a number", function() return v3(0, 1) end},
        {"cannot set field z to a number", function() return v2({x = 1, z = 2}) end},
        {"cannot set field boolean to a number", function() return v2({[true] = 1}) end},
        {"expecting exactly 2 arguments when first is a string or number", function() return v3("x") end},
        {"expecting exactly 2 arguments when first is a string or number", function() return v3(1, 2, 3) end},
        {"expecting a table or field/value pair", function() return v3(true) end},
        {"expecting a table or field/value pair", function() return v3(nil) end},
        {"expecting a table or field/value pair", function() return v3(print) end},
        {"expecting at least 2 arguments", function() return v3() end},
        -- a single component takes its value through Lua's number check
        {"number expected, got string", function() return v3("x", "abc") end},
        {"number expected, got boolean", function() return v3(1, true) end},
        {"number expected, got table", function() return v2({x = {}}) end},
        {"expecting a value of type 'vec3' at position 1 (got 'vec2')",
         function() return getmetatable(v3).__call(v2, "x", 1) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("a failing table update leaves no partial value", function()
    local v = vec2(1, 2)
    expect_error("cannot set field z", function() return v({x = 9, y = 9, z = 9}) end)
    expect_value(v, "vec2", {1, 2})
end)

test("matrix columns", function()
    local m = mat2(1, 2, 3, 4)
    expect_value(m[1], "vec2", {1, 2})
    expect_value(m[2], "vec2", {3, 4})
    expect_value(m["1"], "vec2", {1, 2})
    expect_value(m[2.5], "vec2", {3, 4})
    expect_eq(m[0], nil)
    expect_eq(m[3], nil)
    expect_eq(m[1e300], nil)
    expect_eq(m.x, nil)
    expect_eq(type(m.set), "function")
    local m4 = mat4(1)
    expect_value(m4[4], "vec4", {0, 0, 0, 1})
    expect_eq(m4[5], nil)
    -- a column is a copy
    local col = m[1]
    m:set(1, 1, 50)
    expect_value(col, "vec2", {1, 2})
    expect_value(m[1], "vec2", {50, 2})
end)

test("matrix set", function()
    local m = mat2(1)
    local alias = m
    expect_eq(select("#", m:set(2, 1, 5)), 0)
    expect_value(m, "mat2", {1, 0, 5, 1})
    expect_value(alias, "mat2", {1, 0, 5, 1}, nil, "every holder sees the change")
    local m3 = mat3(0)
    m3:set(3, 2, 7)
    m3:set("1", "3", "8")
    expect_value(m3, "mat3", {0, 0, 8, 0, 0, 0, 0, 7, 0})
    local m4 = mat4(0)
    m4:set(4, 4, 2)
    expect_eq(m4[4][4], 2)
    local cases = {
        {"invalid mat2 indices: [0, 1]", function() m:set(0, 1, 5) end},
        {"invalid mat2 indices: [3, 1]", function() m:set(3, 1, 5) end},
        {"invalid mat2 indices: [1, -1]", function() m:set(1, -1, 5) end},
        {"invalid mat3 indices: [4, 4]", function() m3:set(4, 4, 5) end},
        {"invalid mat4 indices: [5, 1]", function() m4:set(5, 1, 5) end},
        {"invalid mat4 indices: [4294967297, 1]", function() m4:set(4294967297, 1, 5) end},
        {"invalid mat2 indices: [0, 1]", function() m:set(0.5, 1, 5) end},
        {"expecting at least 4 arguments", function() m:set(1, 1) end},
        {"bad argument #2", function() m.set(m, "a", 1, 1) end},
        {"bad argument #3", function() m.set(m, 1, nil, 1) end},
        {"bad argument #4", function() m.set(m, 1, 1, {}) end},
        {"expecting a value of type 'mat2' at position 1 (got 'mat3')", function() m.set(m3, 1, 1, 1) end},
        {"expecting a value of type 'mat4' at position 1 (got 'vec4')", function() m4.set(vec4(0), 1, 1, 1) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
    expect_value(m, "mat2", {1, 0, 5, 1}, nil, "failed sets change nothing")
end)

test("quaternion fields", function()
    local id = quat(0)
    expect_eq(id.angle, 0)
    expect_value(id.axis, "vec3", {0, 0, 1})
    local q = quat(1.2, vec3(0, 1, 0))
    expect_near(q.angle, 1.2, 1e-15)
    expect_value(q.axis, "vec3", {0, 1, 0}, 1e-15)
    expect_eq(q.x, 0)
    expect_eq(q.y, math.sin(0.6))
    expect_eq(q.w, math.cos(0.6))
    -- pitch, yaw and roll by their formulas
    local p = quat(0.4, 0.1, 0.2, 0.3)
    local x, y, z, w = 0.1, 0.2, 0.3, 0.4
    expect_eq(p.pitch, math.atan2(2 * (y * z + w * x), w * w - x * x - y * y + z * z))
    expect_eq(p.yaw, math.asin(-2 * (x * z - w * y)))
    expect_eq(p.roll, math.atan2(2 * (x * y + w * z), w * w + x * x - y * y - z * z))
    expect_eq(p.angle, 2 * math.acos(0.4))
    local s = math.sqrt(1 - w * w)
    expect_value(p.axis, "vec3", {x / s, y / s, z / s})
    -- Euler angles survive a round trip
    local e = quat(0.3, -0.5, 0.7)
    expect_near(e.pitch, 0.3, 1e-14)
    expect_near(e.yaw, -0.5, 1e-14)
    expect_near(e.roll, 0.7, 1e-14)
    -- nothing is clamped: a long quaternion gives NaN
    local long = quat(2, 0, 0, 0)
    expect_true(long.angle ~= long.angle)
    expect_value(long.axis, "vec3", {0, 0, 1})
    local far = quat(0, 1, 0, 1)
    expect_true(far.yaw ~= far.yaw)
    -- only the xyzw letters and the derived names are fields
    for _, k in ipairs({"r", "g", "b", "a", "s", "t", "p", "q", "xy", "xyzw", "angles", "", "set"}) do
        expect_eq(p[k], nil, "key " .. k)
    end
    expect_eq(p[1], nil)
    expect_eq(p[true], nil)
end)
