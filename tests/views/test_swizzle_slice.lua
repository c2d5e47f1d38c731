-- Sub-views by component letters and by element runs; both share the source's bytes.

test("swizzle keys on a vec4 view", function()
    local b = ko.buffer(64)
    local v = b:view("vec4", 0, 32)
    local f = b:view("float")
    f:set({1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8})
    local cases = {
        -- key, first component read from element 1, then from element 2, components
        {"x", 1, 5, 1}, {"xyz", 1, 5, 3}, {"rgb", 1, 5, 3}, {"stp", 1, 5, 3}, {"yzw", 2, 6, 3},
        {"zw", 3, 7, 2}, {"xg", 1, 5, 2}, {"w", 4, 8, 1}, {"xyzw", 1, 5, 4}, {"a", 4, 8, 1}, {"q", 4, 8, 1},
    }
    for _, c in ipairs(cases) do
        local s = v[c[1]]
        expect_true(s ~= nil, c[1])
        expect_eq(#s, 2, c[1] .. " size")
        expect_eq(s.x[1], c[2], c[1] .. " element 1")
        expect_eq(s.x[2], c[3], c[1] .. " element 2")
        expect_eq(getmetatable(s).tname, "F32_view")
        expect_true(rawequal(s.buffer, b))
    end
    for _, k in ipairs({"yx", "xz", "xx", "xyzwx", "xb", "", "X", "1x", "label"}) do
        expect_eq(v[k], nil, k)
    end
    expect_eq(v["xyz"].z[2], 7)
end)

test("swizzles on narrower views", function()
    local v2 = ko.buffer(16):view("vec2")
    expect_eq(v2.z, nil)
    expect_eq(v2.w, nil)
    expect_eq(v2.xyz, nil)
    expect_true(v2.y ~= nil)
    expect_error("invalid view field for updating", function() v2.z = 1 end)
    expect_error("invalid view field for updating", function() v2.xyz = 1 end)
    local f = ko.buffer(8):view("float")
    local x = f.x
    expect_true(not rawequal(x, f), "a new object")
    expect_eq(#x, #f)
    x[2] = 5
    expect_eq(f[2], 5)
    expect_eq(f.y, nil)
    local u = ko.buffer(6):view("ubyte3")
    expect_eq(#u.yz, 2)
    u.y = 300
    local raw = u.buffer:view("ubyte")
    expect_eq(raw[1] .. " " .. raw[2] .. " " .. raw[3] .. " " .. raw[5], "0 255 0 255")
end)

test("swizzle writes", function()
    local b = ko.buffer(64)
    local v = b:view("vec3", 0, 16)
    local f = b:view("float")
    f:set({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9})
    v.y = 0
    expect_eq(f[1] .. f[2] .. f[3] .. f[5] .. f[6] .. f[14], "909900")
    v.y = {1, 2, 3}
    expect_eq(f[2] .. f[6] .. f[10] .. f[14], "1230")
    v.xy = {4, 5, 6, 7}
    expect_eq(f[1] .. f[2] .. f[5] .. f[6] .. f[9], "45679")
    -- The source overlaps the target: element 3 of the source is read after element 1
    -- of the target (the same float) was written.
    v.z = b:view("float", 0, 4, 4)
    expect_eq(f[3] .. f[7] .. f[11] .. f[15], "4549")
    expect_error("at position 3 (got 'number')", function() v.xy = 1 end)
    expect_eq(#v, 4)
    expect_eq(v.z.x[1], 4, "the view itself is unchanged")
    expect_error("table length should be divisible by 2 (in fact 3)", function() v.xy = {1, 1, 1} end)
    expect_error("views have differing number of components (2 vs 3)", function() v.xy = v end)
    expect_error("expecting a number, table or view in position 2 (got string)", function() v.x = "a" end)
end)

test("slices", function()
    local v = ko.buffer(40):view("float")
    for i = 1, 10 do v[i] = i end
    local function elems(s)
        local t = {}
        for i = 1, #s do t[i] = s[i] end
        return table.concat(t, ",")
    end
    expect_eq(elems(v:slice(3)), "3,4,5,6,7,8,9,10")
    expect_eq(elems(v:slice(3, 4, 2)), "3,5,7,9")
    expect_eq(elems(v:slice(3, nil, 2)), "3,5,7,9")
    expect_eq(elems(v:slice(3, 0)), "")
    expect_eq(elems(v:slice(10)), "10")
    expect_eq(elems(v:slice(1, 1, 1000000000)), "1")
    expect_eq(elems(v:slice(2, nil, 2147483647):slice(1)), "2")
    expect_eq(elems(v:slice(2, 3, 3):slice(2)), "5,8")
    expect_error("slice size must be <= 1 (in fact 2)", v.slice, v, 10, 2)
    expect_error("slice start must be in the range [1, 10] (in fact 0)", v.slice, v, 0)
    expect_error("slice start must be in the range [1, 10] (in fact 11)", v.slice, v, 11)
    expect_error("size must be non-negative", v.slice, v, 1, -1)
    expect_error("stride multiplier must be positive", v.slice, v, 1, 1, 0)
    expect_error("expecting at least 2 arguments", v.slice, v)
    expect_error("bad argument #2", v.slice, v, "x")
    local e = ko.buffer(0):view("vec3")
    expect_error("slice start must be in the range [1, 0] (in fact 1)", e.slice, e, 1)
    local s = v:slice(4, 2)
    s[1] = 40
    s:set(50, 2)
    expect_eq(v[4] .. " " .. v[5], "40 50", "slices write the same bytes")
    expect_true(rawequal(s.buffer, v.buffer))
end)
