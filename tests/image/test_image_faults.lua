-- Files that once broke the decoder (heap corruption, heap bytes read out as pixels,
-- a gigabyte decoded or allocated from a 50-byte header, a null copy, a reason lost):
-- each now gives a clear error naming what is wrong, or, for the valid one, its pixels.
local cases = {
    {"faults/huffman_counts.jpg", "Bogus Huffman table definition"},
    {"faults/pnm16.pgm", "16-bit pnm images are not supported"},
    {"faults/header_only.tga", "image data too short for 16384 x 16384 pixels"},
    {"faults/header_only.bmp", "image data too short for 16384 x 16384 pixels"},
    {"faults/header_only.jpg", "Premature end of JPEG file"},
    {"faults/too_wide.tga", "image too large (20000 x 1 pixels)"},
    {"faults/pnm_header_overflow.pgm", "pnm header numbers out of range"},
    {"faults/rle8.bmp", "rle bmp images are not supported"},
    {"faults/two_bit.bmp", "2-bit bmp images are not supported"},
    {"faults/huge_text.png", "unexpected end of file"},
    {"faults/huge_frame.jpg", "Corrupt JPEG data: premature end of data segment"},
}

test("broken files give a clear error from every entry point", function()
    for _, c in ipairs(cases) do
        local name, reason = c[1], c[2]
        expect_error("error loading image " .. name .. ": " .. reason, ko.load_image, name)
        expect_error("error decoding image " .. name .. ": " .. reason, ko.decode_png, ko.load_buffer(name))
    end
end)

test("forms the decoder does not take are refused by name", function()
    local forms = {
        {"GIF89a\1\0\1\0\0\0\0;", "gif images are not supported"},
        {"8BPS\0\1\0\0\0\0\0\0\0\3", "psd images are not supported"},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", "hdr images are not supported"},
        {"\83\128\246\52\0\0", "pic images are not supported"},
        {"this is not a picture", "unknown image type"},
    }
    for _, f in ipairs(forms) do
        local b = ko.buffer(#f[1])
        local v = b:view("ubyte")
        for i = 1, #f[1] do v[i] = f[1]:byte(i) end
        expect_error("error decoding image anonymous buffer: " .. f[2], ko.decode_png, b)
    end
end)

test("a PNG whose first IDAT is empty decodes", function()
    local img = ko.load_image("faults/empty_first_idat.png")
    expect_eq(img.width .. "x" .. img.height, "2x2")
    local v = img.buffer:view("ubyte")
    local bytes = {}
    for i = 1, #v do bytes[i] = v[i] end
    -- bottom row first
    expect_eq(table.concat(bytes, " "), "0 0 255 255 10 20 30 0 255 0 0 255 0 255 0 128")
end)
