-- The rotating-quads scene of bench/peer/love drawn through the peer's batched path: one
-- SpriteBatch of the 16x16 image whose N sprites are moved with set() every frame and
-- drawn with one draw. Same arguments and lines as bench/peer/love/main.lua.
-- bench/peer/onedraw/korvan and bench/peer/mathv/korvan are korvan's batched forms.
local n, warmup, seconds
local batch
local xs, ys, start, speed = {}, {}, {}, {}
local t_begin
local frames, t0 = 0, nil
local updates = 0

local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

function love.load(args)
    n = tonumber(args[1] or "") or 1000
    warmup = tonumber(args[2] or "") or 1
    seconds = tonumber(args[3] or "") or 5
    if args[4] == "nosleep" then love.timer.sleep = function() end end
    local width, height = 800, 600
    local data = love.image.newImageData(16, 16)
    for row = 0, 15 do
        for col = 0, 15 do
            local dx, dy = col - 7.5, row - 7.5
            if dx * dx + dy * dy < 56.25 then
                data:setPixel(col, 15 - row, 1, col * 16 / 255, row * 16 / 255, 1)
            else
                data:setPixel(col, 15 - row, 0, 0, 0, 0)
            end
        end
    end
    local img = love.graphics.newImage(data)
    img:setFilter("nearest", "nearest")
    batch = love.graphics.newSpriteBatch(img, n, "stream")
    for i = 1, n do
        local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
        xs[i], ys[i] = x, height - y
        start[i] = rnd() * 2 * math.pi
        speed[i] = 0.5 + rnd() * 2
        batch:add(xs[i], ys[i], -start[i], 1, 1, 8, 8)
    end
    t_begin = love.timer.getTime()
end

function love.update()
    local t = love.timer.getTime() - t_begin
    local set = batch.set
    for i = 1, n do
        set(batch, i, xs[i], ys[i], -(start[i] + t * speed[i]), 1, 1, 8, 8)
    end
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
    love.graphics.draw(batch)
    if t0 then frames = frames + 1 end
end
