-- New results outside a pool: mathv.add(a, b) on two float views, ns per call (median
-- of ROUNDS runs after a warm-up). KO_BENCH_HEAP=1 also keeps three tables of 1e6
-- numbers alive, as bench/mathv.lua does for its plain loops, so that every full
-- collection traverses them; without it the Lua heap is the engine's own. Asserts nothing.
-- Run: KO_BENCH_N=1000000 KO_BENCH_HEAP=1 build/<vm>/tests/ko_lua_test bench/mathv_results.lua
local N = tonumber(os.getenv("KO_BENCH_N") or "") or 1000000
local HEAP = os.getenv("KO_BENCH_HEAP") == "1"
local ROUNDS = tonumber(os.getenv("KO_BENCH_ROUNDS") or "") or 9
local REPS = N >= 100000 and 50 or 200000
local clock = os.clock

local a, b = ko.buffer(4 * N):view("float"), ko.buffer(4 * N):view("float")
for i = 1, N do
    a[i], b[i] = (i % 1000) * 0.001, ((i * 7) % 1000) * 0.002 + 0.5
end
local tables = {}
if HEAP then
    for k = 1, 3 do
        local t = {}
        for i = 1, 1000000 do t[i] = i * 0.001 end
        tables[k] = t
    end
end

local add = mathv.add
local function run()
    for _ = 1, REPS do add(a, b) end
end
for _ = 1, 3 do run() end
local t = {}
for r = 1, ROUNDS do
    local t0 = clock()
    run()
    t[r] = (clock() - t0) / REPS
end
table.sort(t)
local ns = t[math.floor((ROUNDS + 1) / 2)] * 1e9
print(string.format("BENCH add_new_per_call %.1f", ns))
print(string.format("BENCH add_new_per_element %.4f", ns / N))
print(string.format("lua heap %.0f KB, %d tables kept", collectgarbage("count"), #tables))
