-- Building vector and matrix views out of component views and constants.
local h = require("helpers")
local unpack = unpack or table.unpack
local vec2, vec3, vec4, mat3, mat4 = math.vec2, math.vec3, math.vec4, math.mat3, math.mat4

local float_types = {[1] = "float", [2] = "vec2", [3] = "vec3", [4] = "vec4", [9] = "mat3", [16] = "mat4"}
local double_types = {[1] = "double", [2] = "dvec2", [3] = "dvec3", [4] = "dvec4", [9] = "dmat3", [16] = "dmat4"}

-- Every ordered way of writing n as a sum of parts of at most 4.
local function splits(n)
    if n == 0 then return {{}} end
    local out = {}
    for first = 1, math.min(n, 4) do
        for _, rest in ipairs(splits(n - first)) do
            local s = {first}
            for _, p in ipairs(rest) do s[#s + 1] = p end
            out[#out + 1] = s
        end
    end
    return out
end

-- Operand i of a split as a view of 3 elements whose components count up from a base
-- that tells operands and elements apart.
local function operand(types, comps, i)
    local list = {}
    for k = 1, 3 do
        for j = 1, comps do list[#list + 1] = 100 * k + 10 * i + j end
    end
    local v = h.new(types[comps], 3)
    v:set(list)
    return v
end

test("every ordered split of vec2, vec3 and vec4", function()
    for _, n in ipairs({2, 3, 4}) do
        local ctor = mathv["vec" .. n]
        for _, types in ipairs({float_types, double_types}) do
            for _, split in ipairs(splits(n)) do
                local what = "vec" .. n .. " of " .. table.concat(split, "+") .. " " .. types[1]
                local ops, expected = {}, {{}, {}, {}}
                for i, c in ipairs(split) do
                    ops[i] = operand(types, c, i)
                    for k = 1, 3 do
                        for j = 1, c do table.insert(expected[k], 100 * k + 10 * i + j) end
                    end
                end
                local r = ctor(unpack(ops))
                expect_eq(ko.type(r), ko.type(ko.buffer(0):view(types[n])), what)
                h.expect_list(r, expected, what)
                -- the method form writes into a target of the result's type
                local t = h.new(types[n], 3)
                expect_eq(t["vec" .. n](t, unpack(ops)), t, what .. " method")
                h.expect_list(t, expected, what .. " method")
            end
        end
    end
end)

test("numbers and values fill the components they stand for", function()
    local x = h.view("float", {1, 2})
    local y = h.view("float", {3, 4})
    h.expect_list(mathv.vec3(x, y, 0), {{1, 3, 0}, {2, 4, 0}})
    h.expect_list(mathv.vec4(vec2(7, 8), x, 0.5), {{7, 8, 1, 0.5}, {7, 8, 2, 0.5}})
    h.expect_list(mathv.vec4(x, vec3(-1, -2, -3)), {{1, -1, -2, -3}, {2, -1, -2, -3}})
    -- a float view rounds the constant to single precision
    local third = h.list(h.view("float", {1 / 3}))[1]
    h.expect_list(mathv.vec2(x, 1 / 3), {{1, third}, {2, third}})
    h.expect_list(mathv.vec2(h.view("double", {1}), 1 / 3), {{1, 1 / 3}})
end)

test("mat3 and mat4 from scalars and from columns are column-major", function()
    for _, types in ipairs({float_types, double_types}) do
        for _, n in ipairs({3, 4}) do
            local what = "mat" .. n .. " " .. types[1]
            local ctor = mathv["mat" .. n]
            local scalars, columns, expected = {}, {}, {{}, {}}
            for c = 1, n do
                local col = {}
                for r = 1, n do
                    local values = {10 * c + r, -(10 * c + r)}
                    scalars[#scalars + 1] = h.view(types[1], values)
                    col[r] = values
                    for k = 1, 2 do table.insert(expected[k], values[k]) end
                end
                local flat = {}
                for k = 1, 2 do
                    for r = 1, n do flat[#flat + 1] = col[r][k] end
                end
                local cv = h.new(types[n], 2)
                cv:set(flat)
                columns[c] = cv
            end
            local a = ctor(unpack(scalars))
            expect_eq(ko.type(a), ko.type(ko.buffer(0):view(types[n * n])), what)
            h.expect_list(h.elements(a), expected, what .. " from scalars")
            h.expect_list(h.elements(ctor(unpack(columns))), expected, what .. " from columns")
            -- a matrix element reads back as the matrix value with those columns
            local m = a[1]
            for c = 1, n do
                for r = 1, n do expect_eq(m[c][r], 10 * c + r, what .. " column " .. c .. " row " .. r) end
            end
        end
    end
    -- one view among constants still decides the count
    local d = h.view("double", {5, 6})
    h.expect_list(h.elements(mathv.mat3(d, 0, 0, 0, 1, 0, 0, 0, 1)), {{5, 0, 0, 0, 1, 0, 0, 0, 1},
        {6, 0, 0, 0, 1, 0, 0, 0, 1}})
end)

test("a one-operand constructor copies into a packed view", function()
    local src = ko.buffer(12 * 3):view("vec2", 0, 12)
    src:set({vec2(1, 2), vec2(3, 4), vec2(5, 6)})
    local r = mathv.vec2(src)
    expect_eq(#r, 3)
    h.expect_list(r, {{1, 2}, {3, 4}, {5, 6}})
    -- packed: stride 8, so the new buffer holds the six floats back to back
    h.expect_list(r.buffer:view("float"), {1, 2, 3, 4, 5, 6}, "packed")
    -- copying a view into another of the same type
    local t = ko.buffer(24):view("vec2")
    t:vec2(src)
    h.expect_list(t, {{1, 2}, {3, 4}, {5, 6}})
end)

test("constructor faults", function()
    local f = h.view("float", {1, 2})
    local d = h.view("double", {1, 2})
    local v3 = h.view("vec3", {vec3(1), vec3(2)})
    local m3 = ko.buffer(72):view("mat3")
    local i = h.view("int", {1, 2})
    local sixteen = {}
    for k = 1, 16 do sixteen[k] = f end
    local cases = {
        {"invalid argument types for function mathv.vec3", mathv.vec3, f, d, 0},
        {"invalid argument types for function mathv.vec2", mathv.vec2, i, i},
        {"in call to mathv.vec2 at least one argument must be a view", mathv.vec2, 1, 2},
        {"invalid argument types for function mathv.vec4", mathv.vec4, v3},
        {"invalid argument types for function mathv.vec3", mathv.vec3, f, f},
        {"invalid argument types for function mathv.mat3", mathv.mat3, m3},
        {"invalid argument types for function mathv.mat3", mathv.mat3, v3, v3, f, f},
        {"invalid argument types for function mathv.mat4", mathv.mat4, mat4(1), f},
        {"too many arguments for mathv.vec2", mathv.vec2, f, f, f},
        {"too many arguments for mathv.vec4", mathv.vec4, f, f, f, f, f},
        {"too many arguments for mathv.mat3", mathv.mat3, f, f, f, f, f, f, f, f, f, f},
        {"too many arguments for mathv.mat4", mathv.mat4, "not even an operand", unpack(sixteen)},
        {"invalid argument types for function mathv.vec2", mathv.vec2, f, "1"},
    }
    for _, c in ipairs(cases) do expect_error(c[1], unpack(c, 2)) end
    -- a failed method call leaves its target alone
    local t = h.view("vec3", {vec3(9), vec3(9)})
    expect_error("invalid argument types for function mathv.vec3", t.vec3, t, f, d, 0)
    expect_error("target view has incorrect type (expecting float, got double)", d.vec2, ko.buffer(32):view("dvec2"), f, f)
    h.expect_list(t, {{9, 9, 9}, {9, 9, 9}})
end)
