-- ko_lua_test: --gl
-- Text layout read back from the vertex views, the default font and its image, fonts,
-- sprite tables and atlases, and the pixels of text and sprites in a 64x64 target
-- (x and y from -32 to 32).
local gfx = dofile(test_support_dir .. "/gfx.lua")

local function verts(node)
    local v, t = node"bind".vert, {}
    for i = 1, #v do t[i] = v[i].x .. "," .. v[i].y end
    return t
end

local function uvs(node)
    local v, t = node"bind".uv, {}
    for i = 1, #v do t[i] = v[i].x .. "," .. v[i].y end
    return t
end

local function quad(node, k)
    local v = verts(node)
    return table.concat({v[4 * k - 3], v[4 * k - 2], v[4 * k - 1], v[4 * k]}, " ")
end

-- x and y ranges of quads first..last
local function span(node, first, last)
    local v = node"bind".vert
    local x1, y1, x2, y2 = math.huge, math.huge, -math.huge, -math.huge
    for i = 4 * first - 3, 4 * last do
        x1, y1 = math.min(x1, v[i].x), math.min(y1, v[i].y)
        x2, y2 = math.max(x2, v[i].x), math.max(y2, v[i].y)
    end
    return x1 .. " " .. y1 .. " " .. x2 .. " " .. y2
end

test("layout of the default font", function()
    local hi = ko.text("Hi")
    expect_true(rawequal(hi"text", hi), "tagged text")
    expect_eq(hi"blend".mode, "alpha", "the default font is not premultiplied")
    expect_eq(hi.width .. " " .. hi.height, "18 16")
    expect_eq(#hi"bind".vert, 8)
    expect_eq(#hi"draw".elements, 12)
    expect_eq(quad(hi, 1), "-9,8 -9,-8 0,-8 0,8")
    expect_eq(quad(hi, 2), "0,8 0,-8 9,-8 9,8")
    expect_eq(hi"draw".elements[7] .. " " .. hi"draw".elements[12], "5 8")
    expect_eq(getmetatable(hi"draw".elements).tname, "U16E_view")

    local two = ko.text("a\nbcd", "left", "top")
    expect_eq(two.width .. " " .. two.height, "27 32")
    expect_eq(span(two, 1, 1), "0 -16 9 0", "the a")
    expect_eq(span(two, 3, 5), "0 -32 27 -16", "the bcd")
    expect_eq(quad(two, 2), "0,-32 0,-32 0,-32 0,-32", "the newline is degenerate at the new row's pen")
    local space = ko.default_font.chars[32]
    expect_eq(uvs(two)[5], space.s1 .. "," .. space.t2, "with the space's texture coordinates")

    local aligned = {
        {"right", "bottom", "-18 0 0 16"}, {"center", "center", "-9 -8 9 8"}, {"left", "center", "0 -8 18 8"},
        {"center", "top", "-9 -16 9 0"},
    }
    for _, a in ipairs(aligned) do
        expect_eq(span(ko.text("Hi", vec4(1), a[1], a[2]), 1, 2), a[3], a[1] .. " " .. a[2])
    end
    -- odd sizes centre on whole units, rounding down
    expect_eq(span(ko.text("abc"), 1, 3), "-13 -8 14 8")
    expect_eq(span(ko.text("a\nb\nc"), 1, 5), "-4 -24 5 24")

    local glyph = ko.default_font.chars[65]
    expect_eq(table.concat({glyph.s1, glyph.t1, glyph.s2, glyph.t2, glyph.x1, glyph.y1, glyph.x2, glyph.y2,
        glyph.advance}, " "), table.concat({1 / 32, 5 / 8, 2 / 32, 6 / 8, 0, 0, 9, 16, 9}, " "))
    local count = 0
    for _ in pairs(ko.default_font.chars) do count = count + 1 end
    expect_eq(count, 254)
    expect_eq(ko.default_font.line_height, 16)
    expect_eq(ko.default_font.chars[0], nil)
    local last = ko.default_font.chars[32]
    expect_eq(last.s1 .. " " .. last.t1, 31 / 32 .. " 0", "the space from the cell of code 255")
    expect_eq(ko.default_font.chars[0x2588].s1 .. " " .. ko.default_font.chars[0x2588].t1, 27 / 32 .. " " .. 1 / 8)
end)

test("missing characters, empty strings and writes", function()
    local space = uvs(ko.text(" "))
    for _, s in ipairs({"\226\130\172", "\t"}) do
        local t = ko.text(s, "left", "bottom")
        expect_eq(t.width, 9)
        expect_eq(table.concat(uvs(t), " "), table.concat(space, " "), "drawn as the space")
        expect_eq(quad(t, 1), "0,16 0,0 9,0 9,16")
    end

    local t = ko.text("")
    expect_eq(t.width .. " " .. t.height .. " " .. #t"bind".vert, "9 16 4")
    expect_eq(t.text, " ")
    local vert, elements = t"bind".vert, t"draw".elements
    t.text = ""
    expect_eq(t.width .. " " .. t.height .. " " .. t"draw".count, "0 16 0")
    expect_eq(t.text, "")
    t.text = 12
    expect_eq(t.text, "12")
    expect_eq(t"draw".count, 12)
    expect_true(not rawequal(t"bind".vert, vert), "a longer string gets new views")
    expect_true(not rawequal(t"draw".elements, elements))
    expect_eq(#t"bind".vert, 8)
    expect_eq(quad(t, 2), "0,8 0,-8 9,-8 9,8")
    vert, elements = t"bind".vert, t"draw".elements
    t.text = "x"
    expect_true(rawequal(t"bind".vert, vert), "a shorter one keeps them")
    expect_true(rawequal(t"draw".elements, elements))
    expect_eq(t"draw".count .. " " .. t.width, "6 9")
    expect_eq(quad(t, 1), "-4,8 -4,-8 5,-8 5,8")

    local long = ko.text(string.rep("x", 10923))
    expect_eq(getmetatable(long"draw".elements).tname, "U32E_view", "65538 indices")
    expect_eq(getmetatable(ko.text(string.rep("x", 10922))"draw".elements).tname, "U16E_view")

    local c = ko.text("c", vec4(1, 0, 0, 1))
    expect_eq(tostring(c.color), "vec4(1, 0, 0, 1)")
    c.color = vec4(0, 1, 0, 1)
    expect_eq(tostring(c"bind".color), "vec4(0, 1, 0, 1)")
end)

test("bad text and fonts", function()
    expect_error("invalid UTF-8 in text at byte 2", function() ko.text("a\255b") end)
    expect_error("invalid UTF-8 in text at byte 1", function() ko.text(ko.default_font, "\128") end)
    local t = ko.text("ok", "left")
    local vert = t"bind".vert
    local before = table.concat(verts(t), " ") .. " " .. t"draw".count
    expect_error("invalid UTF-8 in text at byte 4", function() t.text = "abc\192\128 and much longer" end)
    expect_eq(t.text .. " " .. t.width, "ok 18", "the failed write changed nothing")
    expect_eq(table.concat(verts(t), " ") .. " " .. t"draw".count, before)
    expect_true(rawequal(t"bind".vert, vert))

    expect_error("expecting a font in position 1", function() ko.text({}, "x") end)
    local saved = ko.default_font
    ko.default_font = {is_font = false}
    expect_error("expecting a font in position 1", function() ko.text("x") end)
    ko.default_font = saved

    local g = {x1 = 0, y1 = 0, x2 = 4, y2 = 4, s1 = 0, t1 = 0, s2 = 1, t2 = 1, advance = 4}
    local font = {is_font = true, line_height = 4, chars = {[65] = g}, texture = ko.default_font.texture}
    expect_eq(ko.text(font, "AA").width, 8)
    expect_error("font has no glyph for the space character", function() ko.text(font, "A\nA") end)
    expect_error("font has no glyph for the space character", function() ko.text(font, "AB") end)
    local node = ko.text(font, "A")
    expect_error("font has no glyph for the space character", function() node.text = "AAB" end)
    expect_eq(node.text .. " " .. #node"bind".vert, "A 4")
    font.chars[0] = g
    expect_eq(ko.text(font, "AB").width, 8, "the code-0 glyph stands in")
end)

test("the default font image", function()
    local img = ko._load_embedded_image("lua/default_font.png")
    expect_eq(img.width .. "x" .. img.height, "288x128")
    local bytes = img.buffer:view("ubyte")
    local values, lit = {}, {}
    for y = 0, 127 do
        for x = 0, 287 do
            local i = (y * 288 + x) * 4
            local px = bytes[i + 1] .. " " .. bytes[i + 2] .. " " .. bytes[i + 3] .. " " .. bytes[i + 4]
            values[px] = true
            -- image rows run from the bottom: cell row 1 is the top
            if bytes[i + 4] > 0 then lit[(7 - math.floor(y / 16)) * 32 + math.floor(x / 9)] = true end
        end
    end
    local kinds = {}
    for v in pairs(values) do kinds[#kinds + 1] = v end
    table.sort(kinds)
    expect_eq(table.concat(kinds, " | "), "0 0 0 0 | 255 255 255 255")
    for code = 0, 255 do
        local empty = code == 0 or code == 32 or code == 255
        expect_eq(lit[code] == nil, empty, "cell " .. code)
    end
end)

test("sprite tables", function()
    local grid = ko.load_sprite_grid("grid_100x64.png", 30, 32)
    expect_eq(#grid .. " " .. #grid[1] .. " " .. #grid[2], "2 3 3")
    local cell = grid[1][2]
    expect_near(cell.x2, 100 / 3, 1e-12)
    expect_eq(cell.y2 .. " " .. cell.height, "32 32")
    expect_near(cell.width, 33.333, 0.001)
    expect_eq(table.concat({cell.s1, cell.t1, cell.s2, cell.t2}, " "), table.concat({1 / 3, 0.5, 2 / 3, 1}, " "))
    expect_eq(grid[2][3].t1 .. " " .. grid[2][3].s2, "0 1")
    expect_true(rawequal(grid[1][1].texture, grid[2][3].texture))
    expect_eq(next(ko.load_sprite_grid("grid_100x64.png", 101, 10)), nil, "smaller than one cell")
    for _, size in ipairs({0, -1, 0 / 0, "30"}) do
        expect_error("sprite grid cell size must be positive",
            function() ko.load_sprite_grid("grid_100x64.png", size, 32) end)
        expect_error("sprite grid cell size must be positive",
            function() ko.load_sprite_grid("grid_100x64.png", 30, size) end)
    end

    local a = ko.sprite("grid_100x64.png")
    local b = ko.sprite("grid_100x64.png", "left")
    expect_true(rawequal(a.spec, b.spec), "one sprite table per name")
    expect_true(rawequal(a"bind".tex, b"bind".tex), "and one texture")
    expect_true(rawequal(ko._convert_sprite_source("grid_100x64.png"), a.spec))
    expect_eq(a.width .. " " .. a.height, "100 64")
    expect_eq(table.concat(verts(a), " "), "-50,32 -50,-32 50,-32 50,32")
    expect_eq(table.concat(verts(b), " "), "0,32 0,-32 100,-32 100,32")
    expect_eq(table.concat(uvs(a), " "), "0,1 0,0 1,0 1,1")
    expect_true(rawequal(a"sprite", a))

    local art = ko._convert_sprite_source("WK\n..\n")
    expect_eq(art.width .. " " .. art.height, "2 2")
    expect_eq(art.texture.width .. " " .. art.texture.height, "2 2")
    expect_true(rawequal(ko._convert_sprite_source("WK\n..\n"), art))
    expect_eq(ko._convert_sprite_source(" R r\r\n\tgG").width, 2, "blanks skipped, last row without a line feed")
    local t = {width = 1}
    expect_true(rawequal(ko._convert_sprite_source(t), t))
    expect_error("all rows must have the same width", function() ko.sprite("WW\nW\n") end)
    expect_error("all rows must have the same width", function() ko.sprite("\nWW\n") end)
    expect_error("all rows must have the same width", function() ko.sprite("WW\nWWW") end)
    expect_error("unexpected number in argument position 1", function() ko.sprite(5) end)
    expect_error("unexpected nil in argument position 1", function() ko._convert_sprite_source(nil) end)

    local s = ko.sprite("WK\n..\n", "left", "bottom")
    expect_eq(table.concat(verts(s), " "), "0,2 0,0 2,0 2,2")
    s.source = "grid_100x64.png"
    expect_eq(s.source .. " " .. s.width, "grid_100x64.png 100")
    expect_eq(table.concat(verts(s), " "), "0,64 0,0 100,0 100,64", "the alignment given at creation")
    expect_true(rawequal(s"bind".tex, a.spec.texture))
    expect_error("unexpected boolean in argument position 1", function() s.source = true end)
    expect_eq(s.source, "grid_100x64.png")
end)

test("packed atlases", function()
    local made = 0
    local texture2d = ko.texture2d
    ko.texture2d = function(...)
        made = made + 1
        return texture2d(...)
    end
    local data = {
        minfilter = "nearest", magfilter = "linear", is_premult = true,
        {filename = "img/a.png", x1 = 0, y1 = 0, x2 = 1, y2 = 1, s1 = 0, t1 = 0, s2 = 1, t2 = 1, width = 1, height = 1},
        {is_font = true, size = 12, filename = "fonts\\f.ttf", face = 0, mono = false, chars = {}},
        {filename = "c:minfilter.png", width = 1, height = 1},
        {filename = "dir.d/texture.png", width = 2, height = 2},
    }
    local atlas = ko._init_fonts(data, "grid_100x64.png")
    expect_eq(atlas.nothing, nil)
    expect_eq(atlas.a2, nil)
    expect_eq(made, 0, "no texture before the first answered lookup")
    local a = atlas.a
    expect_eq(made, 1)
    expect_true(rawequal(a, data[1]))
    expect_true(a.is_premult)
    expect_eq(a.texture.minfilter .. " " .. a.texture.magfilter, "nearest linear")
    local f = atlas.f12
    expect_eq(f.line_height, 12)
    expect_true(rawequal(f.texture, a.texture))
    expect_true(rawequal(atlas.texture, a.texture), "texture answers the texture")
    expect_eq(atlas.minfilter.width, 1, "an entry named like a field is just an entry")
    expect_eq(made, 1)
    ko.texture2d = texture2d

    expect_error("invalid image filename: img/noext", function() ko._init_fonts({{filename = "img/noext"}}, "x.png") end)
    expect_error("invalid font filename: a.b/font",
        function() ko._init_fonts({{is_font = true, size = 3, filename = "a.b/font"}}, "x.png") end)
    local later = ko._init_fonts({{filename = "x/a.png", width = 1}, {filename = "y/a.jpg", width = 2}}, "grid_100x64.png")
    expect_eq(later.a.width, 2, "a later entry of the same name replaces an earlier one")
    expect_error("expecting a font in position 1", function() ko.text(atlas, "x") end)
end)

local RED, WHITE, BLACK, CLEAR = "255 0 0 255", "255 255 255 255", "0 0 0 255", "0 0 0 0"

test("text and sprites by pixel", function()
    local fb, img = gfx.target(64)
    gfx.render(fb, ko.text("\226\150\136", "left", "bottom"))  -- the full block, code 0xDB
    local lit = 0
    for y = 0, 63 do
        for x = 0, 63 do
            local inside = x >= 32 and x < 41 and y >= 32 and y < 48
            local px = gfx.pixel_text(img, x, y)
            if inside then
                if px == WHITE then lit = lit + 1 end
            elseif px ~= BLACK then
                expect_eq(px, BLACK, "outside the cell at " .. x .. "," .. y)
                break
            end
        end
    end
    expect_eq(lit, 9 * 16, "the block fills its cell")

    -- ascii art over red, 8 times larger with nearest filtering
    fb, img = gfx.target(64)
    fb:render(ko.rect(-32, -32, 32, 32, vec4(1, 0, 0, 1)))
    fb:render(ko.scale(8) ^ ko.sprite("WK\n..\n", "left", "bottom"))
    fb:read_back()
    local samples = {
        {32, 40, WHITE}, {39, 47, WHITE}, {40, 40, BLACK}, {47, 47, BLACK},
        {32, 32, RED}, {47, 39, RED}, {48, 40, RED}, {31, 40, RED}, {40, 48, RED},
    }
    for _, s in ipairs(samples) do
        expect_eq(gfx.pixel_text(img, s[1], s[2]), s[3], "at " .. s[1] .. ", " .. s[2])
    end
    local art = ko._convert_sprite_source("WK\n..\n").texture
    expect_eq(art.minfilter .. " " .. art.magfilter, "nearest nearest")

    -- the art's own bytes: top row first in the text, last in the image
    local sprite = ko._convert_sprite_source("wk\nRo\n")
    fb, img = gfx.target(2)
    fb:render(ko.translate(vec2(-1, -1)) ^ ko.sprite(sprite, "left", "bottom"))
    fb:read_back()
    expect_eq(gfx.pixel_text(img, 0, 1), "191 191 191 255")
    expect_eq(gfx.pixel_text(img, 1, 1), "127 127 127 255")
    expect_eq(gfx.pixel_text(img, 0, 0), RED)
    expect_eq(gfx.pixel_text(img, 1, 0), "127 63 0 255")
end)

test("a changed string lays out as a new node does", function()
    local g = {x1 = 1, y1 = -2, x2 = 5, y2 = 3, s1 = 0.25, t1 = 0.5, s2 = 0.5, t2 = 0.75, advance = 5.5}
    local sp = {x1 = 0, y1 = 0, x2 = 3, y2 = 4, s1 = 0, t1 = 0, s2 = 0.125, t2 = 0.125, advance = 3}
    local wide = {x1 = 0, y1 = 0, x2 = 9, y2 = 7, s1 = 0.5, t1 = 0, s2 = 1, t2 = 0.5, advance = 9}
    local odd = {is_font = true, line_height = 7, chars = {[65] = g, [32] = sp, [0x20AC] = wide},
                 texture = ko.default_font.texture}
    local cases = {
        {nil, "Hello, world", "left", "bottom"},
        {nil, "two\nlines here\n", "center", "center"},
        {nil, "right\n\nand top", "right", "top"},
        {nil, "\226\130\172 and \t unknown", "center", "bottom"},
        {odd, "AA \226\130\172A", "center", "center"},
        {odd, "A\nAAA\n\226\130\172", "right", "bottom"},
        {odd, "BA", "left", "top"},
    }
    for _, c in ipairs(cases) do
        local what = c[2] .. " " .. c[3] .. " " .. c[4]
        local made = c[1] and ko.text(c[1], c[2], c[3], c[4]) or ko.text(c[2], c[3], c[4])
        -- from a longer string (views kept) and from a shorter one (new views)
        for _, from in ipairs({string.rep("x", 40), "x"}) do
            local t = c[1] and ko.text(c[1], from, c[3], c[4]) or ko.text(from, c[3], c[4])
            t.text = c[2]
            expect_eq(t.width .. " " .. t.height, made.width .. " " .. made.height, what)
            local n = 4 * utf8.len(c[2])
            expect_eq(t"draw".count, 6 * utf8.len(c[2]), what)
            local a, b = verts(t), verts(made)
            local ua, ub = uvs(t), uvs(made)
            for i = 1, n do
                expect_eq(a[i], b[i], what .. ": vertex " .. i)
                expect_eq(ua[i], ub[i], what .. ": uv " .. i)
            end
        end
    end
    -- the same string again keeps everything, a failing one changes nothing
    local t = ko.text("same")
    local vert = t"bind".vert
    t.text = "same"
    expect_true(rawequal(t"bind".vert, vert))
    expect_eq(t.text .. " " .. t.width, "same 36")
    local before = table.concat(verts(t), " ")
    expect_error("invalid UTF-8 in text at byte 3", function() t.text = "ab\255 and a longer string" end)
    local font = {is_font = true, line_height = 4, chars = {[65] = g}, texture = ko.default_font.texture}
    local a = ko.text(font, "A")
    expect_error("font has no glyph for the space character", function() a.text = "AA\nA" end)
    expect_eq(a.text .. " " .. #a"bind".vert, "A 4")
    expect_eq(table.concat(verts(t), " "), before)
end)

-- Sprites of one picture share what never changes; everything a script sets on one of
-- them stays its own. Two sprites 8 times larger, centred on pixels (16, 32) and (48, 32).
test("sprites of one picture drawn apart", function()
    local sheet = ko._convert_sprite_source("RGBW\n").texture
    local function texel(i)
        return {texture = sheet, x1 = 0, y1 = 0, x2 = 1, y2 = 1, width = 1, height = 1,
                s1 = i / 4, s2 = (i + 1) / 4, t1 = 0, t2 = 1}
    end
    local GREEN, BLUE = "0 255 0 255", "0 0 255 255"
    local function draw(a, b)
        local fb, img = gfx.target(64)
        gfx.render(fb, ko.scale(8) ^ {ko.translate(-2, 0) ^ a, ko.translate(2, 0) ^ b})
        return gfx.pixel_text(img, 16, 32) .. " / " .. gfx.pixel_text(img, 48, 32)
    end
    local red = texel(0)
    local cases = {
        {"one table, the first given another", function()
            local a, b = ko.sprite(red), ko.sprite(red)
            a.source = texel(2)
            return a, b
        end, BLUE .. " / " .. RED},
        {"one table, the second given another", function()
            local a, b = ko.sprite(red), ko.sprite(red)
            b.source = texel(1)
            return a, b
        end, RED .. " / " .. GREEN},
        {"one table, given another and back", function()
            local a, b = ko.sprite(red), ko.sprite(red)
            a.source = texel(3)
            a.source = red
            b.source = texel(1)
            return a, b
        end, RED .. " / " .. GREEN},
        {"one name", function()
            local a, b = ko.sprite("R\n"), ko.sprite("R\n")
            a.source = "G\n"
            return a, b
        end, GREEN .. " / " .. RED},
        {"a table changed between two sprites", function()
            local t = texel(0)
            local a = ko.sprite(t)
            t.s1, t.s2 = 0.25, 0.5
            return a, ko.sprite(t)
        end, RED .. " / " .. GREEN},
        {"a tint each", function()
            local a, b = ko.sprite("W\n", vec4(1, 0, 0, 1)), ko.sprite("W\n", vec4(0, 0, 1, 1))
            a.color = vec4(0, 1, 0, 1)
            return a, b
        end, GREEN .. " / " .. BLUE},
        {"a tint on one of two", function()
            local a, b = ko.sprite("W\n"), ko.sprite("W\n")
            b.color = vec4(1, 0, 0, 1)
            return a, b
        end, WHITE .. " / " .. RED},
    }
    -- with each picture new, and with every picture drawn by other sprites already
    for pass = 1, 2 do
        local others = pass == 2 and {ko.sprite("R\n"), ko.sprite("G\n"), ko.sprite("W\n")} or {}
        for i = 0, 3 do others[#others + 1] = pass == 2 and ko.sprite(texel(i)) or nil end
        for _, c in ipairs(cases) do
            collectgarbage()
            local a, b = c[2]()
            expect_eq(draw(a, b), c[3], c[1] .. (pass == 2 and ", pictures in use" or ""))
        end
        expect_eq(#others, pass == 2 and 7 or 0)
    end

    -- a sprite made after a script wrote into the first one's vertices has its own quad
    local a = ko.sprite(red, "left", "bottom")
    a"bind".vert[1] = vec2(7, 7)
    local b = ko.sprite(red, "left", "bottom")
    expect_eq(table.concat(verts(b), " "), "0,1 0,0 1,0 1,1")
    expect_eq(table.concat(uvs(b), " "), "0,1 0,0 0.25,0 0.25,1")
    -- and one whose table changed in between has the new quad, the first keeps its own
    local t = texel(0)
    local c = ko.sprite(t, "right", "top")
    t.x2, t.width, t.s2 = 2, 2, 0.5
    local d = ko.sprite(t, "right", "top")
    expect_eq(table.concat(verts(c), " "), "-1,0 -1,-1 0,-1 0,0")
    expect_eq(table.concat(verts(d), " "), "-2,0 -2,-1 0,-1 0,0")
    expect_eq(table.concat(uvs(d), " "), "0,1 0,0 0.5,0 0.5,1")
    expect_eq(c.width .. " " .. d.width, "2 2", "the width is read from the table")
end)

-- Sprites of one picture and tint share their program, bind and draw nodes, which no
-- script ever sees: every way of reaching them gives the sprite nodes of its own. Each
-- case changes the first of two such sprites through one way; the second stays white.
test("what a script reaches of a sprite is its own", function()
    local GREEN = "0 255 0 255"
    local green = vec4(0, 1, 0, 1)
    local function draw(a, b)
        local fb, img = gfx.target(64)
        gfx.render(fb, ko.scale(8) ^ {ko.translate(-2, 0) ^ a, ko.translate(2, 0) ^ b})
        return gfx.pixel_text(img, 16, 32) .. " / " .. gfx.pixel_text(img, 48, 32)
    end
    local cases = {
        {"child", function(a) a:child(1):child(1).color = green end, GREEN},
        {"child_pairs", function(a)
            for _, p in a:child_pairs() do
                for _, b in p:child_pairs() do b.color = green end
            end
        end, GREEN},
        {"a search", function(a) a"bind".color = green end, GREEN},
        {"all", function(a) a:all("bind").color = green end, GREEN},
        {"all, recursing", function(a) a:all("draw", true).hidden = true end, BLACK},
        {"hidden below", function(a) a:child(1).hidden = true end, BLACK},
        {"remove by tag", function(a) a:remove("draw") end, BLACK},
        {"replace by tag", function(a) a:replace("bind", ko.group()) end, BLACK},
        {"the tint", function(a) a.color = green end, GREEN},
        {"the tint after the chain went", function(a)
            a:remove_all()
            a.color = green
        end, BLACK},
        {"the tint after the chain was taken", function(a)
            local chain = a:child(1)
            a:remove_all()
            a.color = green
            a:append(chain)
        end, GREEN},
        {"the source", function(a) a.source = "G\n" end, GREEN},
    }
    for _, c in ipairs(cases) do
        local a, b = ko.sprite("W\n"), ko.sprite("W\n")
        expect_eq(draw(a, b), WHITE .. " / " .. WHITE, c[1] .. ", before")
        c[2](a)
        expect_eq(draw(a, b), c[3] .. " / " .. WHITE, c[1])
        expect_eq(draw(ko.sprite("W\n"), ko.sprite("W\n")), WHITE .. " / " .. WHITE, c[1] .. ", sprites made after")
    end

    -- the nodes a script gets stay the sprite's, and are not the other's
    local a, b = ko.sprite("W\n"), ko.sprite("W\n")
    local pa, pb = a:child(1), b:child(1)
    expect_true(not rawequal(pa, pb) and not rawequal(pa"draw", pb"draw"))
    expect_true(rawequal(a:child(1), pa) and rawequal(a"bind", pa:child(1)) and rawequal(a"draw", pa"draw"))
    -- what a chain hangs on a sprite's leaf is kept by that sprite alone
    local g = ko.group()
    local c, d = ko.sprite("W\n"), ko.sprite("W\n")
    local _ = c ^ g
    expect_true(rawequal(c"draw":child(1), g))
    expect_eq(d"draw".num_children, 0)
    -- a search for a tag none of their nodes carries leaves them shared, and finds what is there
    local root = ko.group{ko.translate(1, 1):tag("here") ^ ko.sprite("W\n"), ko.sprite("W\n")}
    expect_eq(getmetatable(root("here")).tname, "translate")
    expect_eq(#root:all("draw"), 2)

    -- which is what keeps thousands of sprites small (each its own program, bind and draw
    -- nodes took about 1.7 KB more)
    local keep = {}
    for i = 1, 2000 do keep[i] = false end
    collectgarbage()
    collectgarbage()
    local before = collectgarbage("count")
    for i = 1, 2000 do keep[i] = ko.sprite("W\n") end
    collectgarbage()
    collectgarbage()
    local each = (collectgarbage("count") - before) * 1024 / 2000
    expect_true(each < 1024, string.format("%.0f bytes a sprite", each))
    -- and so they stay when their pictures change (an animation writes source)
    for i = 1, 2000 do keep[i].source = "G\n" end
    for i = 1, 2000, 2 do keep[i].source = "W\n" end
    collectgarbage()
    collectgarbage()
    each = (collectgarbage("count") - before) * 1024 / 2000
    expect_true(each < 1024, string.format("%.0f bytes a sprite after a new source", each))
    expect_eq(draw(keep[1], keep[2]), WHITE .. " / " .. GREEN)
    keep[2].color = vec4(1, 0, 0, 1)
    keep[3].source = "R\n"
    expect_eq(draw(keep[3], keep[2]), "255 0 0 255 / " .. BLACK, "red, and green tinted red")
    expect_eq(draw(keep[1], keep[4]), WHITE .. " / " .. GREEN)
end)

test("sprite properties and tree", function()
    local src = ko._convert_sprite_source("WK\n..\n")
    local s = ko.sprite(src, vec4(0.5, 0.25, 1, 1), "right")
    expect_true(rawequal(s"sprite", s))
    expect_eq(getmetatable(s).tname, "blend")
    expect_eq(s.mode, "alpha")
    local program, bind, draw = s:child(1), s:child(1):child(1), s"draw"
    expect_eq(s.num_children .. " " .. program.num_children .. " " .. bind.num_children, "1 1 1")
    expect_true(rawequal(program.program, ko.shaders.texturecolor2d))
    expect_true(rawequal(bind, s"bind"))
    expect_true(rawequal(bind:child(1), draw))
    expect_eq(draw.primitive .. " " .. #draw.elements, "triangles 6")
    expect_true(rawequal(s.source, src) and rawequal(s.spec, src))
    expect_eq(tostring(s.color), tostring(vec4(0.5, 0.25, 1, 1)))
    expect_eq(s.width .. " " .. s.height, "2 2")
    expect_eq(table.concat(verts(s), " "), "-2,1 -2,-1 0,-1 0,1")
    expect_error("field 'width' is readonly", function() s.width = 3 end)
    expect_error("field 'spec' is readonly", function() s.spec = src end)
    expect_error("invalid bind value for color", function() s.color = "red" end)
    expect_eq(tostring(s.color), tostring(vec4(0.5, 0.25, 1, 1)), "a failed write keeps the tint")
    -- a property a script writes on one sprite is its own
    local other = ko.sprite(src)
    function s.get_width() return 7 end
    expect_eq(s.width .. " " .. other.width, "7 2")

    -- a premultiplied source keeps the blend and program of creation
    local p = ko.sprite({texture = src.texture, x1 = 0, y1 = 0, x2 = 4, y2 = 4, width = 4, height = 4,
                         s1 = 0, t1 = 0, s2 = 1, t2 = 1, is_premult = true}, "left", "bottom")
    expect_eq(p.mode, "premult")
    expect_true(rawequal(p:child(1).program, ko.shaders.premult_texturecolor2d))
    p.source = src
    expect_eq(p.mode, "premult")
    expect_eq(table.concat(verts(p), " "), "0,2 0,0 2,0 2,2")

    -- a box the engine reads as numbers only when it holds numbers
    local strings = {texture = src.texture, x1 = "0", y1 = 0, x2 = "3", y2 = 2, width = "3", height = 2,
                     s1 = 0, t1 = 0, s2 = 1, t2 = 1}
    local q = ko.sprite(strings, "left")
    expect_eq(table.concat(verts(q), " "), "0,1 0,-1 3,-1 3,1")
    q.source = src
    expect_eq(table.concat(verts(q), " "), "0,1 0,-1 2,-1 2,1")
    q.source = strings
    expect_eq(table.concat(verts(q), " "), "0,1 0,-1 3,-1 3,1")
    expect_error("arithmetic", function() ko.sprite({texture = src.texture}) end)
    expect_error("arithmetic", function() q.source = {texture = src.texture, width = 1} end)
    expect_true(rawequal(q.source, strings), "a failed write keeps the source")
    expect_eq(table.concat(verts(q), " "), "0,1 0,-1 3,-1 3,1")
end)
