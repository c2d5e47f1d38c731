/*
 * Starts light and full engines and checks what start-up leaves in the Lua state and what teardown
 * does. ko_init_engine reads globals such as ko_version and ko_conf_support_email, so a test sets
 * them before the call and puts them back after it. check_slots walks the reserved registry slots,
 * where true marks a slot no module has filled, and eval reads fields of ko as text. The teardown
 * test compares the steps written to the GL call log, whose order matters: Lua is closed before
 * its allocator goes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_test_host.h"
#include "ko_userdata.h"

// Slots that only a full engine's modules may fill.
static bool full_engine_slot(int slot) {
    if (slot == KO_PARAM_NAME_TABLE_REF || slot == KO_TAG_TABLE_REF || slot == KO_WINDOW_TABLE_REF ||
        slot == KO_ACTION_TABLE_REF || slot == KO_ROOT_AUDIO_NODE_REF)
        return true;
    if (slot >= KO_WINDOW_MT && slot <= KO_AUDIO_NODE_MT + 8) return true;  // windows, GPU objects, nodes, audio
    if (slot >= 106 && slot <= 113) return true;                            // node and window enumerations
    return false;
}

static void check_slots(lua_State *L, bool light) {
    for (int slot = KO_RESERVED_REFS_START; slot < KO_RESERVED_REFS_END; slot++) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, slot);
        int t = lua_type(L, -1);
        bool placeholder = t == LUA_TBOOLEAN && lua_toboolean(L, -1);
        // Both kinds of engine must fill these two and the traceback slot; a placeholder is not
        // accepted here.
        if (slot == KO_REQUIRE_CACHE_REF || slot == KO_METATABLE_REGISTRY_REF) {
            EXPECT_EQ(t, LUA_TTABLE) << slot;
        } else if (slot == KO_TRACEBACK_FUNC_REF) {
            EXPECT_EQ(t, LUA_TFUNCTION) << slot;
        } else if (slot == 85) {
            EXPECT_TRUE(placeholder) << "85 is never assigned";
        } else if (light && full_engine_slot(slot)) {
            EXPECT_TRUE(placeholder) << "a light engine must not fill slot " << slot;
        } else if (slot >= 29 && slot <= 97 && !placeholder) {
            // A filled metatable slot holds its own id and a type name; the typed view
            // metatables all report the one view id.
            ASSERT_EQ(t, LUA_TTABLE) << slot;
            lua_rawgeti(L, -1, 1);
            bool typed_view = slot >= KO_F32_VIEW_MT && slot <= KO_U32E_VIEW_MT;
            EXPECT_EQ(lua_tointeger(L, -1), typed_view ? KO_VIEW_MT : slot) << slot;
            lua_pop(L, 1);
            lua_getfield(L, -1, "tname");
            EXPECT_EQ(lua_type(L, -1), LUA_TSTRING) << slot;
            lua_pop(L, 1);
        } else if (slot >= 98 && slot <= 113 && !placeholder) {
            EXPECT_EQ(t, LUA_TTABLE) << slot;
        }
        // Takes the slot's value off again, so the loop keeps the stack level.
        lua_pop(L, 1);
    }
    // The metatable registry is also the global _metatable_registry.
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_METATABLE_REGISTRY_REF);
    lua_getglobal(L, "_metatable_registry");
    // Raw equality of tables means the same table, not an equal copy.
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);
}

// tostring makes nil and booleans comparable as text; an expression that raises yields its
// message, so the comparison fails and shows it.
static std::string eval(lua_State *L, const char *expr) {
    std::string code = std::string("return tostring(") + expr + ")";
    if (luaL_dostring(L, code.c_str()) != 0) return std::string("error: ") + lua_tostring(L, -1);
    std::string r = lua_tostring(L, -1);
    lua_pop(L, 1);
    return r;
}

TEST(Engine, LightEngineSlotsAndFields) {
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->light);
    check_slots(e->L, true);
    lua_State *L = e->L;
    EXPECT_EQ(eval(L, "ko.platform"), "linux");
    EXPECT_EQ(eval(L, "ko.platform_ptrsize"), "8");
    // The expected text drops one leading v, if there is one, just as the engine must.
    EXPECT_EQ(eval(L, "ko.version"), std::string(ko_version).substr(ko_version[0] == 'v' ? 1 : 0));
    // File names can be appended to it directly.
    EXPECT_EQ(eval(L, "ko.app_data_dir:sub(-1)"), "/");
    EXPECT_EQ(eval(L, "type(ko.app_base_dir)"), "string");
    EXPECT_EQ(eval(L, "ko.support_email"), "nil");
    EXPECT_EQ(eval(L, "#arg"), "0");
    EXPECT_EQ(eval(L, "base == _G and package.loaded.string == string"), "true");
    EXPECT_EQ(eval(L, "type(mathv)"), "table");
    EXPECT_EQ(eval(L, "ko.window"), "nil") << "a light engine has no windows";
#if defined(KO_LUAJIT)
    // jit.status() returns several values; the "and" keeps only the first, which tells whether the
    // compiler is on.
    EXPECT_EQ(eval(L, "type(jit) == 'table' and jit.status()"), "true") << "the compiler must be on";
#endif
    ko_destroy_engine(e);
}

TEST(Engine, FullEngineSlotsArgsAndVersion) {
    const char *saved = ko_version;
    ko_version = "1.2.3-plain";
    ko_conf_support_email = "help@example.com";
    char a1[] = "first", a2[] = "second";
    char *argv[] = {a1, a2};
    ko_engine *e = ko_init_engine(false, 2, argv);
    // Put back before the first assertion, so a failed one cannot leave the globals changed for
    // later tests.
    ko_version = saved;
    ko_conf_support_email = nullptr;
    ASSERT_NE(e, nullptr);
    check_slots(e->L, false);
    EXPECT_EQ(eval(e->L, "ko.version"), "1.2.3-plain") << "a version without a leading v is kept whole";
    EXPECT_EQ(eval(e->L, "ko.support_email"), "help@example.com");
    // The count comes first: 2 arguments, then "first" and "second", numbered from arg[1].
    EXPECT_EQ(eval(e->L, "#arg .. arg[1] .. arg[2]"), "2firstsecond");
    ko_destroy_engine(e);
}

TEST(Engine, VersionDropsLeadingV) {
    const char *saved = ko_version;
    ko_version = "v9.8";
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ko_version = saved;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(eval(e->L, "ko.version"), "9.8");
    ko_destroy_engine(e);
}

TEST(Engine, TeardownWritesItsStepsToTheCallLog) {
    std::vector<std::string> log;
    ko_set_gl_log_recorder(&log);
    // Only teardown may write here: a line logged by ko_init_engine would break the comparison.
    ko_destroy_engine(ko_init_engine(false, 0, nullptr));
    std::vector<std::string> full = {"// destroy audio", "// close lua", "// destroy allocator", "// reset log cache"};
    EXPECT_EQ(log, full);
    log.clear();
    ko_destroy_engine(ko_init_engine(true, 0, nullptr));
    std::vector<std::string> light = {"// close lua", "// destroy allocator", "// reset log cache"};
    EXPECT_EQ(log, light);

    // -nocloselua keeps the state: only the audio step is written.
    log.clear();
    ko_engine *e = ko_init_engine(false, 0, nullptr);
    ko_conf_no_close_lua = true;
    ko_destroy_engine(e);
    ko_conf_no_close_lua = false;
    EXPECT_EQ(log, std::vector<std::string>{"// destroy audio"});
    // With the flag set, ko_destroy_engine leaves e itself allocated too, so the test reads it and
    // releases the three parts below.
    ASSERT_NE(e->L, nullptr);
    EXPECT_EQ(eval(e->L, "1 + 1"), "2") << "the state is still usable";
    ko_set_gl_log_recorder(nullptr);
    // Closing the state frees its memory through the allocator, so the allocator goes second and e
    // last.
    lua_close(e->L);
    ko_destroy_allocator(e->allocator);
    free(e);
}

TEST(Engine, RepeatedCreateAndDestroy) {
    for (int i = 0; i < 50; i++) {
        // Alternates light (even i) and full engines, so each kind starts after the other was torn
        // down.
        ko_engine *e = ko_init_engine(i % 2 == 0, 0, nullptr);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(luaL_dostring(e->L, "local t = {} for i = 1, 1000 do t[i] = {tostring(i)} end"), 0);
        ko_destroy_engine(e);
    }
}
