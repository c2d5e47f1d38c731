// Scripts on the Metal-build engine over the recording device: the journal of each
// run shows what Metal would have been asked to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "metal_fake.h"
#include "metal_sim_host.h"

// Reports a failed run without stopping the test, since an ASSERT cannot be used in a function
// that returns a value. The caller then works on whatever journal was filled in.
static std::vector<std::string> run(const char *script, int frames) {
    std::vector<std::string> journal;
    std::string error;
    EXPECT_TRUE(ko_metal_sim_run(std::string(KO_TEST_DIR) + "/scripts/" + script, frames, &journal, &error)) << error;
    return journal;
}

// Applies the whole-word rule of metal_fake_lines to a journal held by the test, so lines of an
// earlier run can still be searched after another one has started.
static std::vector<std::string> starting(const std::vector<std::string> &journal, const std::string &word) {
    std::vector<std::string> out;
    for (const std::string &l : journal)
        if (l.rfind(word + " ", 0) == 0 || l == word) out.push_back(l);
    return out;
}

// Compares complete lines, and returns npos when none is equal. Tests use the position to check
// what was asked for immediately afterwards.
static size_t index_of(const std::vector<std::string> &j, const std::string &line, size_t from = 0) {
    for (size_t i = from; i < j.size(); i++)
        if (j[i] == line) return i;
    return std::string::npos;
}

TEST(MetalScripts, EveryFinaliserChecksItsArgument) {
    std::vector<std::string> journal;
    std::string error;
    // The journal is not examined. The verdict is the result of the run itself, with the script's
    // error text as the message.
    EXPECT_TRUE(ko_metal_sim_run(std::string(KO_TEST_DIR) + "/scripts/finalisers", 0, &journal, &error)) << error;
}

TEST(MetalScripts, QuadIntoFramebufferAndWindow) {
    std::vector<std::string> j = run("quad", 1);
    std::vector<std::string> bytes = starting(j, "setVertexBytes");
    ASSERT_EQ(bytes.size(), 2u);
    // The spaces are part of the match: " 1.0 " cannot be found in a line holding -1.0, so the two
    // checks tell the signs apart.
    EXPECT_NE(bytes[0].find(" -1.0 "), std::string::npos) << bytes[0];
    EXPECT_NE(bytes[1].find(" 1.0 "), std::string::npos) << bytes[1];
    std::vector<std::string> passes = starting(j, "renderCommandEncoderWithDescriptor");
    ASSERT_GE(passes.size(), 2u);
    EXPECT_NE(passes.back().find("color=clear/store"), std::string::npos);
    EXPECT_NE(passes.back().find("(0.25 0.5 0.75 1)"), std::string::npos) << passes.back();
    EXPECT_EQ(starting(j, "presentDrawable").size(), 1u);
}

TEST(MetalScripts, TwoFramesBuildTheirPipelinesOnce) {
    // The count of a one-frame run is the yardstick. If pipelines were rebuilt each frame, the
    // second run would show 4 instead of 2, while its draws do double from 2 to 4.
    size_t one = starting(run("quad", 1), "newRenderPipelineStateWithDescriptor").size();
    std::vector<std::string> j = run("quad", 2);
    EXPECT_EQ(one, 2u) << "one for the framebuffer, one for the window";
    EXPECT_EQ(starting(j, "newRenderPipelineStateWithDescriptor").size(), one);
    EXPECT_EQ(starting(j, "drawPrimitives").size(), 4u);
    EXPECT_EQ(starting(j, "presentDrawable").size(), 2u);
}

TEST(MetalScripts, ResizedFramebufferTextureStaysARenderTarget) {
    std::vector<std::string> j = run("resize", 2);
    std::string made;
    // Keeps the last matching line, so when several textures of this size are made, the newest is
    // the one checked.
    for (const std::string &l : j)
        if (l.rfind("newTextureWithDescriptor 70 16x16 ", 0) == 0) made = l;
    ASSERT_FALSE(made.empty());
    EXPECT_NE(made.find(" usage 5 "), std::string::npos) << made;
    // A creation line ends in "-> " and the id, so the text after the last space is the id to look
    // for in the pass lines.
    std::string id = made.substr(made.rfind(' ') + 1);
    bool drawn_into = false;
    for (const std::string &l : starting(j, "renderCommandEncoderWithDescriptor"))
        drawn_into = drawn_into || l.find("color=load/store tex " + id) != std::string::npos;
    EXPECT_TRUE(drawn_into);
}

TEST(MetalScripts, BufferChangedBetweenDrawsGetsAFreshObject) {
    std::vector<std::string> j = run("buffer_change", 2);
    // Rewriting the buffer in place between the draws would make commit write a hazard line, as
    // the first draw's snapshot would no longer match.
    for (const std::string &l : j) EXPECT_EQ(l.rfind("hazard", 0), std::string::npos) << l;
    std::vector<std::string> binds = starting(j, "setVertexBuffer");
    ASSERT_EQ(binds.size(), 4u);
    EXPECT_NE(binds[0].find("first -5"), std::string::npos) << binds[0];
    EXPECT_NE(binds[1].find("first -7"), std::string::npos) << binds[1];
    // Cutting at " offset" leaves the call name and the buffer id, so this compares ids only. The
    // two binds of the first frame must name different objects.
    EXPECT_NE(binds[0].substr(0, binds[0].find(" offset")), binds[1].substr(0, binds[1].find(" offset")));
}

TEST(MetalScripts, FramebufferOnlyFrameStillClearsTheWindow) {
    std::vector<std::string> j = run("framebuffer_only", 1);
    std::vector<std::string> present = starting(j, "presentDrawable");
    ASSERT_EQ(present.size(), 1u);
    // The line ends in the id of the drawable's texture, which ties the clear below to the image
    // that is presented and not to a framebuffer.
    std::string tex = present[0].substr(present[0].rfind(' ') + 1);
    bool cleared = false;
    for (const std::string &l : starting(j, "renderCommandEncoderWithDescriptor"))
        cleared = cleared || l.find("color=clear/store tex " + tex + " (0 0 1 1)") != std::string::npos;
    EXPECT_TRUE(cleared);
}

TEST(MetalScripts, LetterboxBarsStayBlack) {
    std::vector<std::string> j = run("letterbox", 1);
    std::vector<std::string> passes = starting(j, "renderCommandEncoderWithDescriptor");
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_NE(passes[0].find("color=clear/store"), std::string::npos);
    EXPECT_NE(passes[0].find("(0 0 0 1)"), std::string::npos) << passes[0];
    size_t at = index_of(j, passes[0]);
    ASSERT_LT(at + 1, j.size());
    // The load action clears the whole attachment, bars included, so the script's grey has to come
    // as a rectangle. It covers rows 16 to 47 of 64 and leaves 16 black rows above and below.
    EXPECT_EQ(j[at + 1], "drawClearRect 0 16 64 32 (0.5 0.5 0.5 1)");
}

// The built-in fragment programs say mediump: each links, draws, and its colour
// reaches the fragment block as 32-bit floats just past the sign value.
TEST(MetalScripts, BuiltInProgramsLinkAndDraw) {
    std::vector<std::string> j = run("builtins", 1);
    struct {
        const char *what;
        int colour;  // colour(i) of the script; 0: the program has no colour uniform
    } draws[] = {
        {"color", 1},          {"color2d", 2},        {"colors", 0},
        {"colors2d", 0},       {"texture", 0},        {"texture2d", 0},
        {"texturecolor", 3},   {"texturecolor2d", 4}, {"premult_texturecolor2d", 5},
        {"ko.rect", 6},        {"ko.text", 7},        {"ko.sprite", 8},
    };
    const size_t n = sizeof(draws) / sizeof(draws[0]);
    EXPECT_EQ(starting(j, "drawPrimitives").size() + starting(j, "drawIndexedPrimitives").size(), n);
    // Read from the global fake state and not from the journal, so this has to come before any
    // other run resets it.
    ASSERT_EQ(metal_fake.draw_fragment_blocks.size(), n);
    // Block i is paired with draw i, so the table must list the programs in the order the script
    // draws them.
    for (size_t i = 0; i < n; i++) {
        if (!draws[i].colour) continue;
        const std::vector<uint8_t> &block = metal_fake.draw_fragment_blocks[i];
        ASSERT_GE(block.size(), 32u) << draws[i].what;
        float got[4];
        // A lone float fills bytes 0 to 3 and a vec4 must start on a multiple of 16, so the colour
        // lies in bytes 16 to 31 and the block needs at least 32.
        memcpy(got, &block[16], 16);
        // Sixteenths are exact in binary floating point, so plain equality works: colour 1 gives
        // 0.0625 and 0.9375. The different values also show if one program received another's
        // colour.
        float k = draws[i].colour / 16.0f;
        EXPECT_EQ(got[0], k) << draws[i].what;
        EXPECT_EQ(got[1], 1 - k) << draws[i].what;
        EXPECT_EQ(got[2], 0.5f) << draws[i].what;
        EXPECT_EQ(got[3], 1.0f) << draws[i].what;
    }
}

TEST(MetalScripts, FramebufferOnASampledTextureDrawsIntoItsFreshObject) {
    std::vector<std::string> j = run("sampled_target", 1);
    for (const std::string &l : j) EXPECT_EQ(l.rfind("released", 0), std::string::npos) << l;
    // The texture moved (a fresh target made after the window of the frame began),
    // and the last framebuffer pass and the read-back both name the new object.
    std::vector<std::string> passes = starting(j, "renderCommandEncoderWithDescriptor");
    std::vector<std::string> reads = starting(j, "getBytes");
    ASSERT_GE(passes.size(), 2u);
    ASSERT_FALSE(reads.empty());
    std::string target = passes[passes.size() - 2];  // the last one is the window's
    std::string read = reads.back();
    // "getBytes " is 9 characters long, so the id runs from there to the next space.
    std::string id = read.substr(9, read.find(' ', 9) - 9);
    EXPECT_NE(target.find("color=load/store tex " + id + " "), std::string::npos) << target << " / " << read;
    size_t made = index_of(j, "replaceRegion " + id + " 0 0 4 4 level 0 bpr 16");
    ASSERT_NE(made, std::string::npos) << "the read texture is the fresh copy";
    // The order matters: the full 4x4 upload, 16 bytes per row, must come first, or it would
    // overwrite the single changed pixel at 1, 0.
    EXPECT_EQ(j[made + 1], "replaceRegion " + id + " 1 0 1 1 level 0 bpr 4") << "with the changed pixel";
    // The fake answers format 0 for a texture that is not live, so a pipeline with colour format 0
    // could point to a format taken from a released object.
    for (const std::string &l : starting(j, "newRenderPipelineStateWithDescriptor"))
        EXPECT_EQ(l.find(" color 0 "), std::string::npos) << l;
}
