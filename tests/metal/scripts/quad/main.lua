-- One quad drawn into a framebuffer (in the actions) and into the window.
local common = dofile(ko_sim_dir .. "/../common.lua")
local win = ko.window{width = 64, height = 64, clear_color = vec4(0.25, 0.5, 0.75, 1)}
local quad = ko.use_program(common.program()) ^ ko.bind{pos = common.quad(16):view("vec2"), color = vec4(1, 0, 0, 1)}
    ^ ko.draw("triangles")
local fb = ko.framebuffer(ko.texture2d(32, 32))
win.scene = quad
win.scene:action(function() fb:render(quad) end)
