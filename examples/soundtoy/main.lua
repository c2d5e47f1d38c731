-- A sound toy: a buzzing synth over a drum loop, and the spectrum of what you hear.
-- Move the mouse: left and right play the synth lower or higher; up and down open
-- and close its low-pass filter, while a high-pass filter on the loop does the opposite.
local headless = require "headless"

local win = ko.window{title = "Sound toy", width = 640, height = 360, clear_color = vec4(0.06, 0.05, 0.1, 1)}

-- The synth: four sine oscillators at a note and its overtones, quieter the higher
-- they are, make a bright buzz for the filter to shape.
local overtones = {}
local synth = ko.audio_node()
for k = 1, 4 do
    overtones[k] = ko.oscillator(110 * k)
    synth:add(overtones[k]:gain(0.3 / k))
end
local lowpass = synth:lowpass_filter(1200, 4)

-- The loop is decoded while it plays (ko.stream), as long music would be.
local loop = ko.stream(ko.load_buffer("loop.ogg"), true)
local highpass = loop:highpass_filter(40, 1)

-- Both meet in one node; the spectrum node passes the sound on and, once a frame,
-- writes the level of each frequency band (in decibels) into `levels`.
local bands = 128                              -- 2 x bands must be a power of 2
local levels = ko.float_array(bands)
local mix = ko.audio_node()
mix:add(lowpass:gain(0.6))
mix:add(highpass:gain(0.7))
win.scene = ko.group()
win.scene:action(ko.play(mix:spectrum(bands, levels, 0.7), true))

-- ---- the picture ----

-- One quad per band, all in one node: each frame moves their tops.
local bars, shown = ko.quads(64, {"vert", "vec2", "color", "vec4"}, "dynamic"), 64
local floor_y, bar_w = win.bottom + 40, (win.right - win.left - 40) / shown
for i = 1, shown do
    local x = win.left + 20 + (i - 1) * bar_w
    local low, high = vec4(0.2, 0.4, 1, 1), vec4(1, 0.3 + 0.6 * i / shown, 0.4, 1)
    bars:add_quad{
        vert = {vec2(x, floor_y), vec2(x, floor_y), vec2(x + bar_w - 2, floor_y), vec2(x + bar_w - 2, floor_y)},
        color = {high, low, low, high},
    }
end
local label = ko.text("", vec4(0.8, 0.8, 0.9, 1), "left", "top")
local pointer = ko.translate(0, 0) ^ ko.circle(vec2(0, 0), 6, vec4(1, 1, 1, 0.5))
win.scene:append(ko.use_program(ko.shaders.colors2d) ^ bars)
win.scene:append(ko.line(vec2(win.left + 20, floor_y - 2), vec2(win.right - 20, floor_y - 2), 2, vec4(0.5, 0.5, 0.6, 1)))
win.scene:append(ko.translate(win.left + 12, win.top - 10) ^ label)
win.scene:append(pointer)

win.scene:action(function()
    -- The mouse, from -1 to 1 across the window, picks the note and the filters.
    local m = win:mouse_norm_position()
    local note = 55 * 2 ^ ((m.x + 1) * 1.5)        -- three octaves up from 55 Hz
    for k = 1, 4 do overtones[k].freq = note * k end
    lowpass.cutoff = 200 * 2 ^ ((m.y + 1) * 3)        -- 200 Hz to 12.8 kHz
    highpass.cutoff = 20 * 2 ^ ((1 - m.y) * 3.5)      -- 20 Hz to 2.5 kHz
    pointer.position2d = win:mouse_position()
    label.text = string.format("note %4.0f Hz   synth low-pass %5.0f Hz   loop high-pass %4.0f Hz",
        note, lowpass.cutoff, highpass.cutoff)

    -- Levels run from about -90 dB (silence) to -10 dB (loud).
    for i = 1, shown do
        local h = math.clamp((levels[i] + 90) / 80, 0, 1) * (win.top - floor_y - 40)
        local x = win.left + 20 + (i - 1) * bar_w
        bars:quad_vert(i, {vec2(x, floor_y + h), vec2(x, floor_y), vec2(x + bar_w - 2, floor_y),
            vec2(x + bar_w - 2, floor_y + h)})
    end
    if win:key_pressed("escape") then win:close() end
end)

headless.watch(win)
