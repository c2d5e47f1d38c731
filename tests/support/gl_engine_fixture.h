// A full engine over the recording GL fake: the graphics layer is brought up on the
// fake before the engine starts, so scripts can make programs, textures and
// framebuffers and the test reads back every call they caused.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl_fake.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_renderer.h"
#include "ko_test_host.h"

class GlEngineTest : public ::testing::Test {
  protected:
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;

    static std::vector<std::string> &log_lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void sink(const char *line) { log_lines().push_back(line); }

    // Scripted answers (attributes, extensions) that must be in place before init.
    virtual void before_init() {}

    void SetUp() override {
        ko_destroy_gl();
        gl_fake_install();
        before_init();
        ko_init_gl();
        ko_reset_log_cache();
        log_lines().clear();
        ko_set_log_sink(sink);
        ko_test_host_set_project_dir(KO_TEST_DIR);
        engine = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(engine, nullptr);
        L = engine->L;
        gl_fake.calls.clear();
    }
    void TearDown() override {
        if (engine) ko_destroy_engine(engine);
        ko_destroy_gl();
        ko_set_log_sink(nullptr);
        ko_reset_log_cache();
    }

    // Runs code; returns "" or the error message.
    std::string run(const std::string &code) {
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
            return msg;
        }
        return "";
    }
    template <typename T>
    T *global_object(const char *name) {
        lua_getglobal(L, name);
        T *p = (T *)lua_touserdata(L, -1);
        lua_pop(L, 1);
        return p;
    }
    // Renders the scene node in the global of that name into a 64x64 target.
    void render(const char *name) {
        ko_scene_node *root = global_object<ko_scene_node>(name);
        static const double ortho[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        ko_global_render_state->do_render(&root, 1, 0, false, 0, 0, 0, 1, 0, 0, 0, 64, 64, 64, 64, ortho, false);
    }
    // The calls of that name since the last clear, as text ("DrawArrays(0x4, 0, 3)").
    static std::vector<std::string> calls(const std::string &name) {
        std::vector<std::string> out;
        for (const gl_call &c : gl_fake_calls(name)) out.push_back(c.text());
        return out;
    }
};

// GL type words the fake answers for active variables.
enum : unsigned {
    FAKE_GL_FLOAT = 0x1406,
    FAKE_GL_INT = 0x1404,
    FAKE_GL_FLOAT_VEC2 = 0x8B50,
    FAKE_GL_FLOAT_VEC3 = 0x8B51,
    FAKE_GL_FLOAT_VEC4 = 0x8B52,
    FAKE_GL_FLOAT_MAT4 = 0x8B5C,
    FAKE_GL_SAMPLER_2D = 0x8B5E,
};
