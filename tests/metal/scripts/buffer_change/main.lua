-- The quad's buffer changes between the framebuffer render and the window draw.
local common = dofile(ko_sim_dir .. "/../common.lua")
local win = ko.window{width = 64, height = 64}
local b = common.quad(16)
local quad = ko.use_program(common.program()) ^ ko.bind{pos = b:view("vec2"), color = vec4(1, 1, 1, 1)}
    ^ ko.draw("triangles")
local fb = ko.framebuffer(ko.texture2d(32, 32))
win.scene = quad
win.scene:action(function()
    b:view("float")[1] = -5
    fb:render(quad)
    b:view("float")[1] = -7
end)
