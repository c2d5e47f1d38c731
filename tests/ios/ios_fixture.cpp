/*
 * Builds and tears down an iOS host over the fakes for each test, and gives tests two ways in: C++
 * helpers that evaluate Lua in the engine, and Lua globals that drive the fakes. SetUp installs
 * the fakes and an empty bundle, launch writes main.lua and starts the host, then frame, run,
 * number, text or run_lua_tests act on the engine. The fake_* functions read and change the shared
 * fake_ios state or call the host's event entry points as the system would. Since that state is
 * global, TearDown has to put it back before the next test.
 */
#include "ios_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ko_audio.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_ios.h"
#include "ko_logging.h"

// A plain function, because the log sink is a bare function pointer; it reaches the lines through
// the static log() without needing a fixture object.
static void sink(const char *line) { IosHostTest::log().push_back(line); }

// The list is created on first use and shared by every test in the process, which is why SetUp and
// relaunch_state clear it.
std::vector<std::string> &IosHostTest::log() {
    static std::vector<std::string> lines;
    return lines;
}

static std::string temp_dir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array; the result
    // is copied into the returned string before the array goes away.
    char templ[] = "/tmp/korvan_ios_XXXXXX";
    const char *d = mkdtemp(templ);
    return d ? d : "/tmp";
}

// The order matters: old GL state goes before the recording one is installed, and the bundle path
// is set after fake_ios_install, which starts fake_ios afresh and would wipe it.
void IosHostTest::SetUp() {
    ko_destroy_gl();
    gl_fake_install();
    fake_ios_install();
    ko_reset_log_cache();
    log().clear();
    ko_set_log_sink(sink);
    bundle = temp_dir();
    fake_ios.bundle = bundle;
}

// Releases the host while the fakes and GL are still in place, then restores the audio hooks and
// settings. Those are process-wide, so a value changed in one test would otherwise leak into the
// next.
void IosHostTest::TearDown() {
    ko_ios_release();
    ko_ios_reset_state();
    ko_ios_fill_audio_bus = ko_fill_audio_bus;
    ko_ios_sync_audio_graph = ko_sync_audio_graph;
    ko_destroy_gl();
    ko_conf_fixed_delta_time = -1;
    ko_conf_min_delta_time = 1.0 / 240;
    ko_conf_max_delta_time = 1.0 / 15;
    ko_conf_audio_buffer_size = 1024;
    ko_conf_audio_channels = 2;
    ko_set_log_sink(nullptr);
    ko_reset_log_cache();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(bundle, ec);
}

// Follows the order of SetUp but keeps the bundle's files and the log sink. The fake stores start
// empty again, so a test that needs saved preferences after a relaunch must put them back. The
// ko_conf settings are not reset here.
void IosHostTest::relaunch_state() {
    ko_ios_release();
    ko_ios_reset_state();
    ko_destroy_gl();
    gl_fake_install();
    fake_ios_install();
    fake_ios.bundle = bundle;
    log().clear();
    ko_reset_log_cache();
}

void IosHostTest::write(const std::string &name, const std::string &text) {
    FILE *f = fopen((bundle + "/" + name).c_str(), "wb");
    // A failed ASSERT returns from write only; the calling test goes on with the failure recorded.
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void IosHostTest::launch(const std::string &main_lua) {
    write("main.lua", main_lua);
    ko_ios_launch_begin();
    ko_ios_launch_end(&fake_view, &fake_root);
    // Registration follows the launch because the engine doesn't exist earlier. main.lua has
    // already run by then, so its top-level code can't call the fake_* globals.
    if (L()) ios_register_fake_functions(L());
}

void IosHostTest::frame(double ms) {
    // The clock moves first so that the redraw sees the elapsed time: frame(16) draws with 16 ms
    // gone since the previous reading.
    fake_ios_advance_ms(ms);
    ko_ios_frame();
}

// Looked up on each call, since a kept pointer would dangle once the host releases or replaces its
// engine.
lua_State *IosHostTest::L() { return ko_ios.engine ? ko_ios.engine->L : nullptr; }

std::string IosHostTest::run(const std::string &code) {
    lua_State *l = L();
    if (!l) return "no engine";
    // A syntax error and a runtime error both leave one value on the stack, so a single branch
    // handles them. The "=" makes messages start with "test:1:" rather than quote the source. An
    // error object that is neither string nor number reads as "?".
    if (luaL_loadbuffer(l, code.data(), code.size(), "=test") != 0 || lua_pcall(l, 0, 0, 0) != 0) {
        std::string msg = lua_tostring(l, -1) ? lua_tostring(l, -1) : "?";
        lua_pop(l, 1);
        return msg;
    }
    return "";
}

// An error is recorded as a test failure and gives -12345, so the caller's comparison normally
// fails too. A result that isn't a number, such as nil, comes back as 0 without any failure.
double IosHostTest::number(const std::string &expr) {
    std::string code = "return " + expr;
    lua_State *l = L();
    if (luaL_loadbuffer(l, code.data(), code.size(), "=expr") != 0 || lua_pcall(l, 0, 1, 0) != 0) {
        ADD_FAILURE() << lua_tostring(l, -1);
        lua_pop(l, 1);
        return -12345;
    }
    double v = lua_tonumber(l, -1);
    lua_pop(l, 1);
    return v;
}

// tostring makes nil and booleans comparable, as "nil" or "true". Unlike number, an error isn't a
// failure by itself: it is returned behind "error: ", so a test can expect one.
std::string IosHostTest::text(const std::string &expr) {
    std::string code = "return tostring(" + expr + ")";
    lua_State *l = L();
    if (luaL_loadbuffer(l, code.data(), code.size(), "=expr") != 0 || lua_pcall(l, 0, 1, 0) != 0) {
        std::string msg = lua_tostring(l, -1);
        lua_pop(l, 1);
        return "error: " + msg;
    }
    // Copied before the pop, after which Lua may collect the string.
    std::string v = lua_tostring(l, -1);
    lua_pop(l, 1);
    return v;
}

// Returns -1 when the tests couldn't be run, so callers must compare with 0 and not merely check
// for a positive count.
int IosHostTest::run_lua_tests(const std::string &name) {
    lua_State *l = L();
    if (!l) return -1;
    std::string file = std::string(KO_TEST_DIR) + "/lua/" + name;
    if (luaL_loadfile(l, KO_TESTLIB_PATH) != 0 || lua_pcall(l, 0, 0, 0) != 0) return -1;
    if (luaL_loadfile(l, file.c_str()) != 0 || lua_pcall(l, 0, 0, 0) != 0) {
        ADD_FAILURE() << lua_tostring(l, -1);
        return -1;
    }
    lua_getglobal(l, "_run_tests");
    if (lua_pcall(l, 0, 2, 0) != 0) {
        ADD_FAILURE() << lua_tostring(l, -1);
        return -1;
    }
    int passed = (int)lua_tointeger(l, -2), failed = (int)lua_tointeger(l, -1);
    lua_pop(l, 2);
    // A file that registers no tests would report 0 failures and look like a pass; this catches
    // it.
    EXPECT_GT(passed + failed, 0);
    return failed;
}

int IosHostTest::flushes() { return (int)gl_fake_calls("Flush").size(); }

// ---- the fakes as Lua sees them ----

static int l_fake_calls(lua_State *L) {
    std::vector<std::string> c = fake_ios_calls(luaL_optstring(L, 1, ""));
    lua_createtable(L, (int)c.size(), 0);
    for (size_t i = 0; i < c.size(); i++) {
        lua_pushstring(L, c[i].c_str());
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

// Drops the recorded calls only; scripted answers, stores and web views stay.
static int l_fake_clear(lua_State *L) {
    fake_ios.calls.clear();
    return 0;
}

// fake_set(name, value): the scripted answers the services tests change.
static int l_fake_set(lua_State *L) {
    // Switches follow Lua truth, so fake_set("cloud", 0) turns the cloud on, and nil or a missing
    // value turns it off. "root" and "force_capable" write the host's own state in ko_ios, not the
    // fake's.
    std::string k = luaL_checkstring(L, 1);
    if (k == "cloud") fake_ios.cloud = lua_toboolean(L, 2);
    else if (k == "unix_time") fake_ios.unix_now = (int64_t)luaL_checknumber(L, 2);
    else if (k == "gc_authenticated") fake_ios.gc_authenticated = lua_toboolean(L, 2);
    else if (k == "can_pay") fake_ios.can_pay = lua_toboolean(L, 2);
    else if (k == "review") fake_ios.review = lua_toboolean(L, 2);
    else if (k == "root") ko_ios.root_controller = lua_toboolean(L, 2) ? &fake_root : nullptr;
    else if (k == "scale") fake_ios.scale = luaL_checknumber(L, 2);
    else if (k == "bounds_height") fake_ios.bounds_h = luaL_checknumber(L, 2);
    else if (k == "force_capable") ko_ios.force_touch_capable = lua_toboolean(L, 2);
    else if (k == "force_capability") fake_ios.force_capability = (int)luaL_checkinteger(L, 2);
    else return luaL_error(L, "unknown fake setting %s", k.c_str());
    return 0;
}

// Indexed by ko_ios_kv_kind in l_fake_kv_get, so the order must match that enum.
static const char *kind_names[] = {"none", "data", "text", "other"};

// fake_kv_put(store, key, kind, value): store 0 the device, 1 the cloud.
static int l_fake_kv_put(lua_State *L) {
    int store = (int)luaL_checkinteger(L, 1);
    std::string key = luaL_checkstring(L, 2), kind = luaL_checkstring(L, 3);
    fake_kv_value v;
    if (kind == "number") {
        // kind stays KO_IOS_KV_NONE for a number; is_number alone marks it.
        v.is_number = true;
        v.number = (int64_t)luaL_checknumber(L, 4);
    } else {
        size_t len;
        // The length is taken along so that data with zero bytes inside is stored whole.
        const char *s = luaL_checklstring(L, 4, &len);
        v.bytes.assign(s, len);
        v.kind = kind == "data" ? KO_IOS_KV_DATA : kind == "text" ? KO_IOS_KV_TEXT : KO_IOS_KV_OTHER;
    }
    fake_ios.stores[store][key] = v;
    return 0;
}

// fake_kv_get(store, key) -> kind, bytes or number
static int l_fake_kv_get(lua_State *L) {
    int store = (int)luaL_checkinteger(L, 1);
    auto it = fake_ios.stores[store].find(luaL_checkstring(L, 2));
    if (it == fake_ios.stores[store].end()) {
        lua_pushstring(L, "none");
        return 1;
    }
    // Tested before kind, because a stored number would otherwise be reported as "none".
    if (it->second.is_number) {
        lua_pushstring(L, "number");
        lua_pushnumber(L, (double)it->second.number);
        return 2;
    }
    lua_pushstring(L, kind_names[it->second.kind]);
    lua_pushlstring(L, it->second.bytes.data(), it->second.bytes.size());
    return 2;
}

static int l_fake_kv_clear(lua_State *L) {
    fake_ios.stores[0].clear();
    fake_ios.stores[1].clear();
    return 0;
}

// fake_products{"a", "b"} delivers a response; fake_products() a failed request.
static int l_fake_products(lua_State *L) {
    // An empty table is not a failure: fake_products{} delivers a response with no products.
    if (lua_isnoneornil(L, 1)) {
        ko_ios_products_failed();
        return 0;
    }
    luaL_checktype(L, 1, LUA_TTABLE);
    std::vector<std::string> ids;
    for (int i = 1; i <= (int)lua_rawlen(L, 1); i++) {
        lua_rawgeti(L, 1, i);
        ids.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    std::vector<ko_ios_product> products;
    // Handles point at the fake's names, which stay put.
    for (const std::string &id : ids) {
        void *h = fake_ios_object(id);
        // The id points into the fake's own string, not into ids or a Lua value, so it stays valid
        // after this function returns.
        products.push_back({h, ((std::string *)h)->c_str()});
    }
    ko_ios_products_received(products.data(), (int)products.size());
    return 0;
}

// fake_transactions{{"T1", "gem", 1, 0}, ...}: handle name, product id, state, error code.
static int l_fake_transactions(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    std::vector<ko_ios_transaction> ts;
    for (int i = 1; i <= (int)lua_rawlen(L, 1); i++) {
        lua_rawgeti(L, 1, i);
        // Each push moves the row one deeper, hence -1 to -4. Afterwards the name is at -4,
        // product at -3, state at -2 and error at -1, with the row below them, so five values are
        // popped. A missing error code reads as 0.
        lua_rawgeti(L, -1, 1);
        lua_rawgeti(L, -2, 2);
        lua_rawgeti(L, -3, 3);
        lua_rawgeti(L, -4, 4);
        ko_ios_transaction t;
        t.transaction = fake_ios_object(lua_tostring(L, -4));
        t.product_id = ((std::string *)fake_ios_object(lua_tostring(L, -3)))->c_str();
        t.state = (int)lua_tointeger(L, -2);
        t.error_code = (long)lua_tointeger(L, -1);
        ts.push_back(t);
        lua_pop(L, 5);
    }
    ko_ios_transactions_updated(ts.data(), (int)ts.size());
    return 0;
}

static int l_fake_restore_finished(lua_State *L) {
    ko_ios_restore_finished(lua_toboolean(L, 1));
    return 0;
}

static int l_fake_authenticate(lua_State *L) {
    ko_ios_gamecenter_authenticated(lua_toboolean(L, 1));
    return 0;
}

static int l_fake_leaderboard(lua_State *L) {
    std::string what = luaL_checkstring(L, 1);
    if (what == "presented") ko_ios_leaderboard_presented();
    else ko_ios_leaderboard_finished();
    return 0;
}

static int l_fake_paused(lua_State *L) {
    lua_pushboolean(L, ko_ios.paused.load());
    return 1;
}

// fake_webview() -> how many were made; fake_webview(i) -> {x, y, w, h, url, shown, released}; fake_webview(i, "finished"|"failed") sets a flag.
static int l_fake_webview(lua_State *L) {
    if (lua_isnoneornil(L, 1)) {
        lua_pushinteger(L, (lua_Integer)fake_ios.webviews.size());
        return 1;
    }
    size_t i = (size_t)luaL_checkinteger(L, 1);
    // Indices start at 1. A negative one wraps to a huge size_t and is refused by the upper bound.
    if (i < 1 || i > fake_ios.webviews.size()) return luaL_error(L, "no web view %d", (int)i);
    fake_webview &w = fake_ios.webviews[i - 1];
    // Any string other than "finished" marks the view as failed.
    if (lua_isstring(L, 2)) {
        std::string f = lua_tostring(L, 2);
        if (f == "finished") w.finished = true;
        else w.failed = true;
        return 0;
    }
    lua_newtable(L);
    const char *names[] = {"x", "y", "w", "h"};
    for (int k = 0; k < 4; k++) {
        lua_pushnumber(L, w.frame[k]);
        lua_setfield(L, -2, names[k]);
    }
    lua_pushstring(L, w.url.c_str());
    lua_setfield(L, -2, "url");
    lua_pushboolean(L, w.shown);
    lua_setfield(L, -2, "shown");
    lua_pushboolean(L, w.released);
    lua_setfield(L, -2, "released");
    return 1;
}

static int l_fake_retained(lua_State *L) {
    lua_pushinteger(L, fake_ios.retained);
    lua_pushinteger(L, fake_ios.released);
    return 2;
}

// The globals belong to the given engine only; an engine made later needs its own call.
void ios_register_fake_functions(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"fake_calls", l_fake_calls},
        {"fake_clear", l_fake_clear},
        {"fake_set", l_fake_set},
        {"fake_kv_put", l_fake_kv_put},
        {"fake_kv_get", l_fake_kv_get},
        {"fake_kv_clear", l_fake_kv_clear},
        {"fake_products", l_fake_products},
        {"fake_transactions", l_fake_transactions},
        {"fake_restore_finished", l_fake_restore_finished},
        {"fake_authenticate", l_fake_authenticate},
        {"fake_leaderboard", l_fake_leaderboard},
        {"fake_paused", l_fake_paused},
        {"fake_webview", l_fake_webview},
        {"fake_retained", l_fake_retained},
        {nullptr, nullptr},
    };
    for (const luaL_Reg *r = funcs; r->name; r++) lua_register(L, r->name, r->func);
}
