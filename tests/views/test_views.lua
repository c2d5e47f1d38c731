-- Making views: geometry, argument errors, types and the buffer they keep.

test("element counts follow offset and stride", function()
    local cases = {
        -- buffer size, type, offset, stride, expected count
        {10, "float", nil, nil, 2},
        {10, "float", 8, nil, 0},
        {10, "float", 7, nil, 0},
        {40, "vec3", 0, 16, 2},
        {24, "vec3", 0, 12, 2},
        {64, "mat4", 0, nil, 1},
        {3, "ubyte3", 0, 3, 1},
        {100, "ushort_elem", 1, 3, 33},
        {0, "float", nil, nil, 0},
        {16, "dvec2", 0, nil, 1},
    }
    for _, c in ipairs(cases) do
        local b = ko.buffer(c[1])
        local v
        if c[4] then v = b:view(c[2], c[3], c[4])
        elseif c[3] then v = b:view(c[2], c[3])
        else v = b:view(c[2]) end
        expect_eq(#v, c[5], c[2] .. " on " .. c[1] .. " bytes")
    end
end)

test("view argument errors", function()
    local b24 = ko.buffer(24)
    expect_error("stride (8) must be greater than or equal to element size (12)", b24.view, b24, "vec3", 0, 8)
    expect_error("the buffer is too small for 3 vec3s with stride 12 (max 2)", b24.view, b24, "vec3", 0, 12, 3)
    expect_error("the buffer is too small for 1 ubyte_norm4s with stride 4 (max 0)",
        ko.buffer(3).view, ko.buffer(3), "ubyte_norm4", 0, 4, 1)
    expect_error("invalid enum value 'vec5'", b24.view, b24, "vec5")
    expect_error("invalid enum value 'F32_view'", b24.view, b24, "F32_view")
    expect_error("expecting at least 2 arguments", b24.view, b24)
    -- nil is not taken as the default
    expect_error("bad argument #3", b24.view, b24, "float", nil)
    expect_error("bad argument #4", b24.view, b24, "float", 0, nil)
    expect_error("expecting a value of type 'buffer' at position 1", b24.view, b24:view("float"), "float")
end)

test("negative and oversized view arguments are refused", function()
    local b = ko.buffer(16)
    expect_error("offset must be non-negative", b.view, b, "float", -4)
    expect_error("offset must be non-negative", b.view, b, "float", -4, 4, 1)
    expect_error("count must be non-negative", b.view, b, "float", 0, 4, -1)
    expect_error("view offset out of range", b.view, b, "float", 4294967296)
    expect_error("view stride out of range", b.view, b, "float", 0, 4294967300)
    expect_error("view count out of range", b.view, b, "float", 0, 4, 4294967297)
    -- A stride that would wrap in 32 bits leaves one element, not a wrapped count.
    expect_eq(#b:view("float", 0, 2147483647), 1)
    expect_eq(#b:view("float", 0, 4, 0), 0)
end)

test("every view reports type 70 and keeps its typed name for messages", function()
    local names = {
        {"float", "F32_view"}, {"vec4", "F32_view"}, {"double", "F64_view"}, {"ubyte", "U8_view"},
        {"byte2", "I8_view"}, {"ubyte_norm", "U8N_view"}, {"byte_norm3", "I8N_view"}, {"ushort", "U16_view"},
        {"short4", "I16_view"}, {"ushort_elem", "U16E_view"}, {"ushort_norm2", "U16N_view"},
        {"short_norm", "I16N_view"}, {"uint3", "U32_view"}, {"int", "I32_view"}, {"uint_elem", "U32E_view"},
    }
    local b = ko.buffer(64)
    for _, n in ipairs(names) do
        local v = b:view(n[1])
        expect_eq(getmetatable(v)[1], 70, n[1])
        expect_eq(getmetatable(v).tname, n[2], n[1])
        expect_error("(got '" .. n[2] .. "')", ko.base64_encode, v)
    end
end)

test("a view keeps its buffer", function()
    local b = ko.buffer(8)
    local v = b:view("float")
    expect_true(rawequal(v.buffer, b))
    local weak = setmetatable({}, {__mode = "v"})
    weak[1] = ko.buffer(16)
    local w = weak[1]:view("ubyte")
    collectgarbage()
    collectgarbage()
    expect_true(weak[1] ~= nil, "buffer alive while its view is")
    expect_eq(#w.buffer, 16)
    w = nil
    collectgarbage()
    collectgarbage()
    expect_eq(weak[1], nil, "buffer collected with its view")
end)

test("views over a freed buffer", function()
    local b = ko.buffer(1000)
    local v = b:view("float")
    local s = v:slice(2)
    b:free()
    expect_error("attempt to access freed buffer", function() return #v end)
    expect_error("attempt to access freed buffer", function() return v[1] end)
    expect_error("attempt to access freed buffer", function() v[1] = 1 end)
    expect_error("attempt to access freed buffer", function() return s.x end)
    expect_error("attempt to access freed buffer", function() return v:slice(1) end)
    expect_error("attempt to access freed buffer", b.view, b, "float")
    -- An empty buffer is never freed.
    local e = ko.buffer(0)
    e:free()
    expect_eq(#e:view("vec3"), 0)
end)

test("views carry the vectorised operators and methods", function()
    local v = ko.buffer(8):view("float")
    v:set({2, 3})
    local m = v * math.mat4(1)
    expect_eq(#m, 2, "a number view times a mat4 scales a matrix per element")
    expect_eq(m[2][2][2], 3)
    expect_error("invalid argument types for function mathv.normalize", v.normalize, v, v)
    expect_error("target view has incorrect type (expecting ubyte, got float)", v.eq, v, v, v)
    expect_eq(type(mathv), "table")
end)
