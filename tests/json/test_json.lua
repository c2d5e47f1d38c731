-- ko.parse_json and ko.to_json as a game uses them: tables of texts with the value or
-- the message each must give.

local function deep_eq(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) ~= "table" then
        if a ~= a and b ~= b then return true end
        return a == b
    end
    for k, v in pairs(a) do
        if not deep_eq(v, b[k]) then return false end
    end
    for k in pairs(b) do
        if a[k] == nil then return false end
    end
    return true
end

local function show(v)
    if type(v) == "table" then return ko.to_json(v) end
    if type(v) == "string" then return string.format("%q", v) end
    return tostring(v)
end

local cases = require("json_cases")

test("the case table: values and messages", function()
    for i, c in ipairs(cases) do
        local kind, text, want = c[1], c[2], c[3]
        local what = "row " .. i .. " " .. string.format("%q", text)
        local n = select("#", ko.parse_json(text))
        local v, err = ko.parse_json(text)
        if kind == "n" then
            expect_eq(n, 2, what .. " result count")
            expect_eq(v, nil, what)
            expect_eq(err, want, what)
        else
            expect_eq(n, 1, what .. " result count")
            expect_eq(err, nil, what)
            if not deep_eq(v, want) then
                error(what .. ": expected " .. show(want) .. ", got " .. show(v))
            end
        end
    end
end)

test("NaN comes back from strtod and stays a NaN", function()
    local v = ko.parse_json("-nan")
    expect_true(v ~= v)
end)

test("a failure three levels deep leaves just nil and the message", function()
    local r = {ko.parse_json('{"a":[{"b":[1,2,}]}]}')}
    expect_eq(select("#", ko.parse_json('{"a":[{"b":[1,2,}]}]}')), 2)
    expect_eq(r[1], nil)
    expect_eq(r[2], "1:17: unexpected character")
    expect_eq(select("#", ko.parse_json('[{"k":{"x":"\\q"}}]')), 2)
    expect_eq(select(2, ko.parse_json('[{"k":{"x":"\\q"}}]')), "1:14: unrecognised escape sequence")
end)

test("arguments: a number parses as its text, other types raise", function()
    expect_eq(ko.parse_json(12), 12)
    expect_error("Argument 1 must be a string", ko.parse_json, {})
    expect_error("Argument 1 must be a string", ko.parse_json, true)
    expect_error("expecting at least 1 argument", ko.parse_json)
    expect_error("expecting at least 1 argument", ko.to_json)
end)

test("nesting: 1000 levels parse, level 1001 fails at its bracket", function()
    local ok = string.rep("[", 1000) .. string.rep("]", 1000)
    local v = ko.parse_json(ok)
    local depth = 0
    while type(v) == "table" do
        depth = depth + 1
        v = v[1]
    end
    expect_eq(depth, 1000)
    expect_eq(select(2, ko.parse_json(string.rep("[", 1001) .. string.rep("]", 1001))), "1:1001: nesting too deep")
    expect_eq(select(2, ko.parse_json(string.rep('{"a":', 1001) .. "1" .. string.rep("}", 1001))),
              "1:5001: nesting too deep")
    local v2, err = ko.parse_json(string.rep("[", 100000))
    expect_eq(v2, nil)
    expect_eq(err, "1:1001: nesting too deep")
end)

test("the writer's rows", function()
    local t5 = {}
    t5[5] = 1
    local rows = {
        {{}, "[]"},
        {{1, 2, 3}, "[1,2,3]"},
        {{1, nil, 3}, "[1]"},
        {{[2] = 5}, "[null,5]"},
        {t5, "[null]"},
        {{a = 1}, '{"a":1}'},
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {2 ^ 60, "1152921504606846976"},
        {-0.0, "-0"},
        {123456789, "123456789"},
        {-99999999999999, "-99999999999999"},
        {1e14, "100000000000000"},
        {505874924095815681, "505874924095815680"},
        {-2 ^ 63, "-9223372036854775808"},
        {2 ^ 63, "9223372036854775808"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {1 / 3, "0.3333333333333333"},
        {0 / 0, "null"},
        -- math.huge, not 1 / 0: Lua 5.1 keeps one constant for 0 and the -0.0 above
        {math.huge, "1e999"},
        {-math.huge, "-1e999"},
        {{math.huge, 0 / 0, -math.huge}, "[1e999,null,-1e999]"},
        {print, "null"},
        {vec3(1, 2, 3), "null"},
        {true, "true"},
        {nil, "null"},
        {"q\"b\\n\n", '"q\\"b\\\\n\\n"'},
        {"a\0b", '"a\\u0000b"'},
        {"\1\8\9\10\12\13\31 \127", '"\\u0001\\b\\t\\n\\f\\r\\u001f \127"'},
        {"/\255", '"/\255"'},
        {{[1] = "x", y = 2}, nil},
    }
    for i, r in ipairs(rows) do
        if r[2] then expect_eq(ko.to_json(r[1]), r[2], "row " .. i) end
    end
    -- A table whose first key is a string writes its string keys only.
    local mixed = {}
    mixed.name = "n"
    mixed[1] = 1
    mixed[2] = 2
    local text = ko.to_json(mixed)
    local k = next(mixed)
    if type(k) == "string" then
        expect_eq(text, '{"name":"n"}')
    else
        expect_eq(text, "[1,2]")
    end
end)

test("a table holding itself raises instead of writing for ever", function()
    local t = {}
    t[1] = t
    expect_error("nesting too deep", ko.to_json, t)
    local o = {}
    o.self = o
    expect_error("nesting too deep", ko.to_json, o)
    local deep = {}
    local cur = deep
    for _ = 1, 999 do
        cur[1] = {}
        cur = cur[1]
    end
    expect_eq(#ko.to_json(deep), 2000)
    cur[1] = {}
    expect_error("nesting too deep", ko.to_json, deep)
    -- The writer's stack is reset: it still works afterwards.
    expect_eq(ko.to_json({1}), "[1]")
end)

test("round trip of nested tables, strings with every byte, numbers", function()
    local bytes = {}
    for b = 0, 255 do bytes[#bytes + 1] = string.char(b) end
    local all = table.concat(bytes)
    local value = {
        s = all,
        list = {1, -2.5, 1e-7, 12345678901234, true, false, {x = {y = {"deep"}}}},
        empty_obj = {},
        nested = {a = {b = {c = {d = "e"}}}},
        pi = math.pi,
    }
    local back = ko.parse_json(ko.to_json(value))
    expect_eq(back.s, all)
    expect_true(deep_eq(back, value), ko.to_json(back))
end)

-- Every number but NaN comes back as the same double, the infinities too; the zero's
-- sign is the one thing the reader drops (it reads -0 as the integer 0).
test("numbers read back as the same double", function()
    local rows = {
        0.1 + 0.2, 1 / 3, -1 / 3, math.pi, 2 / 3 * 1e-300, 123456.789e-10, 1e22, 1e23, 1.7976931348623157e308,
        2.2250738585072014e-308, 2.225073858507201e-308, 5e-324, -5e-324, 1e-310,
        1234567890123456, 505874924095815681, 12345678901234567890, 2 ^ 53 - 1, 2 ^ 53, 2 ^ 53 + 1, 2 ^ 53 + 2,
        -(2 ^ 53 + 2), 2 ^ 62 + 2 ^ 10, 2 ^ 63, -2 ^ 63, 2 ^ 64, 2 ^ 31, -2 ^ 31 - 1, 0.5, -0, 0, math.huge, -math.huge,
    }
    for i, x in ipairs(rows) do
        local text = ko.to_json({x})
        local back = ko.parse_json(text)[1]
        expect_true(back == x, "row " .. i .. ": " .. text .. " read back as " .. string.format("%.17g", back))
        -- whole numbers below 2^63 come out in plain digits
        if x == math.floor(x) and math.abs(x) < 2 ^ 63 and x ~= 0 then
            expect_true(string.find(text, "^%[%-?%d+%]$") ~= nil, "row " .. i .. ": " .. text)
        end
    end
end)
