-- BMP and TGA forms the stb reader once took wrongly: OS/2 palettes, palette indexes
-- past the palette, top-down rows, right-to-left columns and colour maps that start
-- past index 0. Each file is read back pixel by pixel, bottom row first.
local R, G, B, W, K = "255,0,0,255", "0,255,0,255", "0,0,255,255", "255,255,255,255", "0,0,0,255"

local function dump(img)
    local v = img.buffer:view("ubyte")
    local rows = {}
    for y = 0, img.height - 1 do
        local px = {}
        for x = 0, img.width - 1 do
            local i = (y * img.width + x) * 4
            px[#px + 1] = v[i + 1] .. "," .. v[i + 2] .. "," .. v[i + 3] .. "," .. v[i + 4]
        end
        rows[#rows + 1] = table.concat(px, " ")
    end
    return img.width .. "x" .. img.height .. ": " .. table.concat(rows, " | ")
end

local function row(...) return table.concat({...}, " ") end

local cases = {
    -- palettes
    {"os2_1bit.bmp", "3x1: " .. row(R, B, R)},
    {"os2_8bit.bmp", "5x1: " .. row("30,20,10,255", "60,50,40,255", "90,80,70,255", "3,2,1,255", "6,5,4,255")},
    {"short_palette.bmp", "4x1: " .. row(G, W, K, K)},
    {"short_palette4.bmp", "3x1: " .. row(R, B, K)},
    -- stored top row first
    {"top_down.bmp", "2x2: " .. row(B, W) .. " | " .. row(R, G)},
    {"top_down8.bmp", "1x2: " .. K .. " | " .. R},
    -- the four stored pixels red, green, blue, white under each origin
    {"origin_bottom_left.tga", "2x2: " .. row(R, G) .. " | " .. row(B, W)},
    {"origin_bottom_right.tga", "2x2: " .. row(G, R) .. " | " .. row(W, B)},
    {"origin_top_left.tga", "2x2: " .. row(B, W) .. " | " .. row(R, G)},
    {"origin_top_right.tga", "2x2: " .. row(W, B) .. " | " .. row(G, R)},
    {"origin_top_right_rle.tga", "2x2: " .. row(W, B) .. " | " .. row(G, R)},
    -- colour maps starting at 39 and 300; an index outside the map gets its first entry
    {"cmap_first_39.tga", "4x1: " .. row(R, G, B, R)},
    {"cmap_first_300_rle.tga", "4x1: " .. row(G, G, R, R)},
}

test("each form loads with its pixels where the picture has them", function()
    for _, c in ipairs(cases) do
        local name = "forms/" .. c[1]
        expect_eq(dump(ko.load_image(name)), c[2], name)
        expect_eq(dump(ko.decode_png(ko.load_buffer(name))), c[2], name)
    end
end)

