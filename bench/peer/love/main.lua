-- The peer benchmark's scene for the peer engine: one 16x16 image drawn N times per
-- frame, each at its own position and rotation, all turning every frame. Arguments:
-- N, warm-up seconds, measured seconds, and "nosleep" to take the 1 ms sleep out of
-- the stock frame loop. Prints "BENCH first_frame" at the first update after the first
-- frame was shown and "BENCH fps <fps> frames <n> seconds <s>" at the end, then quits.
-- bench/peer/korvan/main.lua is the same scene; keep the two alike.
local n, warmup, seconds
local img
local xs, ys, start, speed = {}, {}, {}, {}
local angle = {}
local t_begin
local frames, t0 = 0, nil
local updates = 0

-- Park-Miller steps are exact in doubles, so both scenes place the same quads.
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
    -- An opaque disc of colour on a transparent ground.
    local data = love.image.newImageData(16, 16)
    for row = 0, 15 do
        for col = 0, 15 do
            local dx, dy = col - 7.5, row - 7.5
            if dx * dx + dy * dy < 56.25 then
                -- rows count from the bottom in the korvan scene
                data:setPixel(col, 15 - row, 1, col * 16 / 255, row * 16 / 255, 1)
            else
                data:setPixel(col, 15 - row, 0, 0, 0, 0)
            end
        end
    end
    img = love.graphics.newImage(data)
    img:setFilter("nearest", "nearest")
    for i = 1, n do
        local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
        -- y up from the bottom in the korvan scene
        xs[i], ys[i] = x, height - y
        start[i] = rnd() * 2 * math.pi
        speed[i] = 0.5 + rnd() * 2
    end
    t_begin = love.timer.getTime()
end

function love.update()
    local t = love.timer.getTime() - t_begin
    -- the korvan scene turns counter-clockwise with y up; y points down here
    for i = 1, n do
        angle[i] = -(start[i] + t * speed[i])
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
    local draw = love.graphics.draw
    for i = 1, n do
        draw(img, xs[i], ys[i], angle[i], 1, 1, 8, 8)
    end
    if t0 then frames = frames + 1 end
end
