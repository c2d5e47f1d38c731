-- Night lights: a fountain of sparks and bursting fireworks (particle systems), a swarm
-- of fireflies (quads moved all at once by vectorised math), and a moon and a
-- constellation drawn with circles and lines. Click to set off a firework.
local headless = require "headless"

local win = ko.window{title = "Night lights", width = 640, height = 360, clear_color = vec4(0.02, 0.03, 0.08, 1)}

-- ---- circles and lines ----

local sky = ko.group{ko.circle(vec2(250, 120), 28, vec4(0.95, 0.92, 0.75, 1))}
local stars = {vec2(-290, 160), vec2(-240, 135), vec2(-200, 150), vec2(-180, 115), vec2(-230, 100)}
for i = 2, #stars do
    sky:append(ko.line(stars[i - 1], stars[i], 2, vec4(0.45, 0.55, 0.9, 0.6)))
end
for _, p in ipairs(stars) do
    sky:append(ko.circle(p, 4, vec4(1, 1, 0.9, 1)))
end

-- ---- particle systems ----

-- Sparks add their light to what is behind them, so crowded ones glow.
local fireworks = ko.blend("add") ^ ko.group()
local fountain = ko.particles2d{
    max_particles = 400, emission_rate = 220, life = 1.6, life_var = 0.3,
    source_pos = vec2(0, -160), source_pos_var = vec2(6, 0),
    angle = math.pi / 2, angle_var = 0.25, speed = 240, speed_var = 30, gravity = vec2(0, -300),
    start_size = 6, end_size = 1, start_color = vec4(0.4, 0.7, 1, 1), end_color = vec4(0.1, 0.2, 1, 0),
    warmup_time = 2,                           -- already flowing in the first frame
}
fireworks:append(fountain)

local rng = ko.rand(11)
local function burst(at)
    local colour = vec4(0.5 + 0.5 * rng(), 0.3 + 0.5 * rng(), 0.3 + 0.7 * rng(), 1)
    local sparks = ko.particles2d{
        max_particles = 150, start_particles = 150, emission_rate = 0,
        source_pos = at, angle_var = math.pi, speed = 70, speed_var = 30, damping = 0.8,
        life = 1, life_var = 0.3, gravity = vec2(0, -40),
        start_size = 5, end_size = 1, start_color = colour, end_color = colour{a = 0},
    }
    fireworks:append(sparks)
    -- A burst removes itself once its sparks are gone.
    sparks:action(coroutine.create(function()
        ko.wait(ko.delay(1.5))
        fireworks:remove(sparks)
    end))
end

-- ---- fireflies: many quads, moved together ----

local n = 300
local flies = ko.quads(n, {"vert", "vec2", "color", "vec4"}, "dynamic")
local glow = vec4(0.7, 1, 0.3, 1)
for _ = 1, n do
    flies:add_quad{vert = {vec2(0), vec2(0), vec2(0), vec2(0)}, color = {glow, glow, glow, glow}}
end
-- Where each fly is; the four corners of its quad follow from it.
local pos = mathv.vec2(mathv.random("float", n, -320, 320), mathv.random("float", n, -90, 40))
local corners = {vec2(-1.5, 1.5), vec2(-1.5, -1.5), vec2(1.5, -1.5), vec2(1.5, 1.5)}
-- Every 4th vertex of the quads' vertex view is the same corner of each quad.
local corner_views = {}
for k = 1, 4 do corner_views[k] = flies.vert:slice(k, n, 4) end

win.scene = ko.group{sky, ko.blend("alpha") ^ ko.use_program(ko.shaders.colors2d) ^ flies, fireworks}

local next_burst = 0.2
win.scene:action(function()
    local t, dt = ko.frame_time, ko.delta_time
    -- One call moves every fly: a drift that swirls with time, then wrapped at the
    -- edges of the band they live in. The pool keeps the temporaries from piling up.
    ko.buffer_pool(function()
        local x, y = pos.x, pos.y
        local vx = mathv.sin(y * 0.03 + t) * 40 + 15
        local vy = mathv.cos(x * 0.02 + t * 0.7) * 25
        pos:add(pos, mathv.vec2(vx, vy) * dt)
        pos.x = mathv.mod(pos.x + 320, 640) - 320
        pos.y = mathv.mod(pos.y + 90, 130) - 90
        for k = 1, 4 do corner_views[k]:add(pos, corners[k]) end
    end)

    next_burst = next_burst - dt
    if next_burst <= 0 then
        burst(vec2(-60 + rng() * 160, rng() * 110))
        next_burst = 0.8
    end
    if win:mouse_pressed("left") then burst(win:mouse_position()) end
    if win:key_pressed("escape") then win:close() end
end)

headless.watch(win)
