-- The rotating-quads scene of bench/peer/korvan drawn by ONE draw node: the four
-- corners of every quad in one vertex view, a static index view, and the corners
-- computed in Lua and written with one view:set per step. Same arguments and lines as
-- bench/peer/korvan/main.lua; bench/peer/onedraw/love is the peer's SpriteBatch form.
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
local xs, ys, start, speed = {}, {}, {}, {}
for i = 1, n do
    local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
    xs[i], ys[i] = ox + x * sx, oy + y * sy
    start[i] = rnd() * 2 * math.pi
    speed[i] = 0.5 + rnd() * 2
end

-- Corners top left, bottom left, bottom right, top right, as ko.quads lays them out.
local verts = ko.vec2_array(4 * n)
local uvs = {}
for i = 1, n do
    uvs[#uvs + 1] = vec2(0, 1); uvs[#uvs + 1] = vec2(0, 0)
    uvs[#uvs + 1] = vec2(1, 0); uvs[#uvs + 1] = vec2(1, 1)
end
local uv = ko.vec2_array(uvs)
local indices = ko.quad_indices(n)
local shader = ko.shaders.texture2d
win.scene = ko.blend("alpha") ^ ko.use_program(shader)
    ^ ko.bind{vert = verts, uv = uv, tex = tex} ^ ko.draw("triangles", indices)

local cos, sin = math.cos, math.sin
local flat = {}
local function fill(t)
    for i = 1, n do
        local a = start[i] + t * speed[i]
        local c, s = 8 * cos(a), 8 * sin(a)
        local x, y, k = xs[i], ys[i], (i - 1) * 8
        flat[k + 1], flat[k + 2] = x - c - s, y - s + c
        flat[k + 3], flat[k + 4] = x - c + s, y - s - c
        flat[k + 5], flat[k + 6] = x + c + s, y + s - c
        flat[k + 7], flat[k + 8] = x + c - s, y + s + c
    end
    verts:set(flat)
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
