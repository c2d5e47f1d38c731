-- Fields added to an engine type reach its subtypes. The types: scene_node (with
-- `kind`), bind, and translate (with its own `special` = false and `own`).
local reg = _metatable_registry
local b = fake_node(BIND)
local t = fake_node(TRANSLATE)

test("ko.type names engine objects", function()
    expect_eq(ko.type(b), "bind")
    expect_eq(ko.type(t), "translate")
    expect_eq(ko.type(bare_userdata()), "userdata")
    expect_eq(ko.type(setmetatable({}, {tname = "vec2"})), "table")
    expect_eq(ko.type(5), "number")
    expect_eq(ko.type(nil), "nil")
end)

test("the type tree lists each subtype once", function()
    local children = rawget(reg.scene_node, "_children")
    expect_eq(#children, 2)
    local names = {}
    for _, c in ipairs(children) do names[#names + 1] = c.tname end
    table.sort(names)
    expect_eq(table.concat(names, ","), "bind,translate")
    expect_eq(#rawget(reg.bind, "_children"), 0)
end)

test("a new method on the base type works on every subtype", function()
    reg.scene_node.describe = function(self) return "node " .. ko.type(self) end
    expect_eq(b:describe(), "node bind")
    expect_eq(t:describe(), "node translate")
end)

test("changing a field the base type holds leaves the subtypes alone", function()
    expect_eq(b.kind, "node")
    reg.scene_node.kind = "changed"
    expect_eq(rawget(reg.scene_node, "kind"), "changed")
    expect_eq(b.kind, "node")
    expect_eq(t.kind, "node")
end)

test("a subtype's false is replaced, its own function kept", function()
    reg.scene_node.special = "from base"
    expect_eq(t.special, "from base")
    expect_eq(b.special, "from base")
    reg.scene_node.own = function() return "base own" end
    expect_eq(t:own(), "translate own")
    expect_eq(b:own(), "base own")
end)
