-- ko_lua_test: --gl
-- Draw nodes: a triangle and an indexed quad in a 64x64 framebuffer, read back.
local gfx = dofile(test_support_dir .. "/gfx.lua")
local vec4 = math.vec4

local prog = ko.program(gfx.color_vs, gfx.color_fs)

test("a triangle covers its half of the target", function()
    local fb, img = gfx.target(64)
    -- the lower-left half: the default projection puts the origin at the centre
    local tri = gfx.floats("vec2", {-32, -32, 32, -32, -32, 32})
    local scene = ko.use_program(prog) ^ ko.bind{pos = tri, color = vec4(1, 0, 0, 1)} ^ ko.draw("triangles")
    gfx.render(fb, scene)
    expect_eq(gfx.pixel_text(img, 8, 8), "255 0 0 255", "inside")
    expect_eq(gfx.pixel_text(img, 20, 30), "255 0 0 255", "inside near the edge")
    expect_eq(gfx.pixel_text(img, 56, 56), "0 0 0 255", "outside: the clear colour")
    expect_eq(gfx.pixel_text(img, 40, 40), "0 0 0 255", "outside near the edge")
end)

test("an indexed quad through a 1-based element view", function()
    local fb, img = gfx.target(64)
    -- top left, bottom left, bottom right, top right, over the upper-right quarter
    local pos = gfx.floats("vec2", {0, 32, 0, 0, 32, 0, 32, 32})
    local idx = ko.buffer(12):view("ushort_elem")
    idx:set({1, 2, 3, 1, 3, 4})
    local node = ko.draw("triangles", idx)
    expect_true(rawequal(node.elements, idx))
    gfx.render(fb, ko.use_program(prog) ^ ko.bind{pos = pos, color = vec4(0, 1, 0, 1)} ^ node)
    expect_eq(gfx.pixel_text(img, 40, 40), "0 255 0 255", "first triangle")
    expect_eq(gfx.pixel_text(img, 60, 36), "0 255 0 255", "second triangle")
    expect_eq(gfx.pixel_text(img, 16, 16), "0 0 0 255", "outside")
    -- 32-bit indices, taken from an offset: the second half of the view
    local wide = ko.buffer(48):view("uint")
    wide:set({9, 9, 9, 9, 9, 9, 0, 1, 2, 0, 2, 3})
    fb:clear()
    gfx.render(fb, ko.use_program(prog) ^ ko.bind{pos = pos, color = vec4(0, 0, 1, 1)} ^
        ko.draw("triangles", wide.buffer:view("uint", 24)))
    expect_eq(gfx.pixel_text(img, 40, 40), "0 0 255 255")
end)

test("ko.draw arguments and properties", function()
    local d = ko.draw("lines", 5)
    expect_eq(d.primitive .. " " .. d.first .. " " .. d.count, "lines 5 2147483647")
    expect_eq(d.elements, nil)
    d = ko.draw("points", "3", 4)
    expect_eq(d.first .. " " .. d.count, "3 4", "a numeric string is a first, not a view")
    expect_error("invalid enum value 'quads'", ko.draw, "quads")
    expect_error("expecting at least 1 argument", ko.draw)
    expect_error("argument 2 must be positive", ko.draw, "lines", 0)
    expect_error("argument 3 must be non-negative", ko.draw, "lines", 1, -1)
    local idx = ko.buffer(8):view("ushort")
    expect_error("argument 3 must be positive", ko.draw, "lines", idx, 0)
    expect_error("argument 4 must be non-negative", ko.draw, "lines", idx, 1, -2)
    d.first = 2
    d.count = 0
    d.primitive = "triangle_fan"
    expect_eq(d.primitive .. " " .. d.first .. " " .. d.count, "triangle_fan 2 0")
    expect_error("value must be positive (in fact 0)", function() d.first = 0 end)
    expect_error("value must be non-negative (in fact -1)", function() d.count = -1 end)
    local cases = {
        {ko.buffer(16):view("ushort", 0, 4), "ushort array must have stride 2 when used with draw_elements"},
        {ko.buffer(16):view("ushort_elem", 0, 4), "ushort_elem array must have stride 2 when used with draw_elements"},
        {ko.buffer(16):view("uint", 0, 8), "uint array must have stride 4 when used with draw_elements"},
        {ko.buffer(16):view("uint_elem", 0, 8), "uint_elem array must have stride 4 when used with draw_elements"},
        {ko.buffer(16):view("float"), "only u16(e) and u32(e) views can be used as element arrays"},
        {ko.buffer(16):view("ubyte"), "only u16(e) and u32(e) views can be used as element arrays"},
    }
    local e = ko.draw("triangles", idx)
    for _, c in ipairs(cases) do
        expect_error(c[2], function() e.elements = c[1] end)
        expect_true(rawequal(e.elements, idx), "unchanged after: " .. c[2])
    end
    expect_error("expecting a value of type 'view' at position 3", function() e.elements = nil end)
    expect_error("expecting a value of type 'view' at position 2", ko.draw, "lines", {})
end)

local function log_of(fn)
    local lines, ok, err = test_capture_log(fn)
    if not ok then error(err, 2) end
    return lines
end

test("draws that cannot happen warn once and draw nothing", function()
    local fb, img = gfx.target(16)
    local pos4 = gfx.floats("vec2", {-8, -8, 8, -8, 8, 8, -8, 8})
    local idx = ko.buffer(12):view("ushort_elem")
    idx:set({1, 2, 3, 1, 3, 5})  -- 5 is past the four vertices
    local big = ko.buffer(4):view("uint")
    big[1] = 4294967295  -- unsigned: far past any vertex
    local no_pointsize = ko.draw("points")
    local cases = {
        {ko.draw("triangles"), "WARNING: ignoring draw, because no shader program has been bound"},
        {ko.use_program(ko.program("void main() { gl_Position = vec4(0.0); }\n", gfx.color_fs)) ^
            ko.bind{color = vec4(1)} ^ ko.draw("triangles"),
            "WARNING: ignoring draw, because no attribute arrays have been bound"},
        {ko.use_program(prog) ^ ko.bind{pos = pos4, color = vec4(1)} ^ ko.draw("triangles", idx),
            "WARNING: ignoring draw, because one of its indices (5) is out of bounds (max allowed = 4)"},
        {ko.use_program(prog) ^ ko.bind{pos = pos4, color = vec4(1)} ^ ko.draw("triangles", big),
            "WARNING: ignoring draw, because one of its indices (4294967296) is out of bounds (max allowed = 4)"},
        {ko.use_program(prog) ^ ko.bind{pos = pos4, color = vec4(1)} ^ no_pointsize,
            "WARNING: attempt to draw points with a shader program that did not set gl_PointSize (nothing will be drawn)"},
    }
    for _, c in ipairs(cases) do
        local lines = log_of(function()
            for _ = 1, 3 do fb:render(c[1]) end
        end)
        fb:read_back()
        expect_eq(table.concat(lines, "\n"), c[2])
        expect_eq(gfx.pixel_text(img, 8, 8), "0 0 0 255", c[2])
    end
    -- count 0 draws nothing and says nothing, even without a program
    expect_eq(#log_of(function() fb:render(ko.draw("triangles", 1, 0)) end), 0)
end)

test("an element view over a freed buffer skips the draw with one warning", function()
    local fb, img = gfx.target(16)
    local pos = gfx.floats("vec2", {-8, -8, 8, -8, 8, 8})
    local idx = ko.buffer(6):view("ushort_elem")
    idx:set({1, 2, 3})
    local scene = ko.use_program(prog) ^ ko.bind{pos = pos, color = vec4(1, 0, 0, 1)} ^ ko.draw("triangles", idx)
    gfx.render(fb, scene)
    expect_eq(gfx.pixel_text(img, 6, 4), "255 0 0 255", "drawn while the buffer has data")
    fb:clear()
    idx.buffer:free()
    local lines = log_of(function()
        for _ = 1, 3 do fb:render(scene) end
    end)
    fb:read_back()
    expect_eq(table.concat(lines, "\n"), "WARNING: ignoring draw, because its element array's buffer has no data")
    expect_eq(gfx.pixel_text(img, 6, 4), "0 0 0 255")
end)

test("a points program that names gl_PointSize only in a comment may draw points", function()
    local fb, img = gfx.target(16)
    local vs = "// sets gl_PointSize elsewhere\nattribute vec2 pos;\nuniform mat4 P;\nuniform mat4 MV;\n" ..
        "void main() { gl_Position = P * MV * vec4(pos, 0.0, 1.0); }\n"
    local p = ko.program(vs, gfx.color_fs)
    local lines = log_of(function()
        fb:render(ko.use_program(p) ^ ko.bind{pos = gfx.floats("vec2", {0.5, 0.5}), color = vec4(1)} ^ ko.draw("points"))
    end)
    expect_eq(#lines, 0, table.concat(lines, "\n"))
end)

-- A program keeps the uniform values it was last sent, so unchanged ones are not sent
-- again; every change of what a name holds must still reach it, in and across frames.
test("uniforms follow every change of their names, nested, restored and between renders", function()
    local fb, img = gfx.target(64)
    local square = gfx.floats("vec2", {-8, -8, 8, -8, -8, 8, 8, 8})
    local draw = ko.draw("triangle_strip")
    local red, blue = vec4(1, 0, 0, 1), vec4(0, 0, 1, 1)
    local inner = ko.bind{color = red}
    local moved = ko.translate(0, 16)
    local scene = ko.use_program(prog) ^ ko.bind{pos = square, color = blue} ^ ko.group(
        ko.translate(-16, -16) ^ inner ^ draw,  -- red
        ko.translate(16, -16) ^ draw,           -- blue again once the inner bind ends
        ko.translate(-16, 16) ^ ko.bind{color = red} ^ draw,
        moved ^ ko.group(draw, ko.translate(16, 0) ^ draw))  -- the same value; MV nested
    local function colours()
        return {gfx.pixel_text(img, 16, 16), gfx.pixel_text(img, 48, 16), gfx.pixel_text(img, 16, 48),
            gfx.pixel_text(img, 32, 48)}
    end
    gfx.render(fb, scene)
    local got = colours()
    expect_eq(got[1], "255 0 0 255", "inner bind")
    expect_eq(got[2], "0 0 255 255", "outer value restored")
    expect_eq(got[3], "255 0 0 255", "a second bind of the same value")
    expect_eq(got[4], "0 0 255 255", "restored again; the one MV slot moved by another node")
    expect_eq(gfx.pixel_text(img, 48, 48), "0 0 255 255", "a transform inside a transform")
    -- Between renders: a bind node's value and a transform change, nothing else does.
    inner.color = vec4(0, 1, 0, 1)
    moved.x = 8
    fb:clear()
    gfx.render(fb, scene)
    got = colours()
    expect_eq(got[1], "0 255 0 255", "the bind node's new value")
    expect_eq(gfx.pixel_text(img, 44, 48), "0 0 255 255", "the moved square's new place")
    expect_eq(gfx.pixel_text(img, 28, 48), "0 0 0 255", "and not its old one")
    expect_eq(gfx.pixel_text(img, 60, 48), "0 0 255 255", "the nested square moved with it")
    expect_eq(got[2], "0 0 255 255")
    -- The same render again changes nothing.
    fb:clear()
    gfx.render(fb, scene)
    expect_eq(colours()[1], "0 255 0 255", "a render with nothing changed")
end)
