-- range, random, cart, the reductions and filter.
local h = require("helpers")
local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4

test("range", function()
    local cases = {
        {"float", 5, 0, 1, {0, 0.25, 0.5, 0.75, 1}},
        {"int", 4, 0, 1, {0, 0, 0, 1}},
        {"double", 3, 2, -2, {2, 0, -2}},
        {"float", 2, 10, 20, {10, 20}},
        {"ubyte", 3, 0, 300, {0, 150, 44}},
        {"short", 5, 4, 0, {4, 3, 2, 1, 0}},
        {"uint", 2, 0, 3000000000, {0, 3000000000}},
        {"double", 4, 0, 1, {0, 1 / 3, 2 / 3, 1}},
    }
    for _, c in ipairs(cases) do
        local r = mathv.range(c[1], c[2], c[3], c[4])
        local what = c[1] .. " " .. c[2] .. " from " .. c[3] .. " to " .. c[4]
        expect_eq(ko.type(r), ko.type(h.view(c[1], {0})), what)
        expect_eq(#r, c[2], what)
        for i, e in ipairs(c[5]) do expect_near(r[i], e, 1e-12, what .. " element " .. i) end
    end
    -- the end is exact whatever the running sum's rounding
    expect_eq(mathv.range("float", 11, 0, 0.3)[11], h.view("float", {0.3})[1])
    expect_error("range count must be at least 2", mathv.range, "double", 1, 0, 1)
    expect_error("range count must be at least 2", mathv.range, "float", -5, 0, 1)
    expect_error("sorry, range does not support type ubyte_norm", mathv.range, "ubyte_norm", 3, 0, 1)
    expect_error("invalid enum value 'vec3'", mathv.range, "vec3", 3, 0, 1)
    expect_error("expecting at least 4 arguments", mathv.range, "float", 3, 0)
    expect_error("mathv.range: size too large (8000000000 bytes)", mathv.range, "double", 1e9, 0, 1)
    expect_error("mathv.range: size too large", mathv.range, "float", 1e300, 0, 1)
end)

test("random", function()
    local a = mathv.random(ko.rand(7), "double", 6)
    local b = mathv.random(ko.rand(7), "double", 6)
    h.expect_list(a, h.list(b), "one seed, one view")
    local seq = ko.rand(7)
    for i = 1, 6 do expect_eq(a[i], seq(), "element " .. i .. " is the generator's next value") end

    -- A generator of its own leaves the default one alone. The default starts as a
    -- generator seeded with 1; find where it stands in that sequence first.
    local ref = {}
    local r1 = ko.rand(1)
    for i = 1, 2000 do ref[i] = r1() end
    local first = mathv.random("double", 2)
    local at
    for i = 1, 1998 do
        if ref[i] == first[1] and ref[i + 1] == first[2] then at = i break end
    end
    expect_true(at, "the default generator follows the seed-1 sequence")
    mathv.random(ko.rand(1), "double", 100)
    local after = mathv.random("double", 2)
    expect_eq(after[1], ref[at + 2], "the default generator did not move")
    expect_eq(after[2], ref[at + 3])

    local f = mathv.random(ko.rand(3), "float", 200, 0.5)
    for i = 1, #f do expect_true(f[i] >= 0.5 and f[i] < 1, "in [0.5, 1): " .. f[i]) end
    local g = mathv.random(ko.rand(3), "double", 200, -4, -2)
    for i = 1, #g do expect_true(g[i] >= -4 and g[i] < -2, "in [-4, -2): " .. g[i]) end
    expect_eq(ko.type(f), "F32_view")
    expect_eq(#mathv.random("double", 0), 0)

    -- where the sum rounds up to hi the value just below is stored
    local wide = mathv.random(ko.rand(5), "float", 64, 16777216, 16777218)
    for i = 1, #wide do expect_eq(wide[i], 16777216, "float never hi") end
    local dwide = mathv.random(ko.rand(5), "double", 64, 2 ^ 53, 2 ^ 53 + 2)
    for i = 1, #dwide do expect_eq(dwide[i], 2 ^ 53, "double never hi") end

    -- bounds whose distance overflows the type still give values spread over [lo, hi)
    local dmax, fmax = 1.7976931348623157e308, 3.4028234663852886e38
    local spans = {
        {"double", -1e308, 1e308},
        {"double", -dmax, dmax},
        {"double", -dmax, 0},
        {"float", -3e38, 1e38},
        {"float", -fmax, fmax},
    }
    for _, c in ipairs(spans) do
        local ty, lo, hi = c[1], c[2], c[3]
        local what = ty .. " [" .. lo .. ", " .. hi .. ")"
        local v = mathv.random(ko.rand(11), ty, 400, lo, hi)
        expect_eq(#v, 400, what)
        local below, above = 0, 0
        for i = 1, #v do
            local x = v[i]
            expect_true(x == x and x >= lo and x < hi, what .. ": " .. tostring(x))
            if x < lo / 2 + hi / 2 then below = below + 1 else above = above + 1 end
        end
        expect_true(below > 100 and above > 100, what .. ": " .. below .. " below the middle, " .. above .. " above")
    end
    -- the double form: half the distance, doubled
    local r = ko.rand(11)
    local v = mathv.random(ko.rand(11), "double", 8, -1e308, 1e308)
    for i = 1, 8 do expect_eq(v[i], 2 * (r() * 1e308 - 0.5e308), "element " .. i) end

    expect_error("number of random numbers to generate must be non-negative", mathv.random, "float", -1)
    expect_error("sorry, random does not support type int", mathv.random, "int", 3)
    expect_error("random: expecting more arguments", mathv.random, ko.rand(1), "float")
    expect_error("expecting at least 2 arguments", mathv.random, "float")
    expect_error("mathv.random: size too large", mathv.random, "float", 2 ^ 40)
end)

test("cart", function()
    local a = h.view("float", {1, 2})
    local b = h.view("float", {10, 20, 30})
    h.expect_list(mathv.cart(a, b), {{1, 10}, {2, 10}, {1, 20}, {2, 20}, {1, 30}, {2, 30}})
    -- a slice and a swizzle contribute their own elements
    local v = h.view("vec3", {vec3(1, 2, 3), vec3(4, 5, 6), vec3(7, 8, 9)})
    h.expect_list(mathv.cart(v:slice(2).yz, a), {{5, 6, 1}, {8, 9, 1}, {5, 6, 2}, {8, 9, 2}})
    local n = mathv.cart(h.view("ubyte_norm", {0, 1}), h.view("ubyte_norm2", {vec2(1, 0)}))
    expect_eq(ko.type(n), "U8N_view")
    h.expect_list(n, {{0, 1, 0}, {1, 1, 0}})
    expect_eq(#mathv.cart(a, ko.buffer(0):view("float")), 0)
    expect_error("cart: views must have same base type (float vs double)", mathv.cart, a, h.view("double", {1}))
    expect_error("cart: views must have combined components <= 4", mathv.cart, v, h.view("vec2", {vec2(1)}))
    expect_error("expecting at least 2 arguments", mathv.cart, a)
end)

test("sum, least and greatest", function()
    expect_eq(mathv.sum(h.view("ubyte", {200, 100})), 300, "no wrap")
    expect_eq(mathv.sum(h.view("uint", {4294967295, 1})), 4294967296, "uint is unsigned")
    expect_eq(mathv.sum(h.view("float", {})), 0)
    local z = mathv.sum(ko.buffer(0):view("vec3"))
    expect_eq(ko.type(z), "vec3")
    expect_eq(z.x + z.y + z.z, 0)
    local s = mathv.sum(h.view("short2", {vec2(1, -2), vec2(3, -4)}))
    expect_eq(ko.type(s), "vec2")
    expect_eq(s.x, 4)
    expect_eq(s.y, -6)
    local m = h.view("vec4", {vec4(1, 9, -3, 4), vec4(5, 2, 0, 4), vec4(-1, 7, 8, 4)})
    local lo, hi = mathv.least(m), mathv.greatest(m)
    expect_eq(lo.x .. " " .. lo.y .. " " .. lo.z .. " " .. lo.w, "-1 2 -3 4")
    expect_eq(hi.x .. " " .. hi.y .. " " .. hi.z .. " " .. hi.w, "5 9 8 4")
    expect_eq(mathv.least(h.view("int", {3, -7, 2})), -7)
    expect_eq(mathv.greatest(h.view("ubyte", {3, 250, 2})), 250)
    expect_eq(mathv.least(ko.buffer(0):view("ubyte_norm")), nil, "empty is nil before the type test")
    expect_eq(mathv.greatest(ko.buffer(0):view("float")), nil)
    expect_error("mathv.sum not supported for views with base type ubyte_norm", mathv.sum, h.view("ubyte_norm", {1}))
    expect_error("mathv.sum not supported for views with base type ubyte_norm", mathv.sum,
        ko.buffer(0):view("ubyte_norm"))
    expect_error("mathv.least not supported for views with base type short_norm", mathv.least,
        h.view("short_norm", {1}))
    expect_error("mathv.greatest not supported for views with base type ushort_elem", mathv.greatest,
        h.view("ushort_elem", {1}))
    expect_error("mathv.sum only supports elements with up to 4 components", mathv.sum, ko.buffer(36):view("mat3"))
    expect_error("mathv.least only supports elements with up to 4 components", mathv.least, ko.buffer(0):view("mat4"))
    expect_error("mathv.greatest only supports elements with up to 4 components", mathv.greatest,
        ko.buffer(36):view("mat3"))
    -- a strided slice reads its own elements
    expect_eq(mathv.sum(h.strided("float", {1, 2, 3, 4}):slice(2, 2)), 5)
end)

-- Neumaier's compensated sum: the reference the lane order is held to.
local function exact_sum(values)
    local s, c = 0, 0
    for _, x in ipairs(values) do
        local t = s + x
        if math.abs(s) >= math.abs(x) then c = c + ((s - t) + x) else c = c + ((x - t) + s) end
        s = t
    end
    return s + c
end

test("float sums stay within the bound of their summation order", function()
    local eps = 2 ^ -53
    for _, case in ipairs{
        -- type, count, how values are made
        {"float", 1000003, function(i) return ((i * 7919) % 1000) * 0.001 - 0.4 end},
        {"double", 100007, function(i) return math.sin(i) * 1e6 end},
        {"float", 7, function(i) return i * 0.1 end},            -- only the tail
        {"double", 16, function(i) return (i % 2 == 0) and 1e16 or -1e16 + i end},
    } do
        local t, n, make = case[1], case[2], case[3]
        local values, mags = {}, 0
        local v = ko.buffer(n * (t == "float" and 4 or 8)):view(t)
        for i = 1, n do
            v[i] = make(i)
            values[i] = v[i]          -- as stored, so float rounding is in the reference
            mags = mags + math.abs(values[i])
        end
        local got, want = mathv.sum(v), exact_sum(values)
        local bound = (n / 8 + 4) * eps * mags
        expect_true(math.abs(got - want) <= bound, t .. " x" .. n .. ": " .. got .. " vs " .. want)
    end
    -- components sum apart; a strided view takes the serial path and gives the same
    local p = mathv.array("vec2", 1001, vec2(0.5, -0.25))
    local s = mathv.sum(p)
    expect_eq(s.x, 500.5)
    expect_eq(s.y, -250.25)
    local wide = ko.buffer(1001 * 12):view("vec2", 0, 12)
    wide:set(p)
    local ws = mathv.sum(wide)
    expect_eq(ws.x, 500.5)
    expect_eq(ws.y, -250.25)
    -- integers keep the exact serial sum
    local big = mathv.array("uint", 9, 4294967295)
    expect_eq(mathv.sum(big), 9 * 4294967295)
end)

test("filter", function()
    local v = h.view("float", {10, 20, 30, 40})
    local p = h.view("ubyte", {1, 0, 1, 0})
    expect_eq(v:filter(p), 2)
    h.expect_list(v, {10, 30, 30, 40}, "compacted in place")

    local src = h.view("float", {10, 20, 30, 40})
    local t = h.view("float", {0})
    expect_eq(t:filter(src, p), 1)
    h.expect_list(t, {10}, "a one-element target takes the first kept element")

    local r = mathv.filter(h.view("vec2", {vec2(1, 2), vec2(3, 4), vec2(5, 6)}), h.view("ubyte", {0, 7, 255}))
    h.expect_list(r, {{3, 4}, {5, 6}})
    expect_eq(#r.buffer, 16, "a new packed view")
    expect_eq(#mathv.filter(src, h.view("ubyte", {0, 0, 0, 0})), 0)
    expect_eq(src:filter(h.view("ubyte", {0, 0, 0, 0})), 0)
    h.expect_list(src, {10, 20, 30, 40}, "nothing kept, nothing written")
    -- raw bytes: a normalized type is copied as stored
    local n = mathv.filter(h.view("ubyte_norm", {1, 0, 1}), h.view("ubyte", {0, 1, 1}))
    h.expect_list(n, {0, 1})
    -- a strided source into a strided target
    local st = h.strided("vec3", {vec3(0), vec3(0), vec3(9)})
    expect_eq(st:filter(h.strided("vec3", {vec3(1), vec3(2), vec3(3)}), h.strided("ubyte", {1, 0, 1})), 2)
    h.expect_list(st, {{1, 1, 1}, {3, 3, 3}, {9, 9, 9}})

    local cases = {
        {"mathv.filter expects at least 1 arg", function() return mathv.filter() end},
        {"mathv.filter expects at least 1 arg", function() return v:filter() end},
        {"mathv.filter expects 1 or 2 arguments", function() return mathv.filter(v) end},
        {"mathv.filter expects 1 or 2 arguments", function() return v:filter(v, p, p) end},
        {"mathv.filter predicate view must have element type ubyte",
            function() return mathv.filter(h.view("ubyte2", {vec2(1), vec2(1)}), h.view("ubyte2", {vec2(1), vec2(1)})) end},
        {"mathv.filter predicate view must have element type ubyte",
            function() return mathv.filter(v, h.view("byte", {1, 0, 1, 0})) end},
        {"mathv.filter arguments must have same size", function() return mathv.filter(v, h.view("ubyte", {1})) end},
        {"target view has incorrect type (expecting float, got double)",
            function() return h.view("double", {0, 0}):filter(v, p) end},
        {"target view has incorrect number of components (expecting 1, got 2)",
            function() return h.view("vec2", {vec2(0)}):filter(v, p) end},
        {"expecting a value of type 'view'", function() return mathv.filter(v, {1, 0, 1, 0}) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
    local d = h.view("double", {5, 6})
    expect_error(nil, function() return d:filter(v, p) end)
    h.expect_list(d, {5, 6}, "a failed filter leaves the target alone")
end)
