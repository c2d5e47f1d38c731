// Framebuffers over the recording GL fake and on Mesa: one packed depth-stencil
// buffer where the context has the format (named in the call log), separate buffers
// otherwise, and the clear with every write mask on.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>

#include "gl_engine_fixture.h"
#include "gl_support.h"
#include "ko_config.h"
#include "ko_framebuffer.h"

typedef std::vector<std::string> lines;

static bool contains(const lines &all, const std::string &text) {
    return std::any_of(all.begin(), all.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// Derived fixtures set version or extensions first and then call this before_init, which hands
// them to the fake; in the other order the fake would get the defaults.
class FramebufferFake : public GlEngineTest {
  protected:
    // Null leaves the fake's own extension string as it is.
    const char *extensions = nullptr;
    const char *version = "2.1 Mesa";
    lines call_log;

    void before_init() override {
        gl_fake.strings[0x1F02] = version;
        if (extensions) gl_fake.strings[0x1F03] = extensions;
        // The call log goes to the scratch directory; the recorder keeps its lines.
        ko_conf_log_gl_calls = true;
        // The recorder holds a pointer to this fixture's member, so it has to be detached before
        // the fixture is destroyed.
        ko_set_gl_log_recorder(&call_log);
    }
    // The base teardown runs while the recorder is still attached, so GL calls it makes can still
    // be logged. The log settings are global and are reset here so that they do not carry over
    // into the next test.
    void TearDown() override {
        GlEngineTest::TearDown();
        ko_set_gl_log_recorder(nullptr);
        ko_close_gllog();
        ko_conf_log_gl_calls = false;
    }
    gl_scratch_dir scratch;
};

// The version stays at 2.1, so the format can come only from the extension, whose name sits
// mid-list to exercise the search past its neighbours.
class PackedContext : public FramebufferFake {
    void before_init() override {
        extensions = "GL_ARB_multitexture GL_EXT_packed_depth_stencil GL_EXT_texture";
        FramebufferFake::before_init();
    }
};

class GlThreeContext : public FramebufferFake {
    void before_init() override {
        version = "3.0 Mesa";
        FramebufferFake::before_init();
    }
};

class NoPackedContext : public FramebufferFake {
    void before_init() override {
        // a prefix of the extension's name is not the extension
        extensions = "GL_EXT_packed_depth_stencil_lookalike GL_EXT_texture";
        FramebufferFake::before_init();
    }
};

// The two true arguments ask for depth and stencil. One renderbuffer must then be stored once and
// attached at both points, with the two separate ids left at 0.
TEST_F(PackedContext, DepthAndStencilShareOnePackedBuffer) {
    EXPECT_TRUE(ko_gl_has_packed_depthstencil());
    ASSERT_EQ(run("fb = ko.framebuffer(ko.texture2d(16), true, true)"), "");
    ko_framebuffer *fb = global_object<ko_framebuffer>("fb");
    ASSERT_NE(fb->depthstencil_renderbuffer, 0u);
    EXPECT_EQ(fb->depth_renderbuffer, 0u);
    EXPECT_EQ(fb->stencil_renderbuffer, 0u);
    // The id is formatted as the fake records it, so it can be spliced into the expected calls.
    std::string rb = hx(fb->depthstencil_renderbuffer);
    EXPECT_EQ(calls("RenderbufferStorage"), (lines{"RenderbufferStorage(0x8D41, 0x88F0, 16, 16)"}));
    EXPECT_EQ(calls("FramebufferRenderbuffer"),
              (lines{"FramebufferRenderbuffer(0x8D40, 0x8D00, 0x8D41, " + rb + ")",
                     "FramebufferRenderbuffer(0x8D40, 0x8D20, 0x8D41, " + rb + ")"}));
    // The fake records enums as hex while the call log spells them out, so the same storage call
    // is checked in both forms.
    EXPECT_TRUE(contains(call_log, "glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 16, 16);"));
    // The streamed message is evaluated only when the expectation fails, so an empty list is not
    // indexed.
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];

    // Resizing makes the packed buffer again at the new size.
    gl_fake.calls.clear();
    ASSERT_EQ(run("fb:resize(32, 8)"), "");
    EXPECT_EQ(calls("RenderbufferStorage"), (lines{"RenderbufferStorage(0x8D41, 0x88F0, 32, 8)"}));
    // One delete of each kind shows that the old pair is released on resize; clearing the calls
    // beforehand keeps creation out of the count.
    EXPECT_EQ(calls("DeleteRenderbuffers").size(), 1u);
    EXPECT_EQ(calls("DeleteFramebuffers").size(), 1u);

    gl_fake.calls.clear();
    // The global was keeping the object reachable. Lua runs a finalizer in one collection and can
    // free the object in a later one, hence two. The C++ pointer fb must not be used from here on.
    ASSERT_EQ(run("fb = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(calls("DeleteRenderbuffers").size(), 1u);
    EXPECT_EQ(calls("DeleteFramebuffers").size(), 1u);
}

TEST_F(GlThreeContext, GlThreeHasThePackedFormatWithoutTheExtension) {
    EXPECT_TRUE(ko_gl_has_packed_depthstencil());
}

TEST_F(NoPackedContext, SeparateBuffersAreTheFallback) {
    EXPECT_FALSE(ko_gl_has_packed_depthstencil());
    ASSERT_EQ(run("fb = ko.framebuffer(ko.texture2d(16), true, true)"), "");
    // Depth is stored before stencil, and the comparison is ordered, so swapping the two
    // allocations would fail here.
    EXPECT_EQ(calls("RenderbufferStorage"), (lines{"RenderbufferStorage(0x8D41, 0x81A6, 16, 16)",
                                                   "RenderbufferStorage(0x8D41, 0x8D48, 16, 16)"}));
    EXPECT_TRUE(contains(call_log, "GL_DEPTH_COMPONENT24"));
    EXPECT_TRUE(contains(call_log, "GL_STENCIL_INDEX8"));
    EXPECT_FALSE(contains(call_log, "GL_DEPTH24_STENCIL8"));
}

TEST_F(NoPackedContext, OnlyDepthOrOnlyStencilNeverUsesThePackedFormat) {
    ASSERT_EQ(run("a = ko.framebuffer(ko.texture2d(8), true) b = ko.framebuffer(ko.texture2d(8), false, true)"), "");
    EXPECT_EQ(calls("RenderbufferStorage"), (lines{"RenderbufferStorage(0x8D41, 0x81A6, 8, 8)",
                                                   "RenderbufferStorage(0x8D41, 0x8D48, 8, 8)"}));
}

TEST_F(NoPackedContext, AnIncompleteFramebufferRaises) {
    // The fake reports this status instead of complete, so even a plain colour attachment has to
    // raise. run returns the error text, which is empty on success.
    gl_fake.framebuffer_status = 0x8CDD;
    std::string err = run("ko.framebuffer(ko.texture2d(8))");
    EXPECT_NE(err.find("framebuffer incomplete"), std::string::npos) << err;
}

// The clear planes of every flag combination, with the masks sent before each clear.
TEST_F(NoPackedContext, ClearTurnsEveryWriteMaskOnFirst) {
    ASSERT_EQ(run("fb = ko.framebuffer(ko.texture2d(8), true, true)"), "");
    // The arguments are colour, depth and stencil, and an omitted one counts as true. So "true,
    // false" drops only depth: 0x4000 + 0x400 = 0x4400.
    struct clear_case {
        const char *args;
        const char *mask;  // glClear bits: colour 0x4000, depth 0x100, stencil 0x400
    };
    const clear_case cases[] = {
        {"", "0x4500"},          {"false", "0x500"},        {"true, false", "0x4400"},
        {"true, true, false", "0x4100"}, {"false, false, true", "0x400"},
    };
    for (const clear_case &c : cases) {
        gl_fake.calls.clear();
        ASSERT_EQ(run(std::string("fb:clear(") + c.args + ")"), "");
        std::vector<std::string> names = gl_fake_call_names();
        // Gives the index of the first call with that name, or the list's size when there is none.
        // A missing mask call therefore fails the less-than checks, and a missing Clear is caught
        // by the exact comparison at the end of the loop.
        auto at = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
        EXPECT_LT(at("ColorMask"), at("Clear")) << c.args;
        EXPECT_LT(at("DepthMask"), at("Clear")) << c.args;
        EXPECT_LT(at("StencilMask"), at("Clear")) << c.args;
        EXPECT_LT(at("Disable"), at("Clear")) << "scissor off first: " << c.args;
        // The masks are expected whatever planes are chosen: "false" skips colour, yet ColorMask
        // must still be sent, exactly once.
        EXPECT_EQ(calls("ColorMask"), (lines{"ColorMask(1, 1, 1, 1)"}));
        EXPECT_EQ(calls("DepthMask"), (lines{"DepthMask(1)"}));
        EXPECT_EQ(calls("StencilMask"), (lines{"StencilMask(0xFF)"}));
        EXPECT_EQ(calls("Clear"), (lines{"Clear(" + std::string(c.mask) + ")"})) << c.args;
    }
    gl_fake.calls.clear();
    // With no plane selected, glClear must not be called at all, not even with a zero mask.
    ASSERT_EQ(run("fb:clear(false, false, false)"), "");
    EXPECT_TRUE(calls("Clear").empty());
    // the render state's bound copies agree with what was sent
    EXPECT_TRUE(ko_global_render_state->bound_color_mask.red);
    EXPECT_TRUE(ko_global_render_state->bound_depth_test.mask);
    EXPECT_EQ(ko_global_render_state->bound_stencil_test.write_mask, 0xFFu);
    EXPECT_FALSE(ko_global_render_state->bound_scissor.enabled);
}

// Mesa's software renderer, the driver the issue found refusing separate buffers.
TEST(FramebufferMesa, DepthAndStencilTogetherAreCompleteWithThePackedFormat) {
    std::string error;
    ASSERT_TRUE(gl_test_open_real_context(&error)) << error;
    gl_test_reset_settings();
    // The order matters: the entry points are looked up through SDL once a context is open, and
    // ko_init_gl needs them loaded.
    ASSERT_TRUE(ko_load_gl_entry_points(SDL_GL_GetProcAddress));
    ko_init_gl();
    EXPECT_TRUE(ko_gl_has_packed_depthstencil());
    unsigned tex = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, tex);
    // Null pixels allocate the level without filling it. The attachment needs an image with a
    // size, or the framebuffer could not be complete.
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 16, 16, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                            nullptr);
    unsigned fb = ko_create_framebuffer();
    ko_bind_framebuffer(fb);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, tex);
    unsigned rb = ko_create_renderbuffer();
    ko_bind_renderbuffer(rb);
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24_STENCIL8, 16, 16);
    // The same renderbuffer goes to both attachment points, the arrangement the fake-based packed
    // test expects from ko.framebuffer.
    ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, rb);
    ko_set_framebuffer_renderbuffer(KO_STENCIL_ATTACHMENT, rb);
    // EXPECT rather than ASSERT lets the test go on to delete its objects when the status is
    // wrong.
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);
    ko_bind_framebuffer(0);
    ko_delete_framebuffer(fb);
    ko_delete_renderbuffer(rb);
    ko_delete_texture(tex);
    // The context stays open: closing it unloads the driver, whose blocks the leak
    // checker would then report.
    gl_test_reset_settings();
}
