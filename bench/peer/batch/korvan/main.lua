-- The batch scene of the peer benchmark for korvan: N coloured 16x16 quads in one
-- ko.quads batch under colors2d, every vertex and colour of every quad rewritten each
-- step through quad_vert and quad_color. Arguments: N, warm-up seconds, measured
-- seconds. Prints "BENCH first_frame" at the first action step and "BENCH fps <fps>
-- frames <n> seconds <s> draws <d>" at the end, then closes.
-- bench/peer/batch/love/main.lua is the same scene for the peer; keep the two alike.
local n = tonumber(arg[1] or "") or 10000
local warmup = tonumber(arg[2] or "") or 1
local seconds = tonumber(arg[3] or "") or 5

-- Park-Miller steps are exact in doubles, so both scenes place the same quads.
local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

local width, height = 800, 600
local win = ko.window{title = "bench", width = width, height = height, resizable = false}

local batch = ko.quads(n, {"vert", "vec2", "color", "vec4"}, "stream")
win.scene = ko.use_program(ko.shaders.colors2d) ^ ko.blend("alpha") ^ batch

-- Window units are pixels here; the quads sit at pixel positions from the bottom left.
local ox, oy = win.left, win.bottom
local sx, sy = (win.right - win.left) / width, (win.top - win.bottom) / height
local xs, ys, start, speed = {}, {}, {}, {}
for i = 1, n do
    local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
    xs[i], ys[i] = ox + x * sx, oy + y * sy
    start[i] = rnd() * 2 * math.pi
    speed[i] = 0.5 + rnd() * 2
end

local cos, sin = math.cos, math.sin
local verts, colors = {}, {}
-- Every quad turns about its centre and its colour cycles with time.
local function fill(t)
    for i = 1, n do
        local a = start[i] + t * speed[i]
        local c, s = 8 * cos(a), 8 * sin(a)
        local x, y = xs[i], ys[i]
        verts[1], verts[2] = x - c - s, y - s + c
        verts[3], verts[4] = x - c + s, y - s - c
        verts[5], verts[6] = x + c + s, y + s - c
        verts[7], verts[8] = x + c - s, y + s + c
        batch:quad_vert(i, verts)
        local r, g, b = 0.5 + 0.5 * sin(a), 0.5 + 0.5 * cos(a), 0.5 + 0.5 * sin(t + i)
        for k = 0, 12, 4 do
            colors[k + 1], colors[k + 2], colors[k + 3], colors[k + 4] = r, g, b, 0.8
        end
        batch:quad_color(i, colors)
    end
end
fill(0)

local clock = ko.current_time
local t_begin = clock()
local steps, t0 = 0, nil
win.scene:action(function()
    local t = clock() - t_begin
    fill(t)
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
    local elapsed = clock() - t0
    if elapsed >= seconds then
        print(string.format("BENCH fps %.2f frames %d seconds %.3f draws %d", steps / elapsed, steps, elapsed,
            ko._frame_draw_calls()))
        io.stdout:flush()
        win:close()
        return true
    end
end)
