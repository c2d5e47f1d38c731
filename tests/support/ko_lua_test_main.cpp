// ko_lua_test [--light] [--gl] <file.lua>: runs a Lua test file in an engine whose
// project directory is the file's directory, and prints "N passed, N failed".
// --gl first makes a hidden window with an OpenGL 2.1 context (SDL's offscreen
// driver when none is chosen) and brings the graphics layer up on it, so scripts can
// make programs, textures and framebuffers and read pixels back.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_test_host.h"
#include "ko_util.h"

// Runs one Lua test file from start to end in a fresh engine and reports the result on standard
// output and in the exit code. The order matters: with --gl the window and context come first,
// then the engine, then the test library, and only then the test file, which defines its tests for
// _run_tests to execute. Shutdown goes the other way, with the engine destroyed before the
// graphics layer it draws with. Log lines can be captured by a test through a sink that is
// installed only while a capture is active.
static std::vector<std::string> *captured = nullptr;

// The pointer needs no check, since l_capture_log installs this sink only while captured is set.
// Lines are echoed to stderr too, so a failing test still shows them.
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
    // The arguments after fn are already in place above it, so the count is the stack height less
    // one. An error is caught here, which lets the sink be restored on both paths.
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

static SDL_Window *gl_window = nullptr;
static SDL_GLContext gl_context = nullptr;

// Asks the driver for a function by name, so it is used only after the context has been made
// current.
static void *gl_lookup(const char *name) { return SDL_GL_GetProcAddress(name); }


static bool open_gl() {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "ko_lua_test: SDL_Init: %s\n", SDL_GetError());
        return false;
    }
    // Attributes apply to windows and contexts created later, so they must all be set before
    // SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    gl_window = SDL_CreateWindow("", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!gl_window) {
        fprintf(stderr, "ko_lua_test: SDL_CreateWindow: %s\n", SDL_GetError());
        return false;
    }
    gl_context = SDL_GL_CreateContext(gl_window);
    if (!gl_context || SDL_GL_MakeCurrent(gl_window, gl_context) != 0) {
        fprintf(stderr, "ko_lua_test: SDL_GL_CreateContext: %s\n", SDL_GetError());
        return false;
    }
    ko_pin_loaded_libraries();
    // Needs the current context from above, and must succeed before ko_init_gl can make GL calls.
    if (!ko_load_gl_entry_points(gl_lookup)) return false;
    ko_init_gl();
    return true;
}

static void close_gl() {
    // The graphics layer lets go of its objects while the context still exists; then context,
    // window and SDL follow in reverse order of creation.
    ko_destroy_gl();
    if (gl_context) SDL_GL_DeleteContext(gl_context);
    if (gl_window) SDL_DestroyWindow(gl_window);
    gl_context = nullptr;
    gl_window = nullptr;
    SDL_Quit();
}

// Exits with 0 when every test passed, 1 on a failure of any kind and 2 on wrong usage.
int main(int argc, char **argv) {
    bool light = false, gl = false;
    int a = 1;
    // Options end at the first other word, which is the file. What follows goes to the engine: for
    // --gl a.lua x y, a stops at 2 and the engine gets the 2 arguments x and y.
    for (; a < argc; a++) {
        if (strcmp(argv[a], "--light") == 0) light = true;
        else if (strcmp(argv[a], "--gl") == 0) gl = true;
        else break;
    }
    if (a >= argc) {
        fprintf(stderr, "usage: ko_lua_test [--light] [--gl] <file.lua>\n");
        return 2;
    }
    if (gl && !open_gl()) {
        printf("0 passed, 1 failed\n");
        return 1;
    }
    std::string file = argv[a];
    size_t slash = file.rfind('/');
    // light/a.lua gives light, while a bare a.lua gives the current directory.
    ko_test_host_set_project_dir(slash == std::string::npos ? "." : file.substr(0, slash));

    ko_engine *engine = ko_init_engine(light, argc - a - 1, argv + a + 1);
    if (!engine) {
        fprintf(stderr, "ko_lua_test: engine start-up failed\n");
        // Whoever reads the output gets a summary line even though no test ran.
        printf("0 passed, 1 failed\n");
        return 1;
    }
    lua_State *L = engine->L;
    ko_test_host_set_global_lua_state(L);
    lua_register(L, "test_capture_log", l_capture_log);
    // Shared helpers of the test areas live beside the test library.
    std::string support = KO_TESTLIB_PATH;
    lua_pushstring(L, support.substr(0, support.rfind('/')).c_str());
    lua_setglobal(L, "test_support_dir");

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
    // Cleared before the engine goes, so ko_get_global_lua_state cannot return a closed state.
    ko_test_host_set_global_lua_state(nullptr);
    ko_destroy_engine(engine);
    if (gl) close_gl();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
