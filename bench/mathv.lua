-- Vectorised math over 1e6 float32 (and double) elements, next to the best plain Lua
-- loops over tables and over views in the same VM. Prints "BENCH <case> <ns per element>" lines
-- (medians of ROUNDS runs after a warm-up) for bench/mathv_run.py; asserts nothing.
-- Run: build/<vm>/tests/ko_lua_test bench/mathv.lua   (or bench/mathv_run.py)
local N = tonumber(os.getenv("KO_BENCH_N") or "") or 1000000
local ROUNDS = tonumber(os.getenv("KO_BENCH_ROUNDS") or "") or 15
local clock = os.clock
local vec3 = math.vec3

-- Median ns per element of f; f runs `reps` times per timed run so that a run lasts
-- long enough for the CPU clock.
local function measure(f, reps)
    reps = reps or 1
    for _ = 1, 3 do f() end
    local t = {}
    for r = 1, ROUNDS do
        local t0 = clock()
        for _ = 1, reps do f() end
        t[r] = (clock() - t0) / reps
    end
    table.sort(t)
    return t[math.floor((ROUNDS + 1) / 2)] * 1e9 / N
end

local function report(name, ns)
    print(string.format("BENCH %s %.4f", name, ns))
end

local function float_view(n)
    return ko.buffer(4 * n):view("float")
end

local a, b, r = float_view(N), float_view(N), float_view(N)
local ta, tb, tr = {}, {}, {}
for i = 1, N do
    local x, y = (i % 1000) * 0.001, ((i * 7) % 1000) * 0.002 + 0.5
    a[i], b[i] = x, y
    ta[i], tb[i], tr[i] = x, y, 0
end

-- element-wise add
report("add_into", measure(function() r:add(a, b) end, 20))
report("add_new", measure(function() return mathv.add(a, b) end, 5))
report("sum", measure(function() return mathv.sum(a) end, 20))
report("add_new_pool", measure(function() ko.buffer_pool(function() return mathv.add(a, b) end) end, 20))
report("add_lua_tables", measure(function()
    for i = 1, N do tr[i] = ta[i] + tb[i] end
end))
report("add_lua_views", measure(function()
    for i = 1, N do r[i] = a[i] + b[i] end
end))

-- products
report("mul_into", measure(function() r:vec_mul(a, b) end, 20))
report("mul_number_into", measure(function() r:vec_mul(a, 2) end, 20))
report("mul_number_lua_tables", measure(function()
    for i = 1, N do tr[i] = ta[i] * 2 end
end))
report("mul_number_lua_views", measure(function()
    for i = 1, N do r[i] = a[i] * 2 end
end))

-- a vec3 view with a stride of 32 bytes plus a vec3 value, into another such view
local sb, rb = ko.buffer(32 * N), ko.buffer(32 * N)
local s, sr = sb:view("vec3", 0, 32), rb:view("vec3", 0, 32)
local sf = sb:view("float")
for i = 1, N * 8 do sf[i] = (i % 100) * 0.01 end
local c = vec3(1, 2, 3)
report("vec3_stride32_into", measure(function() sr:add(s, c) end, 5))
report("vec3_stride32_lua_views", measure(function()
    for i = 1, N do sr[i] = s[i] + c end
end))
local tx, ty, tz = {}, {}, {}
for i = 1, N do tx[i], ty[i], tz[i] = i * 0.1, i * 0.2, i * 0.3 end
report("vec3_stride32_lua_tables", measure(function()
    local cx, cy, cz = c.x, c.y, c.z
    for i = 1, N do tx[i], ty[i], tz[i] = tx[i] + cx, ty[i] + cy, tz[i] + cz end
end))

-- a math function over the whole view, and the plain loop over tables
report("sin_into", measure(function() r:sin(a) end, 5))
report("sin_lua_tables", measure(function()
    local sin = math.sin
    for i = 1, N do tr[i] = sin(ta[i]) end
end))

-- one mat4 value times every element of a vec4 view, and the loop over vec4 values
local vec4, mat4 = math.vec4, math.mat4
local m = mat4(0.5, 0.1, 0, 0, -0.1, 0.5, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1)
local v4b, r4b = ko.buffer(16 * N), ko.buffer(16 * N)
local v4, r4 = v4b:view("vec4"), r4b:view("vec4")
local v4f = v4b:view("float")
for i = 1, N * 4 do v4f[i] = (i % 100) * 0.01 end
report("mat_mul_into", measure(function() r4:mat_mul(m, v4) end, 5))
local tv, tvr = {}, {}
for i = 1, N do tv[i] = vec4(i * 0.1, i * 0.2, i * 0.3, 1) end
report("mat_mul_lua_values", measure(function()
    for i = 1, N do tvr[i] = m * tv[i] end
end))

-- the math functions over float and double views, pow with a view and with 0.5 as the
-- exponent, atan2, and normalize over packed vec2, vec3 and vec4 views
local function double_view(n)
    return ko.buffer(8 * n):view("double")
end
local ad, bd, rd = double_view(N), double_view(N), double_view(N)
for i = 1, N do ad[i], bd[i] = a[i], b[i] end
report("sin_double_into", measure(function() rd:sin(ad) end, 5))
report("cos_into", measure(function() r:cos(a) end, 5))
report("cos_double_into", measure(function() rd:cos(ad) end, 5))
report("log_into", measure(function() r:log(b) end, 5))
report("log_double_into", measure(function() rd:log(bd) end, 5))
report("pow_into", measure(function() r:pow(a, b) end, 5))
report("pow_double_into", measure(function() rd:pow(ad, bd) end, 5))
report("pow_half_into", measure(function() r:pow(a, 0.5) end, 5))
report("pow_half_double_into", measure(function() rd:pow(ad, 0.5) end, 5))
report("atan2_into", measure(function() r:atan2(a, b) end, 5))
report("atan2_double_into", measure(function() rd:atan2(ad, bd) end, 5))
for n = 2, 4 do
    local vb, wb = ko.buffer(4 * n * N), ko.buffer(4 * n * N)
    local vf = vb:view("float")
    for i = 1, N * n do vf[i] = (i % 100) * 0.01 - 0.3 end
    local v, w = vb:view("vec" .. n), wb:view("vec" .. n)
    report("normalize_vec" .. n .. "_into", measure(function() w:normalize(v) end, 5))
end
