// A full engine on the test host, driven the way a host drives audio: the sync and
// the block fill under the audio lock, in whatever order a test asks for. Blocks come
// back planar, channel after channel.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_audio.h"
#include "ko_audio_nodes.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_test_host.h"
#include "ko_time.h"

class AudioTest : public ::testing::Test {
  protected:
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;
    int frames = 256;  // block length; at least the 128-frame fades unless a test says otherwise

    static std::vector<std::string> &log_lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void sink(const char *line) { log_lines().push_back(line); }

    void SetUp() override {
        ko_reset_log_cache();
        log_lines().clear();
        ko_set_log_sink(sink);
        ko_test_host_set_project_dir(std::string(KO_TEST_DIR) + "/data");
        engine = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(engine, nullptr);
        L = engine->L;
        run(R"(
            root = ko.root_audio_node()
            -- An audio buffer of one channel whose frame k holds f(k).
            function samples(n, f, rate, channels)
                channels = channels or 1
                local b = ko.buffer(n * 4 * channels)
                local v = b:view("float")
                for c = 0, channels - 1 do
                    for k = 0, n - 1 do v[c * n + k + 1] = f(k, c) end
                end
                return ko.audio_buffer(b, channels, rate or 44100)
            end
            function ones(n) return samples(n, function() return 1 end) end
            function ramp(n) return samples(n, function(k) return k end) end
        )");
    }
    void TearDown() override {
        ko_conf_audio_mute = false;
        ko_conf_audio_channels = 2;
        ko_conf_audio_sample_rate = 44100;
        ko_conf_audio_interpolate_samples = 128;
        if (engine) ko_destroy_engine(engine);
        ko_set_log_sink(nullptr);
        ko_reset_log_cache();
    }

    void run(const std::string &code) {
        int status = luaL_loadbuffer(L, code.data(), code.size(), "=test");
        if (status == 0) status = lua_pcall(L, 0, 0, 0);
        ASSERT_EQ(status, 0) << lua_tostring(L, -1);
        lua_settop(L, 0);
    }
    // The error a chunk raises, or "" when it runs.
    std::string error_of(const std::string &code) {
        std::string msg;
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0)
            msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_settop(L, 0);
        return msg;
    }
    std::string eval(const std::string &expr) {
        std::string code = "return tostring(" + expr + ")";
        std::string out;
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0)
            out = std::string("error: ") + lua_tostring(L, -1);
        else
            out = lua_tostring(L, -1);
        lua_settop(L, 0);
        return out;
    }
    void sync() {
        ko_lock_audio();
        ko_sync_audio_graph(L);
        ko_unlock_audio();
    }
    std::vector<float> fill(int channels = 2) {
        std::vector<float> out((size_t)channels * frames, 0.0f);
        ko_audio_bus bus(channels, frames, out.data());
        ko_lock_audio();
        ko_fill_audio_bus(&bus);
        ko_unlock_audio();
        return out;
    }
    // Left channel of a stereo block.
    std::vector<float> left(const std::vector<float> &block) {
        return std::vector<float>(block.begin(), block.begin() + frames);
    }
    std::vector<float> right(const std::vector<float> &block) {
        return std::vector<float>(block.begin() + frames, block.begin() + 2 * frames);
    }
    // The states of a node's live entries, in order.
    std::vector<int> live_states(ko_audio_node *n) {
        std::vector<int> s;
        for (int i = 0; i < n->live_children.size; i++) s.push_back(n->live_children.items[i].state);
        return s;
    }
    ko_audio_node *node(const std::string &global) {
        lua_getglobal(L, global.c_str());
        ko_audio_node *n = (ko_audio_node *)ko_check_metatable_id_no_err(L, KO_AUDIO_NODE_MT, -1);
        lua_pop(L, 1);
        return n;
    }
    bool logged(const std::string &line) {
        for (auto &l : log_lines())
            if (l == line) return true;
        return false;
    }
};

// Fade-in factor of frame k over n frames, as the renderer computes it.
inline float fade_in(int k, int n = 128) { return k < n ? (float)k / (float)n : 1.0f; }
