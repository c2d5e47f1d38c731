-- Times value-type arithmetic against the same arithmetic on plain Lua tables, in the
-- same VM. Prints seconds and the ratio; asserts nothing.
local N = tonumber(os.getenv and os.getenv("KO_BENCH_N") or nil) or 1000000
local vec3, vec4, mat4, quat = math.vec3, math.vec4, math.mat4, math.quat

local function time(f)
    local t0 = os.clock()
    local r = f()
    return os.clock() - t0, r
end

local function report(name, tv, tt)
    print(string.format("%-22s values %7.3fs   tables %7.3fs   ratio %5.2f", name, tv, tt, tv / tt))
end

-- vec3 additions
local tv = time(function()
    local a, d = vec3(0), vec3(1, 2, 3)
    for _ = 1, N do a = a + d end
    return a
end)
local tt = time(function()
    local a, d = {0, 0, 0}, {1, 2, 3}
    for _ = 1, N do a = {a[1] + d[1], a[2] + d[2], a[3] + d[3]} end
    return a
end)
report("vec3 + vec3", tv, tt)

-- mat4 * vec4
local m = math.rotate4(0.3, vec3(1, 2, 3)) * math.translate4(1, 2, 3)
local mt = {}
for c = 1, 4 do for r = 1, 4 do mt[(c - 1) * 4 + r] = m[c][r] end end
tv = time(function()
    local v = vec4(1, 0, 0, 1)
    for _ = 1, N do v = m * v end
    return v
end)
tt = time(function()
    local v = {1, 0, 0, 1}
    for _ = 1, N do
        local x, y, z, w = v[1], v[2], v[3], v[4]
        v = {mt[1] * x + mt[5] * y + mt[9] * z + mt[13] * w,
             mt[2] * x + mt[6] * y + mt[10] * z + mt[14] * w,
             mt[3] * x + mt[7] * y + mt[11] * z + mt[15] * w,
             mt[4] * x + mt[8] * y + mt[12] * z + mt[16] * w}
    end
    return v
end)
report("mat4 * vec4", tv, tt)

-- quaternion rotations of a vec3
local q = quat(0.7, math.normalize(vec3(1, 1, 0)))
local qx, qy, qz, qw = q.x, q.y, q.z, q.w
tv = time(function()
    local v = vec3(1, 0, 0)
    for _ = 1, N do v = q * v end
    return v
end)
tt = time(function()
    local v = {1, 0, 0}
    for _ = 1, N do
        local vx, vy, vz = v[1], v[2], v[3]
        local t1x, t1y, t1z = qy * vz - qz * vy, qz * vx - qx * vz, qx * vy - qy * vx
        local t2x, t2y, t2z = qy * t1z - qz * t1y, qz * t1x - qx * t1z, qx * t1y - qy * t1x
        v = {vx + 2 * (qw * t1x + t2x), vy + 2 * (qw * t1y + t2y), vz + 2 * (qw * t1z + t2z)}
    end
    return v
end)
report("quat * vec3", tv, tt)
