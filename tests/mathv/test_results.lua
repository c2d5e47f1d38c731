-- New result views outside a buffer pool: their bytes come from blocks freed lately
-- (never zero-filled first, since every element is written) and the dead ones are
-- collected as fast as they are made.
local N = 1000000

test("results made in a loop do not pile up", function()
    local a, b = mathv.array("float", N, 1), mathv.array("float", N, 2)
    local most = 0
    for _ = 1, 100 do
        local r = mathv.add(a, b)
        local kb = ko._total_buffer_malloc_mem()
        if kb > most then most = kb end
        expect_eq(r[N], 3)
    end
    -- a and b are 8 MB; a hundred dead 4 MB results would be 400 MB more
    expect_true(most < 48 * 1024, "largest buffer memory " .. most .. " KB")
end)

test("a result over a recycled block holds only its own values", function()
    local a = mathv.range("float", N, 0, N - 1)
    for _, op in ipairs{"add", "vec_mul", "lt", "sin"} do
        -- a freed block of exactly the result's size, full of 0xFF bytes
        local bytes = op == "lt" and N or 4 * N
        local junk = ko.buffer(bytes)
        junk:view("ubyte"):set(255)
        junk:free()
        local r = op == "sin" and mathv.sin(a) or mathv[op](a, 2)
        local bad = 0
        for i = 1, N, 997 do
            local x = i - 1
            local want = op == "add" and x + 2 or op == "vec_mul" and x * 2 or op == "lt" and (x < 2 and 1 or 0)
                or nil
            if want and r[i] ~= want then bad = bad + 1 end
            if op == "sin" and math.abs(r[i] - math.sin(a[i])) > 1e-6 * math.max(1, math.abs(a[i])) then
                bad = bad + 1
            end
        end
        expect_eq(bad, 0, op)
    end
end)

-- Spot checks of a float view against f(i) for i = 1 .. #v, the last element included.
local function count_wrong(v, f)
    local bad, n = 0, #v
    for i = 1, n, 991 do
        if v[i] ~= f(i) then bad = bad + 1 end
    end
    if v[n] ~= f(n) then bad = bad + 1 end
    return bad
end

test("live results keep their values while dead ones of every size are recycled", function()
    local a = mathv.range("float", N, 0, N - 1)
    local half = mathv.range("float", N / 2, 0, N / 2 - 1)
    -- one just above the size whose blocks are kept, one just below, one odd
    local sizes = {16384, 16383, 99999}
    local kept = {whole = mathv.add(a, 1), half = mathv.add(half, 2)}
    local held_by_upvalue = mathv.add(a, 3)
    local function upvalue() return held_by_upvalue end
    -- the result's buffer is reachable only through this slice of it
    local tail = mathv.add(a, 4):slice(N - 999, 1000)
    local small = {}
    for k, n in ipairs(sizes) do small[k] = mathv.add(mathv.range("float", n, 0, n - 1), 5) end
    for round = 1, 40 do
        local junk = {mathv.add(a, -round), mathv.add(half, -round)}
        for _, n in ipairs(sizes) do junk[#junk + 1] = mathv.vec_mul(mathv.range("float", n, 0, n - 1), -1) end
        expect_eq(junk[1][N], N - 1 - round, "a new result holds its own values")
        if round % 8 == 0 then collectgarbage() end
    end
    expect_eq(count_wrong(kept.whole, function(i) return i end), 0, "whole")
    expect_eq(count_wrong(kept.half, function(i) return i + 1 end), 0, "half")
    expect_eq(count_wrong(upvalue(), function(i) return i + 2 end), 0, "upvalue")
    expect_eq(count_wrong(tail, function(i) return N - 1000 + i + 3 end), 0, "slice")
    for k, n in ipairs(sizes) do
        expect_eq(#small[k], n)
        expect_eq(count_wrong(small[k], function(i) return i + 4 end), 0, "size " .. n)
    end
end)

test("views of a freed result raise once its block serves another result", function()
    local a, b = mathv.array("float", N, 1), mathv.array("float", N, 2)
    local r = mathv.add(a, b)
    local part = r:slice(N - 9, 10)
    r.buffer:free()
    -- the block of exactly this size freed last goes to the next result
    local s = mathv.add(a, a)
    expect_eq(count_wrong(s, function() return 2 end), 0)
    for name, v in pairs{whole = r, slice = part} do
        expect_error("attempt to access freed buffer", function() return v[1] end, name)
        expect_error("attempt to access freed buffer", function() return mathv.add(v, 1) end, name)
        expect_error("attempt to access freed buffer", function() v:add(a, b) end, name)
    end
    expect_eq(count_wrong(s, function() return 2 end), 0, "the new result is untouched")
end)

test("a finaliser may make large results while a collection runs", function()
    local a = mathv.array("float", N, 1)
    local made, count = {}, 0
    local function finalised_soon()
        -- The result's place is taken before it is made: making it may run a collection,
        -- and with it other finalisers, which take the next places.
        local function fin()
            count = count + 1
            local k = count
            made[k] = mathv.add(a, k - 1)
        end
        if newproxy then
            local p = newproxy(true)
            getmetatable(p).__gc = fin
            return p
        end
        return setmetatable({}, {__gc = fin})
    end
    for _ = 1, 30 do
        finalised_soon()
        local r = mathv.add(a, a)
        expect_eq(r[N], 2)
    end
    collectgarbage()
    collectgarbage()
    expect_eq(#made, 30)
    for i, r in ipairs(made) do expect_eq(count_wrong(r, function() return i end), 0, "result " .. i) end
end)
