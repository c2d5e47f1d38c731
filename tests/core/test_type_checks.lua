-- The type-check message with real engine types.
local buf = ko.buffer(8)
local u8 = buf:view("ubyte")

local cases = {
    {function() return buf.view(u8, "float") end,
     "expecting a value of type 'buffer' at position 1 (got 'U8_view')"},
    {function() return buf.view({}, "float") end,
     "expecting a value of type 'buffer' at position 1 (got 'table')"},
    {function() return buf.view(vec3(1), "float") end,
     "expecting a value of type 'buffer' at position 1 (got 'vec3')"},
}

test("type errors name the expected type, the position and the type found", function()
    for i, c in ipairs(cases) do
        expect_error(c[2], c[1])
    end
end)

test("a typed view passes a test for view and reports the view id", function()
    expect_eq(ko.type(u8), "U8_view")
    expect_eq(#u8, 8)
end)
