-- Table and math utilities of every engine.

test("shallow and deep copies", function()
    local inner = {1, 2}
    local t = {a = inner, b = inner, n = 5}
    local s = table.shallow_copy(t)
    expect_true(s ~= t)
    expect_eq(s.a, inner)
    expect_eq(s.n, 5)

    local d = table.deep_copy(t)
    expect_true(d.a ~= inner)
    expect_eq(d.a[2], 2)
    -- Sharing is kept: one table met twice is copied once.
    expect_eq(d.a, d.b)

    local cyc = {name = "root"}
    cyc.self = cyc
    local key = {k = true}
    cyc[key] = "v"
    local dc = table.deep_copy(cyc)
    expect_eq(dc.self, dc)
    expect_true(dc ~= cyc)
    local copied_key
    for k, v in pairs(dc) do
        if type(k) == "table" then copied_key = k; expect_eq(v, "v") end
    end
    expect_true(copied_key ~= key and copied_key.k)

    local mt = {}
    expect_eq(getmetatable(table.deep_copy(setmetatable({}, mt))), nil)
end)

test("copies and shuffle reject non-tables at the caller", function()
    for _, f in ipairs({table.shallow_copy, table.deep_copy, table.shuffle}) do
        local err = expect_error("table expected, but got a number", f, 5)
        expect_true(not string.find(err, "extra.lua", 1, true), err)
    end
    local err = expect_error("table expected, but got a nil", function() table.deep_copy(nil) end)
    expect_true(string.find(err, "test_table_utils.lua:", 1, true), err)
end)

test("search, remove_all, append, filter", function()
    local t = {"a", "b", "a", "c"}
    expect_eq(table.search(t, "a"), 1)
    expect_eq(table.search(t, "c"), 4)
    expect_eq(table.search(t, "z"), nil)
    table.remove_all(t, "a")
    expect_eq(table.concat(t, ","), "b,c")
    table.remove_all(t, "zz")
    expect_eq(#t, 2)

    local arr = {1, 2}
    table.append(arr, {3, 4, nil, 6})
    expect_eq(table.concat(arr, ","), "1,2,3,4")

    local odd = table.filter({1, 2, 3, 4, 5, nil, 7}, function(v) return v % 2 == 1 end)
    expect_eq(table.concat(odd, ","), "1,3,5")
end)

test("merge, keys, values, clear, count", function()
    local t = {a = 1, b = 2}
    table.merge(t, {b = 20, c = 30})
    expect_eq(t.a, 1)
    expect_eq(t.b, 20)
    expect_eq(t.c, 30)
    expect_eq(table.count(t), 3)
    local keys = table.keys(t)
    table.sort(keys)
    expect_eq(table.concat(keys, ","), "a,b,c")
    local values = table.values(t)
    table.sort(values)
    expect_eq(table.concat(values, ","), "1,20,30")
    table.clear(t)
    expect_eq(next(t), nil)
    expect_eq(table.count({}), 0)
end)

test("shuffle swaps from the end with the given generator", function()
    local t = {1, 2, 3, 4}
    local asked = {}
    -- Always pick the first place: a rotation that shows the order of the swaps.
    table.shuffle(t, function(a) asked[#asked + 1] = a; return 1 end)
    expect_eq(table.concat(asked, ","), "4,3,2")
    expect_eq(table.concat(t, ","), "2,3,4,1")
    local u = {1, 2, 3, 4, 5, 6, 7, 8}
    table.shuffle(u)
    table.sort(u)
    expect_eq(table.concat(u, ","), "1,2,3,4,5,6,7,8")
end)

test("math.sign", function()
    expect_eq(math.sign(3.5), 1)
    expect_eq(math.sign(-0.1), -1)
    expect_eq(math.sign(0), 0)
    expect_eq(math.sign(-0), 0)
    expect_eq(math.sign(0 / 0), 0)
end)

test("5.1 behaviour on every VM", function()
    expect_eq(coroutine.running(), nil)
    local co = coroutine.create(function() return coroutine.running() end)
    local ok, inside = coroutine.resume(co)
    expect_true(ok)
    expect_eq(inside, co)
    expect_eq(select("#", unpack({1, 2, 3})), 3)
    expect_eq(loadstring("return 1 + 1")(), 2)
end)

test("ko.type", function()
    expect_eq(ko.type(5), "number")
    expect_eq(ko.type("s"), "string")
    expect_eq(ko.type({}), "table")
    expect_eq(ko.type(print), "function")
    expect_eq(ko.type(setmetatable({}, {tname = "vec2"})), "table")
    expect_eq(ko.type(io.stdout), "userdata")
end)
