-- Nodes whose only reference is one child: many parents over one subtree, each
-- later given fields, tags, properties, more children, or its child removed or
-- replaced, must keep exactly what it holds and leave the others as they were.

local function full_collect()
    collectgarbage()
    collectgarbage()
end

local function kids(n)
    local t = {}
    for i, c in n:child_pairs() do t[i] = c end
    return t
end

local function same_list(actual, expected, what)
    expect_eq(#actual, #expected, what .. " length")
    for i = 1, #expected do expect_eq(actual[i], expected[i], what .. " element " .. i) end
end

-- Parents made as a game makes them, each under its own translate, all over one child
-- (the child made first, or last, or parents made between other nodes).
local makers = {
    {"rotates over one group", function(shared, n)
        local ps = {}
        for i = 1, n do ps[i] = ko.rotate(i) ^ shared end
        return ps
    end},
    {"chains of translate and rotate", function(shared, n)
        local ps = {}
        for i = 1, n do
            local r = ko.rotate(i)
            local t = ko.translate(i, 0) ^ r ^ shared
            ps[i] = r
        end
        return ps
    end},
    {"groups appending the child", function(shared, n)
        local ps = {}
        for i = 1, n do ps[i] = ko.group():untag("group"):append(shared) end
        return ps
    end},
}

for _, m in ipairs(makers) do
    local name, make = m[1], m[2]

    test(name .. ": the child lives through its parents only, each change stays with its node", function()
        local ps
        do
            local shared = ko.group()
            shared.label = "shared"
            ps = make(shared, 6)
        end
        full_collect()
        local shared = ps[1]:child(1)
        expect_eq(shared.label, "shared")
        for i = 1, 6 do
            expect_eq(ps[i].num_children, 1, "parent " .. i)
            expect_eq(ps[i]:child(1), shared, "parent " .. i)
        end

        -- a field, a tag, a custom property, a second child, a removal, a replacement
        ps[1].name = "one"
        ps[2]:tag("marked")
        ps[3].get_size = function() return 42 end
        local extra = ko.group()
        ps[4]:append(extra)
        ps[5]:remove(shared)
        local other = ko.group()
        other.label = "other"
        ps[6]:replace(shared, other)
        extra, other = nil, nil
        full_collect()

        expect_eq(ps[1].name, "one")
        for i = 2, 6 do expect_eq(ps[i].name, nil, "field only on parent 1, not " .. i) end
        expect_eq((ps[2]("marked") == ps[2]), true)
        for i = 1, 6 do
            if i ~= 2 then expect_eq((ps[i]("marked") == ps[i]), false, "tag only on parent 2, not " .. i) end
        end
        expect_eq(ps[3].size, 42)
        expect_eq(ps[1].size, nil)
        same_list(kids(ps[1]), {shared}, "parent 1")
        same_list(kids(ps[2]), {shared}, "parent 2")
        same_list(kids(ps[3]), {shared}, "parent 3")
        expect_eq(ps[4].num_children, 2)
        expect_eq(ps[4]:child(1), shared)
        expect_eq(ps[4]:child(2).num_children, 0)
        expect_eq(ps[5].num_children, 0)
        expect_eq(ps[6]:child(1).label, "other")
        expect_eq(shared.label, "shared")

        -- the removed parent takes the child again; the others drop theirs
        ps[5]:append(shared)
        for _, i in ipairs({1, 2, 3, 4}) do ps[i]:remove_all() end
        shared = nil
        full_collect()
        expect_eq(ps[5]:child(1).label, "shared", "kept by the one parent left")
    end)

    test(name .. ": nothing is kept once parents and child are unreachable, cycles included", function()
        local weak = setmetatable({}, {__mode = "k"})
        do
            local shared = ko.group()
            weak[shared] = "child"
            local ps = make(shared, 4)
            for i = 1, 4 do weak[ps[i]] = "parent" end
            -- the child's action reaches a parent: a cycle through the child
            local p = ps[1]
            shared:action(function() return p end)
            ps[2].back = shared
        end
        full_collect()
        full_collect()
        local left = {}
        for k, v in pairs(weak) do left[#left + 1] = v end
        expect_eq(#left, 0, "objects left: " .. table.concat(left, ", "))
    end)
end

test("a node whose first reference is tag storage, then a child, keeps both", function()
    local n = ko.group():untag("group")
    for i = 1, 6 do n:tag("t" .. i) end
    local m = ko.group():untag("group")
    for i = 1, 6 do m:tag("t" .. i) end
    do
        local c = ko.group()
        c.label = "c"
        n:append(c)
    end
    full_collect()
    for i = 1, 6 do
        expect_eq((n("t" .. i) == n), true, "tag t" .. i)
        expect_eq((m("t" .. i) == m), true, "other node's tag t" .. i)
    end
    expect_eq(n:child(1).label, "c")
    expect_eq(m.num_children, 0)
end)

test("one child under many parents draws under every one of them", function()
    local shared = ko.group()
    local root = ko.group()
    local ps = {}
    for i = 1, 5 do
        ps[i] = ko.translate(i, 0) ^ shared
        root:append(ps[i])
    end
    shared = nil
    full_collect()
    same_list(root:all("translate"), ps, "translates")
    local found = root:all("group", true)
    -- root, then the shared group once under each translate
    expect_eq(#found, 6)
    for i = 3, 6 do expect_eq(found[i], found[2], "the same child under parent " .. (i - 1)) end
end)
