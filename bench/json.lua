-- JSON decode and encode speed: ko.parse_json / ko.to_json against lua-cjson and
-- dkjson loaded into the same engine. Rounds alternate the order of the three;
-- figures are medians of the rounds. Prints only; see bench/README.md.
local vm = (jit and "luajit") or _VERSION == "Lua 5.2" and "lua52" or "lua51"
local abi = _VERSION == "Lua 5.2" and "5.2" or "5.1"

local cjson_open = package.loadlib("/usr/lib/x86_64-linux-gnu/lua/" .. abi .. "/cjson.so", "luaopen_cjson")
if not cjson_open then error("lua-cjson is not installed (apt-get install lua-cjson)") end
local cjson = cjson_open()
cjson.encode_number_precision(14)
local dkjson = dofile("/usr/share/lua/" .. abi .. "/dkjson.lua")

local impls = {
    {name = "korvan", decode = ko.parse_json, encode = ko.to_json},
    {name = "cjson", decode = cjson.decode, encode = cjson.encode},
    {name = "dkjson", decode = dkjson.decode, encode = dkjson.encode},
}

-- Three documents of about 1 MB, written once by cjson so that every reader sees the
-- same text.
local rng = 12345
local function rand()
    rng = (rng * 16807) % 2147483647
    return rng / 2147483647
end

local records = {}
for i = 1, 6000 do
    records[i] = {id = i, name = "player " .. i, score = math.floor(rand() * 100000), ratio = rand(),
                  active = rand() > 0.5, tags = {"a", "bb", "ccc"}, pos = {x = rand() * 800, y = rand() * 600}}
end
local numbers = {}
for i = 1, 60000 do
    numbers[i] = (i % 3 == 0) and math.floor(rand() * 1e6) or (rand() - 0.5) * 1e4
end
local escapes = {}
for i = 1, 8000 do
    escapes[i] = "line\n\ttab \"quoted\" back\\slash caf\195\169 \226\130\172 " .. i
end

local docs = {
    {name = "records", text = cjson.encode(records)},
    {name = "numbers", text = cjson.encode(numbers)},
    {name = "escapes", text = cjson.encode(escapes)},
}
-- cjson writes "\/" for "/" and the others read it; \u escapes appear in none.

local function median(t)
    table.sort(t)
    local n = #t
    if n % 2 == 1 then return t[(n + 1) / 2] end
    return (t[n / 2] + t[n / 2 + 1]) / 2
end

-- MB/s of fn over the text, repeated until at least 0.2 s went by.
local function measure(fn, arg, bytes)
    local reps, t0 = 0, os.clock()
    local t
    repeat
        fn(arg)
        reps = reps + 1
        t = os.clock() - t0
    until t >= 0.2
    return bytes * reps / t / 1e6
end

local rounds = tonumber(os.getenv("KO_BENCH_ROUNDS") or "") or 5
print(string.format("== %s, %d rounds, MB/s (median) and korvan's ratio to each", vm, rounds))
print(string.format("%-8s %-7s %9s %9s %9s %8s %8s", "doc", "op", "korvan", "cjson", "dkjson", "/cjson", "/dkjson"))
for _, doc in ipairs(docs) do
    local value = cjson.decode(doc.text)
    for _, op in ipairs({"decode", "encode"}) do
        local samples = {}
        for _, impl in ipairs(impls) do samples[impl.name] = {} end
        local ratios_c, ratios_d = {}, {}
        for round = 1, rounds do
            local got = {}
            for k = 0, #impls - 1 do
                -- Each round starts with a different implementation.
                local impl = impls[(round + k - 1) % #impls + 1]
                collectgarbage()
                if op == "decode" then
                    got[impl.name] = measure(impl.decode, doc.text, #doc.text)
                else
                    got[impl.name] = measure(impl.encode, value, #doc.text)
                end
                table.insert(samples[impl.name], got[impl.name])
            end
            ratios_c[#ratios_c + 1] = got.korvan / got.cjson
            ratios_d[#ratios_d + 1] = got.korvan / got.dkjson
        end
        print(string.format("%-8s %-7s %9.1f %9.1f %9.1f %8.2f %8.2f", doc.name, op, median(samples.korvan),
                            median(samples.cjson), median(samples.dkjson), median(ratios_c), median(ratios_d)))
    end
end
