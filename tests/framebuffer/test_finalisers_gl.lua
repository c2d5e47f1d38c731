-- ko_lua_test: --gl
-- The graphics finalisers reachable as fields: a second run does nothing, and what a
-- first run released is refused afterwards rather than used.
local gfx = dofile(test_support_dir .. "/gfx.lua")

test("texture, framebuffer and program finalisers run twice", function()
    local tex = ko.texture2d(8)
    local target = ko.texture2d(8)
    local fb = ko.framebuffer(target)
    local prog = ko.program(gfx.color_vs, gfx.color_fs)
    for _, o in ipairs({tex, fb, prog, target}) do
        local gc = o.__gc
        gc(o)
        gc(o)
        expect_error("expecting a value of type", gc, mat4(1))
    end
    expect_error("attempt to use a released framebuffer", fb.clear, fb)
    expect_error("attempt to use a released framebuffer", fb.resize, fb, 16, 16)
    expect_error("attempt to use a released framebuffer", fb.read_back, fb)
    expect_eq(tex.width, 8)
    tex, target, fb, prog = nil, nil, nil, nil
    collectgarbage()
    collectgarbage()
    -- the context still works afterwards
    local img = ko.image_buffer(4)
    local again = ko.framebuffer(ko.texture2d(img))
    again.clear_color = vec4(1, 0, 0, 1)
    again:clear()
    again:read_back()
    local px = img.buffer:view("ubyte")
    expect_eq(px[1] .. " " .. px[2] .. " " .. px[3] .. " " .. px[4], "255 0 0 255")
end)
