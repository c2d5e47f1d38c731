// Window objects: settings, the viewport and coordinate mapping, per-frame drawing
// through the render state, the action step, and pointer and touch forwarding.
#include "ko_window.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <glm/glm.hpp>

#include "ko_actions.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_math.h"
#include "ko_modules.h"
#include "ko_renderer.h"
#include "ko_scene.h"
#include "ko_time.h"

// Ids under which ko_open_window_module registers the two enums. l_window and the mode property
// look values up by the same ids, so registration and lookup must agree.
#define KO_WINDOW_MODE_ENUM 112
#define KO_DISPLAY_ORIENTATION_ENUM 113

// Open windows in order of creation. The pointers own nothing: a reference in the
// KO_WINDOW_TABLE_REF registry table keeps each listed object alive. Index 0 is special, because
// closing that window makes ko_update_windows return false.
static std::vector<ko_window *> windows;
// Counts the steps that reached the end of drawing, and is used only in the frame marker written
// to the GL log.
static int frame_counter = 0;

// ---- helpers ----


static void remove_from_list(ko_window *w) {
    // Finding nothing is normal: a closed window has already left the list, and one whose creation
    // failed never joined it. Erasing keeps the order, so the remaining windows stay in creation
    // order.
    for (size_t i = 0; i < windows.size(); i++) {
        if (windows[i] == w) {
            windows.erase(windows.begin() + i);
            return;
        }
    }
}

// ---- viewport and positions ----

void ko_compute_viewport(ko_window *w, const int margins[4]) {
    // Three sizes meet here: pw and ph in framebuffer pixels, sw and sh in the screen units of
    // pointer positions and margins, lw and lh in the logical units scripts asked for. The margins
    // come in the order left, right, bottom, top. The sizes act as divisors, so they must not be
    // zero.
    double pw = w->pixel_width, ph = w->pixel_height, sw = w->screen_width, sh = w->screen_height;
    double lw = w->width, lh = w->height;
    // The origin is in the centre and the bounds are rounded outwards to whole units. A width of
    // 640 gives -320 to 320, and 641 gives -321 to 321.
    double L0 = floorf(-(float)lw / 2.0f), R0 = ceilf((float)lw / 2.0f);
    double B0 = floorf(-(float)lh / 2.0f), T0 = ceilf((float)lh / 2.0f);
    if (w->letterbox) {
        // fx is the share of the pixel width taken by one side bar once the logical height fills
        // the window. For 640x480 in 1280x720 pixels the content is 960 wide, so fx = 320 / 2560 =
        // 0.125, which gives viewport_x 160 and a viewport width of 960.
        double fx = (pw - ph / lh * lw) / (2 * pw);
        // Bars of one percent or less are dropped and the content stretches slightly instead. A
        // negative fx means the window is too narrow for side bars, so that case also goes on to
        // the test for bars above and below.
        if (fx > 0.01) {
            w->viewport_x = (int)(fx * pw);
            w->viewport_y = 0;
            w->viewport_width = (int)pw - (int)(2 * fx * pw);
            w->viewport_height = (int)ph;
        } else {
            w->viewport_x = 0;
            w->viewport_width = (int)pw;
            // The same calculation for the height. For 640x480 in 640x640 pixels, fy = 160 / 1280
            // = 0.125, so the viewport starts at 80 and is 480 high.
            double fy = (ph - pw / lw * lh) / (2 * ph);
            if (fy > 0.01) {
                w->viewport_y = (int)(fy * ph);
                w->viewport_height = (int)ph - 2 * w->viewport_y;
            } else {
                w->viewport_y = 0;
                w->viewport_height = (int)ph;
            }
        }
        // With letterboxing the logical bounds stay fixed whatever the window size, and the
        // margins are not applied.
        w->left = w->safe_left = L0;
        w->right = w->safe_right = R0;
        w->bottom = w->safe_bottom = B0;
        w->top = w->safe_top = T0;
    } else {
        w->viewport_x = w->viewport_y = 0;
        w->viewport_width = (int)pw;
        w->viewport_height = (int)ph;
        // Without letterboxing the viewport covers the whole window and the logical bounds grow
        // instead. ex is the growth per side as a fraction of the logical width. For 640x480 in
        // 1280x720 pixels, ex = 320 / 1920, about 0.167, so the bounds become about -426.67 to
        // 426.67 and are no longer whole numbers.
        double ex = (pw - ph / lh * lw) / (2 * (ph / lh * lw));
        if (ex > 0.01) {
            w->left = L0 - ex * lw;
            w->right = R0 + ex * lw;
            w->bottom = B0;
            w->top = T0;
        } else {
            w->left = L0;
            w->right = R0;
            // Only one axis is extended. For 640x480 in 640x640 pixels, ey = 160 / 960, so bottom
            // and top move from -240 and 240 to -320 and 320.
            double ey = (ph - pw / lw * lh) / (2 * (pw / lw * lh));
            if (ey > 0.01) {
                w->bottom = B0 - ey * lh;
                w->top = T0 + ey * lh;
            } else {
                w->bottom = B0;
                w->top = T0;
            }
        }
        // Logical units per screen unit, needed because the margins are in screen units. With
        // 853.33 units across a 1280 wide screen area, a margin of 30 moves the edge inwards by 20
        // units.
        double ux = (w->right - w->left) / sw, uy = (w->top - w->bottom) / sh;
        w->safe_left = w->left + margins[0] * ux;
        w->safe_right = w->right - margins[1] * ux;
        w->safe_bottom = w->bottom + margins[2] * uy;
        w->safe_top = w->top - margins[3] * uy;
    }
    // A projection set by the user is left alone, although the bounds above are still updated.
    // Otherwise this builds a column-major orthographic matrix that takes left and bottom to -1,
    // right and top to 1, and negates z. Elements 12 and 13 hold the translation, which is zero
    // while the bounds are symmetric.
    if (!w->user_projection) {
        double *p = w->projection;
        for (int i = 0; i < 16; i++) p[i] = 0;
        double rl = w->right - w->left, tb = w->top - w->bottom;
        p[0] = 2 / rl;
        p[5] = 2 / tb;
        p[10] = -1;
        p[12] = -(w->right + w->left) / rl;
        p[13] = -(w->top + w->bottom) / tb;
        p[15] = 1;
    }
}

void ko_window_compute_viewport(ko_window *w) {
    int m[4] = {0, 0, 0, 0};
    // The margins stay zero when there is no native window to ask. The order of the outputs must
    // match the one ko_compute_viewport reads.
    if (w->native_win) ko_get_native_window_safe_area_margin(w->native_win, &m[0], &m[1], &m[2], &m[3]);
    ko_compute_viewport(w, m);
}

void ko_compute_position(const ko_window *w, double x, double y, double out[6]) {
    // Turns a position in screen units, with y pointing down, into three pairs in out: logical
    // position, normalized position, and pixels relative to the viewport. The viewport must have
    // been computed first, since its width and height are divisors here.
    double pw = w->pixel_width, ph = w->pixel_height, sw = w->screen_width, sh = w->screen_height;
    double px = pw / sw * x - w->viewport_x;
    // Flips y so that it grows upwards. With a 1280x720 window and the 640x480 letterbox example,
    // the point (640, 180) gives py = 540, v = 0.75, ny = 0.5 and a logical y of -240 + 0.75 * 480
    // = 120.
    double py = ph / sh * (sh - y) - w->viewport_y;
    double u = px / w->viewport_width, v = py / w->viewport_height;
    // Nothing is clamped, so a point on a letterbox bar lands outside -1 to 1. In the same example
    // x = 0 gives px = -160 and nx of about -1.33.
    double nx = 2 * u - 1, ny = 2 * v - 1;
    double wx, wy;
    if (w->user_projection) {
        // The logical bounds say nothing about a user matrix, so the point is mapped back through
        // its inverse, at normalized depth 0. The plain copy works because glm also stores
        // matrices by column.
        glm::dmat4 m;
        memcpy(&m[0][0], w->projection, sizeof(w->projection));
        glm::dvec4 r = glm::inverse(m) * glm::dvec4(nx, ny, 0, 1);
        wx = r.x;
        wy = r.y;
    } else {
        wx = w->left + u * (w->right - w->left);
        wy = w->bottom + v * (w->top - w->bottom);
    }
    out[0] = wx;
    out[1] = wy;
    out[2] = nx;
    out[3] = ny;
    out[4] = px;
    out[5] = py;
}

// ---- input forwarding ----

void ko_window::mouse_move(lua_State *L, double x, double y) {
    double p[6];
    ko_compute_position(this, x, y, p);
    // Seven arguments: the window itself and the six values in the order ko_compute_position fills
    // them. The count passed to the call must follow any change to that array.
    push(L);
    for (double v : p) lua_pushnumber(L, v);
    ko_call_korvan_if_defined(L, "_mouse_move", 7);
}

void ko_window::mouse_wheel(lua_State *L, double x, double y) {
    // The wheel values are passed on as they arrive. They are not positions, so they skip
    // ko_compute_position.
    push(L);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    ko_call_korvan_if_defined(L, "_mouse_wheel", 3);
}

static void mouse_button(lua_State *L, ko_window *w, const char *entry, ko_mouse_button button) {
    w->push(L);
    // A button without a name still reaches Lua, as "unknown", so the handler gets a string in
    // either case.
    const char *name = ko_mouse_button_name(button);
    lua_pushstring(L, name ? name : "unknown");
    ko_call_korvan_if_defined(L, entry, 2);
}

void ko_window::mouse_down(lua_State *L, ko_mouse_button button) { mouse_button(L, this, "_mouse_down", button); }
void ko_window::mouse_up(lua_State *L, ko_mouse_button button) { mouse_button(L, this, "_mouse_up", button); }

static void touch(lua_State *L, ko_window *w, const char *entry, void *id, double x, double y, double force) {
    double p[6];
    ko_compute_position(w, x, y, p);
    w->push(L);
    // The id goes to Lua as a bare pointer value that can be compared and used as a table key but
    // carries no ownership. With the window, the six position values and the force this makes nine
    // arguments.
    lua_pushlightuserdata(L, id);
    for (double v : p) lua_pushnumber(L, v);
    lua_pushnumber(L, force);
    ko_call_korvan_if_defined(L, entry, 9);
}

void ko_window::touch_begin(lua_State *L, void *id, double x, double y, double force) {
    touch(L, this, "_touch_begin", id, x, y, force);
}
void ko_window::touch_move(lua_State *L, void *id, double x, double y, double force) {
    touch(L, this, "_touch_move", id, x, y, force);
}
void ko_window::touch_end(lua_State *L, void *id, double x, double y, double force) {
    touch(L, this, "_touch_end", id, x, y, force);
}

// ---- frames ----

ko_window *ko_find_window(ko_native_window *handle) {
    // A closed window has a null native_win, so a null handle must not be allowed to match.
    if (!handle) return nullptr;
    for (ko_window *w : windows)
        if (w->native_win == handle) return w;
    return nullptr;
}

void ko_handle_window_close(ko_native_window *handle) {
    ko_window *w = ko_find_window(handle);
    // Only marks the window. The native window is destroyed in ko_update_windows, so a close
    // request that arrives during event handling does not pull the window away from code still
    // using it.
    if (w) w->needs_closing = true;
}

int ko_window_count() { return (int)windows.size(); }
ko_window *ko_window_at(int i) { return i >= 0 && i < (int)windows.size() ? windows[i] : nullptr; }

static void close_window(lua_State *L, ko_window *w) {
    // The caller must have taken w out of the list already, because dropping the reference below
    // lets Lua collect the object. If a script still holds it, the object lives on with a null
    // native_win.
    ko_destroy_native_window(w->native_win);
    w->native_win = nullptr;
    w->needs_closing = false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_WINDOW_TABLE_REF);
    luaL_unref(L, -1, w->window_ref);
    lua_pop(L, 1);
    // luaL_unref ignores LUA_NOREF, so the freed slot, which may be handed to another window,
    // cannot be released a second time through this field.
    w->window_ref = LUA_NOREF;
}

bool ko_update_windows(lua_State *L) {
    // Walks backwards so that an erase does not shift windows still to be visited, and so that the
    // first window is examined last.
    for (int i = (int)windows.size() - 1; i >= 0; i--) {
        ko_window *w = windows[i];
        if (!w->needs_closing) continue;
        // Closing the first window ends the run. It is neither destroyed nor drawn here, but later
        // windows marked for closing have already been handled by this point.
        if (i == 0) return false;
        windows.erase(windows.begin() + i);
        close_window(L, w);
    }
    // Mode changes made through the mode property are collected until here, so several changes
    // within one step lead to a single native call, made before drawing.
    for (ko_window *w : windows) {
        if (!w->mode_dirty) continue;
        ko_set_native_window_size_and_mode(w->native_win, w->requested_width, w->requested_height, w->mode);
        w->mode_dirty = false;
    }
    ko_reset_gl_frame_stats();
    for (ko_window *w : windows) {
        // A window marked since the first loop is not drawn again. It is closed on the next call.
        if (w->needs_closing) continue;
        ko_native_window_bind_framebuffer(w->native_win);
        double t0 = ko_record_perf_timings ? ko_get_current_time() : 0;
        // The overlay comes after the scene in the array and is counted only when it is set.
        ko_scene_node *roots[2] = {w->scene, w->overlay};
        if (ko_global_render_state)
            ko_global_render_state->do_render(roots, w->overlay ? 2 : 1, 0, true, w->clear_color[0],
                                              w->clear_color[1], w->clear_color[2], w->clear_color[3],
                                              w->stencil_clear_value, w->viewport_x, w->viewport_y,
                                              w->viewport_width, w->viewport_height, w->pixel_width,
                                              w->pixel_height, w->projection, w->has_depth_buffer);
        // Taken before the swap, so time spent waiting in the swap is not part of the figure.
        if (ko_record_perf_timings) ko_last_frame_draw_time = ko_get_current_time() - t0;
        ko_native_window_swap_buffers(w->native_win);
    }
    frame_counter++;
    if (ko_conf_log_gl_calls && ko_conf_log_gl_frames > 0) {
        char text[160];
        snprintf(text, sizeof(text),
                 "SDL_GL_SwapWindow(win);\n\n // ===================== END FRAME %d "
                 "==========================\n",
                 frame_counter);
        ko_log_gl(text);  // adds the final newline
    }
    // Counts down to zero, after which the marker above is no longer written. It drops on each
    // completed step, even while ko_conf_log_gl_calls is off.
    if (ko_conf_log_gl_frames > 0) ko_conf_log_gl_frames--;
    return !windows.empty();
}

bool ko_execute_actions(lua_State *L, double dt) {
    // The timing covers the whole step, including ko_pre_frame and ko_post_frame.
    double t0 = ko_record_perf_timings ? ko_get_current_time() : 0;
    ko_pre_frame(L, dt);
    bool ok = true;
    // Windows opened by the actions join at the next step.
    size_t n = windows.size();
    // The second test keeps the index valid if the list becomes shorter while actions run.
    for (size_t i = 0; i < n && i < windows.size(); i++) {
        ko_window *w = windows[i];
        // A window without a scene is skipped entirely: its size is not polled, its overlay runs
        // no actions and _clear_events is not called for it.
        if (w->needs_closing || !w->scene) continue;
        // The size is polled before the actions run, so they see bounds that match the current
        // window. The viewport is recomputed only when the pixel size has changed.
        int pw = w->pixel_width, ph = w->pixel_height;
        ko_get_native_window_size(w->native_win, &w->pixel_width, &w->pixel_height, &w->screen_width,
                                  &w->screen_height);
        if (w->pixel_width != pw || w->pixel_height != ph) ko_window_compute_viewport(w);
        if (!ko_execute_node_actions(L, w->scene)) {
            ok = false;
            break;
        }
        if (w->overlay && !ko_execute_node_actions(L, w->overlay)) {
            ok = false;
            break;
        }
        // Comes after the actions of both trees, so they run before the events are cleared. A
        // failure above leaves the loop before reaching this call.
        w->push(L);
        ko_call_korvan_if_defined(L, "_clear_events", 1);
    }
    // Runs after a failure too, so each ko_pre_frame is matched by a ko_post_frame before the
    // result is returned.
    ko_post_frame(L);
    if (ko_record_perf_timings) ko_last_frame_lua_time = ko_get_current_time() - t0;
    return ok;
}

// ---- Lua glue ----

static ko_window *check_window(lua_State *L, int idx) {
    return (ko_window *)ko_check_metatable_id(L, KO_WINDOW_MT, idx);
}

// A size component, checked as a number before it is truncated, as width and height are.
static int32_t vec2_int32(lua_State *L, int idx, double d) {
    // The limits are exclusive because the cast drops the fraction: 2147483647.5 passes and
    // becomes 2147483647. The test is written as a negated range so that NaN, which fails both
    // comparisons, is rejected as well. luaL_argerror does not return.
    if (!(d > -2147483649.0 && d < 2147483648.0)) luaL_argerror(L, idx, "integer out of 32-bit range");
    return (int32_t)d;
}

static int l_window(lua_State *L) {
    ko_check_nargs(L, 1);
    if (!lua_istable(L, 1)) return luaL_error(L, "expecting a table in position 1");
    int mode = KO_WINDOWED, orientation = KO_ANY_ORIENTATION;
    double width = 640, height = 480;
    // -1 stands for a physical_size that was not given.
    int phys_w = -1, phys_h = -1;
    const char *title = "Untitled";
    bool highdpi = false, resizable = true, borderless = false, depth = false, stencil = false;
    int stencil_clear = 0, msaa = 0;
    bool letterbox = true, lock_pointer = false, show_cursor = true;
    double clear[4] = {0, 0, 0, 1};
    // Points into the matrix object itself. The settings table at index 1 keeps that object alive
    // until the values are copied into the window.
    const double *proj = nullptr;

    lua_pushnil(L);
    while (lua_next(L, 1)) {
        int v = lua_gettop(L);
        // Checked before lua_tostring, which would convert a number key in place and confuse the
        // following lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) luaL_typerror(L, 1, "table with string keys");
        const char *key = lua_tostring(L, -2);
        if (strcmp(key, "mode") == 0) {
            mode = ko_get_enum_raw(L, KO_WINDOW_MODE_ENUM, v);
        } else if (strcmp(key, "orientation") == 0) {
            orientation = ko_get_enum_raw(L, KO_DISPLAY_ORIENTATION_ENUM, v);
        } else if (strcmp(key, "width") == 0) {
            width = (double)ko_check_int32(L, v);
            // Zero must be refused because ko_compute_viewport divides by the logical size. The
            // same goes for height.
            if (width < 1) return luaL_error(L, "width must be positive");
        } else if (strcmp(key, "height") == 0) {
            height = (double)ko_check_int32(L, v);
            if (height < 1) return luaL_error(L, "height must be positive");
        } else if (strcmp(key, "physical_size") == 0) {
            double *s = (double *)ko_check_metatable_id(L, KO_VEC2_MT, v);
            phys_w = vec2_int32(L, v, s[0]);
            phys_h = vec2_int32(L, v, s[1]);
        } else if (strcmp(key, "title") == 0) {
            title = luaL_checkstring(L, v);
        } else if (strcmp(key, "highdpi") == 0) {
            highdpi = lua_toboolean(L, v);
        } else if (strcmp(key, "resizable") == 0) {
            resizable = lua_toboolean(L, v);
        } else if (strcmp(key, "borderless") == 0) {
            borderless = lua_toboolean(L, v);
        } else if (strcmp(key, "depth_buffer") == 0) {
            depth = lua_toboolean(L, v);
        } else if (strcmp(key, "stencil_buffer") == 0) {
            stencil = lua_toboolean(L, v);
        } else if (strcmp(key, "stencil_clear_value") == 0) {
            stencil_clear = ko_check_int32(L, v);
        } else if (strcmp(key, "letterbox") == 0) {
            letterbox = lua_toboolean(L, v);
        } else if (strcmp(key, "lock_pointer") == 0) {
            lock_pointer = lua_toboolean(L, v);
        } else if (strcmp(key, "show_cursor") == 0) {
            show_cursor = lua_toboolean(L, v);
        } else if (strcmp(key, "msaa_samples") == 0) {
            msaa = ko_check_int32(L, v);
            if (msaa < 0) return luaL_error(L, "msaa_samples can't be negative");
        } else if (strcmp(key, "clear_color") == 0) {
            const double *c = (const double *)ko_check_metatable_id(L, KO_VEC4_MT, v);
            for (int i = 0; i < 4; i++) clear[i] = c[i];
        } else if (strcmp(key, "projection") == 0) {
            proj = (const double *)ko_check_metatable_id(L, KO_MAT4_MT, v);
        } else {
            // Unknown keys are errors, so a misspelt setting is not silently ignored. At this
            // point no window has been created.
            return luaL_error(L, "unrecognised window setting: '%s'", key);
        }
        // Drops the value but leaves the key, which lua_next needs to continue.
        lua_pop(L, 1);
    }

    ko_window *w = ko_new_object<ko_window>(L, KO_WINDOW_MT);
    int obj = lua_gettop(L);
    // physical_size changes only the size asked of the native window. With physical_size (1280,
    // 720), width 640 and height 480, the window is requested at 1280x720 while scripts still work
    // in 640x480 logical units.
    bool phys = phys_w != -1;
    w->requested_width = phys ? phys_w : (int)width;
    w->requested_height = phys ? phys_h : (int)height;
    w->width = width;
    w->height = height;
    for (int i = 0; i < 4; i++) w->clear_color[i] = clear[i];
    w->stencil_clear_value = stencil_clear;
    w->letterbox = letterbox;
    w->native_win = ko_create_native_window((ko_window_mode)mode, (ko_display_orientation)orientation, -1, -1,
                                            w->requested_width, w->requested_height, title, highdpi, resizable,
                                            borderless, depth, stencil, msaa);
    // The object has not joined the list or the reference table yet, so it is simply left to the
    // garbage collector.
    if (!w->native_win) return luaL_error(L, "unable to create native window");
    // -1 marks a size not yet known. If both values are still -1 after the query below, the
    // viewport waits until ko_execute_actions sees the size change.
    w->pixel_width = w->pixel_height = -1;
    // Must be set before the viewport is computed, which would otherwise replace the user's matrix
    // with its own.
    w->user_projection = proj != nullptr;
    if (proj) memcpy(w->projection, proj, sizeof(w->projection));
    ko_get_native_window_size(w->native_win, &w->pixel_width, &w->pixel_height, &w->screen_width,
                              &w->screen_height);
    if (w->pixel_width != -1 || w->pixel_height != -1) ko_window_compute_viewport(w);
    w->has_depth_buffer = depth;
    w->has_stencil_buffer = stencil;
    ko_set_native_window_lock_pointer(w->native_win, lock_pointer);
    ko_set_native_window_show_cursor(w->native_win, show_cursor);
    w->mode = (ko_window_mode)mode;
    // The window was created in this mode, so there is nothing left to apply.
    w->mode_dirty = false;

    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_WINDOW_TABLE_REF);
    lua_pushvalue(L, obj);
    // This reference keeps the window alive while it is open, even if the script drops its own. It
    // is taken before the raw pointer goes into the list.
    w->window_ref = luaL_ref(L, -2);
    lua_pop(L, 1);
    windows.push_back(w);

    // The _event_data table has to be in place before _init_window_event_data is called.
    w->pushuservalue(L);
    lua_newtable(L);
    lua_setfield(L, -2, "_event_data");
    lua_pop(L, 1);
    lua_pushvalue(L, obj);
    ko_call_korvan_if_defined(L, "_init_window_event_data", 1);
    lua_settop(L, obj);
    return 1;
}

static int l_close(lua_State *L) {
    ko_check_nargs(L, 1);
    check_window(L, 1)->needs_closing = true;
    return 0;
}

static int l_gc(lua_State *L) {
    // Closing the Lua state also finalizes windows that are still open, so the list must let go of
    // the pointer here.
    ko_window *w = (ko_window *)ko_check_metatable_id(L, KO_WINDOW_MT, 1);
    remove_from_list(w);
    return 0;
}

static int l_frame_draw_calls(lua_State *L) {
    lua_pushinteger(L, ko_frame_draw_calls);
    return 1;
}

static int l_frame_use_program_calls(lua_State *L) {
    lua_pushinteger(L, ko_frame_use_program_calls);
    return 1;
}

// Properties: the new value of a setter is at stack index 3.

static int get_root(lua_State *L, ko_window *w, ko_scene_node *node, int ref) {
    if (!node) lua_pushnil(L);
    else w->pushref(L, ref);
    return 1;
}

static void set_root(lua_State *L, ko_window *w, ko_scene_node **node, int *ref) {
    if (lua_isnil(L, 3)) {
        // Clears the reference and the pointer together. The raw pointer is valid only while the
        // window holds its reference, so the two must not drift apart.
        if (*ref != LUA_NOREF) w->unref(L, *ref);
        *ref = LUA_NOREF;
        *node = nullptr;
        return;
    }
    // The check raises an error before anything changes, so a wrong value leaves the old root in
    // place. An existing reference slot is reused for the new node.
    ko_scene_node *n = (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, 3);
    if (*ref == LUA_NOREF) *ref = w->ref(L, 3);
    else w->reref(L, *ref, 3);
    *node = n;
}

static int get_scene(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    return get_root(L, w, w->scene, w->scene_ref);
}
static int set_scene(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    set_root(L, w, &w->scene, &w->scene_ref);
    return 0;
}
static int get_overlay(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    return get_root(L, w, w->overlay, w->overlay_ref);
}
static int set_overlay(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    set_root(L, w, &w->overlay, &w->overlay_ref);
    return 0;
}

static int get_lock_pointer(lua_State *L, void *o) {
    lua_pushboolean(L, ko_get_native_window_lock_pointer(((ko_window *)o)->native_win));
    return 1;
}
static int set_lock_pointer(lua_State *L, void *o) {
    ko_set_native_window_lock_pointer(((ko_window *)o)->native_win, lua_toboolean(L, 3));
    return 0;
}
static int get_show_cursor(lua_State *L, void *o) {
    lua_pushboolean(L, ko_get_native_window_show_cursor(((ko_window *)o)->native_win));
    return 1;
}
static int set_show_cursor(lua_State *L, void *o) {
    ko_set_native_window_show_cursor(((ko_window *)o)->native_win, lua_toboolean(L, 3));
    return 0;
}

static int get_pixel_width(lua_State *L, void *o) {
    // Reports the viewport, not the whole window, so letterbox bars are left out: 960 rather than
    // 1280 in the example above. The minimum of 1 lets scripts divide by it.
    int v = ((ko_window *)o)->viewport_width;
    lua_pushinteger(L, v < 1 ? 1 : v);
    return 1;
}
static int get_pixel_height(lua_State *L, void *o) {
    int v = ((ko_window *)o)->viewport_height;
    lua_pushinteger(L, v < 1 ? 1 : v);
    return 1;
}

// The cast drops the fraction towards zero, so a left edge of -426.67 reads as -426.
#define KO_BOUND_GETTER(field)                                 \
    static int get_##field(lua_State *L, void *o) {            \
        lua_pushinteger(L, (lua_Integer)((ko_window *)o)->field); \
        return 1;                                              \
    }
KO_BOUND_GETTER(left)
KO_BOUND_GETTER(right)
KO_BOUND_GETTER(bottom)
KO_BOUND_GETTER(top)
KO_BOUND_GETTER(safe_left)
KO_BOUND_GETTER(safe_right)
KO_BOUND_GETTER(safe_bottom)
KO_BOUND_GETTER(safe_top)
#undef KO_BOUND_GETTER

static int get_width(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    // Subtracts before truncating, so the result can differ from right minus left as scripts read
    // them: 853.33 gives 853, while 426 - (-426) is 852.
    lua_pushinteger(L, (lua_Integer)(w->right - w->left));
    return 1;
}
static int get_height(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    lua_pushinteger(L, (lua_Integer)(w->top - w->bottom));
    return 1;
}

static int get_mode(lua_State *L, void *o) {
    // Gives the mode last asked for, which may not have been applied yet.
    ko_push_enum_raw(L, KO_WINDOW_MODE_ENUM, ((ko_window *)o)->mode);
    return 1;
}
static int set_mode(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    ko_window_mode m = (ko_window_mode)ko_get_enum_raw(L, KO_WINDOW_MODE_ENUM, 3);
    // Setting the current mode again does not trigger a native call. A real change waits for the
    // next ko_update_windows.
    if (m != w->mode) {
        w->mode = m;
        w->mode_dirty = true;
    }
    return 0;
}

static int get_clear_color(lua_State *L, void *o) {
    // Hands out a copy, so editing its components does not affect the window. The script has to
    // assign the colour back.
    double *c = ko_push_vec(L, 4);
    memcpy(c, ((ko_window *)o)->clear_color, 4 * sizeof(double));
    return 1;
}
static int set_clear_color(lua_State *L, void *o) {
    const double *c = (const double *)ko_check_metatable_id(L, KO_VEC4_MT, 3);
    memcpy(((ko_window *)o)->clear_color, c, 4 * sizeof(double));
    return 0;
}

static int get_stencil_clear_value(lua_State *L, void *o) {
    lua_pushinteger(L, ((ko_window *)o)->stencil_clear_value);
    return 1;
}
static int set_stencil_clear_value(lua_State *L, void *o) {
    ((ko_window *)o)->stencil_clear_value = ko_check_int32(L, 3);
    return 0;
}

static int get_letterbox(lua_State *L, void *o) {
    lua_pushboolean(L, ((ko_window *)o)->letterbox);
    return 1;
}
static int set_letterbox(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    w->letterbox = lua_toboolean(L, 3);
    // Recomputed at once, because the switch changes both the viewport and the bounds, and
    // ko_execute_actions would do it only after a change of size.
    ko_window_compute_viewport(w);
    return 0;
}

static int get_projection(lua_State *L, void *o) {
    double *m = ko_push_mat(L, 4);
    memcpy(m, ((ko_window *)o)->projection, 16 * sizeof(double));
    return 1;
}
static int set_projection(lua_State *L, void *o) {
    ko_window *w = (ko_window *)o;
    if (lua_isnil(L, 3)) {
        // With the flag cleared, the call below rebuilds the orthographic matrix straight away.
        w->user_projection = false;
        ko_window_compute_viewport(w);
        return 0;
    }
    const double *m = (const double *)ko_check_metatable_id(L, KO_MAT4_MT, 3);
    memcpy(w->projection, m, 16 * sizeof(double));
    // From here on, resizing leaves the matrix alone, and ko_compute_position maps pointer
    // positions through its inverse. The bounds properties still describe the built-in view.
    w->user_projection = true;
    return 0;
}

static const ko_property scene_prop = {get_scene, set_scene};
static const ko_property overlay_prop = {get_overlay, set_overlay};
static const ko_property lock_pointer_prop = {get_lock_pointer, set_lock_pointer};
static const ko_property show_cursor_prop = {get_show_cursor, set_show_cursor};
// The size and bounds entries have no setter because ko_compute_viewport derives their values from
// the window.
static const ko_property pixel_width_prop = {get_pixel_width, nullptr};
static const ko_property pixel_height_prop = {get_pixel_height, nullptr};
static const ko_property left_prop = {get_left, nullptr};
static const ko_property right_prop = {get_right, nullptr};
static const ko_property bottom_prop = {get_bottom, nullptr};
static const ko_property top_prop = {get_top, nullptr};
static const ko_property width_prop = {get_width, nullptr};
static const ko_property height_prop = {get_height, nullptr};
static const ko_property safe_left_prop = {get_safe_left, nullptr};
static const ko_property safe_right_prop = {get_safe_right, nullptr};
static const ko_property safe_bottom_prop = {get_safe_bottom, nullptr};
static const ko_property safe_top_prop = {get_safe_top, nullptr};
static const ko_property mode_prop = {get_mode, set_mode};
static const ko_property clear_color_prop = {get_clear_color, set_clear_color};
static const ko_property stencil_clear_value_prop = {get_stencil_clear_value, set_stencil_clear_value};
static const ko_property letterbox_prop = {get_letterbox, set_letterbox};
static const ko_property projection_prop = {get_projection, set_projection};

void ko_open_window_module(lua_State *L) {
    // Window objects of an earlier engine died with its state.
    windows.clear();

    // Each enum list ends with a null name, so new values go before that entry.
    static const ko_enum_value modes[] = {
        {"windowed", KO_WINDOWED}, {"real-fullscreen", KO_REAL_FULLSCREEN}, {"fullscreen", KO_FULLSCREEN}, {nullptr, 0}};
    static const ko_enum_value orientations[] = {{"portrait", KO_PORTRAIT},
                                                 {"landscape", KO_LANDSCAPE},
                                                 {"any", KO_ANY_ORIENTATION},
                                                 {"hybrid", KO_HYBRID_ORIENTATION},
                                                 {nullptr, 0}};
    ko_register_enum(L, KO_WINDOW_MODE_ENUM, modes);
    ko_register_enum(L, KO_DISPLAY_ORIENTATION_ENUM, orientations);

    static const luaL_Reg funcs[] = {
        {"window", l_window},
        {"_frame_draw_calls", l_frame_draw_calls},
        {"_frame_use_program_calls", l_frame_use_program_calls},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    // l_window and close_window expect this table in the registry, so it must exist before a
    // script opens a window.
    lua_newtable(L);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_WINDOW_TABLE_REF);

    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    lua_pushcfunction(L, l_close);
    lua_setfield(L, -2, "close");
    lua_pushcfunction(L, l_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_property(L, "scene", &scene_prop);
    ko_register_property(L, "_overlay", &overlay_prop);
    ko_register_property(L, "lock_pointer", &lock_pointer_prop);
    ko_register_property(L, "show_cursor", &show_cursor_prop);
    ko_register_property(L, "pixel_width", &pixel_width_prop);
    ko_register_property(L, "pixel_height", &pixel_height_prop);
    ko_register_property(L, "left", &left_prop);
    ko_register_property(L, "right", &right_prop);
    ko_register_property(L, "bottom", &bottom_prop);
    ko_register_property(L, "top", &top_prop);
    ko_register_property(L, "width", &width_prop);
    ko_register_property(L, "height", &height_prop);
    ko_register_property(L, "safe_left", &safe_left_prop);
    ko_register_property(L, "safe_right", &safe_right_prop);
    ko_register_property(L, "safe_bottom", &safe_bottom_prop);
    ko_register_property(L, "safe_top", &safe_top_prop);
    ko_register_property(L, "mode", &mode_prop);
    ko_register_property(L, "clear_color", &clear_color_prop);
    ko_register_property(L, "stencil_clear_value", &stencil_clear_value_prop);
    ko_register_property(L, "letterbox", &letterbox_prop);
    ko_register_property(L, "projection", &projection_prop);
    ko_register_metatable(L, "window", KO_WINDOW_MT, 0);
}
