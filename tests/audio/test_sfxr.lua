-- ko.sfxr_synth over a capturing ko._sfxr: presets, seeds, draws and the argument list.

local unpack = table.unpack or unpack

local names = {"base_freq", "freq_limit", "freq_ramp", "freq_dramp", "duty", "duty_ramp", "vib_strength",
    "vib_speed", "vib_delay", "env_attack", "env_sustain", "env_decay", "env_punch", "filter_on", "lpf_resonance",
    "lpf_freq", "lpf_ramp", "hpf_freq", "hpf_ramp", "pha_offset", "pha_ramp", "repeat_speed", "arp_speed", "arp_mod"}

-- Runs f with ko._sfxr replaced; returns the argument lists of its calls.
local function captured(f)
    local real, calls = ko._sfxr, {}
    ko._sfxr = function(...)
        calls[#calls + 1] = {n = select("#", ...), ...}
        return "buffer"
    end
    local ok, err = pcall(f)
    ko._sfxr = real
    if not ok then error(err, 0) end
    return calls
end

local function args_of(arg)
    return captured(function() expect_eq(ko.sfxr_synth(arg), "buffer") end)[1]
end

local function same(a, b)
    if a.n ~= b.n then return false end
    for i = 1, a.n do if a[i] ~= b[i] then return false end end
    return true
end

test("base settings, in order, and a table merged over them", function()
    local base = {0, 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.3, 0.4, 0, false, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, n = 25}
    expect_true(same(args_of(nil), base))
    expect_true(same(args_of("not a table"), base))
    local a = args_of{wave_type = "sine", base_freq = 0.5, unknown = 3}
    local want = {unpack(base, 1, 25)}
    want.n, want[1], want[2] = 25, 2, 0.5
    expect_true(same(a, want))
    for code, wave in pairs{[0] = "square", "sawtooth", "sine", "noise"} do
        expect_eq(args_of{wave_type = wave}[1], code)
    end
end)

test("a seed picks its preset by the last digit and seeds it with the hundreds", function()
    expect_true(same(args_of(12345), args_of(12395)))
    expect_true(same(args_of(12345), args_of(12345.7)))
    expect_true(not same(args_of(12345), args_of(12445)))
    -- Jump from the draws of ko.rand(123), in the preset's order.
    local r = ko.rand(123)
    local duty = r() * 0.6
    local base_freq = 0.3 + r() * 0.3
    local freq_ramp = 0.1 + r() * 0.2
    local a = args_of(12345)
    expect_eq(a[1], 0)
    expect_eq(a[6], duty)
    expect_eq(a[2], base_freq)
    expect_eq(a[4], freq_ramp)
    expect_eq(a[12], 0.1 + r() * 0.3)
    expect_eq(a[13], 0.1 + r() * 0.2)
    -- Bird from ko.rand(0): the wave is picked first, sawtooth and noise read as sine.
    r = ko.rand(0)
    local pick = ({"sine", "square", "noise", "sawtooth"})[r(4)]
    local b = args_of(7)
    expect_eq(b[1], pick == "square" and 0 or 2)
    expect_eq(b[2], 0.85 + r() * 0.15)
    expect_eq(b[4], 0.3 + r() * 0.15)
    expect_eq(b[11], r() * 0.09)
    -- Negative seeds take Lua's modulo: -1 picks the last preset.
    r = ko.rand(math.floor(-1 / 100))
    local waves = {"sine", "square", "noise", "sawtooth"}
    local codes = {sine = 2, square = 0, noise = 3, sawtooth = 1}
    expect_eq(args_of(-1)[1], codes[waves[r(4)]])
end)

test("presets keep their fixed choices for every seed", function()
    for s = 0, 199 do
        expect_eq(args_of(s * 100 + 2)[1], 3, "explosion is noise")
        expect_eq(args_of(s * 100 + 5)[1], 0, "jump is square")
        local bird = args_of(s * 100 + 7)[1]
        expect_true(bird == 0 or bird == 2, "bird is square or sine")
        expect_eq(args_of(s * 100 + 6)[19], 0.1, "blip's high-pass")
    end
end)

test("bad wave types and seeds", function()
    expect_error("invalid wave type: triangle", ko.sfxr_synth, {wave_type = "triangle"})
    expect_error("invalid wave type: 3", ko.sfxr_synth, {wave_type = 3})
    expect_error("invalid wave type: table: ", ko.sfxr_synth, {wave_type = {}})
    expect_error("invalid sound seed: ", ko.sfxr_synth, 0 / 0)
    expect_error("invalid sound seed: inf", ko.sfxr_synth, math.huge)
    local ok, err = pcall(function() ko.sfxr_synth{wave_type = "x"} end)
    expect_true(string.find(err, "test_sfxr.lua:", 1, true) ~= nil, err)
end)

test("the real synthesiser behind a seed", function()
    local b = ko.sfxr_synth(12345)
    expect_eq(ko.type(b), "audio_buffer")
    expect_eq(b.channels, 1)
    expect_eq(b.sample_rate, 44100)
end)
