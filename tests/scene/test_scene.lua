-- Scene nodes: editing, tags, searches, the ^ chain and wrap nodes, without a window.

local function children(n)
    local t = {}
    for i, c in n:child_pairs() do t[i] = c end
    return t
end

local function same_list(actual, expected, what)
    expect_eq(#actual, #expected, (what or "list") .. " length")
    for i = 1, #expected do expect_eq(actual[i], expected[i], (what or "list") .. " element " .. i) end
end

test("group constructors: none, a table up to the first nil, arguments", function()
    local a, b, c = ko.group(), ko.group(), ko.group()
    expect_eq(ko.group().num_children, 0)
    same_list(children(ko.group({a, b, nil, c}, c)), {a, b})
    same_list(children(ko.group(a, b, c)), {a, b, c})
    expect_error("expecting a value of type 'scene_node' at position 2 (got 'number')", ko.group, a, 5)
    expect_error("expecting a value of type 'scene_node'", ko.group, {a, "x"})
end)

test("append, prepend, remove, replace, remove_all keep order and return the node", function()
    local p, a, b, c, d = ko.group(), ko.group(), ko.group(), ko.group(), ko.group()
    expect_eq(p:append(a), p)
    expect_eq(p:append(b):prepend(c), p)
    same_list(children(p), {c, a, b})
    -- the same child twice: counted twice, remove takes the first only
    p:append(a)
    expect_eq(p.num_children, 4)
    expect_eq(p:remove(a), p)
    same_list(children(p), {c, b, a})
    p:remove(d)  -- not a child: nothing
    same_list(children(p), {c, b, a})
    expect_eq(p:replace(b, d), p)
    same_list(children(p), {c, d, a})
    p:replace(b, c)  -- old not a child
    same_list(children(p), {c, d, a})
    expect_eq(p:remove_all(), p)
    expect_eq(p.num_children, 0)
    expect_eq(p:child(1), nil)
end)

test("children stay alive through their parent only", function()
    local p = ko.group()
    do
        local kids = {}
        for i = 1, 5 do
            local k = ko.group()
            k.label = i
            p:append(k)
        end
    end
    collectgarbage()
    collectgarbage()
    for i = 1, 5 do expect_eq(p:child(i).label, i) end
    local weak = setmetatable({}, {__mode = "k"})
    weak[p:child(3)] = true
    p:remove(p:child(3))
    collectgarbage()
    collectgarbage()
    expect_eq(next(weak), nil, "a removed child is collected")
    expect_eq(p:child(3).label, 4)
end)

test("child and child_pairs bounds", function()
    local a, b = ko.group(), ko.group()
    local p = ko.group(a, b)
    expect_eq(p:child(1), a)
    expect_eq(p:child(2), b)
    expect_eq(select("#", p:child(0)), 0)
    expect_eq(select("#", p:child(3)), 0)
    expect_error("number expected", p.child, p, "x")
    local iter, s, k = p:child_pairs()
    expect_eq(s, p)
    expect_eq(k, 0)
    local i, c = iter(p, 1)
    expect_eq(i, 2)
    expect_eq(c, b)
    expect_eq(iter(p, 2), nil)
    expect_eq(iter(p, -1), nil)
end)

test("argument errors", function()
    local n = ko.group()
    expect_error("expecting at least 2 arguments", n.append, n)
    expect_error("expecting at least 2 arguments", n.prepend, n)
    expect_error("expecting at least 2 arguments", n.remove, n)
    expect_error("expecting at least 2 arguments", n.tag, n)
    expect_error("expecting at least 2 arguments", n.untag, n)
    expect_error("expecting at least 2 arguments", n.child, n)
    expect_error("expecting at least 2 arguments", n.all, n)
    expect_error("expecting at least 3 arguments", n.replace, n, n)
    expect_error("expecting at least 1 argument", n.remove_all)
    expect_error("expecting at least 1 argument", ko.wrap)
    expect_error("too many arguments (only 1 expected)", ko.wrap, n, n)
    expect_error("expecting a value of type 'scene_node' at position 2 (got 'table')", n.append, n, {})
    expect_error("expecting a value of type 'scene_node' at position 1", n.append, {}, n)
    expect_error("expecting a string in position 2", n.tag, n, 1)
    expect_error("expecting a string in position 2", n.untag, n, {})
    expect_error("expecting a string in position 2", n.all, n, 3)
    expect_error("expecting a string in position 2", function() return n(7) end)
    expect_error("field 'num_children' is readonly", function() n.num_children = 3 end)
end)

test("properties: hidden, paused, recursion_limit, _actions, custom fields", function()
    local n = ko.group()
    expect_eq(n.hidden, false)
    n.hidden = 1
    expect_eq(n.hidden, true)
    n.hidden = nil
    expect_eq(n.hidden, false)
    n.paused = "yes"
    expect_eq(n.paused, true)
    expect_eq(n.hidden, false)
    expect_eq(n.recursion_limit, 8)
    n.recursion_limit = 3.7
    expect_eq(n.recursion_limit, 3)
    n.recursion_limit = "x"
    expect_eq(n.recursion_limit, 0)
    expect_eq(n._actions, nil)
    local acts = {1, 2}
    n._actions = acts
    expect_eq(n._actions, acts)
    n._actions = false
    expect_eq(n._actions, false)
    n.color = "red"
    expect_eq(n.color, "red")
    n.get_size = function(self) return 42 end
    expect_eq(n.size, 42)
end)

test("tag search: pre-order, parent, self match, marks cleared", function()
    local a, b, c, d = ko.group(), ko.group(), ko.group(), ko.group()
    local root = ko.group(a, d)
    a:append(b)
    a:append(c)
    for _, n in ipairs({root, a, b, c, d}) do n:untag("group") end
    c:tag("hit")
    d:tag("hit")
    local m, p = root("hit")
    expect_eq(m, c)
    expect_eq(p, a)
    local m2, p2 = c("hit")
    expect_eq(m2, c)
    expect_eq(p2, nil)
    expect_eq(select("#", root("nothing")), 2)
    expect_eq(root("nothing"), nil)
    -- again: every mark must have been cleared
    expect_eq((root("hit")), c)
    -- a cycle ends the search
    b:append(root)
    expect_eq(root("nowhere"), nil)
    expect_eq((root("hit")), c)
end)

test("tag twice stores it twice; one untag removes both and keeps the rest", function()
    local n = ko.group()
    n:tag("x"):tag("y"):tag("x")
    local p = ko.group(n):untag("group")
    expect_eq(#p:all("x"), 1)
    n:untag("x")
    expect_eq(p("x"), nil)
    expect_eq((p("y")), n)
    expect_eq((p("group")), n)
end)

test("all: pre-order, shared nodes twice, recurse into matches", function()
    local inner = ko.group()
    local outer = ko.group(inner)
    local other = ko.group()
    local shared = ko.group()
    local root = ko.group(outer, other, shared):untag("group")
    other:append(shared)
    other:untag("group")
    local found = root:all("group")
    expect_eq(getmetatable(found).__newindex ~= nil, true)
    same_list(found, {outer, shared, shared})
    same_list(root:all("group", true), {outer, inner, shared, shared})
    same_list(root:all("unknown_tag"), {})
    -- assigning to the result assigns to every node
    found.hidden = true
    expect_eq(outer.hidden, true)
    expect_eq(shared.hidden, true)
    expect_eq(inner.hidden, false)
    expect_eq(rawget(found, "hidden"), nil)
    found.score = 3
    expect_eq(shared.score, 3)
end)

test("remove and replace by tag name act in the match's parent", function()
    local a, b, c = ko.group():untag("group"), ko.group():untag("group"), ko.group():untag("group")
    local mid = ko.group(a, b):untag("group")
    local root = ko.group(mid):untag("group")
    b:tag("target")
    root:remove("target")
    same_list(children(mid), {a})
    mid:append(b)
    root:replace("target", c)
    same_list(children(mid), {a, c})
    -- no match: nothing changes and the third argument is not checked
    expect_eq(root:replace("nothing", 42), root)
    -- the node itself matching changes nothing
    root:tag("self")
    root:remove("self")
    expect_eq(root.num_children, 1)
    expect_eq(mid:child(2), c)
end)

test("^ appends to every leaf, once per shared leaf, and clears every mark", function()
    local leaf1, leaf2, shared = ko.group(), ko.group(), ko.group()
    local a = ko.group(leaf1, shared)
    local b = ko.group(leaf2, shared)
    local c = ko.group()
    local r = {a, b} ^ c
    same_list(r, {a, b})
    same_list(children(leaf1), {c})
    same_list(children(leaf2), {c})
    same_list(children(shared), {c})
    -- marks clear: a search still walks the whole tree
    c:untag("group"):tag("deep")
    expect_eq((a("deep")), c)
    expect_eq(#a:all("deep"), 2)
end)

test("^ with a table on the right appends its elements in order; right-associative", function()
    local a, b, c, d = ko.group(), ko.group(), ko.group(), ko.group()
    expect_eq(a ^ {b, c}, a)
    same_list(children(a), {b, c})
    local x, y, z = ko.group(), ko.group(), ko.group()
    local _ = x ^ y ^ z
    same_list(children(x), {y})
    same_list(children(y), {z})
    -- b and c are leaves of a now
    local _ = a ^ d
    same_list(children(b), {d})
    same_list(children(c), {d})
end)

test("a ^ a: a leafless node becomes its own child; otherwise its leaves get it", function()
    local a = ko.group()
    local _ = a ^ a
    same_list(children(a), {a})
    local leaf = ko.group()
    local b = ko.group(leaf)
    local _ = b ^ b
    same_list(children(leaf), {b})
    same_list(children(b), {leaf})
    expect_eq(b("nothing"), nil)
end)

test("^ errors: checked before anything changes", function()
    local a, leaf = ko.group(), ko.group()
    a:append(leaf)
    expect_error("expecting a scene node in position 2", function() return a ^ 3 end)
    expect_error("expecting a value of type 'scene_node' at position 1 (got 'number')", function() return 3 ^ a end)
    expect_error("expecting a value of type 'scene_node' at position 1 (got 'buffer')",
        function() return ko.buffer(4) ^ ko.group() end)
    expect_error("expecting a scene node at index 2", function() return a ^ {ko.group(), "x"} end)
    expect_eq(leaf.num_children, 0)
    local b = ko.group()
    expect_error("expecting a value of type 'scene_node'", function() return {a, 5} ^ b end)
    expect_eq(leaf.num_children, 0, "an early element is not chained when a later one is bad")
    expect_eq((a("group")), a, "no marks left behind")
    expect_eq(#a:all("group", true), 2)
end)

test("wrap: becomes a child of every leaf of the wrapped tree", function()
    local l1, l2 = ko.group(), ko.group()
    local t = ko.group(l1, l2)
    local w = ko.wrap(t)
    same_list(children(l1), {w})
    same_list(children(l2), {w})
    expect_eq(w.num_children, 0)
    expect_eq(w("group"), nil, "a wrap node carries no tag")
    expect_eq(#t:all("group", true), 3, "marks were cleared")
    expect_error("expecting a value of type 'scene_node'", ko.wrap, {})
end)

test("very deep trees fail with an error, not a crash", function()
    local top = ko.group()
    local n = top
    for i = 1, 20000 do
        local c = ko.group()
        n:append(c)
        n = c
    end
    expect_error("scene graph too deep", function() return top("no_such_tag") end)
    expect_error("scene graph too deep", function() return top:all("no_such_tag") end)
    expect_error("scene graph too deep", function() return top ^ ko.group() end)
    expect_eq(n.num_children, 0, "the failed chain changed nothing")
    expect_error("scene graph too deep", top.remove, top, "no_such_tag")
    expect_error("scene graph too deep", ko.wrap, top)
    -- no mark was left behind: a shallow search from the middle still works
    n:untag("group"):tag("bottom")
    local mid = top
    for i = 1, 19990 do mid = mid:child(1) end
    expect_eq((mid("bottom")), n)
end)
