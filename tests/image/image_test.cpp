// Image buffers from the native side: the size rule, paste with clipping and dirty
// ranges, the PNG writer checked by an outside reader, and decoding of files written
// by other encoders (Python's zlib for PNG, a small JPEG fixture).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "ko_engine.h"
#include "ko_image.h"
#include "ko_png.h"
#include "ko_test_host.h"
#include "ko_util.h"


static const std::string png_tool = std::string(KO_TEST_DIR) + "/png_tool.py";

TEST(ImageSize, SixtyFourBitsAndIntMax) {
    struct {
        int64_t w, h, bytes;
    } cases[] = {
        {1, 1, 4},
        {4, 2, 32},
        {23170, 23170, 2147395600},  // the largest square under INT_MAX bytes
        {23171, 23171, -1},
        {65536, 65536, -1},  // 2^34 bytes: 0 in 32-bit arithmetic
        {INT_MAX, INT_MAX, -1},  // four times the pixels is past 64 bits
        {65536, 1, 262144},
        {(int64_t)INT_MAX + 1, 1, -1},
        {1, (int64_t)1 << 40, -1},
        {0, 5, -1},
        {5, -1, -1},
    };
    for (auto &c : cases) EXPECT_EQ(ko_image_byte_size(c.w, c.h), c.bytes) << c.w << " x " << c.h;
}

// An image over a plain byte block, no Lua involved.
struct test_image {
    std::vector<uint8_t> bytes;
    ko_buffer buffer;
    ko_image_buffer image;
    test_image(int w, int h, uint8_t fill) : bytes((size_t)w * h * 4, fill) {
        buffer.data = bytes.data();
        buffer.size = (int32_t)bytes.size();
        image.width = w;
        image.height = h;
        image.buffer = &buffer;
    }
    // Each pixel's four bytes hold its index + 1.
    void number_pixels() {
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i / 4 + 1);
    }
    uint8_t px(int x, int y) const { return bytes[((size_t)y * image.width + x) * 4]; }
};

TEST(ImagePaste, ClipsAtFarEdgesAndWidensDirtyRange) {
    struct {
        int dw, dh, sw, sh, x0, y0;
        int cols, rows;  // the block expected to change
        int32_t dirty_start, dirty_end;
    } cases[] = {
        {4, 4, 2, 2, 0, 0, 2, 2, 0, 24},   // bytes 0-7 and 16-23 change
        {4, 4, 2, 2, 3, 3, 1, 1, 60, 64},  // one pixel at the far corner
        {4, 4, 3, 3, 2, 2, 2, 2, 40, 64},  // 3 x 3 clipped to 2 x 2
        {4, 4, 8, 1, 1, 2, 3, 1, 36, 48},  // a wide row clipped on the right
        {4, 4, 2, 2, 4, 0, 0, 0, INT_MAX, 0},  // past the right edge: nothing
        {4, 4, 2, 2, 0, 4, 0, 0, INT_MAX, 0},  // past the top: nothing
    };
    for (auto &c : cases) {
        test_image dst(c.dw, c.dh, 0), src(c.sw, c.sh, 0);
        src.number_pixels();
        ASSERT_TRUE(ko_image_paste(&dst.image, &src.image, c.x0, c.y0));
        for (int y = 0; y < c.dh; y++)
            for (int x = 0; x < c.dw; x++) {
                bool inside = x >= c.x0 && x < c.x0 + c.cols && y >= c.y0 && y < c.y0 + c.rows;
                uint8_t want = inside ? src.px(x - c.x0, y - c.y0) : 0;
                EXPECT_EQ(dst.px(x, y), want) << "pixel " << x << "," << y << " of case at " << c.x0 << "," << c.y0;
            }
        EXPECT_EQ(dst.buffer.dirty_start, c.dirty_start);
        EXPECT_EQ(dst.buffer.dirty_end, c.dirty_end);
    }
}

TEST(ImagePaste, IntoItselfReadsTheOriginalPixels) {
    test_image img(4, 4, 0);
    img.number_pixels();
    test_image original(4, 4, 0);
    original.number_pixels();
    // Row r goes to row r + 1: copying in place top-down would smear row 0 upwards.
    ASSERT_TRUE(ko_image_paste(&img.image, &img.image, 1, 1));
    for (int y = 1; y < 4; y++)
        for (int x = 1; x < 4; x++) EXPECT_EQ(img.px(x, y), original.px(x - 1, y - 1)) << x << "," << y;
    EXPECT_EQ(img.px(0, 3), original.px(0, 3));
}

static std::string temp_dir() { return ko_test_make_temp_dir("korvan_image_"); }

static bool run_png_tool(const char *mode, const std::string &a, const std::string &b = "") {
    const char *argv[] = {"python3", png_tool.c_str(), mode, a.c_str(), b.empty() ? nullptr : b.c_str(), nullptr};
    return ko_execute_shell_cmd(argv);
}

TEST(PngWriter, PlainRgbaFileWithOrWithoutFlip) {
    const int w = 5, h = 3;
    std::vector<uint8_t> pixels(w * h * 4);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (uint8_t)(i * 37 + 11);
    std::string dir = temp_dir();
    for (bool flip : {false, true}) {
        size_t len = 0;
        uint8_t *png = ko_png_encode_rgba(pixels.data(), w, h, flip, KO_PNG_DEFAULT_LEVEL, &len);
        ASSERT_NE(png, nullptr);
        std::string file = dir + (flip ? "/flip.png" : "/noflip.png");
        ASSERT_TRUE(ko_write_bin_file(file.c_str(), png, len));
        free(png);
        // The file's first row is the last one in memory when flipping.
        std::vector<uint8_t> expect;
        for (int r = 0; r < h; r++) {
            int src = flip ? h - 1 - r : r;
            expect.insert(expect.end(), pixels.begin() + src * w * 4, pixels.begin() + (src + 1) * w * 4);
        }
        std::string expect_file = file + ".rgba";
        ASSERT_TRUE(ko_write_bin_file(expect_file.c_str(), expect.data(), expect.size()));
        EXPECT_TRUE(run_png_tool("check", file, expect_file)) << file;
    }
    size_t len = 1;
    EXPECT_EQ(ko_png_encode_rgba(pixels.data(), 0, 3, true, 6, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

class ImageEngine : public ::testing::Test {
  protected:
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;
    std::string dir;

    void SetUp() override {
        dir = temp_dir();
        ASSERT_TRUE(run_png_tool("write", dir));
        ko_test_host_set_project_dir(dir);
        engine = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(engine, nullptr);
        L = engine->L;
    }
    void TearDown() override {
        if (engine) ko_destroy_engine(engine);
    }
    // Runs code returning one value; gives its string form or "error: " and the message.
    std::string eval(const std::string &code) {
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string msg = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return msg;
        }
        const char *s = lua_tostring(L, -1);
        std::string out = s ? s : "nil";
        lua_pop(L, 1);
        return out;
    }
};

// The pixels of an image buffer as "r,g,b,a r,g,b,a ..." rows joined by "|", row 0 first.
static const char *dump_fn =
    "local function dump(img) local v = img.buffer:view('ubyte') local rows = {} "
    "for y = 0, img.height - 1 do local px = {} for x = 0, img.width - 1 do local i = (y * img.width + x) * 4 "
    "px[#px + 1] = v[i + 1] .. ',' .. v[i + 2] .. ',' .. v[i + 3] .. ',' .. v[i + 4] end "
    "rows[#rows + 1] = table.concat(px, ' ') end return img.width .. 'x' .. img.height .. ':' .. "
    "table.concat(rows, '|') end ";

TEST_F(ImageEngine, PngFromPythonLoadsBottomRowFirst) {
    EXPECT_EQ(eval(std::string(dump_fn) + "return dump(ko.load_image('pattern.png'))"),
              "3x2:255,255,255,255 0,0,0,255 10,20,30,0|255,0,0,255 0,255,0,255 0,0,255,128");
}

TEST_F(ImageEngine, SaveAndReloadKeepPixelsAndOrientation) {
    std::string saved = dir + "/saved.png";
    std::string code = std::string(dump_fn) + "local img = ko.load_image('pattern.png') img:save_png('" + saved +
                       "') local again = ko.load_image('saved.png') "
                       "local copy = ko.decode_png(ko.encode_png(img)) "
                       "return dump(img) == dump(again) and dump(img) == dump(copy) and dump(again)";
    EXPECT_EQ(eval(code), "3x2:255,255,255,255 0,0,0,255 10,20,30,0|255,0,0,255 0,255,0,255 0,0,255,128");
    // The saved file, read from outside, has the picture's top row first again.
    std::vector<uint8_t> top_first = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128,
                                      255, 255, 255, 255, 0, 0, 0, 255, 10, 20, 30, 0};
    std::string expect = dir + "/saved.rgba";
    ASSERT_TRUE(ko_write_bin_file(expect.c_str(), top_first.data(), top_first.size()));
    EXPECT_TRUE(run_png_tool("check", saved, expect));
}

TEST_F(ImageEngine, JpegLoadsBottomRowFirst) {
    // halves.jpg (16 x 16, baseline, written once by stb's JPEG writer at quality 100):
    // the top 8 rows of the picture (220, 30, 20), the bottom 8 (20, 30, 220); blocks
    // of 8 keep the colours flat, so the lossy codec leaves them near exact.
    std::string file = std::string(KO_TEST_DIR) + "/halves.jpg";
    std::string code =
        "local img = ko.load_image('@" + file + "') local v = img.buffer:view('ubyte') "
        "local function px(x, y) local i = (y * img.width + x) * 4 return v[i + 1], v[i + 2], v[i + 3], v[i + 4] end "
        "local r0, g0, b0, a0 = px(4, 2) local r1, g1, b1, a1 = px(12, 13) "
        "return img.width .. 'x' .. img.height .. ' ' .. table.concat({r0, g0, b0, a0, r1, g1, b1, a1}, ',')";
    std::string got = eval(code);
    ASSERT_EQ(got.substr(0, 6), "16x16 ") << got;
    int v[8];
    ASSERT_EQ(sscanf(got.c_str() + 6, "%d,%d,%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                     &v[7]),
              8);
    // Row 2 is near the bottom of the picture: blue. Row 13 is near the top: red.
    int want[8] = {20, 30, 220, 255, 220, 30, 20, 255};
    for (int i = 0; i < 8; i++) EXPECT_NEAR(v[i], want[i], 6) << "component " << i << " of " << got;
}

TEST_F(ImageEngine, BrokenFilesGiveTheDecodersReason) {
    // The reasons of the two libraries that read these files: zlib's, through the PNG
    // reader, for a broken IDAT stream; stb's for bytes of no known form.
    struct {
        const char *name, *reason;
    } cases[] = {
        {"corrupt.png", "IDAT: incorrect header check"},
        {"notimage.png", "unknown image type"},
    };
    for (auto &c : cases) {
        const char *name = c.name;
        std::string reason = c.reason;
        int w, h;
        EXPECT_EQ(eval(std::string("return select(2, pcall(ko.load_image, '") + name + "'))"),
                  std::string("error loading image ") + name + ": " + reason);
        EXPECT_EQ(eval(std::string("return select(2, pcall(ko.decode_png, ko.load_buffer('") + name + "')))"),
                  std::string("error decoding image ") + name + ": " + reason);
        uint8_t *pixels = nullptr;
        char *error = nullptr;
        EXPECT_FALSE(ko_load_image(name, &pixels, &w, &h, &error));
        EXPECT_EQ(pixels, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error), reason);
        free(error);
    }
    // A missing file: nil from the script function, the host's message from the engine side.
    EXPECT_EQ(eval("return tostring(ko.load_image('missing.png'))"), "nil");
    uint8_t *pixels;
    char *error = nullptr;
    int w, h;
    EXPECT_FALSE(ko_load_image("missing.png", &pixels, &w, &h, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("missing.png"), std::string::npos) << error;
    free(error);
}

TEST_F(ImageEngine, LoadImageForTextures) {
    uint8_t *pixels = nullptr;
    char *error = nullptr;
    int w = 0, h = 0;
    ASSERT_TRUE(ko_load_image("pattern.png", &pixels, &w, &h, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(pixels[0], 255);   // bottom left: white
    EXPECT_EQ(pixels[12], 255);  // top left: red
    EXPECT_EQ(pixels[13], 0);
    free(pixels);
    ko_texture_format format = KO_TEXTURE_FORMAT_ALPHA;
    ko_texture_type type = KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5;
    ko_pixel_to_texture_format(KO_PIXEL_FORMAT_RGBA8, &format, &type);
    EXPECT_EQ(format, KO_TEXTURE_FORMAT_RGBA);
    EXPECT_EQ(type, KO_TEXTURE_TYPE_UNSIGNED_BYTE);
    format = KO_TEXTURE_FORMAT_RGB;
    ko_pixel_to_texture_format(7, &format, &type);
    EXPECT_EQ(format, KO_TEXTURE_FORMAT_RGB);
}

// A BMP file: the 14-byte file header, then the given info header and the rest.
static std::vector<uint8_t> bmp(uint32_t offset, std::vector<uint8_t> info, size_t tail) {
    std::vector<uint8_t> f = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
    for (int s = 0; s < 32; s += 8) f.push_back((uint8_t)(offset >> s));
    f.insert(f.end(), info.begin(), info.end());
    f.resize(f.size() + tail, 0);
    return f;
}

static std::vector<uint8_t> info40(int32_t w, int32_t h, uint16_t bpp, uint32_t compression) {
    std::vector<uint8_t> i(40, 0);
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int k = 0; k < bytes; k++) i[at + k] = (uint8_t)(v >> (8 * k));
    };
    put(0, 40, 4);
    put(4, (uint32_t)w, 4);
    put(8, (uint32_t)h, 4);
    put(12, 1, 2);
    put(14, bpp, 2);
    put(16, compression, 4);
    return i;
}

TEST(ImageDecode, BmpHeadersStbCannotReadSayWhy) {
    struct {
        const char *what;
        std::vector<uint8_t> file;
        const char *reason;
    } cases[] = {
        {"rle4", bmp(54 + 64, info40(2, 2, 4, 2), 80), "rle bmp images are not supported"},
        {"embedded jpeg", bmp(54, info40(2, 2, 24, 4), 16), "bmp compression 4 is not supported"},
        {"2 bits", bmp(54 + 16, info40(2, 2, 2, 0), 24), "2-bit bmp images are not supported"},
        {"0 bits", bmp(54, info40(2, 2, 0, 0), 8), "0-bit bmp images are not supported"},
        {"unknown header size", bmp(54, {64, 0, 0, 0}, 60), "unknown bmp header (64 bytes)"},
        {"header cut short", bmp(54, {40, 0, 0, 0, 2, 0}, 0), "bmp header cut short"},
        {"pixels inside the header", bmp(20, info40(2, 2, 8, 0), 16), "bmp pixel data overlaps its header"},
        // the absolute height is what the size rule sees
        {"top-down, too tall", bmp(54, info40(2, -20000, 24, 0), 16), "image too large (2 x 20000 pixels)"},
        {"top-down, no room", bmp(54, info40(2, INT32_MIN, 24, 0), 16), "image too large (2 x 2147483648 pixels)"},
        {"top-down, too short", bmp(54, info40(4096, -4096, 24, 0), 16), "image data too short for 4096 x 4096 pixels"},
    };
    for (auto &c : cases) {
        int w = 0, h = 0;
        const char *reason = nullptr;
        uint8_t *pixels = ko_decode_image(c.file.data(), (int)c.file.size(), &w, &h, &reason);
        EXPECT_EQ(pixels, nullptr) << c.what;
        free(pixels);
        EXPECT_STREQ(reason, c.reason) << c.what;
    }
}

// A 16 x 16 JPEG written by libjpeg, progressive or baseline, whose frame header is
// then made to claim a side of 16384: every scan ends at its marker long before the
// picture does.
static std::vector<uint8_t> jpeg_claiming_16384(bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long out_len = 0;
    jpeg_mem_dest(&c, &out, &out_len);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    unsigned char row[16 * 3];
    while (c.next_scanline < 16) {
        for (int x = 0; x < 16 * 3; x++) row[x] = (unsigned char)(x * 5 + c.next_scanline * 9);
        JSAMPROW r = row;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> file(out, out + out_len);
    free(out);
    for (size_t i = 0; i + 9 < file.size(); i++) {
        if (file[i] == 0xff && (file[i + 1] == 0xc0 || file[i + 1] == 0xc2)) {
            file[i + 5] = file[i + 7] = 0x40;  // 16384, big-endian
            file[i + 6] = file[i + 8] = 0x00;
            break;
        }
    }
    return file;
}

TEST(ImageDecode, DamagedJpegDataEndsTheDecode) {
    for (bool progressive : {false, true}) {
        std::vector<uint8_t> file = jpeg_claiming_16384(progressive);
        int w = 0, h = 0;
        const char *reason = nullptr;
        uint8_t *pixels = ko_decode_image(file.data(), (int)file.size(), &w, &h, &reason);
        EXPECT_EQ(pixels, nullptr) << (progressive ? "progressive" : "baseline");
        free(pixels);
        ASSERT_NE(reason, nullptr);
        EXPECT_STREQ(reason, "Corrupt JPEG data: premature end of data segment")
            << (progressive ? "progressive" : "baseline");
    }
}
