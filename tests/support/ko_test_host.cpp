/*
 * Implements the host functions the engine calls, with files, a clock and a lock that work and
 * with windows, video and dialogs that do nothing. Resource names are resolved against a project
 * directory that the test sets before it starts an engine, and files written by the engine go to a
 * temporary directory made on first use. Both are kept in static variables, so they outlive a
 * single engine and are shared by all tests of a process. Strings and buffers returned as plain
 * char pointers are malloc'd and belong to the caller.
 */
#include "ko_test_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ko_host.h"
#include "ko_modules.h"

static std::string project_dir = ".";
static lua_State *global_lua_state = nullptr;

void ko_test_host_set_project_dir(const std::string &dir) { project_dir = dir; }
const std::string &ko_test_host_project_dir() { return project_dir; }
void ko_test_host_set_global_lua_state(lua_State *L) { global_lua_state = L; }

std::string ko_test_make_temp_dir(const char *prefix) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy. The result is an
    // empty string when no directory could be made.
    char *buf = strdup(templ.c_str());
    std::string out = mkdtemp(buf) ? buf : "";
    free(buf);
    return out;
}

static char *dup_message(const char *fmt, const char *arg) {
    // The %s in the format is counted too, which leaves two bytes spare: 24 characters of format
    // and a 5 character path give 30 bytes for a text that needs 28.
    size_t n = strlen(fmt) + strlen(arg) + 1;
    char *m = (char *)malloc(n);
    snprintf(m, n, fmt, arg);
    return m;
}

static char *read_whole_file(const std::string &path, int *len, char **errmsg) {
    struct stat st;
    // Directories are turned away here, because fopen can succeed on one and only the read would
    // fail.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *errmsg = dup_message("unable to open file '%s'", path.c_str());
        return nullptr;
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *errmsg = dup_message("unable to open file '%s'", path.c_str());
        return nullptr;
    }
    size_t size = (size_t)st.st_size;
    // The extra byte keeps the request above zero, so an empty file yields a buffer and not a null
    // that would look like a failure.
    char *buf = (char *)malloc(size + 1);
    size_t got = buf ? fread(buf, 1, size, f) : 0;
    fclose(f);
    // A file that shrank since stat gives fewer bytes and counts as an error; a partial buffer is
    // never returned.
    if (!buf || got != size) {
        free(buf);
        *errmsg = dup_message("unable to read file '%s'", path.c_str());
        return nullptr;
    }
    *len = (int)size;
    *errmsg = nullptr;
    return buf;
}

char *ko_read_resource(const char *name, int *len, char **errmsg) {
    // A leading @ means a path outside the project: @/tmp/a.png opens /tmp/a.png, while a.png is
    // looked up in the project directory.
    if (name[0] == '@') return read_whole_file(name + 1, len, errmsg);
    return read_whole_file(project_dir + "/" + name, len, errmsg);
}

// Seconds from an arbitrary start, so only differences between two calls mean anything.
double ko_get_current_time() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

char *ko_get_base_path() { return strdup("./"); }

char *ko_get_data_path() {
    static std::string data_dir;
    // Made once; later calls return the same path, so a test can find what the engine wrote.
    if (data_dir.empty()) data_dir = ko_test_make_temp_dir("korvan_data_") + "/";
    return strdup(data_dir.c_str());
}

ko_native_window *ko_create_native_window(ko_window_mode, ko_display_orientation, int, int, int, int, const char *,
                                          bool, bool, bool, bool, bool, int) {
    return nullptr;
}
void ko_get_native_window_size(ko_native_window *, int *pw, int *ph, int *sw, int *sh) { *pw = *ph = *sw = *sh = 0; }
void ko_get_native_window_safe_area_margin(ko_native_window *, int *l, int *r, int *b, int *t) { *l = *r = *b = *t = 0; }
bool ko_set_native_window_size_and_mode(ko_native_window *, int, int, ko_window_mode) { return false; }
bool ko_get_native_window_lock_pointer(ko_native_window *) { return false; }
void ko_set_native_window_lock_pointer(ko_native_window *, bool) {}
bool ko_get_native_window_show_cursor(ko_native_window *) { return false; }
void ko_set_native_window_show_cursor(ko_native_window *, bool) {}
void ko_destroy_native_window(ko_native_window *) {}
void ko_native_window_bind_framebuffer(ko_native_window *) {}
void ko_native_window_swap_buffers(ko_native_window *) {}
int ko_next_video_capture_frame() { return 0; }
void ko_copy_video_frame_to_texture() {}
char *ko_open_file_dialog() { return nullptr; }
const char *ko_preferred_language() { return "en"; }
void ko_capture_audio(ko_audio_bus *) {}
// Tests that fill from a thread of their own take the same lock.
static std::recursive_mutex audio_lock;
// The mutex is recursive: a thread that holds it may lock again, but must unlock as many times.
void ko_lock_audio() { audio_lock.lock(); }
void ko_unlock_audio() { audio_lock.unlock(); }
lua_State *ko_get_global_lua_state() { return global_lua_state; }

void ko_open_sdl_module(lua_State *L) { (void)L; }
