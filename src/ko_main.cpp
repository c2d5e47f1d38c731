// The desktop program: the command line, the project, the configuration, then an
// engine that runs the project's main module. Until windows and the frame loop
// exist, the program ends when the main module returns.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_backend_sdl.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_options.h"
#include "ko_package.h"
#include "ko_util.h"

#if defined(_WIN32)
static const char dir_sep = '\\';
#else
static const char dir_sep = '/';
#endif

// A main script whose name holds dots ("pong.v2.lua") cannot go through require,
// which would look for "pong/v2.lua": the named file itself is loaded, and cached
// under the module name as require would.
static int require_named_file(lua_State *L) {
    size_t len;
    const char *name = luaL_checklstring(L, 1, &len);
    if (len >= 503) return luaL_error(L, "module name '%s' too long", name);
    char file[512];
    snprintf(file, sizeof(file), "%s.lua", name);
    return ko_require_file(L, file);
}

// When no script was named and no loose main.lua was found, the project is data.pak.
static void open_data_package() {
    char *path = ko_format("%s%c%s", ko_opt_data_dir, dir_sep, "data.pak");
    if (path && ko_file_exists(path)) {
        char *errmsg = nullptr;
        ko_sdl_package = ko_open_package(path, &errmsg);
        if (!ko_sdl_package) {
            ko_log(nullptr, 0, false, "%s", errmsg ? errmsg : "unable to open data.pak");
            free(errmsg);
        }
    }
    free(path);
    ko_opt_main_module = "main";
}

static bool run_main_module(lua_State *L) {
    if (strchr(ko_opt_main_module, '.'))
        lua_pushcfunction(L, require_named_file);
    else
        lua_pushcfunction(L, ko_require);
    lua_pushstring(L, ko_opt_main_module);
    return ko_call(L, 1, 0);
}

int main(int argc, char **argv) {
#if defined(_WIN32)
    SDL_SetMainReady();
#endif
    int exit_status = 0;
    ko_expand_args(&argc, &argv);
    int expanded_argc = argc;
    char **expanded_argv = argv;
    ko_engine *engine = nullptr;

    if (ko_process_args(&argc, &argv, &exit_status)) {
        if (!ko_opt_main_module) open_data_package();
        if (!ko_load_config()) {
            exit_status = 1;
        } else if (!(engine = ko_init_engine(false, argc, argv))) {
            exit_status = 1;
        } else {
            ko_sdl_global_lua_state = engine->L;
            // No window can exist yet, so a failed main module ends the program.
            if (!run_main_module(engine->L)) exit_status = 1;
        }
    }

    ko_log_gl("// destroy engine");
    if (engine) ko_destroy_engine(engine);
    ko_sdl_global_lua_state = nullptr;
    if (ko_sdl_package) {
        ko_log_gl("// close package");
        ko_close_package(ko_sdl_package);
        ko_sdl_package = nullptr;
    }
    ko_log_gl("// free expanded args");
    ko_free_expanded_args(expanded_argc, expanded_argv);
    ko_log_gl("// exit");
    fflush(stdout);
    exit(exit_status);
}
