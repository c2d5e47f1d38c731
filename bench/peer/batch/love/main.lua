-- The batch scene of the peer benchmark for the peer engine: N coloured 16x16 quads
-- in one Mesh, every vertex and colour of every quad rewritten each frame and the Mesh
-- refilled with setVertices. Arguments: N, warm-up seconds, measured seconds, and
-- "nosleep" to take the 1 ms sleep out of the stock frame loop. Prints the same lines
-- as bench/peer/love/main.lua.
-- bench/peer/batch/korvan/main.lua is the same scene; keep the two alike.
local n, warmup, seconds
local mesh
local xs, ys, start, speed = {}, {}, {}, {}
local vertices = {}
local t_begin
local frames, t0 = 0, nil
local updates = 0

-- Park-Miller steps are exact in doubles, so both scenes place the same quads.
local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

local cos, sin = math.cos, math.sin

-- The korvan scene's values with y flipped: y points down here, so the turn is
-- mirrored by negating the sine.
local function fill(t)
    for i = 1, n do
        local a = start[i] + t * speed[i]
        local c, s = 8 * cos(a), 8 * sin(a)
        local x, y = xs[i], ys[i]
        local r, g, b = 0.5 + 0.5 * sin(a), 0.5 + 0.5 * cos(a), 0.5 + 0.5 * sin(t + i)
        local j = (i - 1) * 4
        local v1, v2, v3, v4 = vertices[j + 1], vertices[j + 2], vertices[j + 3], vertices[j + 4]
        v1[1], v1[2] = x - c - s, y + s - c
        v2[1], v2[2] = x - c + s, y + s + c
        v3[1], v3[2] = x + c + s, y - s + c
        v4[1], v4[2] = x + c - s, y - s - c
        v1[3], v1[4], v1[5], v1[6] = r, g, b, 0.8
        v2[3], v2[4], v2[5], v2[6] = r, g, b, 0.8
        v3[3], v3[4], v3[5], v3[6] = r, g, b, 0.8
        v4[3], v4[4], v4[5], v4[6] = r, g, b, 0.8
    end
    mesh:setVertices(vertices)
end

function love.load(args)
    n = tonumber(args[1] or "") or 10000
    warmup = tonumber(args[2] or "") or 1
    seconds = tonumber(args[3] or "") or 5
    if args[4] == "nosleep" then love.timer.sleep = function() end end
    local width, height = 800, 600
    for i = 1, n do
        local x, y = 8 + rnd() * (width - 16), 8 + rnd() * (height - 16)
        xs[i], ys[i] = x, height - y
        start[i] = rnd() * 2 * math.pi
        speed[i] = 0.5 + rnd() * 2
    end
    for j = 1, 4 * n do vertices[j] = {0, 0, 0, 0, 0, 0} end
    local map = {}
    for k = 0, n - 1 do
        local b = 4 * k
        for _, d in ipairs({1, 2, 3, 1, 3, 4}) do map[#map + 1] = b + d end
    end
    mesh = love.graphics.newMesh({{"VertexPosition", "float", 2}, {"VertexColor", "float", 4}}, 4 * n, "triangles",
        "stream")
    mesh:setVertexMap(map)
    fill(0)
    t_begin = love.timer.getTime()
end

function love.update()
    local t = love.timer.getTime() - t_begin
    fill(t)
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
    love.graphics.draw(mesh)
    if t0 then frames = frames + 1 end
end
