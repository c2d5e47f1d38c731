-- An 800x600 window, vsync off, no audio: the same settings as the korvan scene.
function love.conf(t)
    t.identity = "korvan-bench"
    t.window.title = "bench"
    t.window.width = 800
    t.window.height = 600
    t.window.vsync = 0
    t.window.resizable = false
    t.window.msaa = 0
    t.modules.audio = false
    t.modules.sound = false
    t.modules.joystick = false
    t.modules.physics = false
    t.modules.video = false
end
