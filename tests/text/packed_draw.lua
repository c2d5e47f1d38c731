-- Run by packed_test.cpp in a directory where `korvan pack` wrote atlas.lua and
-- atlas.png from player.png (opaque 200, 100, 50) and DejaVuSans at 16 pixels.
local gfx = dofile(test_support_dir .. "/gfx.lua")

test("a packed atlas loads with require and draws", function()
    local made = 0
    local texture2d = ko.texture2d
    ko.texture2d = function(...)
        made = made + 1
        return texture2d(...)
    end
    local atlas = require "atlas"
    expect_eq(atlas.nothing, nil)
    expect_eq(made, 0, "no texture before the first answered lookup")
    local player = atlas.player
    expect_eq(made, 1)
    ko.texture2d = texture2d
    expect_eq(player.texture.minfilter .. " " .. player.texture.magfilter, "nearest nearest")
    expect_eq(player.width .. " " .. player.height, "4 4")

    local fb, img = gfx.target(64)
    local sprite = ko.sprite(player)
    expect_eq(sprite"blend".mode, "premult")
    gfx.render(fb, ko.scale(4) ^ sprite)
    expect_eq(gfx.pixel_text(img, 32, 32), "200 100 50 255")
    expect_eq(gfx.pixel_text(img, 25, 38), "200 100 50 255")
    expect_eq(gfx.pixel_text(img, 32, 49), "0 0 0 255", "outside the sprite")

    local font = atlas.DejaVuSans16
    expect_true(font.is_font)
    expect_eq(font.line_height, 16)
    local block = font.chars[0x2588]
    fb, img = gfx.target(64)
    gfx.render(fb, ko.text(font, "\226\150\136", vec4(0, 1, 0, 0.5), "left", "bottom"))
    local x, y = math.floor((block.x1 + block.x2) / 2), math.floor((block.y1 + block.y2) / 2)
    local r, g, b = gfx.pixel(img, 32 + x, 32 + y)
    expect_eq(r .. " " .. b, "0 0")
    expect_near(g, 128, 1, "half-transparent green over black")
end)
