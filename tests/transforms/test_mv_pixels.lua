-- ko_lua_test: --gl
-- After a frame, read_uniform("MV") holds what each transform node gives its subtree
-- and, beside it, what was there before; drawn geometry moves with it.
local gfx = dofile(test_support_dir .. "/gfx.lua")
local vec2, vec3, vec4, mat4, quat = math.vec2, math.vec3, math.vec4, math.mat4, math.quat

local function expect_mat(actual, expected, what, eps)
    expect_eq(ko.type(actual), "mat4", what .. " type")
    for c = 1, 4 do
        for r = 1, 4 do
            expect_near(actual[c][r], expected[c][r], eps or 1e-12, what .. " column " .. c .. " row " .. r)
        end
    end
end

local function translation(x, y, z)
    return mat4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1)
end

local function scaling(x, y, z)
    return mat4(x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1)
end

-- An arbitrary enclosing matrix, so that multiplying on the right shows.
local outer = mat4(1, 2, 0, 0, -1, 1, 0.5, 0, 0, 0.25, 2, 0, 3, -4, 5, 1)

test("each kind's matrix after one frame, and the matrix restored after the subtree", function()
    local a = 0.7
    -- the billboard's upper-left 3x3 block becomes the identity, the rest stays
    local cols = {}
    for c = 1, 4 do
        local col = {outer[c][1], outer[c][2], outer[c][3], outer[c][4]}
        if c <= 3 then for r = 1, 3 do col[r] = (c == r) and 1 or 0 end end
        cols[c] = vec4(col[1], col[2], col[3], col[4])
    end
    local bb = mat4(cols[1], cols[2], cols[3], cols[4])
    local cases = {
        {"translate", ko.translate(1, 2, 3), outer * translation(1, 2, 3)},
        {"translate 2d", ko.translate(vec2(1, 2)), outer * translation(1, 2, 0)},
        {"scale", ko.scale(2), outer * scaling(2, 2, 1)},
        {"scale xyz", ko.scale(vec3(2, 3, 4)), outer * scaling(2, 3, 4)},
        {"rotate", ko.rotate(a), outer * mat4(quat(a, vec3(0, 0, 1)))},
        {"rotate axis", ko.rotate(a, vec3(0, 1, 0)), outer * mat4(quat(a, vec3(0, 1, 0)))},
        {"transform", ko.transform(mat4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 7, 8, 9, 1)),
         outer * mat4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 7, 8, 9, 1)},
        {"lookat", ko.lookat(vec3(1, 2, 3), vec3(0, 0, -5), vec3(0, 1, 0)),
         math.lookat(vec3(1, 2, 3), vec3(0, 0, -5), vec3(0, 1, 0))},
        {"billboard", ko.billboard(), bb},
    }
    local fb = gfx.target(8)
    for _, c in ipairs(cases) do
        local inside, before, after = ko.read_uniform("MV"), ko.read_uniform("MV"), ko.read_uniform("MV")
        fb:render(ko.transform(outer) ^ ko.group(before, c[2] ^ inside, after))
        expect_mat(inside.value, c[3], c[1])
        expect_mat(before.value, outer, c[1] .. " before", 0)
        expect_mat(after.value, outer, c[1] .. " after", 0)
    end
end)

-- Games write positions, scales and angles in hot loops: the model-view after such
-- writes is the one the constructor with the last values gives.
test("fields written in a loop reach the model-view", function()
    local t, s, r, q = ko.translate(0, 0), ko.scale(1), ko.rotate(0), ko.rotate(quat(0.3, vec3(1, 0, 0)))
    for i = 1, 300 do
        t.x, t.y, t.z = i, -i, i / 2
        s.x, s.y, s.z = i / 100, 2, i / 50
        r.angle = i / 100
    end
    local fb = gfx.target(8)
    local seen = {}
    local cases = {
        {"translate", t, translation(300, -300, 150)},
        {"scale", s, scaling(3, 2, 6)},
        {"rotate", r, mat4(quat(3, vec3(0, 0, 1)))},
        {"rotate from a quaternion, angle not written", q, mat4(quat(0.3, vec3(1, 0, 0)))},
    }
    for _, c in ipairs(cases) do
        local mv = ko.read_uniform("MV")
        fb:render(c[2] ^ mv)
        expect_mat(mv.value, c[3], c[1], 1e-12)
        seen[#seen + 1] = c[2]
    end
    expect_near(r.rotation.z, math.sin(1.5), 1e-15, "the rotation read back")
    -- the written angle replaces the quaternion's, about its axis
    q.angle = 1
    local mv = ko.read_uniform("MV")
    fb:render(q ^ mv)
    expect_mat(mv.value, mat4(quat(1, vec3(1, 0, 0))), "angle written over a quaternion", 1e-12)
    -- what is not a number, or not such a node, takes the checked path
    expect_error("(number expected, got table)", function() r.angle = {} end)
    expect_error("attempt set field 'angle' to value of type number",
                 function() local fake = setmetatable({}, getmetatable(r)); fake.angle = 1 end)
    expect_eq(r.angle, 3, "angle kept after the failed writes")
    -- reads in a loop see the latest writes; the other keys are the engine's own
    local sum = 0
    for i = 1, 300 do
        t.x = i
        sum = sum + t.x + t.y + s.z + r.angle
    end
    expect_eq(sum, 300 * 301 / 2 + 300 * (-300 + 6 + 3), "fields read back in a loop")
    local made = ko.translate(1.5, -2.5, 0.25)
    expect_eq(made.x .. " " .. made.y .. " " .. made.z, "1.5 -2.5 0.25", "fields the constructor set")
    expect_eq(ko.scale(2, 3).y, 3, "a scale's field")
    expect_near(q.rotation.x, math.sin(0.5), 1e-12, "a property that is not a field")
    expect_eq(t.position.x, 300, "the position as a vector")
    expect_eq(type(t.append), "function", "a method")
    expect_eq(t.hidden, false, "a node property")
    expect_eq(t.nothing, nil, "a key that names nothing")
    local fake = setmetatable({}, getmetatable(r))
    local ok, got = pcall(function() return fake.angle end)
    expect_true(ok and got == nil, "a table with the metatable takes the checked path")
    -- the engine's FFI library is not the scripts'
    expect_eq(package.loaded.ffi, nil, "no ffi in package.loaded")
    expect_true(not pcall(require, "ffi"), "ffi cannot be required")
    expect_eq(ko._install_fast_fields, nil, "the installer is gone")
end)

test("drawn geometry follows the model-view", function()
    local prog = ko.program(gfx.color_vs, gfx.color_fs)
    -- a 4x4 square at the centre of a 32x32 target
    local square = gfx.floats("vec2", {-2, -2, 2, -2, 2, 2, -2, -2, 2, 2, -2, 2})
    local fb, img = gfx.target(32)
    local function draw_under(node)
        fb:clear()
        gfx.render(fb, ko.use_program(prog) ^ ko.bind{pos = square, color = vec4(1, 0, 0, 1)} ^ node ^
            ko.draw("triangles"))
    end
    draw_under(ko.group())
    expect_eq(gfx.pixel_text(img, 16, 16), "255 0 0 255", "untransformed at the centre")
    draw_under(ko.translate(10, -8))
    expect_eq(gfx.pixel_text(img, 16, 16), "0 0 0 255", "moved away from the centre")
    expect_eq(gfx.pixel_text(img, 26, 8), "255 0 0 255", "to (26, 8)")
    draw_under(ko.scale(3))
    expect_eq(gfx.pixel_text(img, 21, 16), "255 0 0 255", "scaled to 12 pixels wide")
    expect_eq(gfx.pixel_text(img, 23, 16), "0 0 0 255", "but not 14")
    -- rotated a quarter turn about z after a translation along x: lands on +y
    draw_under(ko.rotate(math.pi / 2) ^ ko.translate(10, 0))
    expect_eq(gfx.pixel_text(img, 16, 26), "255 0 0 255", "rotated onto the y axis")
    expect_eq(gfx.pixel_text(img, 26, 16), "0 0 0 255", "not left on the x axis")
end)
