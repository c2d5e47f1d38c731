// The desktop host contract on SDL2: the clock, the program and data directories,
// resources from the project directory or data.pak, and the platform services.
// Native windows are not built yet: their functions log once and fail.
#include "ko_backend_sdl.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_options.h"
#include "ko_package.h"

#if defined(_WIN32)
static const char dir_sep = '\\';
#else
static const char dir_sep = '/';
#endif

ko_package *ko_sdl_package = nullptr;
lua_State *ko_sdl_global_lua_state = nullptr;

static char *dot_dir() {
    char buf[3] = {'.', dir_sep, 0};
    return strdup(buf);
}

// ---- clock and directories ----

double ko_get_current_time() { return SDL_GetTicks() * 0.001; }

char *ko_get_base_path() {
    char *base = SDL_GetBasePath();
    if (!base) return dot_dir();
    char *copy = strdup(base);
    SDL_free(base);
    return copy;
}

char *ko_get_data_path() {
    if (!ko_conf_app_author || !ko_conf_app_shortname) return dot_dir();
    char *pref = SDL_GetPrefPath(ko_conf_app_author, ko_conf_app_shortname);
    if (!pref) return dot_dir();
    char *copy = strdup(pref);
    SDL_free(pref);
    return copy;
}

// ---- resources ----

char *ko_read_resource(const char *name, int *len, char **errmsg) {
    return ko_read_project_resource(ko_sdl_package, ko_opt_data_dir, name, len, errmsg);
}

// ---- native windows (not yet available) ----

static void no_windows() { ko_log(ko_sdl_global_lua_state, 0, true, "native windows are not available yet"); }

ko_native_window *ko_create_native_window(ko_window_mode mode, ko_display_orientation orientation, int top,
                                          int left, int width, int height, const char *title, bool highdpi,
                                          bool resizable, bool borderless, bool depth_buffer, bool stencil_buffer,
                                          int msaa_samples) {
    no_windows();
    return nullptr;
}

void ko_get_native_window_size(ko_native_window *win, int *pw, int *ph, int *sw, int *sh) {
    *pw = *ph = *sw = *sh = 0;
}

void ko_get_native_window_safe_area_margin(ko_native_window *win, int *left, int *right, int *bottom, int *top) {
    *left = *right = *bottom = *top = 0;
}

bool ko_set_native_window_size_and_mode(ko_native_window *win, int w, int h, ko_window_mode mode) {
    no_windows();
    return false;
}

bool ko_get_native_window_lock_pointer(ko_native_window *win) { return false; }
void ko_set_native_window_lock_pointer(ko_native_window *win, bool lock) {}
bool ko_get_native_window_show_cursor(ko_native_window *win) { return false; }
void ko_set_native_window_show_cursor(ko_native_window *win, bool show) {}
void ko_destroy_native_window(ko_native_window *win) { no_windows(); }
void ko_native_window_bind_framebuffer(ko_native_window *win) { no_windows(); }
void ko_native_window_swap_buffers(ko_native_window *win) { no_windows(); }

// ---- platform services ----

int ko_next_video_capture_frame() { return 0; }
void ko_copy_video_frame_to_texture() {}
char *ko_open_file_dialog() { return nullptr; }
const char *ko_preferred_language() { return "en"; }
// No microphone until the audio devices exist: the bus stays as it is.
void ko_capture_audio(ko_audio_bus *bus) {}
lua_State *ko_get_global_lua_state() { return ko_sdl_global_lua_state; }

// Stand-in until the input devices exist: registers nothing.
void ko_open_sdl_module(lua_State *L) { (void)L; }
