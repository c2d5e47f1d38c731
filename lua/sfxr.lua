-- ko.sfxr_synth: sound effects from a table of parameters over the base settings, or
-- from a seed whose last digit picks a preset and whose hundreds seed its draws.
local floor = math.floor
local tostring = tostring
local type = type

local wave_codes = {square = 0, sawtooth = 1, sine = 2, noise = 3}
local random_waves = {"sine", "square", "noise", "sawtooth"}

local function base_settings()
    return {
        wave_type = "square",
        base_freq = 0.3, freq_limit = 0, freq_ramp = 0, freq_dramp = 0,
        duty = 0, duty_ramp = 0,
        vib_strength = 0, vib_speed = 0, vib_delay = 0,
        env_attack = 0, env_sustain = 0.3, env_decay = 0.4, env_punch = 0,
        filter_on = false,
        lpf_resonance = 0, lpf_freq = 1, lpf_ramp = 0,
        hpf_freq = 0, hpf_ramp = 0,
        pha_offset = 0, pha_ramp = 0,
        repeat_speed = 0, arp_speed = 0, arp_mod = 0,
    }
end

local function cube(x) return x * x * x end
local function fifth(x) return x * x * x * x * x end

-- Each preset returns only the keys it sets; every r call draws one number, so the
-- order of the draws is what makes a seed repeat its sound.
local presets = {
    function(r) -- pickup
        local s = {}
        s.base_freq = 0.4 + r() * 0.5
        s.env_attack = 0
        s.env_sustain = r() * 0.1
        s.env_decay = 0.1 + r() * 0.4
        s.env_punch = 0.3 + r() * 0.3
        if r(2) == 1 then
            s.arp_speed = 0.5 + r() * 0.2
            s.arp_mod = 0.2 + r() * 0.4
        end
        return s
    end,
    function(r) -- shoot
        local s = {}
        local w = r(3)
        if w == 1 then
            s.wave_type = "square"
        elseif w == 2 then
            s.wave_type = "sawtooth"
        elseif r(2) == 1 then
            s.wave_type = "sine"
        elseif r(2) == 1 then
            s.wave_type = "square"
        else
            s.wave_type = "sawtooth"
        end
        s.base_freq = 0.5 + r() * 0.5
        s.freq_limit = math.max(0.2, s.base_freq - 0.2 - r() * 0.6)
        s.freq_ramp = -0.15 - r() * 0.2
        if r(3) == 1 then
            s.base_freq = 0.3 + r() * 0.6
            s.freq_limit = r() * 0.1
            s.freq_ramp = -0.35 - r() * 0.3
        end
        if r(2) == 1 then
            s.duty = r() * 0.5
            s.duty_ramp = r() * 0.2
        else
            s.duty = 0.4 + r() * 0.5
            s.duty_ramp = -r() * 0.7
        end
        s.env_attack = 0
        s.env_sustain = 0.1 + r() * 0.2
        s.env_decay = r() * 0.4
        if r(2) == 1 then s.env_punch = r() * 0.3 end
        if r(3) == 1 then
            s.pha_offset = r() * 0.2
            s.pha_ramp = -r() * 0.2
        end
        if r(2) == 1 then s.hpf_freq = r() * 0.3 end
        return s
    end,
    function(r) -- explosion
        local s = {wave_type = "noise"}
        if r(2) == 1 then
            s.base_freq = 0.1 + r() * 0.4
            s.freq_ramp = -0.1 + r() * 0.4
        else
            s.base_freq = 0.2 + r() * 0.7
            s.freq_ramp = -0.2 - r() * 0.2
        end
        s.base_freq = s.base_freq * s.base_freq
        if r(5) == 1 then s.freq_ramp = 0 end
        if r(3) == 1 then s.repeat_speed = 0.3 + r() * 0.5 end
        s.env_attack = 0
        s.env_sustain = 0.1 + r() * 0.3
        s.env_decay = r() * 0.5
        if r(2) == 1 then
            s.pha_offset = -0.3 + r() * 0.9
            s.pha_ramp = -r() * 0.3
        end
        s.env_punch = 0.2 + r() * 0.6
        if r(2) == 1 then
            s.vib_strength = r() * 0.7
            s.vib_speed = r() * 0.6
        end
        if r(3) == 1 then
            s.arp_speed = 0.6 + r() * 0.3
            s.arp_mod = 0.8 - r() * 1.6
        end
        return s
    end,
    function(r) -- powerup
        local s = {}
        if r(2) == 1 then
            s.wave_type = "sawtooth"
        else
            s.duty = r() * 0.6
        end
        if r(2) == 1 then
            s.base_freq = 0.2 + r() * 0.3
            s.freq_ramp = 0.1 + r() * 0.4
            s.repeat_speed = 0.4 + r() * 0.4
        else
            s.base_freq = 0.2 + r() * 0.3
            s.freq_ramp = 0.05 + r() * 0.2
            if r(2) == 1 then
                s.vib_strength = r() * 0.7
                s.vib_speed = r() * 0.6
            end
        end
        s.env_attack = 0
        s.env_sustain = r() * 0.4
        s.env_decay = 0.1 + r() * 0.4
        return s
    end,
    function(r) -- hit
        local s = {}
        local w = r(3)
        s.wave_type = ({"square", "sawtooth", "noise"})[w]
        if w == 1 then s.duty = r() * 0.6 end
        s.base_freq = 0.2 + r() * 0.6
        s.freq_ramp = -0.3 - r() * 0.4
        s.env_attack = 0
        s.env_sustain = r() * 0.1
        s.env_decay = 0.1 + r() * 0.2
        if r(2) == 1 then s.hpf_freq = r() * 0.3 end
        return s
    end,
    function(r) -- jump
        local s = {wave_type = "square"}
        s.duty = r() * 0.6
        s.base_freq = 0.3 + r() * 0.3
        s.freq_ramp = 0.1 + r() * 0.2
        s.env_attack = 0
        s.env_sustain = 0.1 + r() * 0.3
        s.env_decay = 0.1 + r() * 0.2
        if r(2) == 1 then s.hpf_freq = r() * 0.3 end
        if r(2) == 1 then s.lpf_freq = 1 - r() * 0.6 end
        return s
    end,
    function(r) -- blip
        local s = {}
        if r(2) == 1 then
            s.wave_type = "square"
            s.duty = r() * 0.6
        else
            s.wave_type = "sawtooth"
        end
        s.base_freq = 0.2 + r() * 0.4
        s.env_attack = 0
        s.env_sustain = 0.1 + r() * 0.1
        s.env_decay = r() * 0.2
        s.hpf_freq = 0.1
        return s
    end,
    function(r) -- bird
        local s = {}
        local w = random_waves[r(4)]
        if w == "sawtooth" or w == "noise" then w = "sine" end
        s.wave_type = w
        s.base_freq = 0.85 + r() * 0.15
        s.freq_ramp = 0.3 + r() * 0.15
        s.env_attack = r() * 0.09
        s.env_sustain = 0.2 + r() * 0.3
        s.env_decay = r() * 0.1
        s.duty = r() * 2 - 1
        s.duty_ramp = cube(r() * 2 - 1)
        s.repeat_speed = 0.5 + r() * 0.1
        s.pha_offset = -0.3 + r() * 0.9
        s.pha_ramp = -(r() * 0.3)
        s.arp_speed = 0.4 + r() * 0.6
        s.arp_mod = 0.8 + r() * 0.1
        s.lpf_resonance = r() * 2 - 1
        s.lpf_freq = 1 - cube(r())
        s.lpf_ramp = cube(r() * 2 - 1)
        if s.lpf_freq < 0.1 and s.lpf_ramp < -0.05 then s.lpf_ramp = -s.lpf_ramp end
        s.hpf_freq = fifth(r())
        s.hpf_ramp = fifth(r() * 2 - 1)
        return s
    end,
    function(r) -- push
        local s = {}
        local w = random_waves[r(4)]
        if w == "sine" or w == "square" then w = "noise" end
        s.wave_type = w
        s.base_freq = 0.1 + r() * 0.4
        s.freq_ramp = 0.05 + r() * 0.2
        s.env_attack = 0.01 + r() * 0.09
        s.env_sustain = 0.01 + r() * 0.09
        s.env_decay = 0.01 + r() * 0.09
        s.repeat_speed = 0.3 + r() * 0.5
        s.pha_offset = -0.3 + r() * 0.9
        s.pha_ramp = -(r() * 0.3)
        s.arp_speed = 0.6 + r() * 0.3
        s.arp_mod = 0.8 - r() * 1.6
        return s
    end,
    function(r) -- random
        local s = {}
        s.wave_type = random_waves[r(4)]
        s.base_freq = (r() * 2 - 1) ^ 2
        if r(2) == 1 then s.base_freq = cube(r() * 2 - 1) + 0.5 end
        s.freq_limit = 0
        s.freq_ramp = fifth(r() * 2 - 1)
        if s.base_freq > 0.7 and s.freq_ramp > 0.2 then s.freq_ramp = -s.freq_ramp end
        if s.base_freq < 0.2 and s.freq_ramp < -0.05 then s.freq_ramp = -s.freq_ramp end
        s.freq_dramp = cube(r() * 2 - 1)
        s.duty = r() * 2 - 1
        s.duty_ramp = cube(r() * 2 - 1)
        s.vib_strength = cube(r() * 2 - 1)
        s.vib_speed = r() * 2 - 1
        s.env_attack = cube(r() * 2 - 1)
        s.env_sustain = (r() * 2 - 1) ^ 2
        s.env_decay = r() * 2 - 1
        s.env_punch = (r() * 0.8) ^ 2
        if s.env_attack + s.env_sustain + s.env_decay < 0.2 then
            s.env_sustain = s.env_sustain + 0.2 + r() * 0.3
            s.env_decay = s.env_decay + 0.2 + r() * 0.3
        end
        s.lpf_resonance = r() * 2 - 1
        s.lpf_freq = 1 - cube(r())
        s.lpf_ramp = cube(r() * 2 - 1)
        if s.lpf_freq < 0.1 and s.lpf_ramp < -0.05 then s.lpf_ramp = -s.lpf_ramp end
        s.hpf_freq = fifth(r())
        s.hpf_ramp = fifth(r() * 2 - 1)
        s.pha_offset = cube(r() * 2 - 1)
        s.pha_ramp = cube(r() * 2 - 1)
        s.repeat_speed = r() * 2 - 1
        s.arp_speed = r() * 2 - 1
        s.arp_mod = r() * 2 - 1
        return s
    end,
}

function ko.sfxr_synth(arg)
    local settings = base_settings()
    if type(arg) == "table" then
        table.merge(settings, arg)
    elseif type(arg) == "number" then
        if arg ~= arg or arg == math.huge or arg == -math.huge then
            error("invalid sound seed: " .. tostring(arg), 2)
        end
        local index = (floor(arg) % 100) % 10 + 1
        table.merge(settings, presets[index](ko.rand(floor(arg / 100))))
    end
    local s = settings
    local code = wave_codes[s.wave_type]
    if code == nil then error("invalid wave type: " .. tostring(s.wave_type), 2) end
    return ko._sfxr(code, s.base_freq, s.freq_limit, s.freq_ramp, s.freq_dramp, s.duty, s.duty_ramp,
        s.vib_strength, s.vib_speed, s.vib_delay, s.env_attack, s.env_sustain, s.env_decay, s.env_punch,
        s.filter_on, s.lpf_resonance, s.lpf_freq, s.lpf_ramp, s.hpf_freq, s.hpf_ramp, s.pha_offset, s.pha_ramp,
        s.repeat_speed, s.arp_speed, s.arp_mod)
end
