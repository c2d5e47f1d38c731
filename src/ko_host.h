// What every host provides under the same names: native windows, the clock, the
// program and data directories, project resources, and a few platform services.
#pragma once
#include "ko_lua.h"

struct ko_native_window;
struct ko_audio_bus;

enum ko_window_mode {
    KO_WINDOWED = 0,
    KO_REAL_FULLSCREEN = 1,
    KO_FULLSCREEN = 2,
};

enum ko_display_orientation {
    KO_PORTRAIT = 0,
    KO_LANDSCAPE = 1,
    KO_ANY_ORIENTATION = 2,
    KO_HYBRID_ORIENTATION = 3,
};

ko_native_window *ko_create_native_window(ko_window_mode mode, ko_display_orientation orientation, int top,
                                          int left, int width, int height, const char *title, bool highdpi,
                                          bool resizable, bool borderless, bool depth_buffer, bool stencil_buffer,
                                          int msaa_samples);
void ko_get_native_window_size(ko_native_window *win, int *pw, int *ph, int *sw, int *sh);
void ko_get_native_window_safe_area_margin(ko_native_window *win, int *left, int *right, int *bottom, int *top);
bool ko_set_native_window_size_and_mode(ko_native_window *win, int w, int h, ko_window_mode mode);
bool ko_get_native_window_lock_pointer(ko_native_window *win);
void ko_set_native_window_lock_pointer(ko_native_window *win, bool lock);
bool ko_get_native_window_show_cursor(ko_native_window *win);
void ko_set_native_window_show_cursor(ko_native_window *win, bool show);
void ko_destroy_native_window(ko_native_window *win);
void ko_native_window_bind_framebuffer(ko_native_window *win);
void ko_native_window_swap_buffers(ko_native_window *win);

double ko_get_current_time();
char *ko_get_base_path();  // newly allocated, ends in a separator
char *ko_get_data_path();  // newly allocated, ends in a separator

// A whole project resource, newly allocated (not NUL-terminated); on failure null
// and a newly allocated message.
char *ko_read_resource(const char *name, int *len, char **errmsg);

int ko_next_video_capture_frame();
void ko_copy_video_frame_to_texture();
char *ko_open_file_dialog();
const char *ko_preferred_language();
void ko_capture_audio(ko_audio_bus *bus);
// The lock that keeps the audio thread out of the audio graph and of the bytes it
// reads; recursive, so teardown may hold it while buffers are released.
void ko_lock_audio();
void ko_unlock_audio();
lua_State *ko_get_global_lua_state();
