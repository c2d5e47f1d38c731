/*
 * Supplies the host side that the engine expects, with fixed answers where a real platform would
 * have a window, a display or an audio device. ko_metal_sim_run drives it: it installs the fake
 * device, starts the engine, runs main.lua, steps the frames and tears everything down. The hooks
 * share file-level state with it, so project_dir has to be set before a resource is read, and
 * global_lua_state has to be cleared before the Lua state goes away. window_open limits the host
 * to one window and is reset at the end for the next run.
 */
#include "metal_sim_host.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ko_engine.h"
#include "ko_host.h"
#include "ko_metal.h"
#include "ko_window.h"
#include "metal_fake.h"

static std::string project_dir = ".";
static lua_State *global_lua_state = nullptr;
// Its address serves as a non-null window handle; the hooks here ignore the handle they are given.
static int native_window_tag = 0;
static bool window_open = false;

static char *message(const char *fmt, const char *arg) {
    // The two characters of "%s" are counted although they get replaced, so the block has two
    // bytes to spare for a format with one "%s".
    size_t n = strlen(fmt) + strlen(arg) + 1;
    char *m = (char *)malloc(n);
    snprintf(m, n, fmt, arg);
    return m;
}

char *ko_read_resource(const char *name, int *len, char **errmsg) {
    // With project_dir "p", "main.lua" opens "p/main.lua", while "@/tmp/x" opens "/tmp/x" as
    // given.
    std::string path = name[0] == '@' ? std::string(name + 1) : project_dir + "/" + name;
    struct stat st;
    // The regular-file check matters because fopen can succeed on a directory, and st_size is
    // needed below as the real length.
    FILE *f = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        *errmsg = message("unable to open file '%s'", path.c_str());
        return nullptr;
    }
    // The extra byte gives an empty file a non-null buffer. It is never written, so the data has
    // no terminator and *len is its one bound.
    char *buf = (char *)malloc((size_t)st.st_size + 1);
    size_t got = fread(buf, 1, (size_t)st.st_size, f);
    fclose(f);
    if (got != (size_t)st.st_size) {
        free(buf);
        *errmsg = message("unable to read file '%s'", path.c_str());
        return nullptr;
    }
    *len = (int)got;
    *errmsg = nullptr;
    return buf;
}

double ko_get_current_time() {
    using namespace std::chrono;
    // A steady clock does not jump when the system time is changed; its start is arbitrary, so
    // just differences mean something.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
char *ko_get_base_path() { return strdup("./"); }
char *ko_get_data_path() { return strdup("./"); }

ko_native_window *ko_create_native_window(ko_window_mode, ko_display_orientation, int, int, int, int, const char *,
                                          bool highdpi, bool, bool, bool depth, bool stencil, int msaa) {
    if (window_open) return nullptr;  // one window, as on the Apple hosts
    ko_metal_use_highdpi = highdpi;
    ko_metal_window_depth_buffer = depth;
    ko_metal_window_stencil_buffer = stencil;
    ko_metal_window_msaa_samples = msaa;
    // Graphics start with the first window and stay up when it is destroyed, so a later window
    // finds them ready. The settings above are stored first, and window_open is set last, so a
    // failed start does not block another try.
    if (!ko_gl_is_initialized()) ko_init_gl();
    if (!ko_gl_is_initialized()) return nullptr;
    window_open = true;
    return (ko_native_window *)&native_window_tag;
}
void ko_get_native_window_size(ko_native_window *, int *pw, int *ph, int *sw, int *sh) {
    *pw = ko_metal_window_pwidth;
    *ph = ko_metal_window_pheight;
    *sw = ko_metal_window_swidth;
    *sh = ko_metal_window_sheight;
}
void ko_get_native_window_safe_area_margin(ko_native_window *, int *l, int *r, int *b, int *t) { *l = *r = *b = *t = 0; }
// As the view does on a resize: the size globals change, the drawable at the next frame.
bool ko_set_native_window_size_and_mode(ko_native_window *, int w, int h, ko_window_mode) {
    // Pixel and screen sizes are kept equal, a scale of 1, whatever highdpi says.
    ko_metal_window_pwidth = ko_metal_window_swidth = w;
    ko_metal_window_pheight = ko_metal_window_sheight = h;
    return true;
}
bool ko_get_native_window_lock_pointer(ko_native_window *) { return false; }
void ko_set_native_window_lock_pointer(ko_native_window *, bool) {}
bool ko_get_native_window_show_cursor(ko_native_window *) { return true; }
void ko_set_native_window_show_cursor(ko_native_window *, bool) {}
void ko_destroy_native_window(ko_native_window *) { window_open = false; }
void ko_native_window_bind_framebuffer(ko_native_window *) { ko_bind_framebuffer(0); }
void ko_native_window_swap_buffers(ko_native_window *) { ko_gl_end_frame(true); }
int ko_next_video_capture_frame() { return 0; }
void ko_copy_video_frame_to_texture() {}
char *ko_open_file_dialog() { return nullptr; }
const char *ko_preferred_language() { return "en"; }
void ko_capture_audio(ko_audio_bus *) {}
// No audio thread here; teardown takes the lock while holding it.
static std::recursive_mutex audio_lock;
void ko_lock_audio() { audio_lock.lock(); }
void ko_unlock_audio() { audio_lock.unlock(); }
lua_State *ko_get_global_lua_state() { return global_lua_state; }
void ko_open_sdl_module(lua_State *) {}

bool ko_metal_sim_run(const std::string &dir, int frames, std::vector<std::string> *journal, std::string *error) {
    // The fakes have to be in place before the engine starts.
    metal_fake_install();
    project_dir = dir;
    ko_engine *engine = ko_init_engine(false, 0, nullptr);
    if (!engine) {
        *error = "engine start-up failed";
        return false;
    }
    lua_State *L = engine->L;
    global_lua_state = L;
    lua_pushstring(L, dir.c_str());
    lua_setglobal(L, "ko_sim_dir");
    // luaL_loadstring returns 0 on success, and ko_call then runs the chunk. A failure skips the
    // frames but still goes through the teardown below.
    bool ok = luaL_loadstring(L, "require 'main'") == 0 && ko_call(L, 0, 0);
    if (!ok) *error = "main.lua failed";
    // Simulated time does not depend on real time: 60 frames are one second. The loop may end
    // early when ko_update_windows returns false, which still counts as success.
    for (int i = 0; ok && i < frames; i++) {
        ko_execute_actions(L, 1.0 / 60);
        if (!ko_update_windows(L)) break;
    }
    global_lua_state = nullptr;
    ko_destroy_engine(engine);
    ko_destroy_gl();
    // A script may leave its window open, and the next run must be able to create one. The journal
    // is copied after the teardown, so it also holds what the teardown recorded.
    window_open = false;
    *journal = metal_fake.journal;
    return ok;
}
