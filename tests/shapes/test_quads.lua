-- ko_lua_test: --gl
-- Index and vertex helpers, and quad batches: growth, writes, removal and clearing,
-- checked through their views and by pixel in a 64x64 target (-32 to 32).
local gfx = dofile(test_support_dir .. "/gfx.lua")

local function text(v)
    local t = {}
    for i = 1, #v do t[i] = tostring(v[i]) end
    return table.concat(t, " ")
end

local function kind(v)
    return getmetatable(v).tname
end

test("index and vertex helpers", function()
    local q2 = ko.quad_indices(2)
    expect_eq(kind(q2), "U16E_view")
    expect_eq(text(q2), "1 2 3 1 3 4 5 6 7 5 7 8")
    expect_eq(#ko.quad_indices(0), 0)
    local last = ko.quad_indices(16383)
    expect_eq(kind(last) .. " " .. #last .. " " .. last[#last], "U16E_view 98298 65532")
    local wide = ko.quad_indices(16384)
    expect_eq(kind(wide) .. " " .. #wide .. " " .. wide[#wide], "U32E_view 98304 65536")

    expect_eq(text(ko.circle_indices(4)), "1 2 3 1 3 4 1 4 5 1 5 2")
    expect_eq(#ko.circle_indices(), 765, "255 sides by default")
    local c = ko.circle_indices(32767)
    expect_eq(kind(c) .. " " .. c[#c - 1] .. " " .. c[#c], "U16E_view 32768 2")
    expect_eq(kind(ko.circle_indices(32768)), "U32E_view")

    local u4 = ko.unit_circle_verts_2d(4)
    local expected = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}}
    expect_eq(#u4, 5)
    for i, e in ipairs(expected) do
        expect_near(u4[i].x, e[1], 1e-6, "x of " .. i)
        expect_near(u4[i].y, e[2], 1e-6, "y of " .. i)
    end
    expect_true(rawequal(ko.unit_circle_verts_2d(4), u4), "cached by sides")
    expect_true(rawequal(ko.unit_circle_verts_2d(), ko.unit_circle_verts_2d(255)))
    expect_eq(#ko.unit_circle_verts_2d(), 256)

    expect_eq(text(ko.rect_verts_2d(1, 2, 3, 4)), "vec2(1, 4) vec2(1, 2) vec2(3, 2) vec2(3, 4)")
    expect_eq(text(ko.rect_verts_3d(1, 2, 3, 4)), "vec3(1, 4, 0) vec3(1, 2, 0) vec3(3, 2, 0) vec3(3, 4, 0)")
    expect_eq(kind(ko.rect_indices()) .. " " .. text(ko.rect_indices()), "U16E_view 1 2 3 1 3 4")
    expect_true(rawequal(ko.rect_indices(), ko.rect_indices()))

    local bad = {-1, 1.5, "2", 1 / 0, 0 / 0}
    for _, n in ipairs(bad) do
        local what = tostring(n)
        local err = expect_error("number of quads must be a whole number", function() ko.quad_indices(n) end)
        expect_true(string.find(err, "test_quads.lua:", 1, true), what .. ": " .. err)
        err = expect_error("number of sides must be a whole number", function() ko.circle_indices(n) end)
        expect_true(string.find(err, "test_quads.lua:", 1, true), what .. ": " .. err)
        expect_error("number of sides must be a whole number", function() ko.unit_circle_verts_2d(n) end)
    end
    expect_error("number of quads must be a whole number", function() ko.quad_indices() end)
end)

local spec = {"vert", "vec2", "color", "vec4"}

-- The four corners of (x1, y1)-(x2, y2) in quad order.
local function corners(x1, y1, x2, y2)
    return {vec2(x1, y2), vec2(x1, y1), vec2(x2, y1), vec2(x2, y2)}
end

-- Quad k of a batch marked by its x: all four vertices at (k, k).
local function marked(k)
    return {vert = {vec2(k), vec2(k), vec2(k), vec2(k)}}
end

local function marks(q)
    local t = {}
    for k = 1, q.num_quads do t[k] = tostring(q.vert[(k - 1) * 4 + 1].x) end
    return table.concat(t, " ")
end

test("a quads node and its growth", function()
    local q = ko.quads(2, spec)
    expect_true(rawequal(q"quads", q), "tagged quads")
    expect_eq(ko.type(q), "bind")
    local draw = q"draw"
    expect_eq(draw.count .. " " .. #q.vert .. " " .. #draw.elements, "0 8 12")
    expect_eq(q.vert.buffer.usage, "static")
    expect_true(rawequal(q.vert.buffer, q.color.buffer), "one buffer")

    expect_eq(q:add_quad(marked(1)), 1)
    expect_eq(q:add_quad(marked(2)), 2)
    expect_eq(q:add_quad(marked(3)), 3)
    expect_eq(#q.vert .. " " .. draw.count .. " " .. #draw.elements, "16 18 24", "grown to 4")
    expect_eq(marks(q), "1 2 3", "the first two kept")
    expect_true(rawequal(q.vert.buffer, q.color.buffer), "one new buffer")
    q:add_quad(marked(4))
    expect_eq(#q.vert, 16)
    q:add_quad(marked(5))
    expect_eq(#q.vert .. " " .. draw.count .. " " .. #draw.elements, "32 30 48", "grown to 8")
    expect_eq(q.num_quads .. " " .. q:get_num_quads(), "5 5")
    expect_error("field 'num_quads' is readonly", function() q.num_quads = 1 end)

    -- a left-out attribute keeps what its slot held
    q:quad_color(6, {vec4(1), vec4(1), vec4(1), vec4(1)})
    q:remove_quad(6)
    q:add_quad(marked(7))
    expect_eq(tostring(q.color[21]), "vec4(1, 1, 1, 1)")

    local far = ko.quads(4, spec)
    far:quad_vert(10, corners(0, 0, 1, 1))
    expect_eq(#far.vert .. " " .. far.num_quads .. " " .. far"draw".count, "64 10 60")
    expect_eq(tostring(far.vert[37]), "vec2(0, 1)")

    local empty = ko.quads(0, {"vert", "vec2"}, "stream")
    expect_eq(#empty.vert .. " " .. empty.num_quads .. " " .. empty"draw".count, "4 0 0", "at least one quad")
    expect_eq(empty.vert.buffer.usage, "stream")
    expect_eq(#ko.quads(2.5, spec).vert, 12, "whole quads")
    expect_eq(#ko.quads(-3, spec).vert, 4)
    expect_error("quads capacity must be a number", function() ko.quads("8", spec) end)
    expect_error("quads capacity must be a number", function() ko.quads(nil, spec) end)
    expect_error("no attributes given", function() ko.quads(1, {}) end)
end)

test("removing quads", function()
    local function five()
        local q = ko.quads(8, spec)
        for k = 1, 5 do q:add_quad(marked(k)) end
        return q
    end
    local here = "test_quads.lua:"
    local cases = {
        -- q, m, marks after, error
        {2, 2, "1 4 5"},
        {5, nil, "1 2 3 4"},
        {1, 5, ""},
        {3, 0, "1 2 3 4 5"},
        {6, nil, "1 2 3 4 5", "cannot remove quad 6, because it doesn't exist"},
        {5, 2, "1 2 3 4 5", "cannot remove quad 6, because it doesn't exist"},
        {0, nil, "1 2 3 4 5", "cannot remove quad 0, because it doesn't exist"},
        {-1, 3, "1 2 3 4 5", "cannot remove quad -1, because it doesn't exist"},
        {1.5, nil, "1 2 3 4 5", "cannot remove quad 1.5, because it doesn't exist"},
        {2, -1, "1 2 3 4 5", "cannot remove -1 quads"},
        {1, 0.5, "1 2 3 4 5", "cannot remove 0.5 quads"},
        {"2", nil, "1 2 3 4 5", "cannot remove quad 2, because it doesn't exist"},
    }
    for _, c in ipairs(cases) do
        local q = five()
        local what = "remove_quad(" .. tostring(c[1]) .. ", " .. tostring(c[2]) .. ")"
        if c[4] then
            local err = expect_error(c[4], function() q:remove_quad(c[1], c[2]) end)
            expect_true(string.find(err, here, 1, true), what .. ": " .. err)
        else
            q:remove_quad(c[1], c[2])
        end
        expect_eq(marks(q), c[3], what)
        expect_eq(q"draw".count, 6 * q.num_quads, what)
    end
    local q = five()
    q:clear()
    expect_eq(q.num_quads .. " " .. q"draw".count, "0 0")
    expect_eq(q:add_quad(marked(9)), 1)
end)

test("writes that cannot happen leave the batch as it was", function()
    local q = ko.quads(4, spec)
    q:add_quad(marked(1))
    local vert, elements = q.vert, q"draw".elements
    for _, bad in ipairs({0, -2, 2.5, "3", 0 / 0}) do
        expect_error("cannot set quad " .. tostring(bad), function() q:quad_vert(bad, corners(0, 0, 1, 1)) end)
    end
    -- the buffer layer refuses a growth this large
    expect_error("size too large", function() q:quad_vert(2 ^ 40, corners(0, 0, 1, 1)) end)
    expect_error("size too large", function() q:quad_color(2 ^ 31, {vec4(1), vec4(1), vec4(1), vec4(1)}) end)
    expect_error(nil, function() q:add_quad{normal = {1, 2, 3}} end)
    expect_true(rawequal(q.vert, vert) and rawequal(q"draw".elements, elements), "same views")
    expect_eq(#q.vert .. " " .. q.num_quads .. " " .. q"draw".count, "16 1 6")
    expect_eq(marks(q), "1")
end)

-- Four quads side by side, quad k over x from -30 + 16 (k - 1), 12 wide.
local function row_quad(k)
    local x = -30 + 16 * (k - 1)
    return corners(x, -10, x + 12, 10)
end

-- "1" for each of the four places where something draws at the place's centre.
local function drawn(scene)
    local fb, img = gfx.target(64)
    gfx.render(fb, scene)
    local t = {}
    for k = 1, 4 do
        local r = gfx.pixel(img, 32 - 30 + 16 * (k - 1) + 6, 32)
        t[k] = r > 0 and "1" or "0"
    end
    return table.concat(t)
end

local layouts = {
    {"colors2d", {"vert", "vec2", "color", "vec4"}, function(q, k)
        q:add_quad{vert = row_quad(k), color = {vec4(1), vec4(1), vec4(1), vec4(1)}}
    end},
    {"color2d", {"vert", "vec2"}, function(q, k)
        q:add_quad{vert = row_quad(k)}
    end},
}

test("removed quads vanish, moved ones still draw", function()
    for _, l in ipairs(layouts) do
        local q = ko.quads(4, l[2])
        for k = 1, 4 do l[3](q, k) end
        local scene = ko.use_program(ko.shaders[l[1]]) ^ q
        if l[1] == "color2d" then scene = ko.use_program(ko.shaders[l[1]]) ^ ko.bind{color = vec4(1)} ^ q end
        expect_eq(drawn(scene), "1111", l[1])
        q:remove_quad(4)
        expect_eq(drawn(scene), "1110", l[1] .. ": the stale last slot is past the count")
        -- quad 3 moves into slot 2; slot 3, now past the count, still holds quad 4
        q:remove_quad(2)
        expect_eq(drawn(scene), "1010", l[1] .. ": quad 2 gone, the moved quad 3 still drawn")
        q:quad_vert(3, row_quad(2))
        expect_eq(drawn(scene), "1110", l[1] .. ": a write past the count extends it")
        q:clear()
        expect_eq(drawn(scene), "0000", l[1])
    end
end)
