-- ko_lua_test: --gl
-- Culling in real frames: draw counts and pixels for spheres and boxes inside,
-- straddling and outside the view, and face culling by winding.
local gfx = dofile(test_support_dir .. "/gfx.lua")
local vec3, vec4 = math.vec3, math.vec4

local prog = ko.program(gfx.color_vs, gfx.color_fs)

local function fill(color, pos)
    return ko.use_program(prog) ^ ko.bind{pos = pos, color = color} ^ ko.draw("triangles")
end

local square = gfx.floats("vec2", {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1})

-- Draws made while fn ran.
local function draws_during(fn)
    local before = ko._frame_draw_calls()
    fn()
    return ko._frame_draw_calls() - before
end

test("spheres and boxes inside, straddling and outside", function()
    local fb, img = gfx.target(32)
    -- 90 degrees, square: at z = -10 the view spans -10 .. 10, 1.6 pixels a unit
    fb.projection = math.perspective(math.pi / 2, 1, 1, 100)
    local cases = {
        {"sphere inside", vec3(0, 0, -10), ko.cull_sphere(1), 1, {16, 16}},
        {"sphere straddling the right plane", vec3(10, 0, -10), ko.cull_sphere(1), 1, {31, 16}},
        {"sphere straddling the top plane", vec3(0, 10.5, -10), ko.cull_sphere(1), 1, {16, 31}},
        {"sphere outside to the right", vec3(13, 0, -10), ko.cull_sphere(1), 0},
        {"sphere outside below", vec3(0, -12.5, -10), ko.cull_sphere(1), 0},
        {"sphere behind the camera", vec3(0, 0, 5), ko.cull_sphere(1), 0},
        {"box inside", vec3(0, 0, -10), ko.cull_box(vec3(-1), vec3(1)), 1, {16, 16}},
        {"box straddling the left plane", vec3(-10, 0, -10), ko.cull_box(vec3(-1), vec3(1)), 1, {0, 16}},
        {"box outside to the left", vec3(-13, 0, -10), ko.cull_box(vec3(-1), vec3(1)), 0},
        {"box outside above", vec3(0, 13, -10), ko.cull_box(vec3(-1), vec3(1)), 0},
        {"box beyond the far plane", vec3(0, 0, -150), ko.cull_box(vec3(-1), vec3(1)), 0},
    }
    for _, c in ipairs(cases) do
        fb:clear()
        local scene = ko.translate(c[2]) ^ c[3] ^ fill(vec4(1, 0, 0, 1), square)
        local n = draws_during(function() gfx.render(fb, scene) end)
        expect_eq(n, c[4], c[1] .. ": draws")
        if c[5] then expect_eq(gfx.pixel_text(img, c[5][1], c[5][2]), "255 0 0 255", c[1] .. ": pixel") end
    end
    -- one scene of all of them: only the visible ones draw
    fb:clear()
    local all = ko.group()
    for _, c in ipairs(cases) do
        all:append(ko.translate(c[2]) ^ ko.cull_sphere(1.5) ^ fill(vec4(0, 1, 0, 1), square))
    end
    expect_eq(draws_during(function() gfx.render(fb, all) end), 5, "the five visible of eleven")
end)

test("face culling by winding", function()
    local fb, img = gfx.target(16)
    local ccw = gfx.floats("vec2", {-8, -8, 8, -8, -8, 8})
    local cw = gfx.floats("vec2", {-8, -8, -8, 8, 8, -8})
    local cases = {
        {"none", true, true},
        {"back", true, false},
        {"cw", true, false},
        {"front", false, true},
        {"ccw", false, true},
    }
    for _, c in ipairs(cases) do
        for _, tri in ipairs({{ccw, c[2], "counter-clockwise"}, {cw, c[3], "clockwise"}}) do
            fb:clear()
            gfx.render(fb, ko.cull_face(c[1]) ^ fill(vec4(0, 0, 1, 1), tri[1]))
            expect_eq(gfx.pixel_text(img, 2, 2), tri[2] and "0 0 255 255" or "0 0 0 255", c[1] .. ", " .. tri[3])
        end
    end
    -- "none" inside a culling parent draws both windings
    fb:clear()
    gfx.render(fb, ko.cull_face("back") ^ ko.cull_face("none") ^ fill(vec4(0, 0, 1, 1), cw))
    expect_eq(gfx.pixel_text(img, 2, 2), "0 0 255 255", "none under back")
end)
