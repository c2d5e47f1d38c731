-- The smallest game: it greets, opens a window, chimes once, writes a line of text
-- and draws a coloured triangle with a shader program of its own.
local headless = require "headless"

print("Hello from Korvan " .. ko.version .. " on " .. ko.platform .. ".")
if #arg > 0 then
    print("Arguments: " .. table.concat(arg, " "))
end

local win = ko.window{
    title = "Hello Korvan",
    width = 640,
    height = 360,
    clear_color = vec4(0.12, 0.18, 0.3, 1),
}

-- A short, quiet chime: a fading tone made here and played once on a track. With no
-- audio device it simply goes unheard.
local rate = 44100
local frames = math.floor(rate * 0.4)
local chime = ko.buffer(frames * 4)
local samples = chime:view("float")
for k = 1, frames do
    local t = (k - 1) / rate
    samples[k] = 0.15 * math.sin(2 * math.pi * 660 * t) * math.exp(-8 * t)
end
local chime_buffer = ko.audio_buffer(chime, 1, rate)

-- Each vertex carries a position and a colour, which the fragments blend between.
local program = ko.program([[
attribute vec2 pos;
attribute vec3 color;
uniform mat4 P;
uniform mat4 MV;
varying vec3 v_color;
void main() {
    v_color = color;
    gl_Position = P * MV * vec4(pos, 0.0, 1.0);
}
]], [[
precision mediump float;
varying vec3 v_color;
void main() { gl_FragColor = vec4(v_color, 1.0); }
]])

local function floats(view_type, numbers)
    local b = ko.buffer(#numbers * 4)
    b:view("float"):set(numbers)
    return b:view(view_type)
end

-- A triangle around the origin, turned a little every frame and placed in the
-- middle of the window. Its corners lie up to 1.28 r from the origin, so r keeps
-- the whole turn inside the window.
local cx, cy = (win.left + win.right) / 2, (win.bottom + win.top) / 2
local r = math.min(win.right - win.left, win.top - win.bottom) / 2 / 1.28 * 0.95
local triangle = ko.bind{
    pos = floats("vec2", {-r, -r * 0.8, r, -r * 0.8, 0, r}),
    color = floats("vec3", {0.9, 0.3, 0.2, 0.2, 0.8, 0.3, 0.3, 0.4, 0.9}),
}
local spin = ko.rotate(0)
-- Text in the built-in font; "top" hangs it from the point it is placed at, so it
-- stays inside the window whatever the text's height.
local greeting = ko.text("Hello, Korvan " .. ko.version, vec4(1, 0.9, 0.5, 1), "center", "top")
win.scene = ko.group{
    ko.translate(cx, cy) ^ spin ^ ko.use_program(program) ^ triangle ^ ko.draw("triangles"),
    ko.translate(cx, win.top - 12) ^ ko.scale(2) ^ greeting,
}
-- The chime plays while this action runs: once through, then the action ends.
win.scene:action(ko.play(chime_buffer))
win.scene:action(function()
    spin.angle = ko.frame_time * 0.8
    if win:key_pressed("escape") then win:close() end
end)

-- Ends the run by itself when nobody can close the window (see headless.lua).
headless.watch(win)
print(string.format("Window of %d x %d pixels; close it to end.",
    win.pixel_width, win.pixel_height))
