-- The rotating-quads scene as one ko.quads batch whose corners are computed with
-- vectorised math on the views each step: no per-quad Lua. Same arguments and lines
-- as bench/peer/korvan/main.lua; the peer's batched form is bench/peer/onedraw/love.
local n = tonumber(arg[1] or "") or 1000
local warmup = tonumber(arg[2] or "") or 1
local seconds = tonumber(arg[3] or "") or 5

local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

local width, height = 800, 600
local win = ko.window{title = "bench", width = width, height = height, resizable = false}

local img = ko.image_buffer(16, 16)
local texels = {}
for row = 0, 15 do
    for col = 0, 15 do
        local dx, dy = col - 7.5, row - 7.5
        local inside = dx * dx + dy * dy < 56.25
        texels[#texels + 1] = inside and 255 or 0
        texels[#texels + 1] = inside and col * 16 or 0
        texels[#texels + 1] = inside and row * 16 or 0
        texels[#texels + 1] = inside and 255 or 0
    end
end
img.buffer:view("ubyte"):set(texels)
local tex = ko.texture2d(img)

local ox, oy = win.left, win.bottom
local sx, sy = (win.right - win.left) / width, (win.top - win.bottom) / height
local centers, start, speed = {}, {}, {}
for i = 1, n do
    local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
    centers[i] = vec2(ox + x * sx, oy + y * sy)
    start[i] = rnd() * 2 * math.pi
    speed[i] = 0.5 + rnd() * 2
end
local center_v = ko.vec2_array(centers)
local start_v, speed_v = ko.float_array(start), ko.float_array(speed)

local batch = ko.quads(n, {"vert", "vec2", "uv", "vec2"})
for i = 1, n do
    batch:add_quad{vert = {0, 0, 0, 0, 0, 0, 0, 0}, uv = {0, 1, 0, 0, 1, 0, 1, 1}}
end
win.scene = ko.blend("alpha") ^ ko.use_program(ko.shaders.texture2d) ^ ko.bind{tex = tex} ^ batch

-- Corner k of every quad: every fourth vertex from k.
local corner = {}
for k = 1, 4 do corner[k] = batch.vert:slice(k, n, 4) end
local function fill(t)
    ko.buffer_pool(function()
        local a = start_v + speed_v * t
        local c, s = mathv.cos(a) * 8, mathv.sin(a) * 8
        corner[1]:add(center_v, mathv.vec2(-c - s, c - s))
        corner[2]:add(center_v, mathv.vec2(s - c, -s - c))
        corner[3]:add(center_v, mathv.vec2(c + s, s - c))
        corner[4]:add(center_v, mathv.vec2(c - s, s + c))
    end)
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
