-- The particles scene of the peer benchmark for korvan: one ko.particles2d emitter
-- keeping N particles alive (N per 2 s life, warmed up to the steady state), spraying
-- in every direction from the window's centre. Arguments: N, warm-up seconds, measured
-- seconds. Prints "BENCH first_frame" at the first action step and "BENCH fps <fps>
-- frames <n> seconds <s> update_ms <ms>" at the end, then closes; update_ms is the
-- mean Lua time of a measured step, nearly all of it the particle update.
-- bench/peer/particles/love/main.lua is the same emitter for the peer; keep the two alike.
local n = tonumber(arg[1] or "") or 10000
local warmup = tonumber(arg[2] or "") or 1
local seconds = tonumber(arg[3] or "") or 5

local width, height = 800, 600
local win = ko.window{title = "bench", width = width, height = height, resizable = false}
win.projection = math.ortho(-width / 2, width / 2, -height / 2, height / 2)

local life = 2
local ps = ko.particles2d{
    max_particles = n, emission_rate = n / life, life = life, warmup_time = life,
    speed = 100, speed_var = 50, angle = 0, angle_var = math.pi,
    start_size = 4, end_size = 1, start_color = vec4(1, 0.8, 0.3, 1), end_color = vec4(1, 0.2, 0.1, 0),
    gravity = vec2(0, -20),
}
win.scene = ko.blend("alpha") ^ ps
ko.enable_perf_timings()

local clock = ko.current_time
local t_begin = clock()
local steps, t0, lua_time = 0, nil, 0
win.scene:action(function()
    local t = clock() - t_begin
    if not t0 then
        if steps == 0 then
            print("BENCH first_frame")
            io.stdout:flush()
        end
        steps = steps + 1
        if t >= warmup then t0, steps = clock(), 0 end
        return
    end
    steps = steps + 1
    lua_time = lua_time + ko.last_frame_lua_time()
    local elapsed = clock() - t0
    if elapsed >= seconds then
        print(string.format("BENCH fps %.2f frames %d seconds %.3f update_ms %.3f live %d", steps / elapsed, steps,
            elapsed, lua_time / steps * 1000, ps.active_particles))
        io.stdout:flush()
        win:close()
        return true
    end
end)
