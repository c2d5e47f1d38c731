-- ko_lua_test: --gl
-- Particle systems stepped through their actions at fixed time steps: births, deaths,
-- motion, sizes and colours read back from the vertex data, and pixels in a 64x64 target
-- (x and y from -32 to 32).
local gfx = dofile(test_support_dir .. "/gfx.lua")

local time = 0
local function step(ps, dt)
    time = time + dt
    ko._pre_frame(dt, time)
    ko._execute_actions(ko._node_add_actions(ps))
end

local function vert(ps, i)
    return ps"bind".vert[i]
end

local function counts(ps, dt, steps)
    local t = {}
    for i = 1, steps do
        step(ps, dt)
        t[i] = ps.active_particles
    end
    return table.concat(t, " ")
end

test("emission fills the system at its rate and keeps a backlog", function()
    local ps = ko.particles2d{max_particles = 10, emission_rate = 64, life = 100}
    expect_true(rawequal(ps"particles2d", ps), "tagged particles2d")
    expect_eq(ps.active_particles, 0)
    expect_eq(counts(ps, 1 / 16, 5), "4 8 10 10 10", "4, 4 and 2 births, then full")
    expect_eq(ps"draw".count, 60)

    -- the counter's floating-point subtraction leaves it just short of the fifth birth
    ps = ko.particles2d{emission_rate = 100, life = 100}
    expect_eq(counts(ps, 0.05, 1), "4")

    -- a full system keeps counting, so dead particles are replaced at once: 1/32 s is
    -- left after the third step, 1/16 more per step, and each particle lives 0.5 s
    ps = ko.particles2d{max_particles = 10, emission_rate = 64, life = 0.5}
    expect_eq(counts(ps, 1 / 16, 3), "4 8 10")
    expect_eq(counts(ps, 1 / 16, 6), "10 10 10 10 10 10", "full while the first ones live")
    step(ps, 1 / 16)
    expect_eq(ps.active_particles, 10, "the four that died are replaced from the backlog")

    for _, rate in ipairs({0, -5, 0 / 0}) do
        ps = ko.particles2d{emission_rate = rate}
        expect_eq(counts(ps, 0.5, 3), "0 0 0", "rate " .. tostring(rate))
    end

    ps = ko.particles2d{start_particles = 5, emission_rate = 0, life = 1}
    expect_eq(ps.active_particles, 5)
    expect_eq(counts(ps, 0.25, 6), "5 5 5 5 0 0", "dying only once the time left is below 0")
    expect_eq(ps"draw".count, 0)
    ps:reset()
    expect_eq(ps.active_particles, 5, "reset makes the start particles again")
end)

test("motion, gravity, damping and the last step of a life", function()
    local ps = ko.particles2d{start_particles = 1, emission_rate = 0, speed = 0, gravity = vec2(0, -10)}
    step(ps, 0.5)
    expect_eq(tostring(vert(ps, 1)), "vec3(0, -1.25, 10)")
    step(ps, 0.5)
    expect_eq(tostring(vert(ps, 1)), "vec3(0, -5, 10)", "speed -5 after the first step, -10 after the second")

    ps = ko.particles2d{start_particles = 1, emission_rate = 0, speed = 10, life = 0.5}
    step(ps, 0.25)
    expect_eq(vert(ps, 1).x, 2.5)
    step(ps, 0.25)
    expect_eq(ps.active_particles .. " " .. vert(ps, 1).x, "1 5", "advanced when the time left is exactly 0")
    step(ps, 0.25)
    expect_eq(ps.active_particles, 0)

    -- damping and gravity act on live particles from the next update
    ps = ko.particles2d{start_particles = 1, emission_rate = 0, speed = 8, angle = math.pi / 2, life = 10}
    ps.damping = 0.5
    step(ps, 0.5)
    step(ps, 0.5)
    expect_near(vert(ps, 1).y, 4 + 3, 1e-5, "speed 8 then 8 * 0.75")
    ps.gravity = vec2(4, 0)
    expect_eq(tostring(ps.gravity), "vec2(4, 0)")
    step(ps, 0.5)
    expect_near(vert(ps, 1).x, 0.5, 1e-5, "half of 4 * 0.25")

    -- warm-up in steps of 1/60: 0.5 s takes 31 of them
    ps = ko.particles2d{start_particles = 1, emission_rate = 0, speed = 60, life = 10, warmup_time = 0.5}
    expect_near(vert(ps, 1).x, 31, 1e-4)
    ps = ko.particles2d{start_particles = 1, emission_rate = 10, speed = 60, warmup_time = -1}
    expect_eq(ps.active_particles .. " " .. vert(ps, 1).x, "1 0", "a negative warm-up simulates nothing")
end)

test("warm-up is bounded whatever its time", function()
    -- infinite and NaN times are refused where they are given
    for _, w in ipairs({math.huge, -math.huge, 0 / 0}) do
        local ok, err = pcall(ko.particles2d, {warmup_time = w})
        expect_eq(ok, false, tostring(w))
        expect_true(tostring(err):find("warmup_time must be a finite number", 1, true), err)
    end
    local o = {start_particles = 1, emission_rate = 0, life = 10}
    local ps = ko.particles2d(o)
    o.warmup_time = math.huge
    local ok, err = pcall(ps.reset, ps)
    expect_eq(ok, false)
    expect_true(tostring(err):find("warmup_time must be a finite number", 1, true), err)

    -- past 60 s and past the longest life plus one emission interval, a warm-up is the
    -- larger of those: rows of options, the time it is cut to, and the live particles
    local rows = {
        {{emission_rate = 50, life = 1}, 60, 50},
        {{emission_rate = 20, life = 2, life_var = 0.5, max_particles = 100}, 60, nil},
        {{emission_rate = 0, life = 3, start_particles = 4}, 60, 0},
        {{emission_rate = 500, life = 1, max_particles = 30}, 60, 30},
        {{emission_rate = 2, life = 70, max_particles = 300}, 70 + 1 / 2, nil},
    }
    for _, row in ipairs(rows) do
        local opts, cut, live = row[1], row[2], row[3]
        local function made(w)
            local t = {}
            for k, v in pairs(opts) do t[k] = v end
            t.warmup_time, t.speed, t.speed_var, t.angle_var = w, 10, 5, 3
            math.randomseed(5)
            return ko.particles2d(t)
        end
        local long, exact = made(1e7), made(cut)
        local what = "life " .. opts.life .. " rate " .. opts.emission_rate
        expect_eq(long.active_particles, exact.active_particles, what)
        if live then expect_eq(long.active_particles, live, what) end
        for i = 1, long.active_particles do
            expect_eq(tostring(vert(long, i)), tostring(vert(exact, i)), what .. " particle " .. i)
        end
        -- and reset repeats the same bounded warm-up
        math.randomseed(5)
        long:reset()
        math.randomseed(5)
        exact:reset()
        expect_eq(long.active_particles, exact.active_particles, what .. " after reset")
        expect_eq(tostring(vert(long, 1)), tostring(vert(exact, 1)), what .. " after reset")
    end

    -- a life longer than the cap: never more than 600 s of warm-up
    ps = ko.particles2d{start_particles = 1, emission_rate = 0, speed = 1, life = 1e9, warmup_time = 1e7}
    local x = vert(ps, 1).x
    expect_true(x >= 600 and x < 600 + 2 / 60, "moved for 600 s: " .. x)
end)

test("births draw their spreads in order", function()
    local opts = {
        start_particles = 1, emission_rate = 0, life = 2, life_var = 1, source_pos = vec2(5, 6),
        source_pos_var = vec2(10, 20), start_size = 20, start_size_var = 4, end_size = 0, end_size_var = 2,
        start_color = vec4(0.5), start_color_var = vec4(0.1, 0.2, 0.3, 0.4), speed = 0,
    }
    math.randomseed(7)
    local r = {}
    for i = 1, 9 do r[i] = 2 * math.random() - 1 end
    math.randomseed(7)
    local ps = ko.particles2d(opts)
    local v = vert(ps, 1)
    local ttl = 2 + r[1]
    expect_near(v.x, 5 + 10 * r[2], 1e-4, "x")
    expect_near(v.y, 6 + 20 * r[3], 1e-4, "y")
    local z = 10 + 2 * r[4]
    expect_near(v.z, z, 1e-4, "half size")
    local c = ps"bind".color[1]
    expect_near(c.r, 0.5 + 0.1 * r[6], 1e-5, "r after the end size's draw")
    expect_near(c.a, 0.5 + 0.4 * r[9], 1e-5, "a")
    step(ps, ttl / 2)
    expect_near(vert(ps, 1).z, (z + 1 * r[5]) / 2, 1e-4, "halfway to the end half size")

    -- life_var not below life becomes life - 0.001
    ps = ko.particles2d{life = 1, life_var = 2}
    expect_eq(ps.life_var, 0.999)
end)

test("properties read and write the values of later births", function()
    local ps = ko.particles2d{start_size = 20, emission_rate = 0, speed = 0, life = 1}
    expect_eq(ps.start_size, 10, "half sizes")
    expect_eq(ps.end_size, nil)
    expect_eq(ps.end_color, nil, "no end colour reads nil")
    expect_eq(ps.sprite, nil)
    expect_eq(ps.max_particles .. " " .. ps.start_particles, "100 0")
    expect_eq(tostring(ps.start_color) .. " " .. tostring(ps.source_pos), "vec4(1, 1, 1, 1) vec2(0, 0)")
    ps.start_size = 20
    ps.emission_rate = 60
    step(ps, 1 / 60 + 1e-9)
    expect_eq(vert(ps, 1).z, 20, "written as the half size")
    ps.end_size = 0
    ps.end_color = vec4(0, 0, 0, 1)
    expect_eq(tostring(ps.end_color), "vec4(0, 0, 0, 1)")
    ps.emission_rate = 0
    ps:reset()
    ps.emission_rate = 1
    step(ps, 1)
    expect_eq(ps.active_particles, 1)
    step(ps, 0.5)
    expect_near(vert(ps, 1).z, 10, 1e-5, "shrinking towards 0")
    expect_near(ps"bind".color[1].r, 0.5, 1e-5, "fading towards the end colour")

    -- four equal vertices a particle, six indices each
    ps = ko.particles2d{max_particles = 3, emission_rate = 1000, source_pos_var = vec2(10), speed_var = 50,
        start_color_var = vec4(0.5)}
    step(ps, 0.01)
    expect_eq(ps.active_particles, 3)
    local bind = ps"bind"
    for k = 0, 2 do
        for j = 2, 4 do
            expect_eq(tostring(bind.vert[4 * k + j]), tostring(bind.vert[4 * k + 1]), "vertex " .. j .. " of " .. k)
            expect_eq(tostring(bind.color[4 * k + j]), tostring(bind.color[4 * k + 1]), "colour " .. j .. " of " .. k)
        end
    end
    expect_eq(ps"draw".count, 18)
    expect_eq(tostring(bind.offset[1]) .. tostring(bind.offset[2]) .. tostring(bind.offset[3]) .. tostring(bind.offset[4]),
        "vec2(-1, 1)vec2(-1, -1)vec2(1, -1)vec2(1, 1)")
end)

test("bad options and writes fail at the caller", function()
    for _, m in ipairs({0, -1, 1.5, "5", 0 / 0, 1 / 0}) do
        local err = expect_error("max_particles must be a positive integer",
            function() ko.particles2d{max_particles = m} end)
        expect_true(string.find(err, "test_particles.lua:", 1, true), tostring(m) .. ": " .. err)
    end
    expect_error("expecting a table of options", function() ko.particles2d(3) end)
    local err = expect_error("start_particles is larger than max_particles",
        function() ko.particles2d{max_particles = 2, start_particles = 3} end)
    expect_true(string.find(err, "test_particles.lua:", 1, true), err)
    local ps = ko.particles2d()
    err = expect_error("cannot set particle system sprite if it was not initialized with a sprite",
        function() ps.sprite = {} end)
    expect_true(string.find(err, "test_particles.lua:", 1, true), err)
end)

test("particles draw as squares of their size, plain or textured", function()
    local fb, img = gfx.target(64)
    local ps = ko.particles2d{start_particles = 1, emission_rate = 0, start_color = vec4(1, 0, 0, 1)}
    gfx.render(fb, ps)
    local samples = {{23, 23, "255 0 0 255"}, {40, 40, "255 0 0 255"}, {23, 40, "255 0 0 255"},
        {20, 32, "0 0 0 255"}, {43, 32, "0 0 0 255"}, {32, 20, "0 0 0 255"}, {32, 43, "0 0 0 255"}}
    for _, s in ipairs(samples) do expect_eq(gfx.pixel_text(img, s[1], s[2]), s[3], s[1] .. ", " .. s[2]) end

    -- a 2 x 1 sheet, red then green; the sprite is its right half
    local sheet = ko.image_buffer(2, 1)
    local b = sheet.buffer:view("ubyte")
    b:set({255, 0, 0, 255, 0, 255, 0, 255})
    local tex = ko.texture2d(sheet)
    local right = {texture = tex, s1 = 0.5, t1 = 0, s2 = 1, t2 = 1, width = 1, height = 1}
    local left = {texture = tex, s1 = 0, t1 = 0, s2 = 0.5, t2 = 1, width = 1, height = 1}
    ps = ko.particles2d{start_particles = 1, emission_rate = 0, sprite_source = right,
        start_color = vec4(1, 1, 1, 0.5)}
    fb:clear()
    gfx.render(fb, ps)
    expect_eq(gfx.pixel_text(img, 32, 32), "0 255 0 128", "tinted by the particle's colour, no blending of its own")
    expect_eq(gfx.pixel_text(img, 20, 32), "0 0 0 255")
    ps.sprite = left
    ps.start_color = vec4(2, 1, 1, 1)
    ps:reset()
    fb:clear()
    gfx.render(fb, ps)
    expect_eq(gfx.pixel_text(img, 32, 32), "255 0 0 255", "the new sprite; the colour clamped when drawn")
end)

-- The script's arithmetic of one step in double precision, for systems whose births
-- spread nothing: every particle's numbers after the warm-up and some steps must be
-- what the vertices hold, rounded to floats alike.
test("vertices after a warm-up and steps hold the step's arithmetic", function()
    local function model(o, warmup, steps, dt)
        local ps, emit = {}, 0
        local delay = 1 / o.emission_rate
        local z0, dz, life = o.start_size / 2, 0, o.life
        if o.end_size then dz = (o.end_size / 2 - z0) / life end
        local c, e = o.start_color, o.end_color
        local function update(h)
            local damp = 1 - (o.damping or 0) * h
            local gx, gy = o.gravity.x, o.gravity.y
            local i = 1
            while i <= #ps do
                local p = ps[i]
                p.t = p.t - h
                if p.t >= 0 then
                    local vx, vy = p.vx, p.vy
                    p.x = p.x + h * (vx + h * (gx / 2))
                    p.y = p.y + h * (vy + h * (gy / 2))
                    p.vx, p.vy = (vx + gx * h) * damp, (vy + gy * h) * damp
                    p.z = p.z + dz * h
                    for k = 1, 4 do p.c[k] = p.c[k] + p.dc[k] * h end
                    i = i + 1
                else
                    ps[i] = ps[#ps]
                    ps[#ps] = nil
                end
            end
            emit = emit + h
            while #ps < o.max_particles and emit >= delay do
                local col, dcol = {c.r, c.g, c.b, c.a}, {0, 0, 0, 0}
                if e then dcol = {(e.r - c.r) / life, (e.g - c.g) / life, (e.b - c.b) / life, (e.a - c.a) / life} end
                ps[#ps + 1] = {t = life, x = 0, y = 0, z = z0, vx = math.cos(o.angle) * o.speed,
                               vy = math.sin(o.angle) * o.speed, c = col, dc = dcol}
                emit = emit - delay
            end
        end
        local w = warmup
        while w > 0 do
            update(1 / 60)
            w = w - 1 / 60
        end
        for _ = 1, steps do update(dt) end
        return ps
    end
    local f = ko.buffer(4):view("float")
    local function float(x)
        f[1] = x
        return f[1]
    end
    local cases = {
        {max_particles = 400, emission_rate = 250, life = 1.3, gravity = vec2(3, -40), damping = 0.3, speed = 50,
         angle = 1, start_size = 6, end_size = 1, start_color = vec4(1, 0.5, 0.2, 1), end_color = vec4(0, 0, 1, 0)},
        {max_particles = 30, emission_rate = 1000, life = 0.25, gravity = vec2(0, 0), speed = 7, angle = -2,
         start_size = 3, start_color = vec4(0.3, 0.6, 0.9, 0.5)},
    }
    for ci, o in ipairs(cases) do
        local opts = {warmup_time = 2.2}
        for k, v in pairs(o) do opts[k] = v end
        local ps = ko.particles2d(opts)
        for _ = 1, 7 do step(ps, 1 / 45) end
        local want = model(o, 2.2, 7, 1 / 45)
        expect_eq(ps.active_particles, #want, "case " .. ci)
        local vert_view, color_view = ps"bind".vert, ps"bind".color
        for i, p in ipairs(want) do
            for k = 1, 4 do
                local v, c = vert_view[4 * (i - 1) + k], color_view[4 * (i - 1) + k]
                local got = v.x .. " " .. v.y .. " " .. v.z .. " " .. c.r .. " " .. c.g .. " " .. c.b .. " " .. c.a
                local exp = float(p.x) .. " " .. float(p.y) .. " " .. float(p.z) .. " " .. float(p.c[1]) .. " "
                    .. float(p.c[2]) .. " " .. float(p.c[3]) .. " " .. float(p.c[4])
                expect_eq(got, exp, "case " .. ci .. ", particle " .. i .. ", corner " .. k)
            end
        end
    end
end)
