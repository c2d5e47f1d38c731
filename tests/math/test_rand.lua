-- Seeded generators: sequences, ranges, the default generator and argument checks.
local first_zero_params_seed1 = {1604930872, 1643955479, 1857048859, 192927567}

test("the sequence for seed 1 is TinyMT32 with zero parameters", function()
    local r = ko.rand(1)
    for i, u in ipairs(first_zero_params_seed1) do
        expect_eq(r(), u / 4294967296, "draw " .. i)
    end
end)

test("equal seeds give equal sequences, seeds reduce modulo 2^32", function()
    local function seq(seed, n)
        local r, out = ko.rand(seed), {}
        for i = 1, n do out[i] = r() end
        return out
    end
    local function same(a, b, what)
        for i = 1, #a do expect_eq(a[i], b[i], what .. " draw " .. i) end
    end
    local function differ(a, b, what)
        for i = 1, #a do if a[i] ~= b[i] then return end end
        error(what .. ": sequences are equal")
    end
    same(seq(42, 20), seq(42, 20), "same seed")
    same(seq("7", 10), seq(7, 10), "numeric string")
    same(seq({}, 10), seq(0, 10), "table counts as 0")
    same(seq(nil, 10), seq(0, 10), "nil counts as 0")
    same(seq(7.9, 10), seq(7, 10), "truncated")
    same(seq(-1, 10), seq(4294967295, 10), "negative")
    same(seq(4294967296 + 5, 10), seq(5, 10), "wrapped")
    same(seq(2 ^ 40 + 3, 10), seq(3, 10), "large")
    same(seq(2 ^ 60, 10), seq(0, 10), "a multiple of 2^32")
    same(seq(-(2 ^ 70), 10), seq(0, 10), "beyond 64 bits")
    differ(seq(1, 10), seq(2, 10), "different seeds")
    expect_error("bad argument #1", ko.rand, 1 / 0)
    expect_error("bad argument #1", ko.rand, 0 / 0)
    expect_error("expecting at least 1 argument", ko.rand)
end)

test("the default generator starts with seed 1", function()
    -- nothing in this engine has drawn from it yet
    local reg = debug.getregistry()
    local d = reg[28]
    expect_eq(ko.type(d), "rand")
    local r = ko.rand(1)
    for i = 1, 10 do expect_eq(d(), r(), "draw " .. i) end
end)

test("ranges", function()
    local r = ko.rand(123)
    local seen = {}
    for _ = 1, 2000 do
        local x = r()
        expect_true(x >= 0 and x < 1)
        local n = r(6)
        expect_true(n >= 1 and n <= 6 and n == math.floor(n), "r(6) = " .. n)
        seen[n] = true
        local m = r(-3, 2)
        expect_true(m >= -3 and m <= 2 and m == math.floor(m), "r(-3, 2) = " .. m)
        expect_eq(r(1), 1)
        expect_eq(r(5, 5), 5)
        local t = r(2.7)
        expect_true(t == 1 or t == 2)
    end
    for i = 1, 6 do expect_true(seen[i], "r(6) reaches " .. i) end
    -- each form draws exactly one double and maps it with floor
    local a, b = ko.rand(9), ko.rand(9)
    for _ = 1, 50 do
        local x = a()
        expect_eq(b(10), math.floor(x * 10) + 1)
        x = a()
        expect_eq(b(-5, 5), -5 + math.floor(x * 11))
    end
    -- the full 32-bit range is formed in 64 bits
    local w1, w2 = ko.rand(5), ko.rand(5)
    local x = w1()
    expect_eq(w2(-2147483648, 2147483647), -2147483648 + math.floor(x * 4294967296))
end)

test("range errors, and a failing call still draws", function()
    local r = ko.rand(3)
    local calls = {
        {"interval is empty", 0},
        {"bad argument #2", -3},
        {"bad argument #3", 5, 4},
        {"wrong number of arguments", 1, 2, 3},
        {"number expected", "x"},
        {"bad argument #3", 1, {}},
        {"out of 32-bit range", 2 ^ 31},
        {"out of 32-bit range", -(2 ^ 31) - 1, 1},
        {"out of 32-bit range", 1, 1e300},
        {"bad argument #2", 0 / 0},
    }
    for _, c in ipairs(calls) do
        local err = expect_error(c[1], r, unpack(c, 2, #c))
        if c[1] == "bad argument #3" and c[3] == 4 then expect_true(string.find(err, "interval is empty", 1, true)) end
    end
    expect_true(r(2147483647) >= 1)
    expect_eq(r(-2147483648, -2147483648), -2147483648)
    -- every call above drew once, failed or not
    local fresh = ko.rand(3)
    for _ = 1, #calls + 2 do fresh() end
    expect_eq(r(), fresh())
    expect_error("expecting a value of type 'rand' at position 1 (got 'vec2')", getmetatable(r).__call, math.vec2(0))
end)

test("generators have no fields", function()
    local r = ko.rand(1)
    expect_eq(r.seed, nil)
    expect_eq(r.print, nil)
    expect_eq(r.init, nil)
    expect_eq(r[2], nil)
    expect_eq(ko.type(r), "rand")
end)
