-- ko_lua_test: --gl
-- Draw nodes: a triangle and an indexed quad in a 64x64 framebuffer, read back.
local gfx = dofile(test_support_dir .. "/gfx.lua")
local vec4 = math.vec4

local prog = ko.program(gfx.color_vs, gfx.color_fs)

test("a triangle covers its half of the target", function()
    local fb, img = gfx.target(64)
    -- the lower-left half: the default projection puts the origin at the centre
    local tri = gfx.floats("vec2", {-32, -32, 32, -32, -32, 32})
    local scene = ko.use_program(prog) ^ ko.bind{pos = tri, color = vec4(1, 0, 0, 1)} ^ ko.draw("triangles")
    gfx.render(fb, scene)
    expect_eq(gfx.pixel_text(img, 8, 8), "255 0 0 255", "inside")
    expect_eq(gfx.pixel_text(img, 20, 30), "255 0 0 255", "inside near the edge")
    expect_eq(gfx.pixel_text(img, 56, 56), "0 0 0 255", "outside: the clear colour")
    expect_eq(gfx.pixel_text(img, 40, 40), "0 0 0 255", "outside near the edge")
end)
