-- Arithmetic operators over numbers, vectors, matrices, quaternions and views.
local h = require("helpers")
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4
local mat2, mat3, mat4, quat = math.mat2, math.mat3, math.mat4, math.quat
local expect_value = h.expect_value
local inf = 1 / 0

test("vectors with numbers, in both orders", function()
    expect_value(2 - vec2(1, 5), "vec2", {1, -3})
    expect_value(vec2(1, 5) - 2, "vec2", {-1, 3})
    expect_value(1 / vec3(2, 4, 0), "vec3", {0.5, 0.25, inf})
    expect_value(vec3(2, 4, 0) / 2, "vec3", {1, 2, 0})
    expect_value(3 * vec4(1, 2, 3, 4), "vec4", {3, 6, 9, 12})
    expect_value(vec4(1, 2, 3, 4) * 3, "vec4", {3, 6, 9, 12})
    expect_value(1 + vec2(1, 2), "vec2", {2, 3})
    expect_value(vec2(1, 2) + 1, "vec2", {2, 3})
    -- a numeric string on the left is a number
    expect_value("10" - vec2(1, 2), "vec2", {9, 8})
end)

test("vectors with vectors, per component", function()
    local cases = {
        {vec2(1, 2) + vec2(10, 20), "vec2", {11, 22}},
        {vec3(1, 2, 3) - vec3(3, 2, 1), "vec3", {-2, 0, 2}},
        {vec4(1, 2, 3, 4) * vec4(2, 3, 4, 5), "vec4", {2, 6, 12, 20}},
        {vec2(1, 1) / vec2(4, 0), "vec2", {0.25, inf}},
        {-vec3(1, -2, 0), "vec3", {-1, 2, 0}},
    }
    for i, c in ipairs(cases) do expect_value(c[1], c[2], c[3], nil, "case " .. i) end
    local nz = -vec4(0)
    for i = 1, 4 do expect_eq(1 / nz[i], -inf, "negative zero " .. i) end
end)

test("vectors and matrices", function()
    local m = mat2(1, 2, 3, 4)
    expect_value(vec2(1, 2) * m, "vec2", {5, 11})
    expect_value(m * vec2(1, 2), "vec2", {7, 10})
    expect_value(vec2(5, 11) / m, "vec2", {1, 2}, 1e-15)
    local m3 = mat3(1, 2, 3, 4, 5, 6, 7, 8, 10)
    expect_value(vec3(1, 1, 1) * m3, "vec3", {6, 15, 25})
    expect_value(m3 * vec3(1, 1, 1), "vec3", {12, 15, 19})
    expect_value(vec3(6, 15, 25) / m3, "vec3", {1, 1, 1}, 1e-13)
    local m4 = math.translate4(1, 2, 3)
    expect_value(m4 * vec4(0, 0, 0, 1), "vec4", {1, 2, 3, 1})
    expect_value(vec4(0, 0, 0, 1) * m4, "vec4", {0, 0, 0, 1})
end)

test("matrices with numbers and matrices", function()
    local m = mat2(1, 2, 3, 4)
    expect_value(m + 1, "mat2", {2, 3, 4, 5})
    expect_value(1 + m, "mat2", {2, 3, 4, 5})
    expect_value(m + "1", "mat2", {2, 3, 4, 5})
    expect_value(10 - m, "mat2", {9, 8, 7, 6})
    expect_value(m - 1, "mat2", {0, 1, 2, 3})
    expect_value(2 * m, "mat2", {2, 4, 6, 8})
    expect_value(m * 2, "mat2", {2, 4, 6, 8})
    expect_value(12 / m, "mat2", {12, 6, 4, 3})
    expect_value(m / 2, "mat2", {0.5, 1, 1.5, 2})
    expect_value(m / "2", "mat2", {0.5, 1, 1.5, 2})
    expect_value(m + m, "mat2", {2, 4, 6, 8})
    expect_value(m - m, "mat2", {0, 0, 0, 0})
    expect_value(-mat2(1), "mat2", {-1, 0, 0, -1})
    expect_true(-mat2(1) == mat2(-1))
    -- A B: element [c][r] is the sum over k of A[k][r] B[c][k]
    expect_value(m * mat2(5, 6, 7, 8), "mat2", {23, 34, 31, 46})
    expect_value(m / m, "mat2", {1, 0, 0, 1}, 1e-15)
    expect_value(mat3(2) / mat3(4), "mat3", {0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5})
    -- a singular matrix gives infinities or NaN, never an error
    local s = vec2(1, 1) / mat2(0)
    expect_true(s.x ~= s.x or math.abs(s.x) == inf)
end)

test("quaternion products and rotations", function()
    local q = quat(math.pi / 2)
    expect_value(q * vec3(1, 0, 0), "vec3", {0, 1, 0}, 1e-15)
    expect_value(vec3(0, 1, 0) * q, "vec3", {1, 0, 0}, 1e-15)
    local r = quat(0.8) * vec4(1, 0, 0, 7)
    expect_eq(r.w, 7)
    expect_near(r.x, math.cos(0.8), 1e-15)
    expect_value(q * vec2(1, 0), "vec2", {0, 1}, 1e-15)
    expect_value(vec2(0, 1) * q, "vec2", {1, 0}, 1e-15)
    expect_eq((vec4(0, 1, 0, -3) * q).w, -3)
    -- the inverse is the conjugate divided by the squared length, also when that is not 1
    local long = quat(2, 0, 0, 2)
    expect_value(vec3(0, 1, 0) * long, "vec3", {0.125, 0.875, 0})
    -- scaling with the number on the left
    expect_value(2 * quat(4, 1, 2, 3), "quat", {2, 4, 6, 8})
    -- the Hamilton product p q
    local p, qq = quat(1, 2, 3, 4), quat(5, 6, 7, 8)  -- (w, x, y, z)
    expect_value(p * qq, "quat", {1 * 6 + 2 * 5 + 3 * 8 - 4 * 7, 1 * 7 + 3 * 5 + 4 * 6 - 2 * 8,
                                  1 * 8 + 4 * 5 + 2 * 7 - 3 * 6, 1 * 5 - 2 * 6 - 3 * 7 - 4 * 8})
    -- composition: (a b) v == a (b v)
    local a, b = quat(0.3, vec3(0, 1, 0)), quat(1.1, vec3(1, 0, 0))
    local v = vec3(0.5, -2, 3)
    expect_value((a * b) * v, "vec3", h.comps(a * (b * v)), 1e-14)
end)

test("mismatched operands raise the type error", function()
    local cases = {
        {"expecting a value of type 'vec3' at position 2 (got 'vec2')", function() return vec3(1) + vec2(1) end},
        {"expecting a value of type 'vec2' at position 2 (got 'vec3')", function() return vec2(1) + vec3(1) end},
        {"expecting a value of type 'vec2' at position 2 (got 'mat3')", function() return vec2(1) * mat3(1) end},
        {"expecting a value of type 'mat2' at position 2 (got 'vec3')", function() return mat2(1) * vec3(1) end},
        {"expecting a value of type 'vec2' at position 2 (got 'quat')", function() return vec2(1) + quat(0) end},
        {"expecting a value of type 'vec3' at position 2 (got 'mat3')", function() return vec3(1) + mat3(1) end},
        {"expecting a value of type 'vec3' at position 2 (got 'quat')", function() return vec3(1) / quat(0) end},
        {"expecting a value of type 'vec2' at position 2 (got 'string')", function() return vec2(1) + "1" end},
        {"expecting a value of type 'vec2' at position 1 (got 'table')", function() return {} + vec2(1) end},
        {"expecting a value of type 'mat2' at position 2 (got 'mat3')", function() return mat2(1) + mat3(1) end},
        {"expecting a value of type 'mat3' at position 2 (got 'vec3')", function() return mat3(1) + vec3(1) end},
        {"expecting a value of type 'mat2' at position 2 (got 'vec2')", function() return mat2(1) / vec2(1) end},
        {"expecting a value of type 'quat' at position 2 (got 'mat4')", function() return quat(0) * mat4(1) end},
        {"expecting a value of type 'quat' at position 2 (got 'number')", function() return quat(0) * 2 end},
        {"expecting a value of type 'mat3' at position 2 (got 'quat')", function() return mat3(1) * quat(0) end},
        -- no hand-over to vectorised math for these
        {"expecting a value of type 'mat2' at position 2 (got 'F32_view')", function() return mat2(1) + h.view() end},
        {"expecting a value of type 'quat' at position 2 (got 'F32_view')", function() return quat(0) * h.view() end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
    expect_error("attempt to perform arithmetic", function() return quat(0) + quat(0) end)
    expect_error("attempt to perform arithmetic", function() return -quat(0) end)
    expect_error(nil, function() return vec2(1) < vec2(2) end)
    expect_error(nil, function() return vec2(1) % 2 end)
    expect_error(nil, function() return mat2(1) ^ 2 end)
end)

test("a view on the right hands the operator to vectorised math", function()
    local view = h.view()
    local cases = {
        {"mathv.add", function() return vec3(1, 2, 3) + view end},
        {"mathv.sub", function() return vec3(1) - view end},
        {"mathv.mul", function() return vec3(1) * view end},
        {"mathv.div", function() return vec3(1) / view end},
        {"mathv.mul", function() return mat3(1) * view end},
        {"mathv.mul", function() return mat4(1) * view end},
    }
    -- The result is whatever vectorised math answers: a view, or its own error naming
    -- the entry point (never the value type's own type error).
    for _, c in ipairs(cases) do
        local ok, res = pcall(c[2])
        if ok then
            expect_true(string.find(ko.type(res), "_view$") ~= nil, c[1] .. " gives a view")
        else
            expect_true(string.find(res, c[1], 1, true) ~= nil, "error names " .. c[1] .. ": " .. res)
        end
    end
end)

test("operands are never changed", function()
    local a, b, m, q = vec3(1, 2, 3), vec3(4, 5, 6), mat3(2), quat(0.5)
    local _ = a + b, a * m, m * a, q * a, a * q, m * m, m / m, -a, -m, q * q
    expect_value(a, "vec3", {1, 2, 3})
    expect_value(b, "vec3", {4, 5, 6})
    expect_value(m, "mat3", {2, 0, 0, 0, 2, 0, 0, 0, 2})
end)
