-- A 2:1 window on a square drawable: bars above and below the viewport.
local common = dofile(ko_sim_dir .. "/../common.lua")
local win = ko.window{width = 128, height = 64, clear_color = vec4(0.5, 0.5, 0.5, 1)}
win.scene = ko.use_program(common.program()) ^ ko.bind{pos = common.quad(8):view("vec2"), color = vec4(1, 0, 0, 1)}
    ^ ko.draw("triangles")
