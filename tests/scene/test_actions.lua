-- The engine side of node actions: which records a collection takes, in which order,
-- and the ranges it hands over.

local function collect(node)
    local list, first, last = ko._node_add_actions(node)
    local got = {}
    for i = first, last do got[#got + 1] = list[i] end
    return got, first, last
end

local function same_list(actual, expected, what)
    expect_eq(#actual, #expected, (what or "list") .. " length")
    for i = 1, #expected do expect_eq(actual[i], expected[i], (what or "list") .. " element " .. i) end
end

test("pre-order, paused subtrees skipped, hidden ones kept, holes end an array", function()
    local a, b, c, d = ko.group(), ko.group(), ko.group(), ko.group()
    local root = ko.group(a, c)
    a:append(b)
    root._actions = {"r1", "r2"}
    a._actions = {"a1"}
    b._actions = {"b1", nil, "b3"}
    c._actions = {"c1"}
    c:append(d)
    d._actions = {"d1"}
    a.hidden = true
    same_list(collect(root), {"r1", "r2", "a1", "b1", "c1", "d1"})
    c.paused = true
    same_list(collect(root), {"r1", "r2", "a1", "b1"})
    c.paused = false
    b._actions = "not a table"
    same_list(collect(root), {"r1", "r2", "a1", "c1", "d1"})
end)

test("a node under two parents or in a cycle gives its actions once per collection", function()
    local shared = ko.group()
    shared._actions = {"s"}
    local root = ko.group(shared, ko.group(shared), shared)
    same_list(collect(root), {"s"})
    same_list(collect(root), {"s"}, "the next collection takes it again")
    local loop = ko.group()
    loop._actions = {"l"}
    local _ = loop ^ loop
    same_list(collect(loop), {"l"})
    -- marks are clear afterwards
    expect_eq((loop("group")), loop)
end)

test("ranges follow each other until the next pre-frame", function()
    local n = ko.group()
    n._actions = {"x", "y"}
    local e = ko.group()
    local _, f1, l1 = collect(n)
    local _, f2, l2 = collect(n)
    expect_eq(f2, l1 + 1)
    expect_eq(l2, f2 + 1)
    local _, f3, l3 = collect(e)
    expect_eq(f3, l2 + 1)
    expect_eq(l3, f3 - 1, "nothing collected: an empty range")
    expect_error("expecting a value of type 'scene_node' at position 1", ko._node_add_actions, {})
end)
