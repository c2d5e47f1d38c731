-- The peer benchmark's scene for korvan: N textured 16x16 quads, each under its own
-- translate and rotate node over one shared program/bind/draw subtree (the built-in
-- texture2d program), all turned
-- every step by one action. Arguments: N, warm-up seconds, measured seconds, and
-- optionally a number of steps after which it closes (for instruction counts).
-- Prints "BENCH first_frame" at the first action step (the first frame has been
-- shown by then) and "BENCH fps <fps> frames <n> seconds <s> draws <d>" at the end,
-- then closes.
-- bench/peer/love/main.lua is the same scene for the peer; keep the two alike.
local n = tonumber(arg[1] or "") or 1000
local warmup = tonumber(arg[2] or "") or 1
local seconds = tonumber(arg[3] or "") or 5
local step_limit = tonumber(arg[4] or "")

-- Park-Miller steps are exact in doubles, so both scenes place the same quads.
local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

local width, height = 800, 600
local win = ko.window{title = "bench", width = width, height = height, resizable = false}

-- The built-in textured program: its draws are the ones the engine can merge.
local program = ko.shaders.texture2d

-- An opaque disc of colour on a transparent ground.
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

local function floats(view_type, numbers)
    local b = ko.buffer(#numbers * 4)
    b:view("float"):set(numbers)
    return b:view(view_type)
end
local pos = floats("vec2", {-8, -8, 8, -8, -8, 8, 8, 8})
local uv = floats("vec2", {0, 0, 1, 0, 0, 1, 1, 1})
local quad = ko.use_program(program) ^ ko.bind{vert = pos, uv = uv, tex = tex} ^ ko.draw("triangle_strip")

-- Window units are pixels here; the quads sit at pixel positions from the bottom left.
local ox, oy = win.left, win.bottom
local sx, sy = (win.right - win.left) / width, (win.top - win.bottom) / height
local root = ko.group()
local rotators, start, speed = {}, {}, {}
for i = 1, n do
    local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
    start[i] = rnd() * 2 * math.pi
    speed[i] = 0.5 + rnd() * 2
    local r = ko.rotate(start[i])
    rotators[i] = r
    root:append(ko.translate(ox + x * sx, oy + y * sy) ^ r ^ quad)
end
win.scene = ko.blend("alpha") ^ root

local clock = ko.current_time
local t_begin = clock()
local steps, t0 = 0, nil
local steps_run = 0
win.scene:action(function()
    steps_run = steps_run + 1
    if step_limit and steps_run > step_limit then
        win:close()
        return true
    end
    local t = clock() - t_begin
    for i = 1, n do
        rotators[i].angle = start[i] + t * speed[i]
    end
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
        -- the draws of the latest frame show that every quad was drawn
        print(string.format("BENCH fps %.2f frames %d seconds %.3f draws %d", steps / elapsed, steps, elapsed,
            ko._frame_draw_calls()))
        io.stdout:flush()
        win:close()
        return true
    end
end)
