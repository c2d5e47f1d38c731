// ko_lua_test [--light] <file.lua>: runs a Lua test file in an engine whose project
// directory is the file's directory, and prints "N passed, N failed".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_test_host.h"

static std::vector<std::string> *captured = nullptr;

static void capture_sink(const char *line) {
    captured->push_back(line);
    fprintf(stderr, "%s\n", line);
}

// test_capture_log(fn, ...) -> lines, ok, err: what ko_log wrote while fn ran.
static int l_capture_log(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    std::vector<std::string> lines;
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
    lua_pushvalue(L, -3);
    return 3;
}

int main(int argc, char **argv) {
    bool light = false;
    int a = 1;
    if (a < argc && strcmp(argv[a], "--light") == 0) {
        light = true;
        a++;
    }
    if (a >= argc) {
        fprintf(stderr, "usage: ko_lua_test [--light] <file.lua>\n");
        return 2;
    }
    std::string file = argv[a];
    size_t slash = file.rfind('/');
    ko_test_host_set_project_dir(slash == std::string::npos ? "." : file.substr(0, slash));

    ko_engine *engine = ko_init_engine(light, argc - a - 1, argv + a + 1);
    if (!engine) {
        fprintf(stderr, "ko_lua_test: engine start-up failed\n");
        printf("0 passed, 1 failed\n");
        return 1;
    }
    lua_State *L = engine->L;
    ko_test_host_set_global_lua_state(L);
    lua_register(L, "test_capture_log", l_capture_log);

    if (luaL_loadfile(L, KO_TESTLIB_PATH) != 0 || !ko_call(L, 0, 0)) {
        fprintf(stderr, "ko_lua_test: cannot load %s\n", KO_TESTLIB_PATH);
        return 1;
    }
    if (luaL_loadfile(L, file.c_str()) != 0) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        printf("0 passed, 1 failed\n");
        return 1;
    }
    if (!ko_call(L, 0, 0)) {
        printf("0 passed, 1 failed\n");
        return 1;
    }
    lua_getglobal(L, "_run_tests");
    if (!ko_call(L, 0, 2)) {
        printf("0 passed, 1 failed\n");
        return 1;
    }
    int passed = (int)lua_tointeger(L, -2);
    int failed = (int)lua_tointeger(L, -1);
    lua_pop(L, 2);
    ko_test_host_set_global_lua_state(nullptr);
    ko_destroy_engine(engine);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
