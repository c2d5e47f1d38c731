-- Number operands converted to each integer type: truncation, low bits, and the
-- saturation of NaN, infinities and values beyond the intermediate integer.
local h = require("helpers")
local nan, inf = 0 / 0, 1 / 0

-- The stored value of d as an operand of type t: zero plus d, so the sum is d itself.
local function converted(t, d)
    return mathv.add(h.view(t, {0}), d)[1]
end

test("number conversion for each integer type", function()
    local rows = {
        -- d, ubyte, byte, ushort, short, uint, int
        {300, 44, 44, 300, 300, 300, 300},
        {-1, 255, -1, 65535, -1, 4294967295, -1},
        {2.9, 2, 2, 2, 2, 2, 2},
        {-2.9, 254, -2, 65534, -2, 4294967294, -2},
        {3000000000, 255, -1, 65535, -1, 3000000000, 2147483647},
        {-3000000000, 0, 0, 0, 0, 1294967296, -2147483648},
        {70000.5, 112, 112, 4464, 4464, 70000, 70000},
        {nan, 0, 0, 0, 0, 0, 0},
        {inf, 255, -1, 65535, -1, 4294967295, 2147483647},
        {-inf, 0, 0, 0, 0, 0, -2147483648},
        {1e20, 255, -1, 65535, -1, 4294967295, 2147483647},
        {-1e20, 0, 0, 0, 0, 0, -2147483648},
        {-0.5, 0, 0, 0, 0, 0, 0},
    }
    local types = {"ubyte", "byte", "ushort", "short", "uint", "int"}
    for _, r in ipairs(rows) do
        for i, t in ipairs(types) do
            expect_eq(converted(t, r[1]), r[i + 1], t .. " of " .. tostring(r[1]))
        end
    end
end)

test("vectors and matrices convert every component", function()
    local v = h.view("ubyte3", {math.vec3(0)})
    local r = mathv.add(v, math.vec3(300, -1, 2.9))
    h.expect_list(r, {{44, 255, 2}})
    local f = mathv.add(h.view("float", {0}), math.mat3(0.1))
    expect_eq(#f.buffer, 36)
    expect_eq(f.buffer:view("float")[1], h.view("float", {0.1})[1])
    expect_eq(f.buffer:view("float")[2], 0)
end)
