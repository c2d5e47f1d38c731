// The per-frame hooks around the action step and the hand-over of collected ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_actions.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_scene.h"

// The log sink is a plain function pointer with no user data, so the lines are gathered in a
// static that SetUp empties for each test.
static std::vector<std::string> hook_log;
static void hook_sink(const char *line) { hook_log.push_back(line); }

struct FrameHooksTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    void SetUp() override {
        hook_log.clear();
        ko_reset_log_cache();
        // Installed before the engine is created, so messages from its start-up are caught too.
        // TearDown removes it only after the engine is gone.
        ko_set_log_sink(hook_sink);
        e = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        // Script side stand-ins that write down what they were given.
        const char *code =
            "calls = {}"
            " function ko._pre_frame(dt, t) calls[#calls + 1] = string.format('pre %g %s', dt, type(t)) end"
            " function ko._post_frame(...) calls[#calls + 1] = 'post ' .. select('#', ...) end"
            " function ko._execute_actions(list, first, last)"
            "   local s = 'run ' .. first .. '-' .. last"
            "   for i = first, last do s = s .. ' ' .. list[i] end"
            "   calls[#calls + 1] = s"
            "   if fail then error('boom') end"
            " end"
            " scene = ko.group(); scene._actions = {'a', 'b'}"
            " overlay = ko.group(scene); overlay._actions = {'o'}";
        ASSERT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1);
    }
    void TearDown() override {
        ko_destroy_engine(e);
        ko_set_log_sink(nullptr);
    }
    // The pointer stays valid after the pop because the global still holds the node.
    ko_scene_node *global_node(const char *name) {
        lua_getglobal(L, name);
        ko_scene_node *n = (ko_scene_node *)lua_touserdata(L, -1);
        lua_pop(L, 1);
        return n;
    }
    // Copies the Lua list up to its first nil and leaves the stack as it found it, which the
    // lua_gettop checks rely on.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        lua_getglobal(L, "calls");
        for (int i = 1;; i++) {
            lua_rawgeti(L, -1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            out.push_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
};

TEST_F(FrameHooksTest, TwoFramesOfScenesAndOverlays) {
    for (int frame = 0; frame < 2; frame++) {
        ko_pre_frame(L, 0.5);
        EXPECT_TRUE(ko_execute_node_actions(L, global_node("scene")));
        EXPECT_TRUE(ko_execute_node_actions(L, global_node("overlay")));
        ko_post_frame(L);
    }
    // Ranges go on within a frame: the scene fills 1-2, then the overlay adds its own action and
    // the scene's again as 3-5. The second frame must give the same lines, so numbering starts
    // over at 1.
    std::vector<std::string> one = {"pre 0.5 number", "run 1-2 a b", "run 3-5 o a b", "post 0"};
    std::vector<std::string> expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(FrameHooksTest, AFailedHandOverIsLoggedAndReported) {
    ASSERT_EQ(luaL_dostring(L, "fail = true"), 0);
    ko_pre_frame(L, 0.25);
    EXPECT_FALSE(ko_execute_node_actions(L, global_node("scene")));
    // The frame is still closed after the failure, and "post 0" below shows that this hook ran as
    // usual, with no arguments.
    ko_post_frame(L);
    EXPECT_EQ(calls(), (std::vector<std::string>{"pre 0.25 number", "run 1-2 a b", "post 0"}));
    bool logged = false;
    for (auto &l : hook_log) logged = logged || l.find("boom") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(FrameHooksTest, MissingScriptHooksAreLoggedNotRaised) {
    // Calling a nil hook is a Lua error. These functions are called here from outside any
    // protected call, so an error that escaped would end the process.
    ASSERT_EQ(luaL_dostring(L, "ko._pre_frame = nil; ko._execute_actions = nil"), 0);
    ko_pre_frame(L, 0.1);
    EXPECT_FALSE(ko_execute_node_actions(L, global_node("scene")));
    EXPECT_FALSE(hook_log.empty());
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(FrameHooksTest, VeryDeepTreeWarnsAndStillHandsOverWhatItReached) {
    // The chain is 30,000 groups deep, with an action at each end. The walk gives up before the
    // bottom, so only 'top' is handed over, as range 1-1, and the call still counts as a success.
    ASSERT_EQ(luaL_dostring(L,
                            "deep = ko.group(); deep._actions = {'top'}; local n = deep"
                            " for i = 1, 30000 do local c = ko.group(); n:append(c); n = c end"
                            " n._actions = {'bottom'}"),
              0);
    ko_pre_frame(L, 0.1);
    EXPECT_TRUE(ko_execute_node_actions(L, global_node("deep")));
    EXPECT_EQ(calls().back(), "run 1-1 top");
    bool warned = false;
    for (auto &l : hook_log) warned = warned || l.find("WARNING: scene graph too deep") != std::string::npos;
    EXPECT_TRUE(warned);
    // no visit mark was left behind
    EXPECT_EQ(global_node("deep")->flags & KO_NODE_VISITED, 0);
    // A query over the same tree, starting from its root, must still work after the walk that was
    // cut short.
    ASSERT_EQ(luaL_dostring(L, "assert(deep('group') == deep)"), 0) << lua_tostring(L, -1);
}
