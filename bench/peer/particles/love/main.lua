-- The particles scene of the peer benchmark for the peer engine: one ParticleSystem
-- keeping N particles alive with the emitter of bench/peer/particles/korvan/main.lua
-- (y points down here, so gravity is positive). Arguments: N, warm-up seconds, measured
-- seconds, and "nosleep" to take the 1 ms sleep out of the stock frame loop. Prints the
-- same lines; update_ms is the mean time of ParticleSystem:update in a measured frame.
local n, warmup, seconds
local ps
local t_begin
local frames, t0 = 0, nil
local updates, update_time = 0, 0

function love.load(args)
    n = tonumber(args[1] or "") or 10000
    warmup = tonumber(args[2] or "") or 1
    seconds = tonumber(args[3] or "") or 5
    if args[4] == "nosleep" then love.timer.sleep = function() end end
    local img = love.image.newImageData(1, 1)
    img:setPixel(0, 0, 1, 1, 1, 1)
    local life = 2
    ps = love.graphics.newParticleSystem(love.graphics.newImage(img), n)
    ps:setEmissionRate(n / life)
    ps:setParticleLifetime(life)
    ps:setSpeed(50, 150)
    ps:setDirection(0)
    ps:setSpread(2 * math.pi)
    ps:setSizes(4, 1)
    ps:setColors(1, 0.8, 0.3, 1, 1, 0.2, 0.1, 0)
    ps:setLinearAcceleration(0, 20, 0, 20)
    ps:setPosition(400, 300)
    for _ = 1, life * 60 do ps:update(1 / 60) end
    t_begin = love.timer.getTime()
end

function love.update(dt)
    local u0 = love.timer.getTime()
    ps:update(dt)
    local u = love.timer.getTime() - u0
    local t = love.timer.getTime() - t_begin
    updates = updates + 1
    if updates == 2 then
        print("BENCH first_frame")
        io.stdout:flush()
    end
    if not t0 then
        if t >= warmup then t0, frames, update_time = love.timer.getTime(), 0, 0 end
        return
    end
    update_time = update_time + u
    local elapsed = love.timer.getTime() - t0
    if elapsed >= seconds then
        print(string.format("BENCH fps %.2f frames %d seconds %.3f update_ms %.3f live %d", frames / elapsed, frames,
            elapsed, update_time / math.max(frames, 1) * 1000, ps:getCount()))
        io.stdout:flush()
        love.event.quit()
    end
end

function love.draw()
    love.graphics.setBlendMode("alpha")
    love.graphics.draw(ps)
    if t0 then frames = frames + 1 end
end
