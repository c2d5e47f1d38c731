// The start-up scripts of every engine, driven from a light engine. Lua test files
// under light/ run here with testlib; some get engine types made up for the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ko_embedded.h"
#include "ko_engine.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_test_host.h"
#include "ko_userdata.h"

// Starts a light engine for each test, feeds it Lua text or a Lua test file, and checks what was
// logged and what scripts can reach. The fixture points the log sink at its own list of lines;
// test_capture_log redirects the sink for the length of one call and then puts it back. Where the
// engine lacks node or value types, a test registers simple ones, reruns the start-up script that
// must see them, and only then runs the Lua file. Checks of log.txt use the host's data directory,
// which stays the same for the whole process.
static std::vector<std::string> *captured = nullptr;
static void capture_sink(const char *line) {
    if (captured) captured->push_back(line);
}

static std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The host hands out a malloc'd copy, so it is freed here once the string holds the text.
static std::string data_dir() {
    char *d = ko_get_data_path();
    std::string s = d;
    free(d);
    return s;
}

// test_capture_log(fn, ...) -> lines, ok, err, as in the Lua test runner.
static int l_capture_log(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    std::vector<std::string> lines;
    // The new list lives in this call's frame, so captured must leave it before the return.
    // Keeping the outer pointer lets captures nest: an inner call takes its lines for itself, and
    // the outer list goes on filling afterwards.
    std::vector<std::string> *outer = captured;
    captured = &lines;
    ko_set_log_sink(capture_sink);
    int status = lua_pcall(L, lua_gettop(L) - 1, 1, 0);
    captured = outer;
    ko_set_log_sink(outer ? capture_sink : nullptr);
    lua_createtable(L, (int)lines.size(), 0);
    for (size_t i = 0; i < lines.size(); i++) {
        lua_pushstring(L, lines[i].c_str());
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_pushboolean(L, status == 0);
    // The stack is now result, lines, ok, so -3 is the first value fn returned or, if it failed,
    // the error value. Copying it to the top gives the promised order.
    lua_pushvalue(L, -3);
    return 3;
}

// ---- engine types made up for the tests ----

// fake_node(id): an engine object of a registered node type.
static int l_fake_node(lua_State *L) {
    int id = (int)luaL_checkinteger(L, 1);
    ko_new_object<ko_nonatomic_userdata>(L, id);
    return 1;
}

// A userdata whose metatable is an empty table that was never registered, for checks that must
// tell engine objects from foreign ones.
static int l_bare_userdata(lua_State *L) {
    lua_newuserdata(L, 8);
    lua_newtable(L);
    lua_setmetatable(L, -2);
    return 1;
}

static void register_node_types(lua_State *L) {
    // scene_node holds `kind`; translate brings its own `special` (false) and `own`.
    lua_newtable(L);
    lua_pushstring(L, "node");
    lua_setfield(L, -2, "kind");
    ko_set_default_index_func(L);
    ko_register_metatable(L, "scene_node", KO_SCENE_NODE_MT, 0);

    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_register_metatable(L, "bind", KO_BIND_MT, KO_SCENE_NODE_MT);

    // A false value of its own differs from a missing one: a lookup that only tests for truth
    // would pass over special and go on to the parent type.
    lua_newtable(L);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "special");
    // The chunk returns a function, which dostring leaves on the stack for the setfield below.
    luaL_dostring(L, "return function() return 'translate own' end");
    lua_setfield(L, -2, "own");
    ko_set_default_index_func(L);
    ko_register_metatable(L, "translate", KO_TRANSLATE_MT, KO_SCENE_NODE_MT);

    lua_register(L, "fake_node", l_fake_node);
    lua_register(L, "bare_userdata", l_bare_userdata);
    lua_pushinteger(L, KO_BIND_MT);
    lua_setglobal(L, "BIND");
    lua_pushinteger(L, KO_TRANSLATE_MT);
    lua_setglobal(L, "TRANSLATE");
}

// Value types with the record layout and field access of the math module: vecN
// reads components by number, matN columns by number, quat its angle and axis.
static int value_size(int id) {
    // Components for a vector, columns (and so rows) for a matrix. A quat takes the default of 4.
    switch (id) {
        case KO_VEC2_MT: return 2;
        case KO_VEC3_MT: return 3;
        case KO_VEC4_MT: return 4;
        case KO_MAT2_MT: return 2;
        case KO_MAT3_MT: return 3;
        case KO_MAT4_MT: return 4;
        default: return 4;
    }
}

// n counts doubles, not components: a mat3 passes 9. The block is uninitialised, so each caller
// fills it. Lua owns it, and it stays on top of the stack as the result.
static double *push_value(lua_State *L, int id, int n) {
    double *d = (double *)lua_newuserdata(L, sizeof(double) * (size_t)n);
    ko_set_metatable(L, d, id);
    return d;
}

static int vec_index(lua_State *L) {
    int id = ko_get_type(L, 1);
    int n = value_size(id);
    double *d = (double *)lua_touserdata(L, 1);
    // A key that is not a number becomes 0, which lies outside 1..n and so reads as nil, like an
    // index past the end.
    lua_Integer i = lua_type(L, 2) == LUA_TNUMBER ? lua_tointeger(L, 2) : 0;
    if (i >= 1 && i <= n) lua_pushnumber(L, d[i - 1]);
    else lua_pushnil(L);
    return 1;
}

static int mat_index(lua_State *L) {
    int id = ko_get_type(L, 1);
    int n = value_size(id);
    double *d = (double *)lua_touserdata(L, 1);
    lua_Integer c = lua_type(L, 2) == LUA_TNUMBER ? lua_tointeger(L, 2) : 0;
    if (c < 1 || c > n) {
        lua_pushnil(L);
        return 1;
    }
    // Relies on the vec2, vec3 and vec4 ids being consecutive: n = 3 gives KO_VEC2_MT + 1, the id
    // of vec3. The column is a copy, so it does not alias the matrix.
    double *col = push_value(L, KO_VEC2_MT + n - 2, n);
    // Elements are stored column by column: in a mat3, column 2 takes d[3], d[4] and d[5].
    for (int r = 0; r < n; r++) col[r] = d[(c - 1) * n + r];
    return 1;
}

static int quat_index(lua_State *L) {
    double *q = (double *)lua_touserdata(L, 1);
    const char *k = lua_tostring(L, 2);
    if (k && strcmp(k, "angle") == 0) {
        // The stored w is the cosine of half the angle, hence the doubling.
        lua_pushnumber(L, 2 * acos(q[3]));
    } else if (k && strcmp(k, "axis") == 0) {
        double *a = push_value(L, KO_VEC3_MT, 3);
        double w2 = q[3] * q[3];
        // With no rotation the sine of the half angle is 0 and the division below would fail, so
        // the z axis is reported instead.
        if (w2 >= 1) {
            a[0] = a[1] = 0;
            a[2] = 1;
        } else {
            // The length of the x, y, z part follows from w for a unit quaternion. For a quarter
            // turn about z, q is (0, 0, 0.707, 0.707), s is 0.707 and the axis comes back as (0,
            // 0, 1).
            double s = sqrt(1 - w2);
            for (int i = 0; i < 3; i++) a[i] = q[i] / s;
        }
    } else {
        lua_pushnil(L);
    }
    return 1;
}

static int vec_new(lua_State *L) {
    // One function serves all three vector types; the closure made in register_value_types carries
    // the id. Components left out become 0.
    int id = (int)lua_tointeger(L, lua_upvalueindex(1));
    int n = value_size(id);
    double *d = push_value(L, id, n);
    for (int i = 0; i < n; i++) d[i] = luaL_optnumber(L, i + 1, 0);
    return 1;
}

// matN() is the identity; matN(e1, ..., eNN) takes the elements column by column.
static int mat_new(lua_State *L) {
    int id = (int)lua_tointeger(L, lua_upvalueindex(1));
    int n = value_size(id);
    int nargs = lua_gettop(L);
    double *d = push_value(L, id, n * n);
    // Diagonal elements are n + 1 apart: for n = 3 these are 0, 4 and 8. Once one argument is
    // given, all n * n are required, and a missing one raises an error.
    for (int i = 0; i < n * n; i++) d[i] = nargs ? luaL_checknumber(L, i + 1) : (i % (n + 1) == 0 ? 1 : 0);
    return 1;
}

// quat(angle, axis)
static int quat_new(lua_State *L) {
    double angle = luaL_checknumber(L, 1);
    // Raises unless the second argument is a vec3. The axis is used as given, so it must have
    // length 1 for quat_index to get the same angle and axis back.
    double *axis = (double *)ko_check_metatable_id(L, KO_VEC3_MT, 2);
    double *q = push_value(L, KO_QUAT_MT, 4);
    for (int i = 0; i < 3; i++) q[i] = axis[i] * sin(angle / 2);
    q[3] = cos(angle / 2);
    return 1;
}

// Fills in the math table of the running engine. The order of names must match the order of the
// type ids, since both are reached through the same i.
static void register_value_types(lua_State *L) {
    const char *names[] = {"vec2", "vec3", "vec4", "mat2", "mat3", "mat4", "quat"};
    lua_getglobal(L, "math");
    // An absolute index, because the setfield in the loop runs with the closure on top of the
    // table.
    int math = lua_gettop(L);
    for (int i = 0; i < 7; i++) {
        int id = KO_VEC2_MT + i;
        lua_newtable(L);
        lua_pushcfunction(L, i < 3 ? vec_index : i < 6 ? mat_index : quat_index);
        lua_setfield(L, -2, "__index");
        ko_register_metatable(L, names[i], id, 0);
        lua_pushinteger(L, id);
        lua_pushcclosure(L, i < 3 ? vec_new : i < 6 ? mat_new : quat_new, 1);
        lua_setfield(L, math, names[i]);
    }
    lua_pop(L, 1);
}

// config_chunk() -> the stored "lua/config.lua" as a function, which nothing else runs.
static int l_config_chunk(lua_State *L) {
    const ko_embedded_file *f = ko_get_embedded_file("lua/config.lua");
    if (!f) return luaL_error(L, "lua/config.lua is not embedded");
    // The leading @ makes Lua treat the name as a file name, so messages start with
    // embedded-lua/config.lua. A syntax error leaves its message on the stack, and lua_error
    // raises it.
    if (luaL_loadbuffer(L, f->data, f->size, "@embedded-lua/config.lua") != 0) return lua_error(L);
    return 1;
}

static bool has_metatable(lua_State *L, const char *name) {
    lua_getglobal(L, "_metatable_registry");
    lua_getfield(L, -1, name);
    bool has = lua_istable(L, -1);
    lua_pop(L, 2);
    return has;
}

// ---- fixture ----

class Scripts : public testing::Test {
protected:
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;
    // What was logged outside test_capture_log since SetUp or the last clear.
    std::vector<std::string> lines;

    void SetUp() override {
        ko_test_host_set_project_dir(KO_TEST_DIR);
        engine = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(engine, nullptr);
        L = engine->L;
        lua_register(L, "test_capture_log", l_capture_log);
        // Set only after start-up, so lines logged while the engine came up are not counted by the
        // tests.
        captured = &lines;
        ko_set_log_sink(capture_sink);
    }
    void TearDown() override {
        // The sink goes before the engine, so nothing logged during its destruction reaches the
        // list.
        ko_set_log_sink(nullptr);
        captured = nullptr;
        ko_destroy_engine(engine);
    }

    // Runs one of the scripts again, after the test gave the engine more types.
    void rerun(const char *name) { ASSERT_TRUE(run_embedded_script(L, name)) << name; }

    // Runs light/<file> with testlib; every test in it must pass.
    void run_lua_tests(const char *file) {
        std::string lib = std::string(KO_SOURCE_DIR) + "/tests/support/testlib.lua";
        ASSERT_EQ(luaL_loadfile(L, lib.c_str()), 0);
        ASSERT_TRUE(ko_call(L, 0, 0));
        std::string path = std::string(KO_TEST_DIR) + "/light/" + file;
        ASSERT_EQ(luaL_loadfile(L, path.c_str()), 0) << lua_tostring(L, -1);
        ASSERT_TRUE(ko_call(L, 0, 0));
        lua_getglobal(L, "_run_tests");
        // The file above only defined its tests; this call runs them and returns the numbers
        // passed and failed.
        ASSERT_TRUE(ko_call(L, 0, 2));
        int passed = (int)lua_tointeger(L, -2);
        int failed = (int)lua_tointeger(L, -1);
        lua_pop(L, 2);
        EXPECT_EQ(failed, 0) << file;
        // Without this, a file that registered no tests would count as a success.
        EXPECT_GT(passed, 0) << file;
    }

    // False means the script failed to load or run. The name shows up in messages and tracebacks,
    // which the tests below compare.
    bool run_script(const char *text, const char *name) {
        return ko_run_script(L, text, (int)strlen(text), name);
    }
};

TEST_F(Scripts, LightEngineHasTheFirstFiveScriptsOnly) {
    // The last condition is the negative one: save_state must be absent in a light engine.
    const char *code =
        "return type(ko._traceback) == 'function' and type(ko.type) == 'function' and type(log) == 'function'"
        " and type(log1) == 'function' and type(noglobals) == 'function' and type(table.tostring) == 'function'"
        " and type(ko._register_pre_frame_func) == 'function' and ko.save_state == nil";
    ASSERT_EQ(luaL_loadstring(L, code), 0);
    ASSERT_TRUE(ko_call(L, 0, 1));
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_pop(L, 1);
}

TEST_F(Scripts, FrameHooksAndPurchases) { run_lua_tests("frame_hooks.lua"); }

TEST_F(Scripts, StoredConfigScript) {
    lua_register(L, "config_chunk", l_config_chunk);
    run_lua_tests("config_script.lua");
}

TEST_F(Scripts, FieldsReachSubtypes) {
    // Made-up types must not replace real ones of the same names, so the test is skipped when the
    // engine has them.
    if (has_metatable(L, "scene_node")) GTEST_SKIP() << "node types exist in the light engine";
    register_node_types(L);
    rerun("lua/setup.lua");
    run_lua_tests("type_tree.lua");
}

TEST_F(Scripts, ValuesPrintAndLoadBack) {
    // If the engine has its own value types, they are tested as they are; otherwise extra.lua runs
    // again after the registration.
    if (!has_metatable(L, "vec2")) {
        register_value_types(L);
        rerun("lua/extra.lua");
    }
    run_lua_tests("values.lua");
}

// The error text of a failed script call: logged, and kept in log.txt.
TEST_F(Scripts, ScriptErrorWritesLogFile) {
    std::string log_file = data_dir() + "log.txt";
    // The data directory is shared by all tests of the process, so an earlier error may have left
    // a file here.
    remove(log_file.c_str());

    lines.clear();
    EXPECT_FALSE(run_script("local function f(t)\n  return t.x\nend\nf(nil)\n", "game.lua"));
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = lines[0];
    EXPECT_EQ(text.rfind("game.lua:2: attempt to index", 0), 0u) << text;
    EXPECT_NE(text.find("\nstack traceback:\n    game.lua:2: in "), std::string::npos) << text;
    EXPECT_NE(text.find("\n    game.lua:4: in main chunk"), std::string::npos) << text;
    EXPECT_EQ(text.find('\t'), std::string::npos) << text;
    EXPECT_EQ(text.find("[C]"), std::string::npos) << text;
    EXPECT_EQ(read_text(log_file), text + "\n");

    // A later log() adds to the file instead of starting it again.
    EXPECT_TRUE(run_script("log('after %d', 1)", "later.lua"));
    EXPECT_EQ(read_text(log_file), text + "\nlater.lua:1: after 1\n");

    // A further error replaces the file: it holds the latest error.
    lines.clear();
    EXPECT_FALSE(run_script("error('second')", "again.lua"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("again.lua:1: second", 0), 0u) << lines[0];
    EXPECT_EQ(read_text(log_file), lines[0] + "\n");
}

TEST_F(Scripts, ErrorInsideAScriptOfTheLibraryNamesIt) {
    lines.clear();
    EXPECT_FALSE(run_script("\ntable.append(nil, {})\n", "game.lua"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("embedded-lua/extra.lua:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\n    game.lua:2: in main chunk"), std::string::npos) << lines[0];
}

TEST_F(Scripts, TracebackOfOnlyNativeFramesIsTheMessage) {
    lines.clear();
    // Calling error straight from C leaves no Lua function on the stack: there is no position to
    // put in front and no frame worth listing, so the message stays bare.
    lua_getglobal(L, "error");
    lua_pushstring(L, "plain message");
    EXPECT_FALSE(ko_call(L, 1, 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "plain message");
}
