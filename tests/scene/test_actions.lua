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

-- Collections skip a subtree they found without actions until the scene changes; each
-- change below must make the next collection look again.
test("a subtree found without actions is looked at again once anything below changes", function()
    local leaf = ko.group()
    local mid = ko.group(leaf)
    local top = ko.group(mid, ko.group())
    local root = ko.group(top)
    root._actions = {"r"}
    same_list(collect(root), {"r"})
    same_list(collect(root), {"r"}, "nothing changed")
    leaf._actions = {"l1"}
    same_list(collect(root), {"r", "l1"}, "an action list set deep inside")
    leaf:action(function() end)
    expect_eq(#collect(root), 3, "an action added through the script interface")
    local fresh = ko.group()
    fresh._actions = {"f"}
    local lonely = ko.group()
    local holder = ko.group(lonely)
    root:append(holder)
    same_list(collect(root), {"r", "l1", leaf._actions[2]})
    lonely:append(fresh)
    same_list(collect(root), {"r", "l1", leaf._actions[2], "f"}, "a child with actions appended")
    holder:remove(lonely)
    same_list(collect(root), {"r", "l1", leaf._actions[2]}, "and removed")
    holder:prepend(fresh)
    same_list(collect(root), {"r", "l1", leaf._actions[2], "f"}, "prepended")
    local other = ko.group()
    other._actions = {"o"}
    holder:replace(fresh, other)
    same_list(collect(root), {"r", "l1", leaf._actions[2], "o"}, "replaced")
    local _ = holder ^ fresh
    same_list(collect(root), {"r", "l1", leaf._actions[2], "o", "f"}, "chained below")
end)

test("what a collection could not see is looked at again: paused nodes, cycles, other roots", function()
    local inner = ko.group()
    inner._actions = {"i"}
    local paused = ko.group(inner)
    paused.paused = true
    local root = ko.group(ko.group(paused))
    same_list(collect(root), {})
    same_list(collect(root), {}, "still paused")
    paused.paused = false
    same_list(collect(root), {"i"}, "unpaused without any other change")

    -- b has no actions of its own and leads back to a, which has: b reached on its
    -- own must still give a's.
    local a, b = ko.group(), ko.group()
    a._actions = {"a"}
    a:append(b)
    b:append(a)
    local both = ko.group(a, b)
    same_list(collect(both), {"a"})
    same_list(collect(both), {"a"})
    a.paused = true
    same_list(collect(b), {})
    a.paused = false
    same_list(collect(b), {"a"}, "b's way back to a")

    -- A subtree without actions, collected from two different roots.
    local plain = ko.group(ko.group(), ko.group())
    local r1, r2 = ko.group(plain), ko.group(plain)
    r2._actions = {"r2"}
    same_list(collect(r1), {})
    same_list(collect(r2), {"r2"})
    plain:child(1)._actions = {"p"}
    same_list(collect(r1), {"p"})
    same_list(collect(r2), {"r2", "p"})
end)
