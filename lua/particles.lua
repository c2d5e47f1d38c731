-- 2D particles: emitted in Lua, advanced natively over one buffer of their numbers,
-- drawn as one indexed draw of square quads that the vertex program expands from each
-- particle's centre.
local type, error, floor, random, cos, sin = type, error, math.floor, math.random, math.cos, math.sin
local particles_put, particles_step, particles_write = ko._particles_put, ko._particles_step, ko._particles_write

local vs_source = [[
precision highp float;
attribute vec3 vert;
attribute vec4 color;
attribute vec2 offset;
uniform mat4 P;
uniform mat4 MV;
varying vec4 v_color;
void main() {
    v_color = color;
    gl_Position = P * MV * vec4(vert.xy + offset * vert.z, 0.0, 1.0);
}
]]

local fs_source = [[
precision mediump float;
varying vec4 v_color;
void main() {
    gl_FragColor = clamp(v_color, 0.0, 1.0);
}
]]

local textured_vs_source = [[
precision highp float;
attribute vec3 vert;
attribute vec4 color;
attribute vec2 offset;
uniform mat4 P;
uniform mat4 MV;
uniform vec2 uv_offset;
uniform vec2 uv_scale;
varying vec4 v_color;
varying vec2 v_uv;
void main() {
    v_color = color;
    v_uv = uv_scale * (offset * 0.5 + 0.5) + uv_offset;
    gl_Position = P * MV * vec4(vert.xy + offset * vert.z, 0.0, 1.0);
}
]]

local textured_fs_source = [[
precision mediump float;
uniform sampler2D tex;
varying vec4 v_color;
varying vec2 v_uv;
void main() {
    gl_FragColor = clamp(texture2D(tex, v_uv) * v_color, 0.0, 1.0);
}
]]

local plain_program, textured_program

local function get_plain_program()
    if not plain_program then plain_program = ko.program(vs_source, fs_source) end
    return plain_program
end

local function get_textured_program()
    if not textured_program then textured_program = ko.program(textured_vs_source, textured_fs_source) end
    return textured_program
end

local function spread(v)
    return (2 * random() - 1) * v
end

local function sprite_uv(sprite)
    return vec2(sprite.s1, sprite.t1), vec2(sprite.s2 - sprite.s1, sprite.t2 - sprite.t1)
end

-- A warm-up longer than the longest life plus one emission interval leaves only
-- particles born during it, in the same steady state: more of it changes nothing but
-- the random draws, the phase of the emission (and the backlog of a system that stays
-- full). So a warm-up past min_warmup seconds stops at the larger of that and the
-- settled time, and never runs more than max_warmup seconds, whatever the life.
local min_warmup, max_warmup = 60, 600

-- The option warmup_time as given (0 when absent); infinite and NaN times are refused.
local function warmup_time(o, level)
    local w = o.warmup_time or 0
    if type(w) == "number" and not (w > -math.huge and w < math.huge) then
        error("warmup_time must be a finite number", level + 1)
    end
    return w
end

local function index_view(m)
    local t = {}
    local j = 0
    for k = 0, m - 1 do
        local b = 4 * k
        t[j + 1], t[j + 2], t[j + 3] = b + 1, b + 2, b + 3
        t[j + 4], t[j + 5], t[j + 6] = b + 1, b + 3, b + 4
        j = j + 6
    end
    if 4 * m < 65536 then return ko.ushort_elem_array(t) end
    return ko.uint_elem_array(t)
end

function ko.particles2d(options)
    if options == nil then options = {} end
    if type(options) ~= "table" then error("expecting a table of options", 2) end
    local o = options
    local max_particles = o.max_particles or 100
    if type(max_particles) ~= "number" or not (max_particles >= 1) or max_particles ~= floor(max_particles)
        or max_particles == math.huge then
        error("max_particles must be a positive integer", 2)
    end
    local start_particles = o.start_particles or 0
    if start_particles > max_particles then
        error("start_particles is larger than max_particles", 2)
    end
    warmup_time(o, 2)
    local sprite
    if o.sprite_source ~= nil then
        if ko._convert_sprite_source then sprite = ko._convert_sprite_source(o.sprite_source)
        else sprite = o.sprite_source end
    end

    local sp = o.source_pos or vec2(0)
    local spv = o.source_pos_var or vec2(0)
    local source_x, source_y, source_x_var, source_y_var = sp.x, sp.y, spv.x, spv.y
    local start_size = (o.start_size or 20) / 2
    local start_size_var = (o.start_size_var or 0) / 2
    local end_size = o.end_size and o.end_size / 2
    local end_size_var = (o.end_size_var or 0) / 2
    local angle, angle_var = o.angle or 0, o.angle_var or 0
    local speed, speed_var = o.speed or 100, o.speed_var or 0
    local life, life_var = o.life or 1, o.life_var or 0
    if life_var >= life then life_var = life - 0.001 end
    local sc = o.start_color or vec4(1)
    local scv = o.start_color_var or vec4(0)
    local start_r, start_g, start_b, start_a = sc.r, sc.g, sc.b, sc.a
    local start_r_var, start_g_var, start_b_var, start_a_var = scv.r, scv.g, scv.b, scv.a
    local end_r, end_g, end_b, end_a
    if o.end_color then
        local ec = o.end_color
        end_r, end_g, end_b, end_a = ec.r, ec.g, ec.b, ec.a
    end
    local ecv = o.end_color_var or vec4(0)
    local end_r_var, end_g_var, end_b_var, end_a_var = ecv.r, ecv.g, ecv.b, ecv.a
    local emission_rate = o.emission_rate or 50
    local g = o.gravity or vec2(0)
    local gravity_x, gravity_y = g.x, g.y
    local half_gx, half_gy = gravity_x / 2, gravity_y / 2
    local damping = o.damping or 0

    local n = 0
    local emit_counter = 0
    local warming = false
    -- Every particle's numbers as doubles (see ko_particles.cpp for their order), moved
    -- and written into the vertices natively.
    local m = max_particles
    local state = ko.buffer(8 * 15 * m)

    -- GPU data, sized once for max_particles.
    local vbuf = ko.buffer(4 * m * 28)
    vbuf.usage = "dynamic"
    local vert = vbuf:view("vec3", 0, 28)
    local color = vbuf:view("vec4", 12, 28)
    local corners = {}
    for k = 0, m - 1 do
        local j = 8 * k
        corners[j + 1], corners[j + 2], corners[j + 3], corners[j + 4] = -1, 1, -1, -1
        corners[j + 5], corners[j + 6], corners[j + 7], corners[j + 8] = 1, -1, 1, 1
    end
    local offset = ko.vec2_array(corners)
    corners = nil

    local bindings = {vert = vert, offset = offset, color = color}
    local program
    if sprite then
        program = get_textured_program()
        bindings.tex = sprite.texture
        bindings.uv_offset, bindings.uv_scale = sprite_uv(sprite)
    else
        program = get_plain_program()
    end
    local bind = ko.bind(bindings)
    local draw = ko.draw("triangles", index_view(m), 1, 0)
    local node = ko.use_program(program) ^ bind ^ draw

    local function add_particle()
        local t = life + spread(life_var)
        local x = source_x + spread(source_x_var)
        local y = source_y + spread(source_y_var)
        local z = start_size + spread(start_size_var)
        local dz = 0
        if end_size then dz = (end_size + spread(end_size_var) - z) / t end
        local r = start_r + spread(start_r_var)
        local gg = start_g + spread(start_g_var)
        local b = start_b + spread(start_b_var)
        local a = start_a + spread(start_a_var)
        local dr, dg, db, da = 0, 0, 0, 0
        if end_r then
            dr = (end_r + spread(end_r_var) - r) / t
            dg = (end_g + spread(end_g_var) - gg) / t
            db = (end_b + spread(end_b_var) - b) / t
            da = (end_a + spread(end_a_var) - a) / t
        end
        local s = speed + spread(speed_var)
        local dir = angle + spread(angle_var)
        particles_put(state, n, t, x, y, z, dz, r, gg, b, a, dr, dg, db, da, cos(dir) * s, sin(dir) * s)
        n = n + 1
    end

    local function set_verts()
        if n > 0 then particles_write(state, n, vbuf) end
        draw.count = 6 * n
    end

    local function update(dt)
        local damp = 1 - damping * dt
        n = particles_step(state, n, dt, half_gx, half_gy, gravity_x, gravity_y, damp)
        -- NaN and rates of 0 or less emit nothing.
        if emission_rate > 0 then
            local delay = 1 / emission_rate
            emit_counter = emit_counter + dt
            while n < max_particles and emit_counter >= delay do
                add_particle()
                emit_counter = emit_counter - delay
            end
        end
        -- A warm-up writes the vertices once, after its last step.
        if not warming then set_verts() end
    end

    local function start(level)
        local w = warmup_time(o, level + 1)
        n = 0
        for _ = 1, start_particles do add_particle() end
        set_verts()
        -- Negative times simulate nothing.
        if w > 0 then
            local settled = life + math.abs(life_var) + (emission_rate > 0 and 1 / emission_rate or 0)
            if settled < min_warmup then settled = min_warmup end
            if settled < w then w = settled end
            if w > max_warmup then w = max_warmup end
        end
        warming = true
        while w > 0 do
            update(1 / 60)
            w = w - 1 / 60
        end
        warming = false
        set_verts()
    end

    node:action(function()
        update(ko.delta_time)
    end)

    local function vec2_prop(name, get, set)
        node["get_" .. name] = get
        node["set_" .. name] = set
    end
    vec2_prop("source_pos", function() return vec2(source_x, source_y) end,
        function(_, v) source_x, source_y = v.x, v.y end)
    vec2_prop("source_pos_var", function() return vec2(source_x_var, source_y_var) end,
        function(_, v) source_x_var, source_y_var = v.x, v.y end)
    vec2_prop("gravity", function() return vec2(gravity_x, gravity_y) end,
        function(_, v)
            gravity_x, gravity_y = v.x, v.y
            half_gx, half_gy = gravity_x / 2, gravity_y / 2
        end)
    function node.get_start_size() return start_size end
    function node.set_start_size(_, v) start_size = v end
    function node.get_start_size_var() return start_size_var end
    function node.set_start_size_var(_, v) start_size_var = v end
    function node.get_end_size() return end_size end
    function node.set_end_size(_, v) end_size = v end
    function node.get_end_size_var() return end_size_var end
    function node.set_end_size_var(_, v) end_size_var = v end
    function node.get_angle() return angle end
    function node.set_angle(_, v) angle = v end
    function node.get_angle_var() return angle_var end
    function node.set_angle_var(_, v) angle_var = v end
    function node.get_speed() return speed end
    function node.set_speed(_, v) speed = v end
    function node.get_speed_var() return speed_var end
    function node.set_speed_var(_, v) speed_var = v end
    function node.get_life() return life end
    function node.set_life(_, v) life = v end
    function node.get_life_var() return life_var end
    function node.set_life_var(_, v) life_var = v end
    function node.get_emission_rate() return emission_rate end
    function node.set_emission_rate(_, v) emission_rate = v end
    function node.get_damping() return damping end
    function node.set_damping(_, v) damping = v end
    function node.get_start_color() return vec4(start_r, start_g, start_b, start_a) end
    function node.set_start_color(_, c) start_r, start_g, start_b, start_a = c.r, c.g, c.b, c.a end
    function node.get_start_color_var() return vec4(start_r_var, start_g_var, start_b_var, start_a_var) end
    function node.set_start_color_var(_, c)
        start_r_var, start_g_var, start_b_var, start_a_var = c.r, c.g, c.b, c.a
    end
    -- Like end_size: nil while the colour does not change.
    function node.get_end_color()
        if end_r == nil then return nil end
        return vec4(end_r, end_g, end_b, end_a)
    end
    function node.set_end_color(_, c) end_r, end_g, end_b, end_a = c.r, c.g, c.b, c.a end
    function node.get_end_color_var() return vec4(end_r_var, end_g_var, end_b_var, end_a_var) end
    function node.set_end_color_var(_, c) end_r_var, end_g_var, end_b_var, end_a_var = c.r, c.g, c.b, c.a end
    function node.get_start_particles() return start_particles end
    function node.get_max_particles() return max_particles end
    function node.get_active_particles() return n end
    function node.get_sprite() return sprite end
    function node.set_sprite(_, s)
        if not sprite then
            error("cannot set particle system sprite if it was not initialized with a sprite", 3)
        end
        bind.tex = s.texture
        bind.uv_offset, bind.uv_scale = sprite_uv(s)
        sprite = s
    end
    function node.reset()
        start(2)
    end
    node:tag("particles2d")
    start(2)
    return node
end
