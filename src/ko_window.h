// Window objects: a native window of the host with a scene and an overlay root, a
// clear colour, and the mapping between the window's pixels and the coordinates the
// script draws in. Every host drives ko_update_windows, ko_execute_actions and the
// pointer and touch forwarders.
#pragma once
#include "ko_host.h"
#include "ko_input.h"
#include "ko_lua.h"
#include "ko_userdata.h"

struct ko_scene_node;

struct ko_window : ko_nonatomic_userdata {
    bool needs_closing = false;
    ko_native_window *native_win = nullptr;
    ko_scene_node *scene = nullptr;
    int scene_ref = LUA_NOREF;
    ko_scene_node *overlay = nullptr;
    int overlay_ref = LUA_NOREF;
    int window_ref = LUA_NOREF;
    int requested_width = 0, requested_height = 0;
    int pixel_width = -1, pixel_height = -1;
    int screen_width = 0, screen_height = 0;
    int viewport_x = 0, viewport_y = 0, viewport_width = 0, viewport_height = 0;
    double width = 640, height = 480;
    double left = 0, right = 0, bottom = 0, top = 0;
    double safe_left = 0, safe_right = 0, safe_bottom = 0, safe_top = 0;
    double projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major
    bool user_projection = false;
    bool has_depth_buffer = false;
    bool has_stencil_buffer = false;
    bool letterbox = true;
    double clear_color[4] = {0, 0, 0, 1};
    int stencil_clear_value = 0;
    ko_window_mode mode = KO_WINDOWED;
    bool mode_dirty = false;

    void mouse_move(lua_State *L, double x, double y);
    void mouse_wheel(lua_State *L, double x, double y);
    void mouse_down(lua_State *L, ko_mouse_button button);
    void mouse_up(lua_State *L, ko_mouse_button button);
    void touch_begin(lua_State *L, void *id, double x, double y, double force);
    void touch_move(lua_State *L, void *id, double x, double y, double force);
    void touch_end(lua_State *L, void *id, double x, double y, double force);
};

// The viewport, bounds, safe bounds and (without a user projection) the projection,
// from the pixel and screen sizes, the logical size, letterbox and the safe-area
// margins (left, right, bottom, top in screen units). Needs no Lua and no host.
void ko_compute_viewport(ko_window *w, const int margins[4]);
// The same with the margins the host reports for the window.
void ko_window_compute_viewport(ko_window *w);

// A host position (screen units, origin top-left) in window coordinates (x, y),
// normalised across the viewport (nx, ny) and in viewport pixels (px, py).
void ko_compute_position(const ko_window *w, double x, double y, double out[6]);

// Closes, re-modes, draws and presents every window; false when the program should end.
bool ko_update_windows(lua_State *L);
// One action step of every window; false when a window's actions failed.
bool ko_execute_actions(lua_State *L, double dt);
ko_window *ko_find_window(ko_native_window *handle);
void ko_handle_window_close(ko_native_window *handle);

// The open window objects in creation order; entry 0 is the main window.
int ko_window_count();
ko_window *ko_window_at(int i);
