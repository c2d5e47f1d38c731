-- A framebuffer resized between frames and rendered again.
local common = dofile(ko_sim_dir .. "/../common.lua")
local win = ko.window{width = 64, height = 64}
local quad = ko.use_program(common.program()) ^ ko.bind{pos = common.quad(8):view("vec2"), color = vec4(0, 1, 0, 1)}
    ^ ko.draw("triangles")
local fb = ko.framebuffer(ko.texture2d(32, 32))
local frame = 0
win.scene = ko.group()
win.scene:action(function()
    frame = frame + 1
    if frame == 2 then fb:resize(16, 16) end
    fb:render(quad)
end)
