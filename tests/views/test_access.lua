-- Reading and writing elements, and set from numbers, tables and views.

local function bytes(b)
    local u, t = b:view("ubyte"), {}
    for i = 1, #u do t[i] = u[i] end
    return table.concat(t, " ")
end

test("conversions seen from scripts", function()
    local cases = {
        -- type, written, stored bytes, read back
        {"ubyte", 300, "255", 255}, {"ubyte", -5, "0", 0}, {"ubyte", 3.9, "3", 3}, {"ubyte", 0 / 0, "0", 0},
        {"byte", 0 / 0, "128", -128}, {"byte", 200, "127", 127},
        {"ubyte_norm", 0.5, "128", 128 * (1 / 255)}, {"byte_norm", -5, "128", -1},
        {"ushort_norm", 0.5, "255 127", 32767 * (1 / 65535)},
        {"ushort_elem", 1, "0 0", 1}, {"ushort_elem", 0, "0 0", 1}, {"ushort_elem", 65537, "255 255", 65536},
        {"short", -40000, "0 128", -32768},
        {"uint_elem", 1 / 0, "255 255 255 255", 4294967296}, {"int", -1, "255 255 255 255", -1},
        {"float", 1, "0 0 128 63", 1},
    }
    for _, c in ipairs(cases) do
        local b = ko.buffer(({ubyte = 1, byte = 1, ubyte_norm = 1, byte_norm = 1, ushort_norm = 2, ushort_elem = 2,
            short = 2, uint_elem = 4, int = 4, float = 4})[c[1]])
        local v = b:view(c[1])
        v[1] = c[2]
        expect_eq(bytes(b), c[3], c[1] .. " <- " .. tostring(c[2]))
        expect_eq(v[1], c[4], c[1] .. " read")
    end
end)

test("index views hold 0-based values and show 1-based ones", function()
    local b = ko.buffer(6)
    local v = b:view("ushort_elem")
    v:set({1, 2, 3})
    expect_eq(bytes(b), "0 0 1 0 2 0")
    expect_eq(v[1] .. v[2] .. v[3], "123")
    local u = ko.buffer(12):view("uint_elem")
    u:set(v)
    expect_eq(bytes(u.buffer), "0 0 0 0 1 0 0 0 2 0 0 0")
    expect_eq(u[1] .. u[2] .. u[3], "123")
end)

test("keys outside the view", function()
    local v = ko.buffer(8):view("float")
    expect_eq(v[0], nil)
    expect_eq(v[3], nil)
    expect_eq(v[-1], nil)
    expect_eq(v["2"], 0, "numeric string key")
    expect_eq(v[true], nil)
    local e = ko.buffer(0):view("float")
    expect_eq(e[1], nil, "empty view, not the metatable's id")
    expect_eq(e[0], nil)
    expect_eq(ko.buffer(4):view("float", 4)[1], nil)
    expect_error("view index 0 not in range [1, 2]", function() v[0] = 1 end)
    expect_error("view index 3 not in range [1, 2]", function() v[3] = 1 end)
    expect_error("view index 3 not in range [1, 2]", function() v["3"] = 1 end)
    expect_error("view index 1 not in range [1, 0]", function() e[1] = 1 end)
    expect_error("invalid view field for updating", function() v[true] = 1 end)
    expect_error("invalid view field for updating", function() v.label = "x" end)
    expect_error("bad argument #3", function() v[1] = "x" end)
end)

test("each typed function refuses views of other types", function()
    local f = ko.buffer(8):view("float")
    local u8 = ko.buffer(1):view("ubyte")
    local fset, fidx, fnew = f.set, getmetatable(f).__index, getmetatable(f).__newindex
    expect_error("expecting a value of type 'F32_view' at position 1 (got 'U8_view')", fset, u8, 1)
    expect_error("expecting a value of type 'F32_view' at position 1 (got 'U8_view')", fidx, u8, 1)
    expect_error("expecting a value of type 'F32_view' at position 1 (got 'U8_view')", fnew, u8, 1, 2)
    expect_error("expecting a value of type 'F32_view' at position 1 (got 'buffer')", fset, ko.buffer(8), 1)
    expect_error("expecting a value of type 'F32_view' at position 1 (got 'table')", fset, {}, 1)
    expect_eq(u8[1], 0, "the one-byte buffer was not written")
    local d = ko.buffer(16):view("double")
    expect_error("expecting a value of type 'U16E_view' at position 1 (got 'F64_view')",
        ko.buffer(2):view("ushort_elem").set, d, 5)
end)

test("set argument rules", function()
    local v = ko.buffer(16):view("float")
    expect_error("size can't be negative", v.set, v, 1, 1, -1)
    expect_error("in view:set, start must be positive", v.set, v, 1, 0)
    expect_error("bad argument #3", v.set, v, 1, nil)
    expect_error("expecting at least 2 arguments", v.set, v)
    expect_error("expecting a number, table or view in position 2 (got string)", v.set, v, "1")
    expect_error("expecting a number, table or view in position 2 (got boolean)", v.set, v, true)
    expect_error("expecting a number, table or view in position 2 (got buffer)", v.set, v, ko.buffer(4))
    expect_error("expecting a number, table or view in position 2 (got buffer_gc)", v.set, v, ko.buffer(600))
    local e = ko.buffer(0):view("float")
    expect_true(rawequal(e:set("anything", -5, -5), e), "set on an empty view returns it")
    expect_eq(v:set(1), nil)
    v:set(7, 5)
    v:set(7, 3, 1)
    expect_eq(v[1] .. v[2] .. v[3] .. v[4], "1171")
    v:set(2, 2, 0)
    expect_eq(v[2], 1)
end)

test("set from tables", function()
    local v = ko.buffer(12):view("float")
    v:set({1, 2, 3, 4, 5})
    expect_eq(v[1] .. v[2] .. v[3], "123")
    v:set({9, nil, 9})
    expect_eq(v[1] .. v[2] .. v[3], "923", "a nil entry ends the copy")
    v:set({})
    v:set({nil, 5})
    expect_eq(v[2], 2)
    v:set({4}, 3)
    expect_eq(v[3], 4)
    expect_error("unexpected string in table at index 2", v.set, v, {1, "2"})
    expect_error("unexpected table in table at index 1", v.set, v, {{}})
    -- entries are read raw
    local proxy = setmetatable({}, {__index = function(_, k) return 7 end})
    v:set(proxy)
    expect_eq(v[1], 1)
    local v3 = ko.buffer(24):view("vec3")
    v3:set({1, 2, 3, 4, 5, 6})
    expect_eq(v3.x[1] .. v3.y[1] .. v3.z[2], "126")
    expect_error("table length should be divisible by 3 (in fact 4)", v3.set, v3, {9, 9, 9, 8})
    expect_eq(v3.x[2], 8, "the four numbers were written")
    expect_error("table length should be divisible by 3 (in fact 5)", v3.set, v3, {1, 1, 1, 1, 1}, 1)
    expect_error("unexpected boolean in table at index 2 (expecting only numbers)", v3.set, v3, {1, true})
    local one = ko.buffer(12):view("vec3")
    one:set({1, 2, 3, 4})
    expect_eq(one.z[1], 3, "the fourth number is ignored")
end)

test("set from views", function()
    local src = ko.buffer(40):view("float")
    src:set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
    local dst = ko.buffer(32):view("float")
    dst:set(src, 5)
    expect_eq(dst[4] .. dst[5] .. dst[8], "014", "source elements 1 to 4 into 5 to 8")
    -- strided to packed, cross type
    local s = ko.buffer(12):view("ubyte", 0, 4)
    s:set({10, 20, 30})
    local d = ko.buffer(6):view("short")
    d:set(s)
    expect_eq(d[1] .. " " .. d[2] .. " " .. d[3], "10 20 30")
    -- through the source's read conversion and the target's write conversion
    local n = ko.buffer(2):view("ubyte_norm")
    n.buffer:view("ubyte"):set({255, 128})
    local f = ko.buffer(8):view("float")
    f:set(n)
    expect_near(f[1], 1, 1e-7)
    expect_near(f[2], 128 / 255, 1e-7)
    local i = ko.buffer(4):view("byte")
    i:set(f)
    expect_eq(i[1] .. i[2], "10")
    -- component counts must match, but only when something is copied
    local v3 = ko.buffer(24):view("vec3")
    local v2 = ko.buffer(16):view("vec2")
    expect_error("views have differing number of components (3 vs 2)", v3.set, v3, v2)
    v3:set(ko.buffer(0):view("vec2"))
    v3:set(v2, 3)
    -- freed source
    local gone = ko.buffer(600)
    local gv = gone:view("vec3")
    gone:free()
    expect_error("attempt to access freed buffer", v3.set, v3, gv)
end)

test("set between overlapping views of one buffer runs in increasing order", function()
    local b = ko.buffer(20)
    local all = b:view("float")
    all:set({1, 2, 3, 4, 5})
    b:view("float", 4):set(b:view("float"))
    expect_eq(all[1] .. all[2] .. all[3] .. all[4] .. all[5], "11111")
    all:set({1, 2, 3, 4, 5})
    b:view("float"):set(b:view("float", 4))
    expect_eq(all[1] .. all[2] .. all[3] .. all[4] .. all[5], "23455")
end)
