-- The text scene of the peer benchmark for the peer engine: the same N strings,
-- printed every frame with an ImageFont cut from korvan's default font sheet
-- (lua/default_font.png, 9 x 16 cells), each string rebuilt every frame. Arguments:
-- N, warm-up seconds, measured seconds, and "nosleep". Prints the same lines as
-- bench/peer/love/main.lua.
-- bench/peer/text/korvan/main.lua is the same scene; keep the two alike.
local n, warmup, seconds
local font
local xs, ys = {}, {}
local t_begin
local frames, t0 = 0, nil
local updates, frame = 0, 0
local strings = {}

local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

local function line(i, step)
    return string.format("%05d frame %08d", i, step)
end

-- The printable ASCII cells of the sheet side by side, each behind a one-pixel
-- separator column, the strip form an ImageFont reads.
local function image_font(sheet_path)
    local f = assert(io.open(sheet_path, "rb"))
    local bytes = f:read("*a")
    f:close()
    local sheet = love.image.newImageData(love.filesystem.newFileData(bytes, "default_font.png"))
    local glyphs = {}
    for c = 32, 126 do glyphs[#glyphs + 1] = string.char(c) end
    local strip = love.image.newImageData(#glyphs * 10 + 1, 16)
    for k = 0, #glyphs do
        for y = 0, 15 do strip:setPixel(k * 10, y, 1, 0, 1, 1) end
    end
    for k, ch in ipairs(glyphs) do
        local code = ch:byte()
        local cx, cy = (code % 32) * 9, math.floor(code / 32) * 16
        strip:paste(sheet, (k - 1) * 10 + 1, 0, cx, cy, 9, 16)
    end
    return love.graphics.newImageFont(strip, table.concat(glyphs))
end

function love.load(args)
    n = tonumber(args[1] or "") or 500
    warmup = tonumber(args[2] or "") or 1
    seconds = tonumber(args[3] or "") or 5
    if args[4] == "nosleep" then love.timer.sleep = function() end end
    local here = love.filesystem.getSource()
    font = image_font(here .. "/../../../../lua/default_font.png")
    love.graphics.setFont(font)
    local width, height = 800, 600
    for i = 1, n do
        local x, y = rnd() * (width - 180), 16 + rnd() * (height - 32)
        xs[i], ys[i] = x, height - y - 16
        strings[i] = line(i, 0)
    end
    t_begin = love.timer.getTime()
end

function love.update()
    local t = love.timer.getTime() - t_begin
    frame = frame + 1
    for i = 1, n do strings[i] = line(i, frame) end
    updates = updates + 1
    if updates == 2 then
        print("BENCH first_frame")
        io.stdout:flush()
    end
    if not t0 then
        if t >= warmup then t0, frames = love.timer.getTime(), 0 end
        return
    end
    local elapsed = love.timer.getTime() - t0
    if elapsed >= seconds then
        print(string.format("BENCH fps %.2f frames %d seconds %.3f", frames / elapsed, frames, elapsed))
        io.stdout:flush()
        love.event.quit()
    end
end

function love.draw()
    for i = 1, n do love.graphics.print(strings[i], xs[i], ys[i]) end
    if t0 then frames = frames + 1 end
end
