-- Ordinary script code that once made the engine jump to an address the script chose:
-- pointers stored in fields, property records moved between types, metatables given
-- or rewritten by scripts. Each now reads back as a plain value or raises.
local registry = _metatable_registry

test("a pointer stored in a field reads back as that pointer", function()
    local b = ko.buffer(64)
    b.foo = b.dataptr
    expect_eq(b.foo, b.dataptr)
    expect_eq(type(b.foo), "userdata")
    b.foo = 5  -- and it is overwritten like any other field
    expect_eq(b.foo, 5)
    local n = ko.translate(vec3(0, 0, 0))
    n.p = b.dataptr
    expect_eq(n.p, b.dataptr)
end)

test("a pointer put in a metatable is a plain value, not a property", function()
    local b = ko.buffer(64)
    rawset(registry.buffer, "evil", b.dataptr)
    rawset(registry.buffer_gc, "evil", b.dataptr)
    local ok, got = pcall(function() return b.evil end)
    local wrote = {pcall(function() b.evil = 1 end)}
    rawset(registry.buffer, "evil", nil)
    rawset(registry.buffer_gc, "evil", nil)
    expect_true(ok, tostring(got))
    expect_eq(got, b.dataptr)
    expect_eq(wrote[1], false)
    expect_true(tostring(wrote[2]):find("attempt set field 'evil' to value of type number", 1, true), wrote[2])
end)

test("a property record of one type does nothing for another", function()
    local rec = rawget(registry.buffer, "dataptr")
    expect_eq(type(rec), "userdata")
    local img = ko.image_buffer(2, 2)
    rawset(registry.image_buffer, "dp", rec)
    local ok, got = pcall(function() return img.dp end)
    local wrote = {pcall(function() img.dp = 1 end)}
    rawset(registry.image_buffer, "dp", nil)
    expect_true(ok, tostring(got))
    expect_true(rawequal(got, rec), "the record itself comes back")
    expect_eq(wrote[1], false)
    -- stored as a field of the other type, the same
    img.q = rec
    expect_true(rawequal(img.q, rec))
    img.q = 2
    expect_eq(img.q, 2)
    -- in its own type it still works
    expect_eq(ko.buffer(0).dataptr, ko.buffer(0).dataptr)
end)

test("a rewritten type id in a metatable passes for no other type", function()
    local v = vec4(1, 2, 3, 4)
    local mt = registry.vec4
    local saved1, saved2 = rawget(mt, 1), rawget(mt, 2)
    local results = {}
    for _, id in ipairs({68, 34, 1 / 0, 0 / 0, 1e19}) do
        rawset(mt, 1, id)
        rawset(mt, 2, id)
        results[#results + 1] = {id, pcall(ko.buffer(4).free, v)}
        results[#results + 1] = {id, pcall(ko.decode_png, v)}
        results[#results + 1] = {id, pcall(function() return ko.image_buffer(1).paste(v, v, 1, 1) end)}
    end
    rawset(mt, 1, saved1)
    rawset(mt, 2, saved2)
    for _, r in ipairs(results) do
        expect_eq(r[2], false, "id " .. tostring(r[1]))
        expect_true(tostring(r[3]):find("expecting a value of type", 1, true), r[3])
    end
    expect_eq(v.x + v.w, 5)
end)

test("ko._setmetatable keeps the engine type of a userdata", function()
    expect_error("cannot change the engine type of a userdata", ko._setmetatable, vec4(1), registry.buffer)
    expect_error("cannot change the engine type of a userdata", ko._setmetatable, ko.buffer(4), registry.vec4)
    expect_error("cannot change the engine type of a userdata", ko._setmetatable, ko.buffer(600), nil)
    expect_error("nil or table", ko._setmetatable, {}, 5)
    local t = {}
    ko._setmetatable(t, registry.buffer)
    expect_true(getmetatable(t) == registry.buffer)
    expect_error("expecting a value of type 'buffer'", ko.buffer(4).free, t)
    local b = ko.buffer(4)
    ko._setmetatable(b, registry.buffer)  -- the same type is allowed
    expect_eq(#b, 4)
end)

test("the field functions called on something else touch nothing", function()
    local b = ko.buffer(64)
    local index, newindex = b.__index, b.__newindex
    for _, other in ipairs({vec4(1, 2, 3, 4), mat4(1), {}, b.dataptr, 7, "s"}) do
        expect_eq(index(other, "foo"), nil)
        expect_error("attempt set field 'foo'", newindex, other, "foo", 1)
    end
    expect_eq(vec4(1, 2, 3, 4).w, 4)
end)
