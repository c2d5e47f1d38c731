-- ko_lua_test: --gl
-- Rectangles, circles and lines by pixel in a 64x64 target (x and y from -32 to 32),
-- before and after writing their properties. Samples are pixel centres at least one
-- pixel from any edge.
local gfx = dofile(test_support_dir .. "/gfx.lua")

-- The colour at the pixel whose centre is (x + 0.5, y + 0.5).
local function at(img, x, y)
    return gfx.pixel_text(img, x + 32, y + 32)
end

local function draw(node)
    local fb, img = gfx.target(64)
    gfx.render(fb, node)
    return img
end

local function verts_text(v)
    local t = {}
    for i = 1, #v do t[i] = tostring(v[i]) end
    return table.concat(t, " ")
end

local RED, GREEN, BLUE, BLACK, WHITE = "255 0 0 255", "0 255 0 255", "0 0 255 255", "0 0 0 255", "255 255 255 255"

test("a rectangle and its properties", function()
    local r = ko.rect(0, 0, 10, 5, vec4(1, 0, 0, 1))
    expect_true(rawequal(r"rect", r), "tagged rect")
    expect_true(rawequal(r"draw".elements, ko.rect_indices()), "the shared indices")
    expect_true(rawequal(r"bind".vert, r.verts))
    expect_eq(verts_text(r.verts), "vec2(0, 5) vec2(0, 0) vec2(10, 0) vec2(10, 5)")
    expect_eq(r.x1 .. " " .. r.y1 .. " " .. r.x2 .. " " .. r.y2, "0 0 10 5")
    local img = draw(r)
    local samples = {
        {5, 2, RED}, {1, 1, RED}, {8, 3, RED},
        {12, 2, BLACK}, {5, 6, BLACK}, {5, -2, BLACK}, {-2, 2, BLACK},
    }
    for _, s in ipairs(samples) do expect_eq(at(img, s[1], s[2]), s[3], "at " .. s[1] .. ", " .. s[2]) end

    r.x2 = 20
    expect_eq(verts_text(r.verts), "vec2(0, 5) vec2(0, 0) vec2(20, 0) vec2(20, 5)", "vertices 3 and 4 move")
    expect_eq(r.x2 .. " " .. r.y1, "20 0")
    img = draw(r)
    expect_eq(at(img, 15, 2), RED)
    expect_eq(at(img, 18, 3), RED, "the upper triangle reaches the new corner too")
    expect_eq(at(img, 22, 2), BLACK)

    -- each write moves the two vertices of that edge and nothing else
    local writes = {
        {"x1", -4, "vec2(-4, 5) vec2(-4, 0) vec2(20, 0) vec2(20, 5)"},
        {"y1", -6, "vec2(-4, 5) vec2(-4, -6) vec2(20, -6) vec2(20, 5)"},
        {"y2", 8, "vec2(-4, 8) vec2(-4, -6) vec2(20, -6) vec2(20, 8)"},
    }
    for _, w in ipairs(writes) do
        r[w[1]] = w[2]
        expect_eq(verts_text(r.verts), w[3], w[1])
        expect_eq(r[w[1]], w[2], w[1])
    end

    r.color = vec4(0, 0, 1, 1)
    expect_eq(tostring(r.color), "vec4(0, 0, 1, 1)")
    expect_eq(tostring(r"bind".color), "vec4(0, 0, 1, 1)")
    img = draw(r)
    expect_eq(at(img, -2, -4), BLUE)
    expect_eq(at(img, 18, 6), BLUE)
    expect_eq(at(img, 22, 0), BLACK)
    expect_eq(at(img, 0, 10), BLACK)

    expect_eq(tostring(ko.rect(0, 0, 1, 1).color), "vec4(1, 1, 1, 1)", "white by default")
end)

test("a circle and its properties", function()
    local c = ko.circle(vec2(0, 0), 10, vec4(0, 1, 0, 1))
    expect_true(rawequal(c"circle", c), "tagged circle")
    expect_true(rawequal(c.verts, ko.unit_circle_verts_2d(255)), "the shared unit circle")
    expect_eq(#c"draw".elements, 765)
    local img = draw(c)
    local samples = {
        {0, 0, GREEN}, {5, 5, GREEN}, {-8, 0, GREEN}, {0, -8, GREEN},
        {9, 9, BLACK}, {-9, -9, BLACK}, {11, 0, BLACK}, {0, -12, BLACK},
    }
    for _, s in ipairs(samples) do expect_eq(at(img, s[1], s[2]), s[3], "at " .. s[1] .. ", " .. s[2]) end

    c.radius = 3
    expect_eq(tostring(c"scale".scale2d), "vec2(3, 3)")
    expect_eq(c.radius, 3)
    img = draw(c)
    expect_eq(at(img, 1, 1), GREEN)
    expect_eq(at(img, -3, 0), GREEN)
    expect_eq(at(img, 5, 5), BLACK)

    c.center = vec2(-20, -20)
    expect_eq(tostring(c.center), "vec2(-20, -20)")
    expect_eq(tostring(c"translate".position2d), "vec2(-20, -20)")
    c.color = vec4(1, 0, 0, 1)
    expect_eq(tostring(c.color), "vec4(1, 0, 0, 1)")
    img = draw(c)
    expect_eq(at(img, -20, -20), RED)
    expect_eq(at(img, -22, -19), RED)
    expect_eq(at(img, 0, 0), BLACK)
    expect_eq(at(img, -14, -20), BLACK)

    -- the getters give what was last written, not what the inner nodes hold
    c"translate".position2d = vec2(5, 5)
    expect_eq(tostring(c.center), "vec2(-20, -20)")
end)

test("circles share vertices by number of sides", function()
    local a, b = ko.circle(vec2(0), 1), ko.circle(vec2(5), 2)
    expect_true(rawequal(a.verts, b.verts))
    expect_true(not rawequal(a"draw".elements, b"draw".elements), "each has its own indices")
    -- four sides: a diamond with corners on the axes
    local d = ko.circle(vec2(0, 0), 10, vec4(1), 4)
    expect_eq(#d.verts, 5)
    local img = draw(d)
    expect_eq(at(img, 6, 0), WHITE)
    expect_eq(at(img, 0, -7), WHITE)
    expect_eq(at(img, 5, 5), BLACK, "inside the circle, outside the diamond")
    for _, bad in ipairs({2.5, -1, "8", 1 / 0, 0 / 0}) do
        local err = expect_error("number of sides must be a whole number", function() ko.circle(vec2(0), 1, nil, bad) end)
        expect_true(string.find(err, "test_shapes.lua:", 1, true), err)
    end
    -- no sides: nothing to draw, and no complaint
    local none = ko.circle(vec2(0), 10, vec4(1), 0)
    local lines = test_capture_log(function() expect_eq(at(draw(none), 0, 0), BLACK) end)
    expect_eq(#lines, 0, table.concat(lines, "\n"))
end)

test("a line and its properties", function()
    local l = ko.line(vec2(0, 0), vec2(10, 0), 2)
    expect_true(rawequal(l"line", l), "tagged line")
    expect_eq(verts_text(l.verts), "vec2(0, 1) vec2(0, -1) vec2(10, -1) vec2(10, 1)")
    expect_eq(#l.verts.buffer, 32)
    expect_eq(tostring(l.color), "vec4(1, 1, 1, 1)")

    l.thickness = 4
    expect_eq(l.thickness, 4)
    expect_eq(verts_text(l.verts), "vec2(0, 2) vec2(0, -2) vec2(10, -2) vec2(10, 2)")
    local img = draw(l)
    local samples = {
        {5, 0, WHITE}, {1, -2, WHITE}, {8, 1, WHITE},
        {5, 3, BLACK}, {5, -4, BLACK}, {11, 0, BLACK}, {-2, 0, BLACK},
    }
    for _, s in ipairs(samples) do expect_eq(at(img, s[1], s[2]), s[3], "at " .. s[1] .. ", " .. s[2]) end

    -- a 3-4-5 direction: d = (0.6, 0.8), half thickness 5
    l.point2 = vec2(3, 4)
    l.thickness = 10
    expect_eq(verts_text(l.verts), "vec2(-4, 3) vec2(4, -3) vec2(7, 1) vec2(-1, 7)")
    l.point1 = vec2(3, -10)
    l.point2 = vec2(3, 10)
    l.color = vec4(0, 0, 1, 1)
    expect_eq(tostring(l.point1) .. " " .. tostring(l.point2), "vec2(3, -10) vec2(3, 10)")
    img = draw(l)
    expect_eq(at(img, 3, 0), BLUE)
    expect_eq(at(img, -1, 8), BLUE)
    expect_eq(at(img, 9, 0), BLACK)
    expect_eq(at(img, 3, 12), BLACK)

    -- a value that cannot be placed changes nothing
    expect_error(nil, function() l.point1 = {} end)
    expect_eq(tostring(l.point1), "vec2(3, -10)")
    expect_eq(tostring(l.verts[2]), "vec2(8, -10)")
end)

test("a line with equal end points has no area", function()
    local l = ko.line(vec2(4, 4), vec2(4, 4), 6, vec4(1, 0, 0, 1))
    local v = l.verts
    expect_eq(tostring(v[1]), tostring(v[4]))
    expect_eq(tostring(v[2]), tostring(v[3]))
    local img = draw(l)
    for _, s in ipairs({{4, 4}, {4, 2}, {3, 5}, {5, 6}}) do
        expect_eq(at(img, s[1], s[2]), BLACK, "at " .. s[1] .. ", " .. s[2])
    end
end)

test("shapes blend over what is drawn", function()
    local fb, img = gfx.target(64)
    fb:render(ko.rect(-32, -32, 32, 32, vec4(1, 0, 0, 1)))
    fb:render(ko.rect(-16, -16, 16, 16, vec4(1, 1, 1, 0.5)))
    fb:read_back()
    local r, g, b = gfx.pixel(img, 32, 32)
    expect_eq(r, 255)
    expect_near(g, 128, 1)
    expect_near(b, 128, 1)
    expect_eq(at(img, -20, 0), RED, "outside the white rectangle")
end)
