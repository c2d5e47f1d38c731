/*
 * Tests the layer between C++ objects and Lua: type checks by metatable id, fields and properties,
 * references held by an object, enums, protected calls and module loading. GlueTest starts a light
 * engine for each test, registers three object types, an enum if its slot is free, and a module t
 * on it, and collects log output in lines. Some tests pass short Lua snippets to run(), which
 * returns the result or the error as text, and search that text for the expected words; others
 * work on the Lua stack directly and check that its height is restored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_test_host.h"
#include "ko_userdata.h"

// Shared by sink and the tests; SetUp empties it, and a test that counts lines clears it again
// before the calls it measures.
static std::vector<std::string> lines;
static void sink(const char *line) { lines.push_back(line); }

// A test object with one native property, a read-only one and a method.
struct test_node : ko_nonatomic_userdata {
    double size = 1;
};

static int get_size(lua_State *L, void *obj) {
    lua_pushnumber(L, ((test_node *)obj)->size);
    return 1;
}
// The new value is at stack index 3, after the object and the key, as in a Lua __newindex call.
// luaL_checknumber raises when it is not a number.
static int set_size(lua_State *L, void *obj) {
    ((test_node *)obj)->size = luaL_checknumber(L, 3);
    return 0;
}
static int get_kind(lua_State *L, void *) {
    lua_pushliteral(L, "node");
    return 1;
}
static const ko_property size_prop = {get_size, set_size};
// A null setter makes the property read-only: assigning to kind raises "field 'kind' is readonly".
static const ko_property kind_prop = {get_kind, nullptr};

static int l_describe(lua_State *L) {
    lua_pushliteral(L, "a node");
    return 1;
}
static int l_new_node(lua_State *L) {
    ko_new_object<test_node>(L, KO_SCENE_NODE_MT);
    return 1;
}
// The C++ type is the same as for l_new_node; only the metatable id differs, and that id is what
// the type checks compare.
static int l_new_wrap(lua_State *L) {
    ko_new_object<test_node>(L, KO_WRAP_NODE_MT);
    return 1;
}
static int l_new_window(lua_State *L) {
    ko_new_object<test_node>(L, KO_WINDOW_MT);
    return 1;
}
static int l_check_window(lua_State *L) {
    ko_check_metatable_id(L, KO_WINDOW_MT, 2);
    return 0;
}
static int l_check_node(lua_State *L) {
    ko_check_metatable_id(L, KO_SCENE_NODE_MT, 1);
    return 0;
}
static int l_nargs2(lua_State *L) {
    lua_pushinteger(L, ko_check_nargs(L, 2));
    return 1;
}

// green and verde share the value 1: both names are accepted, and reading 1 back gives verde, the
// later one. The null name ends the list.
static const ko_enum_value colours[] = {{"red", 0}, {"green", 1}, {"verde", 1}, {nullptr, 0}};
static int l_colour(lua_State *L) {
    lua_pushinteger(L, ko_get_enum_raw(L, 98, 1));
    return 1;
}
static int l_colour_name(lua_State *L) {
    ko_push_enum_raw(L, 98, (int)luaL_checkinteger(L, 1));
    return 1;
}

// Each test gets its own engine and state, so types, globals and log lines of one test do not
// reach the next. SetUp leaves the Lua stack empty, which tests rely on when they compare
// lua_gettop with fixed numbers.
struct GlueTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    void SetUp() override {
        lines.clear();
        ko_set_log_sink(sink);
        // A light engine leaves the node and window ids unregistered for this test's types.
        e = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        lua_newtable(L);
        // The metatable stays on the stack while the index functions, properties and methods go
        // in; ko_register_metatable then takes it off.
        ko_set_default_index_func(L);
        ko_set_default_newindex_func(L);
        ko_register_property(L, "size", &size_prop);
        ko_register_property(L, "kind", &kind_prop);
        lua_pushcfunction(L, l_describe);
        lua_setfield(L, -2, "describe");
        ko_register_metatable(L, "scene_node", KO_SCENE_NODE_MT, 0);
        // Left empty: wrap_node gets its methods and properties from the parent id passed below.
        lua_newtable(L);
        ko_register_metatable(L, "wrap_node", KO_WRAP_NODE_MT, KO_SCENE_NODE_MT);
        lua_newtable(L);
        ko_set_default_index_func(L);
        ko_register_metatable(L, "window", KO_WINDOW_MT, 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, 98);
        // Slot 98 holds true until a module fills it. Registering an enum over a filled slot ends
        // the process, so it is done only when the slot is free.
        bool free_slot = lua_type(L, -1) == LUA_TBOOLEAN;
        lua_pop(L, 1);
        if (free_slot) ko_register_enum(L, 98, colours);
        has_enum = free_slot;
        static const luaL_Reg funcs[] = {
            {"new_node", l_new_node},       {"new_wrap", l_new_wrap},     {"new_window", l_new_window},
            {"check_window", l_check_window}, {"check_node", l_check_node}, {"nargs2", l_nargs2},
            {"colour", l_colour},           {"colour_name", l_colour_name}, {nullptr, nullptr},
        };
        ko_open_module(L, "t", funcs);
    }
    void TearDown() override {
        // Taken off first, so that lines logged during teardown do not reach sink.
        ko_set_log_sink(nullptr);
        ko_destroy_engine(e);
    }
    bool has_enum = false;

    // Runs code and returns its last result as text: "nil" for nil, "?" for a value without a
    // string form, such as a boolean or a table (hence tostring in the snippets), and "error: "
    // plus the message when it raises. Success clears the whole stack, so values a test had pushed
    // before are gone too.
    std::string run(const char *code) {
        if (luaL_dostring(L, code) != 0) {
            std::string err = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + err;
        }
        std::string r = lua_isnoneornil(L, -1) ? "nil" : lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_settop(L, 0);
        return r;
    }
};

TEST_F(GlueTest, TypeCheckMessages) {
    struct {
        const char *code;
        const char *expected;
    } cases[] = {
        {"t.check_window(1, t.new_wrap())", "expecting a value of type 'window' at position 2 (got 'wrap_node')"},
        {"t.check_window(1, {})", "expecting a value of type 'window' at position 2 (got 'table')"},
        {"t.check_window(1, setmetatable({}, _metatable_registry.window))",
         "expecting a value of type 'window' at position 2 (got 'table')"},
        {"t.check_window(1, 7)", "expecting a value of type 'window' at position 2 (got 'number')"},
        {"t.check_window(1)", "expecting a value of type 'window' at position 2 (got 'no value')"},
        {"t.check_node(t.new_window())", "expecting a value of type 'scene_node' at position 1 (got 'window')"},
    };
    for (auto &c : cases) {
        std::string r = run(c.code);
        EXPECT_NE(r.find(c.expected), std::string::npos) << c.code << " -> " << r;
    }
    EXPECT_EQ(run("t.check_node(t.new_wrap()) return 'ok'"), "ok") << "a child type passes its parent's test";
    EXPECT_EQ(run("return tostring(_metatable_registry.wrap_node._parent_mt == _metatable_registry.scene_node)"), "true");
    EXPECT_EQ(run("return t.new_wrap():describe()"), "a node") << "children inherit methods";
}

// Type tests read a userdata's metatable from its header: whatever changes the
// metatable after a value was first tested must change the answer too.
TEST_F(GlueTest, TypeTestsFollowMetatableChanges) {
    EXPECT_TRUE(ko_fast_type_tests()) << "this VM's userdata header was not recognised";
    // The first four rows check a value, swap its metatable and check again, so a remembered first
    // answer would be caught. A nil or foreign metatable turns the reported type into plain
    // 'userdata'. In the fifth row the first check already fails, so its swap never runs and the
    // message names scene_node. The last row sets the metatable the value already has, which must
    // still pass.
    struct {
        const char *code;
        const char *expected;
    } cases[] = {
        {"local w = t.new_window() t.check_window(1, w) "
         "debug.setmetatable(w, _metatable_registry.wrap_node) t.check_window(1, w)",
         "expecting a value of type 'window' at position 2 (got 'wrap_node')"},
        {"local n = t.new_wrap() t.check_node(n) debug.setmetatable(n, _metatable_registry.window) t.check_node(n)",
         "expecting a value of type 'scene_node' at position 1 (got 'window')"},
        {"local n = t.new_node() t.check_node(n) debug.setmetatable(n, nil) t.check_node(n)",
         "expecting a value of type 'scene_node' at position 1 (got 'userdata')"},
        {"local n = t.new_node() t.check_node(n) debug.setmetatable(n, {}) t.check_node(n)",
         "expecting a value of type 'scene_node' at position 1 (got 'userdata')"},
        {"local n = t.new_node() t.check_window(1, n) debug.setmetatable(n, _metatable_registry.window) "
         "t.check_window(1, n) return 'ok'",
         "expecting a value of type 'window' at position 2 (got 'scene_node')"},
        {"local w = t.new_window() debug.setmetatable(w, _metatable_registry.window) t.check_window(1, w) "
         "return 'ok'",
         "ok"},
    };
    for (auto &c : cases) {
        std::string r = run(c.code);
        EXPECT_NE(r.find(c.expected), std::string::npos) << c.code << " -> " << r;
    }
    // A light userdata never passes, even with an engine metatable.
    lua_pushlightuserdata(L, (void *)&lines);
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_WINDOW_MT);
    lua_setmetatable(L, -2);
    EXPECT_EQ(ko_check_metatable_id_no_err(L, KO_WINDOW_MT, -1), nullptr);
    EXPECT_EQ(ko_get_type(L, -1), LUA_TLIGHTUSERDATA);
    // Light userdata share one metatable across the state, so it is removed again here.
    lua_pushnil(L);
    lua_setmetatable(L, -2);
    lua_settop(L, 0);
}

TEST_F(GlueTest, FieldsAndProperties) {
    // Functions stored on an object as get_area and set_area act as the property area: with only a
    // setter it reads as nil, with only a getter it is read-only. Numeric keys read as nil in
    // these rows, even after size is set, and writing one raises an error that shows the key as
    // '<unknown>'.
    struct {
        const char *code;
        const char *expected;
    } cases[] = {
        {"return tostring(t.new_node().print)", "nil"},
        {"return tostring(t.new_node()[1])", "nil"},  // not the metatable id
        {"local n = t.new_node() n.size = 2 return tostring(n[2])", "nil"},
        {"return tostring(t.new_node().size)", "1"},
        {"local n = t.new_node() n.size = 5 return tostring(n.size)", "5"},
        {"local n = t.new_node() n.kind = 1", "field 'kind' is readonly"},
        {"local n = t.new_node() n.describe = 3", "attempt set field 'describe' to value of type number"},
        {"local n = t.new_node() n[1] = 3", "attempt set field '<unknown>' to value of type number"},
        {"local n = t.new_node() n[1.5] = {}", "attempt set field '<unknown>' to value of type table"},
        {"local n = t.new_node() n.colour = 'red' return n.colour", "red"},
        {"local n = t.new_node() n.get_area = function(self) return self.size * 10 end return tostring(n.area)",
         "10"},
        {"local n = t.new_node() local seen n.set_area = function(self, v) seen = v end n.area = 5 "
         "return tostring(seen) .. tostring(n.area)",
         "5nil"},
        {"local n = t.new_node() n.get_area = function() return 1 end n.area = 2", "field 'area' is readonly"},
        {"local n = t.new_node() n.get_area = function() return 7 end return tostring(n.get_area())", "7"},
        {"local long = string.rep('p', 60) local n = t.new_node() "
         "n['get_' .. long] = function() return 'long ok' end return n[long]",
         "long ok"},
        {"local n = t.new_wrap() n.size = 3 return tostring(n.size)", "3"},
    };
    for (auto &c : cases) {
        std::string r = run(c.code);
        EXPECT_NE(r.find(c.expected), std::string::npos) << c.code << " -> " << r;
    }
}

TEST_F(GlueTest, ReferenceChain) {
    // run() empties the stack, so the node made next sits at index 1, where the last check looks
    // for it.
    ASSERT_EQ(run("return 1"), "1");
    l_new_node(L);
    test_node *n = (test_node *)lua_touserdata(L, -1);
    EXPECT_EQ(n->num_refs, -1);
    lua_pushliteral(L, "a");
    int ra = n->ref(L, -1);
    lua_pushliteral(L, "b");
    int rb = n->ref(L, -1);
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 2);
    n->unref(L, ra);
    lua_pushliteral(L, "c");
    EXPECT_EQ(n->ref(L, -1), 1) << "a released slot is reused first";
    // num_refs is not the number of live values: two are held here, b and c, yet it is 3 and the
    // next new reference gets 4.
    EXPECT_EQ(n->num_refs, 3);
    lua_pushliteral(L, "d");
    EXPECT_EQ(n->ref(L, -1), 4);
    n->pushref(L, 1);
    EXPECT_STREQ(lua_tostring(L, -1), "c");
    lua_pushliteral(L, "e");
    // Replaces b in slot 2 and keeps the number, so a holder of 2 now reads e.
    n->reref(L, 2, -1);
    n->pushref(L, 2);
    EXPECT_STREQ(lua_tostring(L, -1), "e");
    n->pushref(L, LUA_NOREF);
    EXPECT_TRUE(lua_isnil(L, -1));
    // push finds the same userdata without any lookup.
    n->push(L);
    lua_pushvalue(L, 1);
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 0);
}

TEST_F(GlueTest, ReferencesKeepValuesAlive) {
    l_new_node(L);
    test_node *n = (test_node *)lua_touserdata(L, -1);
    lua_newtable(L);
    lua_pushliteral(L, "kept");
    lua_setfield(L, -2, "tag");
    int r = n->ref(L, -1);
    // From here on only the node's reference holds the table; the node itself is still on the
    // stack.
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    n->pushref(L, r);
    lua_getfield(L, -1, "tag");
    EXPECT_STREQ(lua_tostring(L, -1), "kept");
    lua_settop(L, 0);
}

TEST_F(GlueTest, ArgumentCountsAndEnums) {
    EXPECT_NE(run("t.nargs2(1)").find("expecting at least 2 arguments"), std::string::npos);
    EXPECT_EQ(run("return tostring(t.nargs2(1, 2, 3))"), "3");
    EXPECT_NE(run("ko._setmetatable({})").find("expecting at least 2 arguments"), std::string::npos);
    EXPECT_NE(run("ko._getter_key()").find("expecting at least 1 argument"), std::string::npos);
    if (!has_enum) GTEST_SKIP() << "slot 98 is taken by a module in this build";
    struct {
        const char *code;
        const char *expected;
    } cases[] = {
        {"return tostring(t.colour('green'))", "1"},
        {"return tostring(t.colour('verde'))", "1"},
        {"return t.colour_name(1)", "verde"},  // the name listed last is read back
        {"return tostring(t.colour_name(7))", "nil"},
        {"t.colour('blue')", "invalid enum value 'blue'"},
        {"t.colour({})", "invalid enum value 'table'"},
        {"t.colour(1)", "invalid enum value '1'"},  // numbers are not names
        {"t.colour('2')", "invalid enum value '2'"},
    };
    for (auto &c : cases) {
        std::string r = run(c.code);
        EXPECT_NE(r.find(c.expected), std::string::npos) << c.code << " -> " << r;
    }
    // EXPECT_EXIT runs the call in a child process, so ending it with code 1 does not stop the
    // tests. SetUp already registered slot 98.
    EXPECT_EXIT(ko_register_enum(L, 98, colours), ::testing::ExitedWithCode(1), "enum 98 already initialized");
}

TEST_F(GlueTest, ProtectedCallsAndTheMessageHandler) {
    // A raising function: exactly one line (the script handler's text), stack restored.
    lua_pushinteger(L, 99);
    ASSERT_EQ(luaL_loadstring(L, "local a = ... error('broken ' .. a)"), 0);
    lua_pushliteral(L, "thing");
    lines.clear();
    EXPECT_FALSE(ko_call(L, 1, 0));
    // The 99 pushed first is all that remains: the function, its argument and the message are
    // gone.
    EXPECT_EQ(lua_gettop(L), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("broken thing"), std::string::npos);
    EXPECT_NE(lines[0].find("stack traceback"), std::string::npos);
    lua_settop(L, 0);

    // Success leaves the results.
    ASSERT_EQ(luaL_loadstring(L, "return 1, 2"), 0);
    EXPECT_TRUE(ko_call(L, 0, 2));
    EXPECT_EQ(lua_gettop(L), 2);
    lua_settop(L, 0);

    // Four ways the script handler can fail: it raises, is missing, returns nil, or ko is no
    // table. Each time the log must still hold the first error with a traceback.
    struct {
        const char *setup;
        const char *expected;
    } handlers[] = {
        {"ko._traceback = function() error('handler broke') end", "original failure"},
        {"ko._traceback = nil", "original failure"},
        {"ko._traceback = function() return nil end", "original failure"},
        {"_saved_ko = ko ko = 5", "original failure"},
    };
    for (auto &h : handlers) {
        ASSERT_EQ(luaL_dostring(L, "_saved_tb = ko._traceback _saved_ko = ko"), 0);
        ASSERT_EQ(luaL_dostring(L, h.setup), 0);
        ASSERT_EQ(luaL_loadstring(L, "error('original failure')"), 0);
        lines.clear();
        EXPECT_FALSE(ko_call(L, 0, 0));
        EXPECT_EQ(lua_gettop(L), 0) << h.setup;
        ASSERT_FALSE(lines.empty()) << h.setup;
        EXPECT_NE(lines.back().find(h.expected), std::string::npos) << h.setup << " -> " << lines.back();
        EXPECT_NE(lines.back().find("stack traceback"), std::string::npos) << h.setup;
        // ko comes first, because the last row set it to 5 and a number has no fields to assign.
        ASSERT_EQ(luaL_dostring(L, "ko = _saved_ko ko._traceback = _saved_tb"), 0);
    }
}

TEST_F(GlueTest, CallingTheScriptSide) {
    ASSERT_EQ(luaL_dostring(L, "function ko._echo(a, b) return a + b end"), 0);
    lua_pushinteger(L, 2);
    lua_pushinteger(L, 3);
    // Arguments go on the stack before the call, without the function: ko_call_korvan looks up
    // ko._echo itself.
    ASSERT_TRUE(ko_call_korvan(L, "_echo", 2, 1));
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    lua_settop(L, 0);

    lines.clear();
    lua_pushinteger(L, 1);
    // A missing function fails like a raising one: false, arguments dropped and one log line.
    EXPECT_FALSE(ko_call_korvan(L, "_missing", 1, 0));
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(lines.size(), 1u);

    // With no ko table: one log line however often, stack restored.
    ASSERT_EQ(luaL_dostring(L, "_saved_ko = ko ko = 'nope'"), 0);
    lines.clear();
    // Three failed calls give one line together; each still removes its two arguments.
    for (int i = 0; i < 3; i++) {
        lua_pushinteger(L, 1);
        lua_pushinteger(L, 2);
        EXPECT_FALSE(ko_call_korvan(L, "_echo", 2, 0));
        EXPECT_EQ(lua_gettop(L), 0);
    }
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_EQ(luaL_dostring(L, "ko = _saved_ko"), 0);
}

TEST_F(GlueTest, OptionalEntryPoints) {
    lines.clear();
    lua_pushinteger(L, 1);
    // False means either not defined or failed; the log tells them apart, as only a failure writes
    // a line.
    EXPECT_FALSE(ko_call_korvan_if_defined(L, "_not_written_yet", 1));
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_TRUE(lines.empty()) << "an undefined entry point is skipped quietly";
    ASSERT_EQ(luaL_dostring(L, "function ko._seen(a) seen_value = a end"), 0);
    lua_pushinteger(L, 7);
    EXPECT_TRUE(ko_call_korvan_if_defined(L, "_seen", 1));
    EXPECT_EQ(run("return tostring(seen_value)"), "7");
    ASSERT_EQ(luaL_dostring(L, "function ko._seen() error('inside') end"), 0);
    EXPECT_FALSE(ko_call_korvan_if_defined(L, "_seen", 0));
    EXPECT_EQ(lines.size(), 1u) << "a defined one that fails is logged";
}

TEST_F(GlueTest, ModulesAndScripts) {
    static const luaL_Reg first[] = {{"first_fn", l_describe}, {nullptr, nullptr}};
    static const luaL_Reg second[] = {{"second_fn", l_describe}, {nullptr, nullptr}};
    ko_open_module(L, "ko", first);
    // Opening the same name again adds to the existing table, so first_fn is still there.
    ko_open_module(L, "ko", second);
    EXPECT_EQ(run("return tostring(ko.first_fn ~= nil and ko.second_fn ~= nil and package.loaded.ko == ko)"), "true");
    ko_open_module(L, nullptr, first);
    EXPECT_EQ(run("return first_fn()"), "a node");

    // The script is called with a table as its first argument; t.x = 1 would raise on nil.
    const char *good = "local t = ... t.x = 1 ran_script = type(t)";
    EXPECT_TRUE(ko_run_script(L, good, (int)strlen(good), "good.lua"));
    EXPECT_EQ(run("return ran_script"), "table");
    lines.clear();
    const char *bad = "this is not lua";
    EXPECT_FALSE(ko_run_script(L, bad, (int)strlen(bad), "conf.lua"));
    ASSERT_EQ(lines.size(), 1u);
    // The chunk name stands at the start of the message as given, with no [string "..."] around
    // it.
    EXPECT_EQ(lines[0].rfind("conf.lua:1:", 0), 0u) << lines[0];
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(GlueTest, StrictGlobals) {
    // Installed in this test only, as others create plain globals such as seen_value, which would
    // raise here.
    ko_set_globals_metatable(L);
    EXPECT_NE(run("newglobal = 1").find("attempt to set global 'newglobal'"), std::string::npos);
    EXPECT_NE(run("return nothing_here").find("attempt to reference missing global 'nothing_here'"),
              std::string::npos);
    EXPECT_EQ(run("return type(ko)"), "table");
}
