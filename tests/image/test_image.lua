-- Image buffers as scripts use them: construction and its errors, the size refusal,
-- paste, PNG round trips through files, and the embedded default font sheet.

local function pixel(img, x, y)  -- 0-based, row 0 first in memory
    local v = img.buffer:view("ubyte")
    local i = (y * img.width + x) * 4
    return v[i + 1], v[i + 2], v[i + 3], v[i + 4]
end

local function fill(img, r, g, b, a)
    local v = img.buffer:view("ubyte4")
    for i = 1, #v do v[i] = vec4(r, g, b, a) end
end

test("ko.image_buffer sizes, buffers and errors", function()
    local img = ko.image_buffer(4)
    expect_eq(img.width, 4)
    expect_eq(img.height, 4)
    expect_eq(#img.buffer, 64)
    expect_eq(pixel(img, 3, 3), 0)
    local wide = ko.image_buffer(4, 2)
    expect_eq(wide.height, 2)
    expect_eq(#wide.buffer, 32)
    local b = ko.buffer(24)
    local over = ko.image_buffer(b, 3, 2)
    expect_true(rawequal(over.buffer, b), "the given buffer is used, not copied")
    expect_eq(ko.image_buffer(ko.buffer(36), 3).height, 3)
    expect_error("width must be positive", ko.image_buffer, 0)
    expect_error("height must be positive", ko.image_buffer, 4, 0)
    expect_error("not enough arguments", ko.image_buffer, b)
    expect_error("buffer has wrong size (60, expecting 64)", ko.image_buffer, ko.buffer(60), 4, 4)
    expect_error("expecting at least 1 argument", ko.image_buffer)
    expect_error("bad argument #1", ko.image_buffer, {})
    expect_error("field 'width' is readonly", function() img.width = 3 end)
end)

test("sizes above INT_MAX bytes are refused, not wrapped", function()
    -- 65536^2 * 4 is 2^34: in 32 bits that was a 0-byte buffer that paste wrote past.
    for _, size in ipairs({{65536}, {65536, 65536}, {23171, 23171}, {1, 536870912}, {2^40, 1}}) do
        expect_error("image too large", ko.image_buffer, (unpack or table.unpack)(size))
    end
    expect_error("image too large", ko.image_buffer, ko.buffer(0), 65536)
    local ok = ko.image_buffer(65536, 1)
    expect_eq(#ok.buffer, 262144)
end)

test("paste copies with clipping and keeps both images' formats", function()
    local dst = ko.image_buffer(4)
    local src = ko.image_buffer(2)
    fill(src, 9, 8, 7, 6)
    dst:paste(src, 1, 1)
    local v = dst.buffer:view("ubyte")
    for i = 1, 64 do
        local changed = (i <= 8) or (i >= 17 and i <= 24)
        expect_eq(v[i], changed and ({9, 8, 7, 6})[(i - 1) % 4 + 1] or 0, "byte " .. i)
    end
    local corner = ko.image_buffer(4)
    corner:paste(src, 4, 4)
    expect_eq(pixel(corner, 3, 3), 9)
    expect_eq(pixel(corner, 2, 3), 0)
    local none = ko.image_buffer(4)
    none:paste(src, 5, 1)
    none:paste(src, 1, 5)
    for i = 1, 64 do expect_eq(none.buffer:view("ubyte")[i], 0) end
    local big = ko.image_buffer(3)
    fill(big, 1, 2, 3, 4)
    local clipped = ko.image_buffer(4)
    clipped:paste(big, 3, 3)
    expect_eq(pixel(clipped, 2, 2), 1)
    expect_eq(pixel(clipped, 3, 3), 1)
    expect_eq(pixel(clipped, 1, 2), 0)
    expect_eq(pixel(clipped, 2, 1), 0)
    expect_error("bad argument #3", dst.paste, dst, src, 0, 1)
    expect_error("must be a positive integer", dst.paste, dst, src, 0, 1)
    expect_error("bad argument #4", dst.paste, dst, src, 1, 0)
    expect_error("expecting a value of type 'image_buffer' at position 2", dst.paste, dst, ko.buffer(4), 1, 1)
    expect_error("expecting at least 4 arguments", dst.paste, dst, src, 1)
end)

test("paste into a freed buffer raises instead of writing", function()
    local b = ko.buffer(4096)
    local img = ko.image_buffer(b, 32, 32)
    b:free()
    expect_error("attempt to access freed buffer", img.paste, img, ko.image_buffer(2), 1, 1)
    expect_error("attempt to access freed buffer", ko.encode_png, img)
end)

test("encode, save and load keep pixels and orientation", function()
    local img = ko.image_buffer(3, 2)
    local v = img.buffer:view("ubyte4")
    v[1] = vec4(255, 0, 0, 255)   -- bottom row
    v[2] = vec4(0, 255, 0, 255)
    v[3] = vec4(0, 0, 255, 255)
    v[4] = vec4(1, 2, 3, 4)       -- top row
    v[5] = vec4(50, 60, 70, 80)
    v[6] = vec4(0, 0, 0, 0)
    local png = ko.encode_png(img)
    expect_eq(getmetatable(png).tname, "buffer_gc")
    local bytes = png:view("ubyte")
    expect_eq(bytes[2] .. bytes[3] .. bytes[4], "807871", "PNG signature")
    local function same(other, what)
        expect_eq(other.width, 3, what)
        expect_eq(other.height, 2, what)
        local w = other.buffer:view("ubyte")
        local u = img.buffer:view("ubyte")
        for i = 1, 24 do expect_eq(w[i], u[i], what .. " byte " .. i) end
    end
    same(ko.decode_png(png), "decoded")
    local path = os.tmpname()
    img:save_png(path)
    same(ko.load_image("@" .. path), "saved with the method")
    ko.save_image_as_png(img, path)
    same(ko.load_image("@" .. path), "saved with the function")
    os.remove(path)
    expect_error("cannot open /nonexistent-dir/x.png for writing", ko.save_image_as_png, img,
        "/nonexistent-dir/x.png")
    expect_error("bad argument #2", ko.save_image_as_png, img, {})
    expect_error("expecting at least 2 arguments", ko.save_image_as_png, img)
end)

test("missing files and bad data", function()
    expect_eq(ko.load_image("no-such-image.png"), nil)
    expect_error("error loading image test_image.lua: ", ko.load_image, "test_image.lua")
    expect_error("error decoding image anonymous buffer: ", ko.decode_png, ko.buffer(16))
    expect_error("embedded file not found: lua/nothing.png", ko._load_embedded_image, "lua/nothing.png")
    expect_error("error loading image lua/text.lua: ", ko._load_embedded_image, "lua/text.lua")
end)

test("the default font sheet: 9 x 16 cells of code page 437", function()
    local img = ko._load_embedded_image("lua/default_font.png")
    expect_eq(img.width, 288)
    expect_eq(img.height, 128)
    local v = img.buffer:view("ubyte")
    -- ink of the cell of a code: rows counted from the top of the cell
    local function cell_ink(code)
        local col, row = code % 32, math.floor(code / 32)
        local ink, top, bottom = 0, nil, nil
        for cy = 0, 15 do
            local y = 127 - (row * 16 + cy)  -- memory row 0 is the bottom of the picture
            for cx = 0, 8 do
                local i = (y * 288 + col * 9 + cx) * 4
                if v[i + 4] > 0 then
                    ink = ink + 1
                    top = top or cy
                    bottom = cy
                end
            end
        end
        return ink, top, bottom
    end
    for i = 1, #v, 4 do
        local a = v[i + 3]
        local white = v[i] == 255 and v[i + 1] == 255 and v[i + 2] == 255 and a == 255
        local clear = v[i] == 0 and v[i + 1] == 0 and v[i + 2] == 0 and a == 0
        if not (white or clear) then error("pixel byte " .. i .. " is neither opaque white nor clear") end
    end
    for _, code in ipairs({0, 32, 255}) do expect_eq((cell_ink(code)), 0, "empty cell " .. code) end
    for code = 1, 254 do
        if code ~= 32 then expect_true(cell_ink(code) > 0, "glyph of code " .. code) end
    end
    -- upper half block (0xDF) and lower half block (0xDC) tell top from bottom
    local _, top, bottom = cell_ink(0xDF)
    expect_eq(top, 0)
    expect_true(bottom <= 8, "upper half block ends in the upper half")
    _, top, bottom = cell_ink(0xDC)
    expect_true(top >= 7, "lower half block starts in the lower half")
    expect_eq(bottom, 15)
    -- the underscore sits low, the apostrophe high
    local _, _, under_bottom = cell_ink(95)
    local _, quote_top = cell_ink(39)
    expect_true(under_bottom >= 12 and quote_top <= 4, "underscore low, apostrophe high")
end)
