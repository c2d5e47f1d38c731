-- ko_lua_test: --gl
-- Textures on a real context: sizes and argument errors, texels drawn exactly with
-- nearest filtering, backing buffers that follow script writes, mipmap and wrap
-- rules, the memory total and the size limit.
local gfx = dofile(test_support_dir .. "/gfx.lua")

-- A full-target quad with texture coordinates 0..1, drawn into a 64x64 target.
local quad_pos = gfx.floats("vec2", {-32, -32, 32, -32, 32, 32, -32, 32})
local quad_uv = gfx.floats("vec2", {0, 0, 1, 0, 1, 1, 0, 1})
local quad_idx = ko.buffer(12):view("ushort_elem")
quad_idx:set({1, 2, 3, 1, 3, 4})
local tex_prog = ko.program(gfx.texture_vs, gfx.texture_fs)

local function draw_textured(tex, uv)
    local fb, img = gfx.target(64)
    local node = ko.bind{tex = tex}
    gfx.render(fb, ko.use_program(tex_prog) ^ ko.bind{pos = quad_pos, uv = uv or quad_uv} ^ node ^
        ko.draw("triangles", quad_idx))
    return img, node
end

-- A 2x2 image: bottom row red, green; top row blue, white (row 0 is the bottom).
local function four_texels()
    local img = ko.image_buffer(2, 2)
    img.buffer:view("ubyte"):set({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255})
    return img
end

test("blank textures and argument errors", function()
    local t = ko.texture2d(100)
    expect_eq(t.width .. "x" .. t.height, "100x100")
    t = ko.texture2d(100, 50)
    expect_eq(t.width .. "x" .. t.height, "100x50")
    expect_eq(t.image_buffer, nil)
    expect_error("width must be positive", ko.texture2d, 0)
    expect_error("height must be positive", ko.texture2d, 4, 0)
    expect_error("expecting an image_buffer, string or number", ko.texture2d, {})
    expect_error("expecting an image_buffer, string or number", ko.texture2d, true)
    expect_error("expecting at least 1 argument", ko.texture2d)
    expect_error("field 'width' is readonly", function() t.width = 3 end)
    expect_eq(t.minfilter .. " " .. t.magfilter .. " " .. t.swrap .. " " .. t.twrap,
        "nearest nearest clamp_to_edge clamp_to_edge", "defaults")
end)

test("a quad from an image buffer shows its exact texels", function()
    local img = draw_textured(ko.texture2d(four_texels()))
    -- pixel centres well inside each quadrant
    expect_eq(gfx.pixel_text(img, 16, 16), "255 0 0 255", "bottom left")
    expect_eq(gfx.pixel_text(img, 48, 16), "0 255 0 255", "bottom right")
    expect_eq(gfx.pixel_text(img, 16, 48), "0 0 255 255", "top left")
    expect_eq(gfx.pixel_text(img, 48, 48), "255 255 255 255", "top right")
end)

test("writes to the backing buffer reach the texture at the next draw", function()
    local src = four_texels()
    local tex = ko.texture2d(src)
    expect_true(rawequal(tex.image_buffer, src))
    expect_error("buffer already backing another texture", ko.texture2d, src)
    draw_textured(tex)
    -- the top-right texel becomes yellow: one pixel, one sub-image
    src.buffer:view("ubyte", 12, 1, 3):set({255, 255, 0})
    local img = draw_textured(tex)
    expect_eq(gfx.pixel_text(img, 48, 48), "255 255 0 255", "changed texel")
    expect_eq(gfx.pixel_text(img, 16, 48), "0 0 255 255", "unchanged texel")
    -- two pixels in different rows: whole rows
    src.buffer:view("ubyte", 4, 1, 8):set({9, 9, 9, 255, 7, 7, 7, 255})
    img = draw_textured(tex)
    expect_eq(gfx.pixel_text(img, 48, 16), "9 9 9 255")
    expect_eq(gfx.pixel_text(img, 16, 48), "7 7 7 255")
    expect_eq(gfx.pixel_text(img, 16, 16), "255 0 0 255")
end)

test("texture files load bottom row first", function()
    local path = os.tmpname() .. ".png"
    four_texels():save_png(path)
    local tex = ko.texture2d("@" .. path)
    os.remove(path)
    expect_eq(tex.width .. "x" .. tex.height, "2x2")
    local img = draw_textured(tex)
    expect_eq(gfx.pixel_text(img, 16, 16), "255 0 0 255", "row 0 is the bottom")
    expect_eq(gfx.pixel_text(img, 48, 48), "255 255 255 255")
    expect_error("unable to load texture no_such_texture.png: ", ko.texture2d, "no_such_texture.png")
end)

test("wrapping needs powers of two", function()
    local t = ko.texture2d(100, 64)
    expect_error("texture width must be a power of 2 when using repeat wrapping (width = 100)",
        function() t.swrap = "repeat" end)
    expect_error("texture width must be a power of 2 when using mirrored repeat wrapping (width = 100)",
        function() t.swrap = "mirrored_repeat" end)
    t.twrap = "repeat"
    expect_eq(t.twrap, "repeat")
    expect_eq(t.swrap, "clamp_to_edge", "the failed writes changed nothing")
    expect_error("texture size must be a power of 2 when using repeat wrapping (size = 100x64)",
        function() t.wrap = "repeat" end)
    expect_error("texture size must be a power of 2 when using mirrored repeat wrapping (size = 64x100)",
        function() ko.texture2d(64, 100).wrap = "mirrored_repeat" end)
    expect_error("texture height must be a power of 2 when using repeat wrapping (height = 100)",
        function() ko.texture2d(64, 100).twrap = "repeat" end)
    t.wrap = "clamp_to_edge"
    local sq = ko.texture2d(64, 32)
    sq.wrap = "mirrored_repeat"
    expect_eq(sq.wrap .. " " .. sq.swrap .. " " .. sq.twrap, "mirrored_repeat mirrored_repeat mirrored_repeat")
    expect_error("invalid enum value 'tile'", function() sq.wrap = "tile" end)
end)

test("repeat wrapping tiles the texels", function()
    local tex = ko.texture2d(four_texels())
    tex.wrap = "repeat"
    -- coordinates 0..2 show the 2x2 image twice in each direction
    local img = draw_textured(tex, gfx.floats("vec2", {0, 0, 2, 0, 2, 2, 0, 2}))
    expect_eq(gfx.pixel_text(img, 8, 8), "255 0 0 255")
    expect_eq(gfx.pixel_text(img, 40, 8), "255 0 0 255", "second tile")
    expect_eq(gfx.pixel_text(img, 56, 56), "255 255 255 255")
end)

test("mipmap filters need powers of two; filter and wrap read one axis", function()
    local t = ko.texture2d(100, 64)
    expect_error("texture width must be power of two when using mipmaps (width = 100)",
        function() t.minfilter = "linear_mipmap_linear" end)
    expect_error("texture height must be power of two when using mipmaps (height = 100)",
        function() ko.texture2d(64, 100).minfilter = "nearest_mipmap_nearest" end)
    t.minfilter = "linear"
    t.magfilter = "linear"
    expect_eq(t.minfilter .. " " .. t.magfilter, "linear linear")
    local sq = ko.texture2d(64)
    sq.minfilter = "linear_mipmap_nearest"
    expect_eq(sq.minfilter, "linear_mipmap_nearest")
    sq.filter = "nearest"
    expect_eq(sq.filter .. " " .. sq.minfilter .. " " .. sq.magfilter, "nearest nearest nearest")
    -- a mipmap name sets the min filter before the mag-filter lookup refuses it
    expect_error("invalid enum value 'linear_mipmap_linear'", function() sq.filter = "linear_mipmap_linear" end)
    expect_eq(sq.minfilter .. " " .. sq.magfilter, "linear_mipmap_linear nearest")
    expect_error("invalid enum value 'sharp'", function() sq.magfilter = "sharp" end)
end)

test("a mipmapped texture minifies to the average", function()
    -- 2x2 black and white checks, drawn into 1x1 of a 64x64 target: the mipmap's last
    -- level is their average
    local img = ko.image_buffer(2, 2)
    img.buffer:view("ubyte"):set({0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255})
    local tex = ko.texture2d(img)
    tex.minfilter = "nearest_mipmap_nearest"
    local fb, out = gfx.target(64)
    local tiny = gfx.floats("vec2", {-32, -32, -31, -32, -31, -31, -32, -31})
    gfx.render(fb, ko.use_program(tex_prog) ^ ko.bind{pos = tiny, uv = quad_uv, tex = tex} ^
        ko.draw("triangles", quad_idx))
    local r = gfx.pixel(out, 0, 0)
    expect_true(r > 100 and r < 155, "averaged level, got " .. r)
end)

test("texture memory follows creation and collection", function()
    collectgarbage()
    collectgarbage()
    local before = ko._total_texture_mem()
    local t = ko.texture2d(256)
    expect_near(ko._total_texture_mem(), before + 256, 1e-9)
    t = nil
    collectgarbage()
    collectgarbage()
    expect_near(ko._total_texture_mem(), before, 1e-9)
end)

test("textures above the maximum size are refused", function()
    local err = expect_error("is above the maximum texture size", ko.texture2d, 1000000, 1)
    expect_true(err:find("texture size 1000000x1", 1, true), err)
    expect_error("is above the maximum texture size", ko.texture2d, 1, 1000000)
end)
