-- Filtering a view group by a predicate view, from outside the group and from one of
-- its own views. Needs the view method filter of the vectorised math; the file is named
-- so the runner skips it until that exists, then it becomes test_group_filter.lua.

local function values(v)
    local t = {}
    for i = 1, #v do t[i] = tostring(v[i]) end
    return table.concat(t, " ")
end

test("filter by a predicate outside the group", function()
    local g = mathv.array_of_structs(4, {"a", "float", "b", "vec2"})
    g.a = {10, 20, 30, 40}
    g.b = {1, 2, 3, 4, 5, 6, 7, 8}
    expect_eq(g:filter(ko.ubyte_array{1, 0, 1, 0}), 2)
    -- the kept elements move to the front; the rest keep their old values
    expect_eq(values(g.a), "10 30 30 40")
    expect_eq(values(g.b), "vec2(1, 2) vec2(5, 6) vec2(5, 6) vec2(7, 8)")
    expect_eq(g:filter(ko.ubyte_array{0, 0, 0, 0}), 0)
    expect_eq(values(g.a), "10 30 30 40", "nothing kept, nothing moved")
end)

test("filter by one of the group's own views", function()
    -- Several views, so whatever order the group walks them in, one would come after
    -- the predicate if it were compacted in its turn.
    local g = mathv.struct_of_arrays(5, {"keep", "ubyte", "p", "float", "q", "float", "r", "short", "s", "vec2"})
    g.keep = {0, 1, 1, 0, 1}
    for _, name in ipairs({"p", "q", "r"}) do g[name] = {1, 2, 3, 4, 5} end
    g.s = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}
    expect_eq(g:filter(g.keep), 3)
    for _, name in ipairs({"p", "q", "r"}) do expect_eq(values(g[name]), "2 3 5 4 5", name) end
    expect_eq(values(g.s), "vec2(2, 2) vec2(3, 3) vec2(5, 5) vec2(4, 4) vec2(5, 5)")
    expect_eq(values(g.keep), "1 1 1 0 1", "the predicate itself is compacted too")
end)

test("filter errors come from the view method", function()
    local g = mathv.array_of_structs(3, {"a", "float"})
    g.a = {1, 2, 3}
    expect_error("mathv.filter predicate view must have element type ubyte", g.filter, g, ko.float_array{1, 1, 1})
    expect_error("mathv.filter arguments must have same size", g.filter, g, ko.ubyte_array{1, 1})
    expect_eq(values(g.a), "1 2 3")
end)
