// Script driver: a real engine (project folder: tests/fuzz/fixtures) runs the input as
// a program of calls of engine functions and object members with chosen arguments
// (script_driver.lua reads the bytes). One engine per input, so every run starts
// alike and the leak checker sees each engine's whole life. KO_FUZZ_NO_GL=1 runs it
// without a graphics context. The driver is also given a function that syncs the
// audio graph and renders one block of it, as a host's frame and audio device do.
#include <SDL.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_audio.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_test_host.h"

static std::string driver;
static long budget;

static void discard_log(const char *) {}

// A program that loops through callbacks ends once it has used its instructions.
static void count_hook(lua_State *L, lua_Debug *) {
    if (--budget < 0) luaL_error(L, "instruction budget used up");
}

static std::string read_all(const char *path) {
    std::string out;
    FILE *f = fopen(path, "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// audio_block(code): a sync unless bit 0 is set, then a block whose length and channel
// count the other bits choose, short blocks (below the fade length) included.
static int l_audio_block(lua_State *L) {
    int code = (int)luaL_optinteger(L, 1, 0);
    static const int lengths[] = {256, 64, 1000, 1};
    int frames = lengths[(code >> 1) & 3];
    int channels = (code & 8) ? 1 : 2;
    static float samples[2 * 1000];
    memset(samples, 0, sizeof(samples));
    ko_audio_bus bus(channels, frames, samples);
    ko_lock_audio();
    if (!(code & 1)) ko_sync_audio_graph(L);
    ko_fill_audio_bus(&bus);
    ko_unlock_audio();
    return 0;
}

static void *gl_lookup(const char *name) { return SDL_GL_GetProcAddress(name); }

// The GL driver's libraries stay loaded, so what they hold is never reported as lost.
static int pin_library(struct dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name && info->dlpi_name[0]) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

// A hidden window with a GL 2.1 context on SDL's offscreen driver (Mesa), so that
// textures, framebuffers, programs and vertex buffers are made and finalised too.
// Without one the graphics functions only raise, and the run goes on without them.
static void open_gl() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_Window *window = SDL_CreateWindow("", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!context || SDL_GL_MakeCurrent(window, context) != 0) return;
    dl_iterate_phdr(pin_library, nullptr);
    if (ko_load_gl_entry_points(gl_lookup)) ko_init_gl();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!getenv("KO_FUZZ_NO_GL")) open_gl();
    driver = read_all(KO_FUZZ_DIR "/script_driver.lua");
    if (driver.empty()) {
        fprintf(stderr, "script_fuzz: cannot read %s\n", KO_FUZZ_DIR "/script_driver.lua");
        abort();
    }
    ko_test_host_set_project_dir(KO_FUZZ_DIR "/fixtures");
    // Files a script saves land in a scratch folder, not beside the sources.
    std::string scratch = ko_test_make_temp_dir("ko_script_fuzz");
    if (chdir(scratch.c_str()) != 0) abort();
    ko_set_log_sink(discard_log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    ko_engine *engine = ko_init_engine(false, 0, nullptr);
    if (!engine) abort();
    lua_State *L = engine->L;
    ko_test_host_set_global_lua_state(L);
    // Count hooks do not reach compiled traces.
    luaL_dostring(L, "if jit then jit.off() end print = function() end");
    budget = 2000;
    lua_sethook(L, count_hook, LUA_MASKCOUNT, 1000);
    if (luaL_loadbuffer(L, driver.data(), driver.size(), "=script_driver") != 0) abort();
    lua_pushlstring(L, (const char *)data, size);
    lua_pushcfunction(L, l_audio_block);
    // Engine errors are caught inside the driver; one reaching here is a driver fault
    // (which would quietly make the target test nothing), unless the budget ran out.
    if (lua_pcall(L, 2, 0, 0) != 0) {
        const char *msg = lua_tostring(L, -1);
        if (!msg || !strstr(msg, "instruction budget used up")) {
            fprintf(stderr, "script_fuzz: driver failed: %s\n", msg ? msg : "(no message)");
            abort();
        }
    }
    lua_settop(L, 0);
    lua_sethook(L, nullptr, 0, 0);
    ko_test_host_set_global_lua_state(nullptr);
    ko_destroy_engine(engine);
    return 0;
}
