-- Record layouts over one buffer and the view groups around them. Views show no
-- offset, so the layout is read back through a ubyte view of the whole buffer.

-- A value with no zero byte in the view's element type (1.1 as a float or a double
-- has none).
local markers = {F32_view = 1.1, F64_view = 1.1, U8_view = 1, I16_view = 257}
local function marker(v)
    local m = markers[getmetatable(v).tname]
    local t = ko.type(v[1])
    if t == "number" then return m end
    return _G[t](m)
end

-- The bytes that element i of view v occupies: first byte (0-based) and count.
local function bytes_of(v, i)
    local all = v.buffer:view("ubyte")
    all:set(0)
    v:set(marker(v), i, 1)
    local first, count = nil, 0
    for b = 1, #all do
        if all[b] ~= 0 then
            first = first or b - 1
            count = count + 1
        end
    end
    return first, count
end

-- "name@offset+size/stride x count" for each listed field.
local function layout(views, names)
    local out = {}
    for _, name in ipairs(names) do
        local v = views[name]
        local offset, size = bytes_of(v, 1)
        local next_offset = bytes_of(v, 2)
        out[#out + 1] = name .. "@" .. offset .. "+" .. size .. "/" .. (next_offset - offset) .. " x" .. #v
    end
    return table.concat(out, " ")
end

test("interleaved and planar layouts", function()
    local cases = {
        -- maker, capacity, spec, buffer bytes, layout
        {mathv.array_of_structs, 10, {"pos", "vec3", "flag", "ubyte", "col", "vec4"}, 320,
            "pos@0+12/32 x10 flag@12+1/32 x10 col@16+16/32 x10"},
        {mathv.array_of_structs, 2, {"a", "ubyte", "b", "double"}, 32, "a@0+1/16 x2 b@8+8/16 x2"},
        {mathv.array_of_structs, 3, {"uv", "ubyte2"}, 12, "uv@0+2/4 x3"},
        {mathv.array_of_structs, 2, {"a", "short", "b", "vec3", "c", "ubyte"}, 40,
            "a@0+2/20 x2 b@4+12/20 x2 c@16+1/20 x2"},
        {ko.struct_array, 10, {"pos", "vec3", "flag", "ubyte", "col", "vec4"}, 320,
            "pos@0+12/32 x10 flag@12+1/32 x10 col@16+16/32 x10"},
        {mathv.struct_of_arrays, 3, {"a", "ubyte", "b", "vec3"}, 48, "a@0+1/1 x3 b@8+12/12 x3"},
        {mathv.struct_of_arrays, 2, {"a", "double", "b", "ubyte", "c", "float"}, 32,
            "a@0+8/8 x2 b@16+1/1 x2 c@24+4/4 x2"},
        -- a name given twice keeps the later view; the earlier field keeps its place
        {mathv.array_of_structs, 2, {"p", "float", "p", "vec2"}, 24, "p@4+8/12 x2"},
        {mathv.struct_of_arrays, 2, {"p", "ubyte", "p", "float"}, 16, "p@8+4/4 x2"},
    }
    for i, c in ipairs(cases) do
        local made = c[1](c[2], c[3])
        local views = made._views or made
        local names = {}
        for j = 1, #c[3], 2 do
            if not names[c[3][j]] then
                names[#names + 1] = c[3][j]
                names[c[3][j]] = true
            end
        end
        local all_same_buffer = true
        for _, name in ipairs(names) do
            all_same_buffer = all_same_buffer and rawequal(views[name].buffer, views[names[1]].buffer)
        end
        expect_true(all_same_buffer, "case " .. i .. ": one buffer")
        expect_eq(#views[names[1]].buffer, c[4], "case " .. i .. ": buffer size")
        expect_eq(layout(views, names), c[5], "case " .. i)
    end
    expect_eq(getmetatable(ko.struct_array(1, {"a", "float"})), nil, "a plain table of views")
    expect_eq(#ko.struct_array(0, {"a", "float", "b", "vec3"}).b, 0)
end)

test("layout errors are raised at the caller", function()
    local makers = {
        array_of_structs = mathv.array_of_structs,
        struct_of_arrays = mathv.struct_of_arrays,
        struct_array = ko.struct_array,
    }
    local cases = {
        {{"a", "float", "b"}, "each attribute must have a corresponding type"},
        {{}, "no attributes given"},
        {{"a", "float", "b", "quat"}, "unknown view element type: quat"},
        {{"a", 3}, "unknown view element type: 3"},
    }
    for name, make in pairs(makers) do
        for _, c in ipairs(cases) do
            local err = expect_error(c[2], function() make(4, c[1]) end)
            expect_true(string.find(err, "test_layouts.lua:", 1, true), name .. ": " .. err)
        end
        -- the buffer or the view refuses it, depending on the layout
        expect_error("non-negative", function() make(-1, {"a", "float"}) end)
    end
end)

test("reading and writing a view group", function()
    local g = mathv.array_of_structs(4, {"pos", "vec3", "flag", "ubyte"})
    expect_true(rawequal(g.pos, g._views.pos), "a field reads as its view")
    expect_eq(g.nothing, nil)
    expect_eq(type(g.slice), "function")
    expect_eq(type(g.filter), "function")

    g.pos = vec3(1, 2, 3)
    for i = 1, 4 do expect_eq(tostring(g.pos[i]), "vec3(1, 2, 3)", "filled " .. i) end
    g.pos = vec3(0)
    for i = 1, 4 do expect_eq(tostring(g.pos[i]), "vec3(0, 0, 0)", "zeroed " .. i) end
    g.flag = {5, 6}
    g.pos = ko.vec3_array{7, 8, 9}
    expect_eq(g.flag[1] .. " " .. g.flag[2] .. " " .. g.flag[3], "5 6 0", "a table copies from the start")
    expect_eq(tostring(g.pos[1]) .. " " .. tostring(g.pos[2]), "vec3(7, 8, 9) vec3(0, 0, 0)", "so does a view")
    expect_true(rawequal(g.pos, g._views.pos), "assigning never replaces the view")

    local err = expect_error("no view named 'colour' in view group", function() g.colour = vec4(1) end)
    expect_true(string.find(err, "test_layouts.lua:", 1, true), err)
    expect_eq(rawget(g, "colour"), nil, "nothing stored")
    expect_error("expecting a number, table or view in position 2", function() g.flag = "x" end)
    expect_eq(g.flag[1], 5, "a refused value changes nothing")

    -- views shadow the methods
    local own = mathv.view_group{slice = ko.float_array{1}, other = ko.float_array{2}}
    expect_true(rawequal(own.slice, own._views.slice))
    expect_eq(own.other[1], 2)
end)

test("a sliced group writes through", function()
    local g = mathv.struct_of_arrays(10, {"a", "float", "b", "vec2"})
    local s = g:slice(2)
    expect_eq(#s.a .. " " .. #s.b, "9 9")
    s.a = 4
    s.b = vec2(1, 2)
    local t = {}
    for i = 1, 10 do t[i] = g.a[i] end
    expect_eq(table.concat(t, " "), "0 4 4 4 4 4 4 4 4 4")
    expect_eq(tostring(g.b[1]) .. " " .. tostring(g.b[2]) .. " " .. tostring(g.b[10]), "vec2(0, 0) vec2(1, 2) vec2(1, 2)")
    -- start, count and step: elements 3, 5, 7
    local every_other = g:slice(3, 3, 2)
    every_other.a = 9
    for i = 1, 10 do t[i] = g.a[i] end
    expect_eq(table.concat(t, " "), "0 4 9 4 9 4 9 4 4 4")
    expect_eq(getmetatable(every_other), getmetatable(g))
    expect_error("slice start must be in the range [1, 10] (in fact 11)", function() g:slice(11) end)
end)
