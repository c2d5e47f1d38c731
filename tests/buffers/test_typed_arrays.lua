-- Typed arrays from tables and counts: element type, length and buffer size, the
-- values stored, and the errors the constructors raise.

-- "<view type> <elements> <buffer bytes>" of a packed view.
local function shape(v)
    return getmetatable(v).tname .. " " .. #v .. " " .. #v.buffer
end

local function values(v)
    local t = {}
    for i = 1, #v do t[i] = tostring(v[i]) end
    return table.concat(t, " ")
end

test("every typed-array constructor", function()
    local cases = {
        -- constructor, argument, shape, values read back
        {"float_array", {1.5, 2, -3}, "F32_view 3 12", "1.5 2 -3"},
        {"float_array", 4, "F32_view 4 16", "0 0 0 0"},
        {"byte_array", {-128, 127}, "I8_view 2 2", "-128 127"},
        {"ubyte_array", {255, 1}, "U8_view 2 2", "255 1"},
        {"byte_norm_array", {-1, 0}, "I8N_view 2 2", "-1 0"},
        {"ubyte_norm_array", {1, 0}, "U8N_view 2 2", "1 0"},
        {"short_array", {1, 2, 3, 4, -5}, "I16_view 5 10", "1 2 3 4 -5"},
        {"ushort_array", {65535}, "U16_view 1 2", "65535"},
        {"short_norm_array", {-1, 1}, "I16N_view 2 4", "-1 1"},
        {"ushort_norm_array", {1}, "U16N_view 1 2", "1"},
        {"int_array", {1, -2, 3}, "I32_view 3 12", "1 -2 3"},
        {"uint_array", {4294967295}, "U32_view 1 4", "4294967295"},
        {"ushort_elem_array", {1, 2, 3}, "U16E_view 3 6", "1 2 3"},
        {"uint_elem_array", {1, 70000}, "U32E_view 2 8", "1 70000"},
        {"vec2_array", 5, "F32_view 5 40", "vec2(0, 0) vec2(0, 0) vec2(0, 0) vec2(0, 0) vec2(0, 0)"},
        {"vec2_array", {1, 2, 3, 4}, "F32_view 2 16", "vec2(1, 2) vec2(3, 4)"},
        {"vec2_array", {}, "F32_view 0 0", ""},
        {"vec3_array", {1, 2, 3, 4, 5, 6}, "F32_view 2 24", "vec3(1, 2, 3) vec3(4, 5, 6)"},
        {"vec3_array", {vec3(1, 2, 3)}, "F32_view 1 12", "vec3(1, 2, 3)"},
        {"vec4_array", {vec4(1), vec4(0, 0, 0, 2)}, "F32_view 2 32", "vec4(1, 1, 1, 1) vec4(0, 0, 0, 2)"},
        {"vec4_array", {}, "F32_view 0 0", ""},
        {"short_array", {}, "I16_view 0 0", ""},
    }
    for _, c in ipairs(cases) do
        local what = c[1] .. " " .. (type(c[2]) == "table" and #c[2] .. " values" or tostring(c[2]))
        local v = ko[c[1]](c[2])
        expect_eq(shape(v), c[3], what)
        expect_eq(values(v), c[4], what)
    end
    -- the index types keep 1-based numbers and store them less one
    expect_eq(values(ko.ushort_elem_array{1, 2, 3}.buffer:view("ushort")), "0 1 2")
    expect_eq(values(ko.uint_elem_array{1, 70000}.buffer:view("uint")), "0 69999")
    -- no 32-bit normalised types exist, so there are no constructors for them
    expect_eq(ko.int_norm_array, nil)
    expect_eq(ko.uint_norm_array, nil)
end)

test("mathv.array and mathv.cast", function()
    local cases = {
        -- made by, shape, values
        {function() return mathv.array("float", 4, 7) end, "F32_view 4 16", "7 7 7 7"},
        {function() return mathv.array("vec2", 3, vec2(1, 2)) end, "F32_view 3 24", "vec2(1, 2) vec2(1, 2) vec2(1, 2)"},
        {function() return mathv.array("int", 3) end, "I32_view 3 12", "0 0 0"},
        {function() return mathv.array("dvec2", {1, 2, 3, 4}) end, "F64_view 2 32", "vec2(1, 2) vec2(3, 4)"},
        {function() return mathv.array("vec3", {vec3(1), vec3(2)}) end, "F32_view 2 24", "vec3(1, 1, 1) vec3(2, 2, 2)"},
        {function() return mathv.array("ubyte", {}) end, "U8_view 0 0", ""},
        {function() return mathv.array("ushort_elem", {4, 5}) end, "U16E_view 2 4", "4 5"},
        {function() return mathv.array("short3", 1, vec3(-1, 0, 1)) end, "I16_view 1 6", "vec3(-1, 0, 1)"},
        {function() return mathv.cast("ubyte", ko.float_array{1, 2, 3}) end, "U8_view 3 3", "1 2 3"},
        {function() return mathv.cast("double", {0.1, 2.5}) end, "F64_view 2 16", "0.1 2.5"},
        {function() return mathv.cast("ubyte_norm2", ko.vec2_array{1, 0}) end, "U8N_view 1 2", "vec2(1, 0)"},
    }
    for i, c in ipairs(cases) do
        local v = c[1]()
        expect_eq(shape(v), c[2], "case " .. i)
        expect_eq(values(v), c[3], "case " .. i)
    end
    local m = mathv.array("dmat3", 2)
    expect_eq(#m .. " " .. #m.buffer, "2 144")
    expect_eq(m[2][3].z, 0)
end)

-- The script's own messages carry the caller's position (the cases call as statements,
-- since a tail call leaves no frame to point at); native errors pass through.
test("errors of the constructors", function()
    local here = "test_typed_arrays.lua:"
    local cases = {
        {function() ko.vec3_array{1, 2, 3, 4} end, "number of elements should be divisible by 3", here},
        {function() ko.vec2_array{1, 2, 3} end, "number of elements should be divisible by 2", here},
        {function() ko.vec4_array{1, 2, 3, 4, 5} end, "number of elements should be divisible by 4", here},
        {function() mathv.array("vec3", {1, 2, 3, 4}) end, "number of data elements should be divisible by 3", here},
        {function() mathv.array("mat4", {1}) end, "number of data elements should be divisible by 16", here},
        {function() mathv.array("quat", 3) end, "unknown view element type: quat", here},
        {function() mathv.array(nil, 3) end, "unknown view element type: nil", here},
        {function() mathv.cast("quat", {1}) end, "unknown view element type: quat", here},
        {function() ko.float_array(-1) end, "size should be non-negative"},
        {function() ko.vec2_array(-2) end, "size should be non-negative"},
        {function() mathv.array("float", -1) end, "size should be non-negative"},
        {function() ko.vec2_array{1, 2, "x", 4} end, "unexpected string in table at index 3 (expecting only numbers)"},
        {function() ko.short_array{1, {}} end, "unexpected table in table at index 2"},
        {function() mathv.cast("ubyte", ko.vec2_array(2)) end, "views have differing number of components (1 vs 2)"},
        {function() mathv.array("vec2", 2, vec3(1)) end, "vec2"},
    }
    for _, c in ipairs(cases) do
        local err = expect_error(c[2], c[1])
        if c[3] then expect_true(string.find(err, c[3], 1, true), "at the caller: " .. err) end
    end
end)
