-- table.tostring: the text form that save files use.

test("empty tables, lists and sorted keys", function()
    expect_eq(table.tostring({}), "{\n}")
    expect_eq(table.tostring({1, "a"}), "{\n    1,\n    \"a\",\n}")
    expect_eq(table.tostring({b = 1, a = 2, [3] = 3}), "{\n    a = 2,\n    b = 1,\n    [3] = 3,\n}")
    expect_eq(table.tostring({[10] = "x", [2] = "y", z = true, A = false}),
        "{\n    A = false,\n    z = true,\n    [2] = \"y\",\n    [10] = \"x\",\n}")
end)

test("nesting and the indent argument", function()
    expect_eq(table.tostring({p = {1, {}}}), "{\n    p = {\n        1,\n        {\n        },\n    },\n}")
    expect_eq(table.tostring({1}, 1), "{\n        1,\n    }")
    expect_eq(table.tostring("s"), "\"s\"")
    expect_eq(table.tostring(12.5), "12.5")
end)

test("keys that are not plain names go in brackets", function()
    local text = table.tostring({["end"] = 1, ["if"] = 2, end_ = 3, ["two words"] = 4, ["9x"] = 5, _ok = 6})
    expect_eq(text, "{\n    [\"9x\"] = 5,\n    _ok = 6,\n    [\"end\"] = 1,\n    end_ = 3,\n"
        .. "    [\"if\"] = 2,\n    [\"two words\"] = 4,\n}")
end)

test("strings survive a round trip", function()
    local s = "back\\slash \"quoted\"\nline\rreturn\ttab \0 nul"
    local back = loadstring("return " .. table.tostring({s = s, [s] = 1}))()
    expect_eq(back.s, s)
    expect_eq(back[s], 1)
end)

test("output loads back to an equal table", function()
    local t = {
        name = "hero", level = 3, ratio = 0.25, alive = true, dead = false,
        items = {"sword", "shield", {count = 2}},
        pos = {x = -1.5, y = 1e10},
        [7] = "seven", [-2] = "minus",
        [{1}] = "table key",
        big = math.huge, small = -math.huge,
    }
    local back = loadstring("return " .. table.tostring(t))()
    expect_eq(back.name, "hero")
    expect_eq(back.level, 3)
    expect_eq(back.ratio, 0.25)
    expect_eq(back.alive, true)
    expect_eq(back.dead, false)
    expect_eq(back.items[2], "shield")
    expect_eq(back.items[3].count, 2)
    expect_eq(back.pos.x, -1.5)
    expect_eq(back.pos.y, 1e10)
    expect_eq(back[7], "seven")
    expect_eq(back[-2], "minus")
    expect_eq(back.big, math.huge)
    expect_eq(back.small, -math.huge)
    local tk
    for k, v in pairs(back) do if type(k) == "table" then tk = k; expect_eq(v, "table key") end end
    expect_eq(tk[1], 1)
    local nan = loadstring("return " .. table.tostring({0 / 0}))()[1]
    expect_true(nan ~= nan)
    -- Writing the loaded table again gives the same text.
    local plain = {a = {1, 2, {b = "c"}}, [5] = 5}
    expect_eq(table.tostring(loadstring("return " .. table.tostring(plain))()), table.tostring(plain))
end)

test("cycles raise at the caller; shared tables are written twice", function()
    local t = {}
    t.me = t
    local err = expect_error("cycle detected at field me", table.tostring, t)
    local root = {}
    root[1] = root
    expect_error("cycle detected at field 1", table.tostring, root)
    local k = {}
    k[k] = 1
    expect_error("cycle detected at field <key>", table.tostring, k)
    -- The position is that of the caller, not of the library.
    err = expect_error("cycle detected", function() local s = table.tostring(t); return s end)
    expect_true(string.find(err, "test_tostring.lua:%d+: cycle detected at field me$"), err)

    local shared = {1}
    local text = table.tostring({a = shared, b = shared})
    expect_eq(text, "{\n    a = {\n        1,\n    },\n    b = {\n        1,\n    },\n}")
end)
