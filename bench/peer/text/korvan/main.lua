-- The text scene of the peer benchmark for korvan: N text nodes of 20 characters in
-- the default font, each under its own translate node, every node's text rewritten
-- every step. Arguments: N, warm-up seconds, measured seconds. Prints the same lines
-- as bench/peer/korvan/main.lua.
-- bench/peer/text/love/main.lua is the same scene for the peer; keep the two alike.
local n = tonumber(arg[1] or "") or 500
local warmup = tonumber(arg[2] or "") or 1
local seconds = tonumber(arg[3] or "") or 5

-- Park-Miller steps are exact in doubles, so both scenes place the same strings.
local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

local width, height = 800, 600
local win = ko.window{title = "bench", width = width, height = height, resizable = false}

-- 20 characters: the node's number and the step count.
local function line(i, step)
    return string.format("%05d frame %08d", i, step)
end

local ox, oy = win.left, win.bottom
local sx, sy = (win.right - win.left) / width, (win.top - win.bottom) / height
local root = ko.group()
local texts = {}
for i = 1, n do
    local x, y = rnd() * (width - 180), 16 + rnd() * (height - 32)
    local t = ko.text(line(i, 0), "left", "bottom")
    texts[i] = t
    root:append(ko.translate(ox + x * sx, oy + y * sy) ^ t)
end
win.scene = root

local clock = ko.current_time
local t_begin = clock()
local steps, t0, frame = 0, nil, 0
win.scene:action(function()
    local t = clock() - t_begin
    frame = frame + 1
    for i = 1, n do
        texts[i].text = line(i, frame)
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
        print(string.format("BENCH fps %.2f frames %d seconds %.3f draws %d", steps / elapsed, steps, elapsed,
            ko._frame_draw_calls()))
        io.stdout:flush()
        win:close()
        return true
    end
end)
