-- View element access and bulk set against plain Lua table loops in the same VM.
-- Run: build/<vm>/tests/ko_lua_test bench/views.lua   (or bench/run_views.sh)
-- Prints times and the view/table ratio; asserts nothing.

local N = 1000000
local clock = os.clock

local function time(f)
    f() -- warm up (and let LuaJIT compile the loop)
    local t0 = clock()
    f()
    return clock() - t0
end

local function row(name, tv, tt)
    print(string.format("%-34s view %8.4f s   table %8.4f s   ratio %6.2f", name, tv, tt, tv / tt))
end

local fv = ko.buffer(N * 4):view("float")
local ft = {}
for i = 1, N do ft[i] = 0 end

row("1e6 float writes",
    time(function() for i = 1, N do fv[i] = i end end),
    time(function() for i = 1, N do ft[i] = i end end))
row("1e6 float reads",
    time(function() local s = 0 for i = 1, N do s = s + fv[i] end return s end),
    time(function() local s = 0 for i = 1, N do s = s + ft[i] end return s end))

local V = N / 10
local vv = ko.buffer(V * 12):view("vec3")
vv.x:set(1)
local vt = {}
for i = 1, V do vt[i] = {1, 2, 3} end
local have_values = rawget(_G, "vec3") ~= nil
if have_values then
    local val = vec3(1, 2, 3)
    row("1e5 vec3 writes",
        time(function() for i = 1, V do vv[i] = val end end),
        time(function() for i = 1, V do local t = vt[i] t[1], t[2], t[3] = 1, 2, 3 end end))
    row("1e5 vec3 reads",
        time(function() local s = 0 for i = 1, V do local v = vv[i] s = s + v.x end return s end),
        time(function() local s = 0 for i = 1, V do s = s + vt[i][1] end return s end))
else
    print("vec3 reads and writes: skipped until the value types exist")
end
-- Components through swizzle views work without the value types.
local x, y, z = vv.x, vv.y, vv.z
row("1e5 vec3 writes via x/y/z views",
    time(function() for i = 1, V do x[i] = 1 y[i] = 2 z[i] = 3 end end),
    time(function() for i = 1, V do local t = vt[i] t[1], t[2], t[3] = 1, 2, 3 end end))

local src = {}
for i = 1, 100000 do src[i] = i end
local sv = ko.buffer(100000 * 4):view("float")
local st = {}
row("set from a table of 1e5 numbers",
    time(function() sv:set(src) end),
    time(function() for i = 1, #src do st[i] = src[i] end end))

local a = ko.buffer(N * 4):view("float")
local b = ko.buffer(N * 4):view("float")
row("packed view-to-view set, 1e6 floats",
    time(function() b:set(a) end),
    time(function() for i = 1, N do ft[i] = ft[i] end end))

-- Transform nodes' number fields, which games read and write every frame, against the
-- same fields of plain tables.
local M = 50000
local nodes, rots, plain = {}, {}, {}
for i = 1, M do
    nodes[i], rots[i], plain[i] = ko.translate(i, 0), ko.rotate(0), {x = i, y = 0, angle = 0}
end
row("5e4 translate x = x + 1",
    time(function() for i = 1, M do local n = nodes[i] n.x = n.x + 1 end end),
    time(function() for i = 1, M do local n = plain[i] n.x = n.x + 1 end end))
row("5e4 rotate angle reads",
    time(function() local s = 0 for i = 1, M do s = s + rots[i].angle end return s end),
    time(function() local s = 0 for i = 1, M do s = s + plain[i].angle end return s end))
