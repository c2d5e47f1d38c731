// How the collector is paced while the main module runs: few cycles while a scene is
// built, garbage still collected, and the script's own pause kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ko_engine.h"
#include "ko_lua.h"

// The chunk's helpers: cycles counted by an object finalised at the end of each one
// (the chains of earlier chunks stop counting).
static const char *const cycle_counter =
    "cycles = 0\n"
    "generation = (generation or 0) + 1\n"
    "local mine = generation\n"
    "local function sentinel()\n"
    "    local mt = {__gc = function() if generation == mine then cycles = cycles + 1; sentinel() end end}\n"
    "    if newproxy then local p = newproxy(true); getmetatable(p).__gc = mt.__gc\n"
    "    else setmetatable({}, mt) end\n"
    "end\n"
    "sentinel()\n";

// Runs code as the main module (or as a plain call) and returns the global "result".
static std::string run(lua_State *L, const std::string &code, bool as_main_module) {
    std::string chunk = std::string(cycle_counter) + code;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=main")) return lua_tostring(L, -1);
    bool ok = as_main_module ? ko_call_main_module(L, 0, 0) : lua_pcall(L, 0, 0, 0) == 0;
    if (!ok) return "error";
    lua_getglobal(L, "result");
    std::string r = lua_tostring(L, -1) ? lua_tostring(L, -1) : "nil";
    lua_pop(L, 1);
    return r;
}

static int pause_of(lua_State *L) {
    int p = lua_gc(L, LUA_GCSETPAUSE, 200);
    lua_gc(L, LUA_GCSETPAUSE, p);
    return p;
}

// About 60 MB kept, made in small objects as a scene is.
static const char *const build =
    "keep = {}\n"
    "for i = 1, 400000 do keep[i] = {i, i + 1, {x = i}} end\n"
    "result = cycles\n";

TEST(MainModuleGc, FewCyclesWhileBuildingAndThePauseComesBack) {
    int cycles[2];
    for (int as_main = 0; as_main < 2; as_main++) {
        ko_engine *e = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(e, nullptr);
        int before = pause_of(e->L);
        cycles[as_main] = std::stoi(run(e->L, build, as_main == 1));
        EXPECT_EQ(pause_of(e->L), before) << "the pause before the module comes back";
        ko_destroy_engine(e);
    }
    // The plain pace marks the growing heap at every doubling (at 4x: four times on the
    // way to 60 MB); the main module's at 16x, then not before 128 MiB more.
    EXPECT_GE(cycles[0], 4);
    EXPECT_LE(cycles[1] * 2, cycles[0]) << "plain " << cycles[0] << ", main module " << cycles[1];
}

TEST(MainModuleGc, GarbageIsStillCollected) {
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    // 1.1 GB of short-lived strings (different at every sampled character: Lua 5.1 hashes
    // only some of a long one): the heap grows by the allowance (128 MiB) over
    // what is live, and by what is made while a cycle runs, not by all of it.
    std::string r = run(e->L,
                        "local top = 0\n"
                        "for i = 1, 300 do\n"
                        "    local t = {}\n"
                        "    for k = 1, 1000 do t[k] = string.rep(i * 1000 + k .. ',', 500) end\n"
                        "    t = nil\n"
                        "    top = math.max(top, collectgarbage('count'))\n"
                        "end\n"
                        "result = string.format('%d %d', math.floor(top), cycles)\n",
                        true);
    int top_kb = 0, cycles = 0;
    ASSERT_EQ(sscanf(r.c_str(), "%d %d", &top_kb, &cycles), 2) << r;
    EXPECT_LT(top_kb, 400 * 1024) << "heap top " << top_kb << " KB";
    EXPECT_GE(cycles, 3);
    ko_destroy_engine(e);
}

TEST(MainModuleGc, TheScriptsOwnPauseIsKept) {
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    lua_State *L = e->L;
    // Set before any cycle ends, and again after several have.
    EXPECT_EQ(run(L, "collectgarbage('setpause', 150)\nresult = 'ok'\n", true), "ok");
    EXPECT_EQ(pause_of(L), 150);
    lua_gc(L, LUA_GCSETPAUSE, 200);
    EXPECT_EQ(run(L,
                  "keep = {}\n"
                  "for i = 1, 200000 do keep[i] = {i} end\n"
                  "collectgarbage('setpause', 170)\n"
                  "for i = 1, 400000 do keep[i] = {i, {}} end\n"
                  "result = 'ok'\n",
                  true),
              "ok");
    EXPECT_EQ(pause_of(L), 170);
    ko_destroy_engine(e);
}
