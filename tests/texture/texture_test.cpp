// Textures over the recording GL fake: what creation sends, mipmaps generated only
// when they are missing, dirty rows of a backing buffer, and the finaliser.
#include <gtest/gtest.h>

#include "gl_engine_fixture.h"
#include "ko_texture2d.h"

// Runs scripts that create and change textures and checks the GL calls that a fake has recorded,
// so no real window or pixels are needed. A test runs a Lua chunk, then reads the recorded calls,
// the object behind a Lua global, or the running total of texture memory. The record keeps growing
// within a test, so steps that count calls clear it first. Tests that compare totals run the Lua
// collector twice before their baseline, so that older garbage cannot shift the figure halfway.
typedef std::vector<std::string> lines;

typedef GlEngineTest TextureFake;

TEST_F(TextureFake, CreationSetsNearestAndClampAndUploadsLevelZero) {
    ASSERT_EQ(run("t = ko.texture2d(4, 2)"), "");
    // Without the first of these the texture would be unusable: GL's default minifying filter
    // needs mipmaps, and creation sends level zero alone.
    EXPECT_EQ(calls("TexParameteri"), (lines{"TexParameteri(0xDE1, 0x2801, 9728)", "TexParameteri(0xDE1, 0x2800, 9728)",
                                             "TexParameteri(0xDE1, 0x2802, 33071)",
                                             "TexParameteri(0xDE1, 0x2803, 33071)"}));
    std::vector<gl_call> image = gl_fake_calls("TexImage2D");
    ASSERT_EQ(image.size(), 1u);
    // TexImage2D takes target, level and internal format before the size, so arguments 3 and 4 are
    // width and height.
    EXPECT_EQ(image[0].args[3] + "x" + image[0].args[4], "4x2");
}

TEST_F(TextureFake, MipmapsAreGeneratedOnlyWhenMissing) {
    ASSERT_EQ(run("t = ko.texture2d(64)"), "");
    struct step {
        const char *code;
        size_t generated;
    };
    // The steps share one texture, so their order matters. The first builds the levels and the
    // next two find them present. Going to 'linear' gives them up, which is why the fifth step has
    // to generate again.
    const step steps[] = {
        {"t.minfilter = 'linear_mipmap_linear'", 1},
        {"t.minfilter = 'linear_mipmap_linear'", 0},
        {"t.minfilter = 'nearest_mipmap_linear'", 0},
        {"t.minfilter = 'linear'", 0},
        {"t.minfilter = 'nearest_mipmap_nearest'", 1},
        {"t.filter = 'nearest'", 0},
        {"t.filter = 'linear'", 0},
    };
    for (const step &s : steps) {
        gl_fake.calls.clear();
        ASSERT_EQ(run(s.code), "") << s.code;
        EXPECT_EQ(gl_fake_calls("GenerateMipmap").size(), s.generated) << s.code;
    }
}

// The sub-images a flush of the backing buffer sends, as "x y w h".
static lines sub_images() {
    lines out;
    // Arguments 0 and 1 are target and level; 2 to 5 are the x and y offsets, width and height.
    for (const gl_call &c : gl_fake_calls("TexSubImage2D"))
        out.push_back(c.args[2] + " " + c.args[3] + " " + c.args[4] + " " + c.args[5]);
    // Added after all the sub-images, so the result does not show how uploads and mipmap calls
    // were interleaved.
    for (size_t i = 0; i < gl_fake_calls("GenerateMipmap").size(); i++) out.push_back("mipmap");
    gl_fake.calls.clear();
    return out;
}

TEST_F(TextureFake, DirtyBytesOfTheBackingBufferUploadAsRowsOrOnePartialRow) {
    ASSERT_EQ(run("img = ko.image_buffer(4, 4) t = ko.texture2d(img) bytes = img.buffer:view('ubyte')"), "");
    ko_texture2d *t = global_object<ko_texture2d>("t");
    ko_buffer *b = t->backing_buffer();
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->is_dirty()) << "creation flushed the new buffer";
    EXPECT_TRUE(sub_images().empty()) << "and did not upload twice";
    struct dirty_case {
        const char *code;
        lines expected;
    };
    // A row is 4 pixels of 4 bytes, 16 in all, and Lua counts from 1. So bytes[21] is byte 20,
    // which is row 1, pixel 1. Bytes 15 and 16 lie in two rows, and a range over several rows is
    // sent as whole rows.
    const dirty_case cases[] = {
        {"bytes[21] = 1", {"1 1 1 1"}},                           // one pixel
        {"img.buffer:view('ubyte', 16, 1, 8):set(1)", {"0 1 2 1"}},  // two pixels of one row
        {"bytes[16] = 1 bytes[17] = 1", {"0 0 4 2"}},              // the last of a row, the first of the next
        {"bytes[64] = 1", {"3 3 1 1"}},
    };
    for (const dirty_case &c : cases) {
        ASSERT_EQ(run(c.code), "") << c.code;
        b->update_if_dirty();
        EXPECT_EQ(sub_images(), c.expected) << c.code;
    }
    ASSERT_EQ(run("t.minfilter = 'nearest_mipmap_nearest' bytes[1] = 0"), "");
    // Changing the filter generates mipmaps by itself; dropping that call leaves just what the
    // flush of bytes[1] sends.
    gl_fake.calls.clear();
    b->update_if_dirty();
    EXPECT_EQ(sub_images(), (lines{"0 0 1 1", "mipmap"})) << "mipmapped textures regenerate their levels";
}

TEST_F(TextureFake, TheFinaliserDeletesTheTextureAndItsBytesFromTheTotal) {
    ASSERT_EQ(run("collectgarbage() collectgarbage() t = ko.texture2d(32, 16)"), "");
    double with = ko_total_texture_memory();
    gl_fake.calls.clear();
    ASSERT_EQ(run("t = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(calls("DeleteTextures").size(), 1u);
    EXPECT_EQ(calls("BindTexture"), (lines{"BindTexture(0xDE1, 0x0)"}));
    // 512 pixels of 4 bytes, so 2048 bytes leave the total.
    EXPECT_DOUBLE_EQ(with - ko_total_texture_memory(), 32 * 16 * 4);
}

TEST_F(TextureFake, ResizingAFramebufferMovesTheTotalWithTheTexture) {
    ASSERT_EQ(run("collectgarbage() collectgarbage() t = ko.texture2d(16) fb = ko.framebuffer(t)"), "");
    double before = ko_total_texture_memory();
    ASSERT_EQ(run("fb:resize(32, 16)"), "");
    // The texture grows from 256 to 512 pixels, which adds 1024 bytes.
    EXPECT_DOUBLE_EQ(ko_total_texture_memory() - before, (32 * 16 - 16 * 16) * 4);
    ASSERT_EQ(run("fb = nil t = nil collectgarbage() collectgarbage()"), "");
    // Freeing must take off the resized 2048 bytes, not the 1024 of creation: before + 1024 - 2048
    // is before - 1024.
    EXPECT_DOUBLE_EQ(ko_total_texture_memory(), before - 16 * 16 * 4);
}

TEST_F(TextureFake, WithoutAWindowThereAreNoTexturesOrPrograms) {
    // Only the graphics side goes; the Lua state lives on, so the scripts below still run and
    // reach the check.
    ko_destroy_gl();
    std::string err = run("ko.texture2d(4)");
    EXPECT_NE(err.find("you need to create a window before creating a texture"), std::string::npos) << err;
    err = run("ko.texture2d()");
    EXPECT_NE(err.find("you need to create a window before creating a texture"), std::string::npos)
        << "before the argument check: " << err;
    err = run("ko.program()");
    EXPECT_NE(err.find("you need to create a window before creating a shader program"), std::string::npos) << err;
}
