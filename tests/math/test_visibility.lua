-- Sphere and box visibility through a clip matrix.
local vec3, mat4 = math.vec3, math.mat4
local sv, bv = math.sphere_visible, math.box_visible

test("spheres under the identity", function()
    local I = mat4(1)
    local cases = {
        {vec3(0, 0, 0), 0, true},
        {vec3(2, 0, 0), 0.5, false},
        {vec3(2, 0, 0), 1, true},       -- touching the right plane counts as visible
        {vec3(2, 0, 0), 0.9999999, false},
        {vec3(-2, 0, 0), 1, true},
        {vec3(0, -3, 0), 1.5, false},
        {vec3(0, 0, 1.5), 0.5, true},
        {vec3(0, 0, -1.5), 0.49, false},
        {vec3(1, 1, 1), 0, true},       -- a point on a corner
    }
    for i, c in ipairs(cases) do expect_eq(sv(I, c[1], c[2]), c[3], "case " .. i) end
    -- without a radius the center is tested as a point
    expect_eq(sv(I, vec3(0.5, 0.5, 0.5)), true)
    expect_eq(sv(I, vec3(1.0001, 0, 0)), false)
end)

test("spheres through a perspective and a view", function()
    local P = math.perspective(math.pi / 2, 1, 1, 100)
    local V = math.lookat(vec3(0, 0, 10), vec3(0, 0, 0), vec3(0, 1, 0))
    local M = P * V
    expect_eq(sv(M, vec3(0, 0, 0), 1), true)
    expect_eq(sv(M, vec3(0, 0, 20), 1), false, "behind the camera")
    expect_eq(sv(M, vec3(0, 0, 20), 12), true, "reaching through the near plane")
    expect_eq(sv(M, vec3(0, 0, -200), 5), false, "beyond the far plane")
    expect_eq(sv(M, vec3(30, 0, 0), 10), false, "outside the right plane")
    -- the right plane of a 90 degree frustum through z = 0 is x = 10: distance is (x - 10) / sqrt 2
    expect_eq(sv(M, vec3(12, 0, 0), 2 / math.sqrt(2) + 1e-9), true)
    expect_eq(sv(M, vec3(12, 0, 0), 2 / math.sqrt(2) - 1e-9), false)
end)

test("boxes under the identity", function()
    local I = mat4(1)
    local cases = {
        {vec3(-1, -1, -1), vec3(1, 1, 1), true},
        {vec3(1.5, 0, 0), vec3(2, 1, 1), false},
        {vec3(1, 0, 0), vec3(2, 1, 1), true},          -- corners on the plane keep it visible
        {vec3(2, 1, 1), vec3(1, 0, 0), true},          -- inverted bounds are the same eight corners
        {vec3(1 + 1e-9, 0, 0), vec3(2, 1, 1), true},   -- rounded to single precision: 1
        {vec3(1 + 1e-6, 0, 0), vec3(2, 1, 1), false},
        {vec3(-3, -3, -3), vec3(-2, 3, 3), false},
        {vec3(0, 2, 0), vec3(1, 3, 1), false},
        {vec3(0, -3, 0), vec3(1, -2, 1), false},
        {vec3(0, 0, 2), vec3(1, 1, 3), false},
        {vec3(0, 0, -3), vec3(1, 1, -2), false},
        {vec3(-5, -5, -5), vec3(5, 5, 5), true},       -- enclosing the whole volume
        -- around a corner of the volume: outside, but no single plane rejects it
        {vec3(0.9, 0.9, -0.5), vec3(1.9, 1.9, 0.5), true},
    }
    for i, c in ipairs(cases) do expect_eq(bv(I, c[1], c[2]), c[3], "case " .. i) end
end)

test("a box beyond a frustum corner is reported visible", function()
    local M = math.perspective(math.pi / 2, 1, 1, 100)
    -- at z = -10 the frustum spans x, y in [-10, 10]; this box lies beyond its top-right edge
    local lo, hi = vec3(9.5, 9.5, -10.5), vec3(11, 11, -9.5)
    expect_eq(bv(M, lo, hi), true)
    expect_eq(bv(M, vec3(11, -1, -10.5), vec3(12, 1, -9.5)), false)
end)

test("argument checks", function()
    local I = mat4(1)
    expect_error("expecting at least 2 arguments", sv, I)
    expect_error("expecting at least 3 arguments", bv, I, vec3(0))
    expect_error("expecting a value of type 'mat4' at position 1 (got 'mat3')", sv, math.mat3(1), vec3(0))
    expect_error("expecting a value of type 'vec3' at position 2 (got 'vec4')", sv, I, math.vec4(0))
    expect_error("bad argument #3", sv, I, vec3(0), "x")
    expect_error("expecting a value of type 'vec3' at position 3 (got 'nil')", bv, I, vec3(0), nil)
    expect_error("expecting a value of type 'mat4' at position 1 (got 'quat')", bv, math.quat(0), vec3(0), vec3(1))
end)
