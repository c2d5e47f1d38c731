-- ko_lua_test: --gl
-- Blend modes over a known background, and depth and stencil masks, read back by pixel.
local gfx = dofile(test_support_dir .. "/gfx.lua")
local vec4 = math.vec4

local prog = ko.program(gfx.color_vs, gfx.color_fs)

local function rect(x0, y0, x1, y1)
    return gfx.floats("vec2", {x0, y0, x1, y0, x1, y1, x0, y0, x1, y1, x0, y1})
end
local full = rect(-8, -8, 8, 8)

local function fill(color, pos)
    return ko.use_program(prog) ^ ko.bind{pos = pos or full, color = color} ^ ko.draw("triangles")
end

local function expect_pixel(img, x, y, expected, what)
    local got = {gfx.pixel(img, x, y)}
    for i = 1, 4 do
        local want = math.floor(math.min(math.max(expected[i], 0), 1) * 255 + 0.5)
        if math.abs(got[i] - want) > 1 then
            error(what .. ": expected " .. table.concat(expected, " ") .. " (bytes near " .. want .. " at " .. i ..
                "), got " .. table.concat(got, " "), 2)
        end
    end
end

-- The background as stored in 8 bits, and the colour drawn over it.
local dst = {64 / 255, 128 / 255, 128 / 255, 1}
local src = {1, 0.5, 0.25, 0.5}

-- What each mode computes, channel by channel (s source, d destination, sa source alpha).
local modes = {
    off = function(s, d, sa) return s end,
    alpha = function(s, d, sa) return s * sa + d * (1 - sa) end,
    premult = function(s, d, sa) return s + d * (1 - sa) end,
    add = function(s, d, sa) return s + d end,
    subtract = function(s, d, sa) return d - s end,
    add_alpha = function(s, d, sa) return s * sa + d end,
    subtract_alpha = function(s, d, sa) return d - s * sa end,
    multiply = function(s, d, sa) return s * d end,
    invert = function(s, d, sa) return s - d end,
}

test("each blend mode over a known background", function()
    local fb, img = gfx.target(16)
    fb.clear_color = vec4(dst[1], dst[2], dst[3], dst[4])
    for name, f in pairs(modes) do
        fb:clear()
        gfx.render(fb, ko.blend(name) ^ fill(vec4(src[1], src[2], src[3], src[4])))
        local expected = {}
        for i = 1, 4 do expected[i] = f(src[i], dst[i], src[4]) end
        expect_pixel(img, 8, 8, expected, name)
    end
end)

test("an inner blend node replaces the outer one, siblings after it go back", function()
    local fb, img = gfx.target(16)
    fb.clear_color = vec4(dst[1], dst[2], dst[3], dst[4])
    fb:clear()
    local left, right = rect(-8, -8, 0, 8), rect(0, -8, 8, 8)
    local color = vec4(src[1], src[2], src[3], src[4])
    gfx.render(fb, ko.blend("off") ^ ko.group(ko.blend("premult") ^ fill(color, left), fill(color, right)))
    local premult = {}
    for i = 1, 4 do premult[i] = modes.premult(src[i], dst[i], src[4]) end
    expect_pixel(img, 4, 8, premult, "inner premultiplied")
    expect_pixel(img, 12, 8, src, "sibling unblended")
end)

-- Two overlapping squares: the near one first, then the far one. With the default
-- orthographic projection a translation by z lands at depth -z.
local near_z, far_z = 0.5, -0.5
local function depth_scene(near_node, far_node)
    return ko.group(
        near_node ^ ko.translate(0, 0, near_z) ^ fill(vec4(1, 0, 0, 1), rect(-8, -8, 4, 8)),
        far_node ^ ko.translate(0, 0, far_z) ^ fill(vec4(0, 1, 0, 1), rect(-4, -8, 8, 8)))
end

test("depth test function and mask by pixel", function()
    local fb, img = gfx.target(16, 16, true)
    local cases = {
        -- where both are drawn, then where only the far one is
        {"default less: the near square hides the far one", ko.group(), ko.group(), "255 0 0 255", "0 255 0 255"},
        {"always on the far one: drawn over", ko.group(), ko.depth_test("always"), "0 255 0 255", "0 255 0 255"},
        {"greater on the far one: behind the near one only", ko.group(), ko.depth_test("greater"), "0 255 0 255",
         "0 0 0 255"},
        {"never on the far one", ko.group(), ko.depth_test("never"), "255 0 0 255", "0 0 0 255"},
        {"the near one writes no depth", ko.depth_test("less", false), ko.group(), "0 255 0 255", "0 255 0 255"},
        {"always on the near one: no test, so no depth written", ko.depth_test("always", true), ko.group(),
         "0 255 0 255", "0 255 0 255"},
    }
    for _, c in ipairs(cases) do
        fb:clear()
        gfx.render(fb, depth_scene(c[2], c[3]))
        -- pixel x covers x - 8 .. x - 7: the squares overlap from pixel 4 to 11
        expect_eq(gfx.pixel_text(img, 8, 8), c[4], c[1])
        expect_eq(gfx.pixel_text(img, 1, 8), "255 0 0 255", c[1] .. ": near only")
        expect_eq(gfx.pixel_text(img, 14, 8), c[5], c[1] .. ": far only")
    end
end)

-- Marks the stencil where the centre square is drawn, writing neither colour nor depth.
local function mark(settings, pos)
    settings.enabled = true
    return ko.color_mask(false, false, false, false) ^ ko.depth_test("always", false) ^
        ko.stencil_test(settings) ^ fill(vec4(1, 1, 1, 1), pos or rect(-4, -4, 4, 4))
end

local function through(settings)
    settings.enabled = true
    return ko.stencil_test(settings) ^ fill(vec4(0, 0, 1, 1))
end

test("stencil masks by pixel", function()
    local fb, img = gfx.target(16, 16, true, true)
    local replace = {func_front = "always", func_back = "always", ref = 1, op_zpass_front = "replace",
                     op_zpass_back = "replace"}
    local function copy(t, extra)
        local c = {}
        for k, v in pairs(t) do c[k] = v end
        for k, v in pairs(extra or {}) do c[k] = v end
        return c
    end
    local cases = {
        {"equal 1 draws inside the mark only", mark(copy(replace)),
         through{func_front = "equal", func_back = "equal", ref = 1}, "0 0 255 255", "0 0 0 255"},
        {"notequal 1 draws outside it only", mark(copy(replace)),
         through{func_front = "notequal", func_back = "notequal", ref = 1}, "0 0 0 255", "0 0 255 255"},
        {"write mask 0 leaves no mark", mark(copy(replace, {write_mask = 0})),
         through{func_front = "equal", func_back = "equal", ref = 1}, "0 0 0 255", "0 0 0 255"},
        {"the read mask chooses the bits compared", mark(copy(replace, {ref = 3})),
         through{func_front = "equal", func_back = "equal", ref = 1, read_mask = 1}, "0 0 255 255", "0 0 0 255"},
        {"incr twice, then equal 2", ko.group(mark(copy(replace, {op_zpass_front = "incr", op_zpass_back = "incr"})),
            mark(copy(replace, {op_zpass_front = "incr", op_zpass_back = "incr"}), rect(-4, -4, 0, 4))),
         through{func_front = "equal", func_back = "equal", ref = 2}, "0 0 255 255", "0 0 0 255"},
        {"a disabled test draws everywhere", mark(copy(replace)), ko.stencil_test{} ^ fill(vec4(0, 0, 1, 1)),
         "0 0 255 255", "0 0 255 255"},
    }
    for _, c in ipairs(cases) do
        fb:clear()
        gfx.render(fb, ko.group(c[2], c[3]))
        expect_eq(gfx.pixel_text(img, 6, 8), c[4], c[1] .. ": at the centre")
        expect_eq(gfx.pixel_text(img, 14, 14), c[5], c[1] .. ": outside the mark")
    end
    -- incr twice marked only the left half of the square with 2
    fb:clear()
    local c = cases[5]
    gfx.render(fb, ko.group(c[2], c[3]))
    expect_eq(gfx.pixel_text(img, 6, 8), "0 0 255 255", "left half")
    expect_eq(gfx.pixel_text(img, 10, 8), "0 0 0 255", "right half holds 1")
end)
