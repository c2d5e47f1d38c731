-- The stored "lua/config.lua": ko.config binds object fields to configuration values.

test("outside dev mode values cannot be set", function()
    ko.devmode = nil
    local conf = config_chunk()()
    local obj = {speed = 1}
    ko.config(obj, "speed", "player_speed")
    expect_eq(obj.speed, 1)
    expect_error("must be in dev mode to set configuration properties", function() conf.player_speed = 5 end)
end)

test("in dev mode a value reaches every bound field", function()
    ko.devmode = true
    local conf = config_chunk()()
    ko.devmode = nil  -- read once, when the script runs
    local a, b = {}, {}
    ko.config(a, "speed", "player_speed")
    ko.config(a, "speed", "player_speed")
    ko.config(a, "max", "player_speed")
    ko.config(b, 1, "player_speed")
    conf.player_speed = 7
    expect_eq(a.speed, 7)
    expect_eq(a.max, 7)
    expect_eq(b[1], 7)
    expect_eq(conf.player_speed, 7)
    -- A field bound later takes the current value at once.
    local c = {}
    ko.config(c, "v", "player_speed")
    expect_eq(c.v, 7)
    -- A field bound twice is written once per change.
    local writes = 0
    local counted = setmetatable({}, {__newindex = function() writes = writes + 1 end})
    ko.config(counted, "w", "gravity")
    ko.config(counted, "w", "gravity")
    conf.gravity = 9.8
    expect_eq(writes, 1)
end)
