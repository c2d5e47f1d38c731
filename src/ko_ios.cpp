// The iOS host's decisions, free of UIKit: what a launch, a redraw, a touch, an audio
// callback or a life-cycle event does to the engine. The glue calls in here.
#include "ko_ios.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ko_audio.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_options.h"
#include "ko_package.h"
#include "ko_util.h"
#include "ko_window.h"

ko_ios_state ko_ios;
// Recursive: teardown holds it while the engine, freeing buffers audio reads, takes
// it again through ko_lock_audio.
std::recursive_mutex ko_ios_audio_lock;
// Locks nest within one thread, so each call needs its own ko_unlock_audio on that same thread
// before the audio thread can get in.
void ko_lock_audio() { ko_ios_audio_lock.lock(); }
void ko_unlock_audio() { ko_ios_audio_lock.unlock(); }
void (*ko_ios_fill_audio_bus)(ko_audio_bus *bus) = ko_fill_audio_bus;
void (*ko_ios_sync_audio_graph)(lua_State *L) = ko_sync_audio_graph;

static const ko_ios_host *host = nullptr;
static const ko_ios_services *services = nullptr;

// Only the pointers are kept, so both tables must outlive their use. The host must be set before
// launch, because the functions below call through it without a null check.
void ko_ios_set_seams(const ko_ios_host *h, const ko_ios_services *s) {
    host = h;
    services = s;
}
const ko_ios_host *ko_ios_host_seam() { return host; }
const ko_ios_services *ko_ios_services_seam() { return services; }

// The struct holds raw pointers and atomics: its destructor frees nothing and it cannot be
// assigned, so the owned memory goes first and the object is then rebuilt in place. Only the
// pointer to a live engine is dropped here, so ko_ios_release has to come first.
void ko_ios_reset_state() {
    free(ko_ios.bundle);
    free(ko_ios.audio_scratch);
    ko_close_package(ko_ios.package);
    ko_ios.~ko_ios_state();
    new (&ko_ios) ko_ios_state();
}

// Platform sizes come as doubles; a NaN or negative one counts as 0.
static int to_int(double v) {
    // Written as a negation because every comparison with NaN is false, which sends NaN down this
    // path with zero and the negatives.
    if (!(v > 0)) return 0;
    // Converting a double beyond the int range is undefined, so 3e9 is clamped to INT_MAX before
    // the cast; 2.9 simply becomes 2.
    if (v >= (double)INT_MAX) return INT_MAX;
    return (int)v;
}

// The single test for a usable engine: the callbacks below take null as "no engine" and skip their
// script work.
static lua_State *engine_state() { return ko_ios.engine ? ko_ios.engine->L : nullptr; }

// Engine teardown takes the audio side with it, so the render callback must not be
// inside the graph meanwhile.
static void destroy_engine() {
    if (ko_ios.engine && ko_ios.engine->L) {
        std::lock_guard<std::recursive_mutex> lock(ko_ios_audio_lock);
        ko_destroy_engine(ko_ios.engine);
    }
    // From here engine_state answers null, so a touch or redraw that arrives before the next
    // engine does not reach the closed Lua state.
    ko_ios.engine = nullptr;
}

void ko_ios_reset_window_event_data() {
    lua_State *L = engine_state();
    ko_window *w = L ? ko_find_window((ko_native_window *)ko_ios.view) : nullptr;
    if (!w) return;
    // The pushed window object is the one argument that the call below consumes.
    w->push(L);
    ko_call_korvan(L, "_reset_window_event_data", 1, 0);
}

// ---- launch and engine ----

void ko_ios_launch_begin() {
    host->synchronize_stores(host->ctx);
    // Animations stay off until ko_ios_frame has counted 60 redraws.
    host->set_view_animations(host->ctx, false);
}

void ko_ios_launch_end(void *view, void *root_controller) {
    // The view and root controller are stored before the engine starts, because the main module
    // may create its window during start-up and that window is this very view.
    ko_ios.view = view;
    ko_metal_ios_view = view;
    ko_ios.root_controller = root_controller;
    ko_ios.force_touch_capable = host->force_touch_capable(host->ctx);
    // The state owns this string and frees it in ko_ios_reset_state, so the fallback is a heap
    // copy as well and not a literal.
    if (!ko_ios.bundle) {
        char *b = host->bundle_path(host->ctx);
        ko_ios.bundle = b ? b : strdup(".");
    }
    ios_init_engine();
    // Runs after the engine start, which loads the configuration holding the sample rate, channel
    // count and block size. Its result is ignored, so a game without sound still launches.
    ko_ios_setup_audio();
    ko_ios_custom_init(root_controller);
}

// Serves both the launch and the iCloud restart; with reloading set, the open package and the
// loaded configuration are kept. Each early return leaves running false, so ko_ios_frame runs no
// steps.
void ios_init_engine() {
    ko_ios.paused = false;
    ko_ios.running = false;
    // Every engine starts with a frame that only draws, a restarted one included.
    ko_ios.first_frame_drawn = false;
    // Borrows the bundle string, which therefore has to stay allocated as long as the engine reads
    // files.
    ko_opt_data_dir = ko_ios.bundle ? ko_ios.bundle : ".";
    ko_opt_main_module = "main";
    if (!ko_ios.reloading) {
        char *path = ko_format("%s/%s", ko_opt_data_dir, "data.pak");
        // A bundle without data.pak is no error, since ko_read_resource then reads loose files.
        // One that exists but does not open ends the start here.
        if (path && ko_file_exists(path)) {
            char *errmsg = nullptr;
            ko_ios.package = ko_open_package(path, &errmsg);
            if (!ko_ios.package) {
                ko_log(nullptr, 0, false, "%s", errmsg ? errmsg : "unable to open data.pak");
                free(errmsg);
                free(path);
                return;
            }
        }
        free(path);
        if (!ko_load_config()) return;
    }
    ko_ios.engine = ko_init_engine(false, 0, nullptr);
    if (!ko_ios.engine) return;
    ko_ios.engines_made++;
    lua_State *L = ko_ios.engine->L;
    ko_ios.frame_time = ko_get_current_time();
    // The function and its one argument are laid on the stack for ko_call_main_module. If the main
    // module fails, the engine stays but running remains false.
    lua_pushcfunction(L, ko_require);
    lua_pushstring(L, ko_opt_main_module);
    if (ko_call_main_module(L, 1, 0)) ko_ios.running = true;
    if (!ko_ios.reloading) {
        // Closes a frame the main module's start-up may have begun, unpresented.
        ko_gl_end_framebuffer_render();
        ko_gl_end_frame(false);
    }
    // The clock is restarted after the main module has run, so a long load is not charged to the
    // first step as elapsed time.
    ko_ios.frame_time = ko_ios.t0 = ko_get_current_time();
    ko_ios.debt = 0;
}

// Describes interleaved 32-bit float PCM, where a packet is a single frame: 2 channels give 8
// bytes per frame and per packet. The callback has to write exactly this layout, which is why it
// interleaves its planar scratch block.
static ko_ios_stream_format stream_format() {
    uint32_t ch = (uint32_t)ko_conf_audio_channels;
    ko_ios_stream_format f;
    f.sample_rate = (double)ko_conf_audio_sample_rate;
    f.format_id = 0x6C70636D;  // 'lpcm'
    f.format_flags = 9;        // float, packed
    f.bytes_per_packet = ch * 4;
    f.frames_per_packet = 1;
    f.bytes_per_frame = ch * 4;
    f.channels_per_frame = ch;
    f.bits_per_channel = 32;
    f.reserved = 0;
    return f;
}

// The constant false lets each set-up step log and leave in one statement.
static bool audio_failed(const char *message) {
    ko_log(nullptr, 0, false, "%s", message);
    return false;
}

bool ko_ios_setup_audio() {
    void *c = host->ctx;
    host->audio_set_ambient_category(c);
    if (!host->audio_activate_session(c)) return audio_failed("WARNING: unable to activate AVAudioSession");
    if (!host->audio_find_component(c)) return audio_failed("WARNING: unable to find suitable audio component");
    if (!host->audio_create_instance(c)) return audio_failed("WARNING: failed to create audio instance");
    ko_ios_stream_format f = stream_format();
    if (!host->audio_set_format(c, &f)) return audio_failed("WARNING: unable to set audio format");
    if (!host->audio_set_callback(c)) return audio_failed("WARNING: unable to set audio callback");
    // Allocated once: the render callback only wraps it.
    if (!ko_ios.audio_scratch) {
        // Room for one planar block: 2 channels of 1024 frames take 2048 floats. A zero count
        // still asks for one float, because calloc may answer null for zero and that would look
        // like a failure.
        size_t n = (size_t)ko_conf_audio_channels * (size_t)ko_conf_audio_buffer_size;
        ko_ios.audio_scratch = (float *)calloc(n ? n : 1, sizeof(float));
        if (!ko_ios.audio_scratch) return audio_failed("WARNING: unable to set audio callback");
    }
    // The first callback renders a block at once.
    ko_ios.audio_position = ko_conf_audio_buffer_size;
    // Raised after the scratch block and position are in place and before the unit starts, since
    // the callback may run on the audio thread at once and uses both as soon as it sees this flag.
    ko_ios.audio_ready = true;
    if (!host->audio_initialize(c)) return audio_failed("WARNING: unable to initialize audio unit");
    if (!host->audio_start(c)) return audio_failed("WARNING: unable to start audio unit");
    return true;
}

// ---- frames ----

bool ko_ios_time_step(ko_ios_clock *clock, double now, const ko_ios_step_config &cfg,
                      bool (*run)(void *ctx, double dt), void *ctx) {
    clock->frame_time = now;
    double gap = now - clock->t0;
    // Caps what one gap may add: after a stall of 5 seconds with a maximum of 0.1, only 0.1 is
    // owed, so the game does not race to catch up.
    clock->debt += gap < cfg.max_delta_time ? gap : cfg.max_delta_time;
    if (cfg.fixed_delta_time > 0) {
        // Each step pays exactly one fixed step; what is left below zero carries over.
        while (clock->debt > 0) {
            // With a fixed step of 0.02 and a debt of 0.05, three steps run and leave -0.01, which
            // the next gap pays off first.
            if (!run(ctx, cfg.fixed_delta_time)) return false;
            clock->debt -= cfg.fixed_delta_time;
        }
        clock->t0 = now;
    } else if (clock->debt > cfg.min_delta_time) {
        // The variable step hands over the whole debt in one run and then clears it.
        if (!run(ctx, clock->debt)) return false;
        clock->debt = 0;
        clock->t0 = now;
    } else {
        // Too little time for a step: the debt is kept while t0 moves on, so no gap is counted
        // twice. With a minimum of 0.01 and redraws 0.006 apart, the first runs nothing and the
        // second runs one step of 0.012.
        clock->t0 = now;
    }
    return true;
}

static bool run_actions(void *ctx, double dt) { return ko_execute_actions((lua_State *)ctx, dt); }

static void time_step(lua_State *L) {
    // Works on a copy of the clock that is written back even after a failed step.
    ko_ios_clock clock = {ko_ios.frame_time, ko_ios.t0, ko_ios.debt};
    ko_ios_step_config cfg = {ko_conf_min_delta_time, ko_conf_max_delta_time, ko_conf_fixed_delta_time};
    bool ok = ko_ios_time_step(&clock, ko_get_current_time(), cfg, run_actions, L);
    ko_ios.frame_time = clock.frame_time;
    ko_ios.t0 = clock.t0;
    ko_ios.debt = clock.debt;
    // A failed step ends stepping and audio syncs of this engine; frames still draw.
    if (!ok) ko_ios.running = false;
}

void ko_ios_window_sizes(double drawable_w, double drawable_h, double scale, int *pw, int *ph, int *sw, int *sh) {
    *pw = to_int(drawable_w);
    *ph = to_int(drawable_h);
    // The checks apply to the float, so a scale that is zero, negative, NaN or infinite after
    // narrowing gives 0 points instead of a bad division. 1170 pixels at scale 3 give 390 points.
    float s = (float)scale;
    if (s > 0 && std::isfinite(s)) {
        *sw = to_int((float)*pw / s);
        *sh = to_int((float)*ph / s);
    } else {
        *sw = *sh = 0;
    }
}

void ko_ios_frame() {
    if (!ko_ios.view) return;
    double dw = 0, dh = 0;
    // Sizes are refreshed before any script or window code runs, because ko_get_native_window_size
    // only reports these stored values.
    host->drawable_size(host->ctx, &dw, &dh);
    ko_ios_window_sizes(dw, dh, host->content_scale(host->ctx), &ko_metal_window_pwidth, &ko_metal_window_pheight,
                        &ko_metal_window_swidth, &ko_metal_window_sheight);
    lua_State *L = engine_state();
    if (ko_ios.first_frame_drawn) {
        // The counter starts again at 0 whenever the app becomes active, so this fires once per
        // activation, on the 61st counted redraw.
        if (ko_ios.frame_count == 60) host->set_view_animations(host->ctx, true);
        ko_ios.frame_count++;
        // While paused, the frame is still drawn but t0 stands still; the long gap on resuming is
        // then cut to the maximum delta by ko_ios_time_step.
        if (L && ko_ios.running && !ko_ios.paused) {
            {
                // The lock covers only the graph sync and is dropped before the step, so slow game
                // code does not hold up the render callback for its whole length.
                std::lock_guard<std::recursive_mutex> lock(ko_ios_audio_lock);
                ko_ios_sync_audio_graph(L);
            }
            time_step(L);
        }
    }
    // The host never quits, so what the windows answer does not matter.
    if (L) ko_update_windows(L);
    // This is where the frame is presented, as ko_native_window_swap_buffers does nothing.
    ko_gl_end_frame(true);
    ko_ios.first_frame_drawn = true;
}

// The numbers are Metal's pixel format values, passed as plain ints to keep Metal types out of the
// core.
int ko_ios_depth_stencil_format(bool depth, bool stencil) {
    if (depth && stencil) return 260;  // 32-bit float depth, 8-bit stencil
    if (depth) return 252;             // 32-bit float depth
    if (stencil) return 253;           // 8-bit stencil
    return 0;
}

int ko_ios_sample_count(int msaa, bool (*supports)(void *ctx, int n), void *ctx) {
    // Asks downward from the request: for 4 on a device that supports only 2, it tries 4, 3 and 2.
    // A count of 1 is returned without asking.
    for (int n = msaa; n >= 2; n--)
        if (supports(ctx, n)) return n;
    return 1;
}

// ---- the host contract ----

ko_native_window *ko_create_native_window(ko_window_mode, ko_display_orientation orientation, int, int, int, int,
                                          const char *, bool highdpi, bool, bool, bool depth_buffer,
                                          bool stencil_buffer, int msaa_samples) {
    // A restarted engine gets the same view back.
    if (ko_ios.reloading) return (ko_native_window *)ko_ios.view;
    // Engine teardown does not clear this flag, so a second window is refused for as long as the
    // host state lives. A restart gets its window through the reloading branch above.
    if (ko_ios.window_created) {
        ko_log(nullptr, 0, false, "attempt to create two iOS windows");
        return nullptr;
    }
    ko_ios.window_created = true;
    // Kept for the rotation functions, which derive the mask, the preferred orientation and the
    // accepted ones from it.
    ko_ios.orientation_setting = orientation;
    if (!ko_ios.view) {
        ko_log(nullptr, 0, false, "ios_view not initialized!");
        return nullptr;
    }
    ko_metal_use_highdpi = highdpi;
    ko_metal_window_depth_buffer = depth_buffer;
    ko_metal_window_stencil_buffer = stencil_buffer;
    ko_metal_window_msaa_samples = msaa_samples;
    if (depth_buffer || stencil_buffer)
        host->set_depth_stencil_format(host->ctx, ko_ios_depth_stencil_format(depth_buffer, stencil_buffer));
    if (msaa_samples >= 2)
        host->set_sample_count(host->ctx, ko_ios_sample_count(msaa_samples, host->supports_sample_count, host->ctx));
    if (!ko_gl_is_initialized()) ko_init_gl();
    return (ko_native_window *)ko_ios.view;
}

void ko_get_native_window_size(ko_native_window *win, int *pw, int *ph, int *sw, int *sh) {
    // The view pointer is itself the window handle, so a null or foreign handle gets zeros.
    if (!win || win != (ko_native_window *)ko_ios.view) {
        *pw = *ph = *sw = *sh = 0;
        return;
    }
    *pw = ko_metal_window_pwidth;
    *ph = ko_metal_window_pheight;
    *sw = ko_metal_window_swidth;
    *sh = ko_metal_window_sheight;
}

void ko_get_native_window_safe_area_margin(ko_native_window *, int *left, int *right, int *bottom, int *top) {
    double l = 0, r = 0, b = 0, t = 0;
    // The values are zeroed again on failure, in case the host wrote some of them before answering
    // false.
    if (!ko_ios.view || !host->safe_area_insets(host->ctx, &l, &r, &b, &t)) l = r = b = t = 0;
    *left = to_int(l);
    *right = to_int(r);
    *bottom = to_int(b);
    *top = to_int(t);
}

bool ko_set_native_window_size_and_mode(ko_native_window *, int, int, ko_window_mode) { return false; }
bool ko_get_native_window_lock_pointer(ko_native_window *) { return false; }
void ko_set_native_window_lock_pointer(ko_native_window *, bool) {}
bool ko_get_native_window_show_cursor(ko_native_window *) { return false; }
void ko_set_native_window_show_cursor(ko_native_window *, bool) {}
void ko_destroy_native_window(ko_native_window *) {}
void ko_native_window_bind_framebuffer(ko_native_window *) { ko_bind_framebuffer(0); }
// The frame callback ends and presents the frame.
void ko_native_window_swap_buffers(ko_native_window *) {}

double ko_get_current_time() {
    uint32_t numer = 1, denom = 1;
    // Both parts start at 1 so that a host that leaves them alone counts ticks as nanoseconds.
    // With a timebase of 125/3, 24,000,000 ticks make 1 second.
    host->timebase(host->ctx, &numer, &denom);
    if (denom == 0) denom = 1;
    return (double)host->host_ticks(host->ctx) * (double)numer * 1e-9 / (double)denom;
}

char *ko_get_base_path() { return ko_format("%s/", ko_ios.bundle ? ko_ios.bundle : "."); }

char *ko_get_data_path() {
    // The host returns a new string without a trailing slash; it is freed here once the slash has
    // been added in a second string, which goes to the caller.
    char *docs = host->documents_path(host->ctx);
    char *path = ko_format("%s/", docs ? docs : ".");
    free(docs);
    return path;
}

// The bundle's data.pak; a bundle without one is read as loose files, which fail
// with the file's message when absent.
char *ko_read_resource(const char *name, int *len, char **errmsg) {
    *errmsg = nullptr;
    if (ko_ios.package) return ko_read_package_resource(ko_ios.package, name, len, errmsg);
    char *path = ko_format("%s/%s", ko_ios.bundle ? ko_ios.bundle : ".", name);
    if (!path) {
        *errmsg = strdup("unable to read resource");
        return nullptr;
    }
    char *data = ko_read_file_resource(path, len, errmsg);
    free(path);
    return data;
}

int ko_next_video_capture_frame() { return 0; }
void ko_copy_video_frame_to_texture() {}
void ko_capture_audio(ko_audio_bus *) {}
char *ko_open_file_dialog() { return nullptr; }

const char *ko_preferred_language() {
    const char *l = host->preferred_localisation(host->ctx);
    return l ? l : "en";
}

lua_State *ko_get_global_lua_state() { return engine_state(); }

// ---- rotation ----

static bool is_pad() { return host->device_is_pad(host->ctx); }

// Each orientation o sets bit 1 << o: the portrait pair 1 and 2 gives 2 + 4 = 6, the landscape
// pair 3 and 4 gives 8 + 16 = 24, and all four give 30.
int ko_ios_supported_orientation_mask() {
    switch (ko_ios.orientation_setting) {
    case KO_PORTRAIT: return 6;
    case KO_LANDSCAPE: return 24;
    case KO_HYBRID_ORIENTATION: return is_pad() ? 24 : 6;
    default: return 30;
    }
}

// Each answer must lie inside the mask above for the same setting: 4 is in 24, and 1 is in both 6
// and 30.
int ko_ios_preferred_orientation() {
    switch (ko_ios.orientation_setting) {
    case KO_LANDSCAPE: return 4;
    case KO_HYBRID_ORIENTATION: return is_pad() ? 4 : 1;
    default: return 1;
    }
}

static bool accepts(int o) {
    bool portrait = o == 1 || o == 2, landscape = o == 3 || o == 4;
    switch (ko_ios.orientation_setting) {
    case KO_PORTRAIT: return portrait;
    case KO_LANDSCAPE: return landscape;
    case KO_HYBRID_ORIENTATION: return is_pad() ? landscape : portrait;
    default: return portrait || landscape;
    }
}

// More than a query: an accepted orientation is recorded, and ios_sample_accelerometer turns its
// samples by it. Becoming active resets the frame count, so the interface may rotate again until
// more than 60 redraws have been counted.
bool ko_ios_should_autorotate(int o) {
    // Once the game reads the accelerometer and has settled, the interface stays put.
    if (ko_ios.orientation_locked && ko_ios.motion_manager && ko_ios.frame_count > 60)
        return o == ko_ios.locked_orientation;
    if (!accepts(o)) return false;
    ko_ios.locked_orientation = o;
    ko_ios.orientation_locked = true;
    return true;
}

// ---- touches ----

static bool touches_ignored() {
    // While another controller is on top, its touches are not meant for the game.
    return !ko_ios.root_controller || host->root_is_presenting(host->ctx) || !engine_state();
}

static void forward_touches(ko_ios_touch_phase phase, const ko_ios_touch *touches, int n) {
    lua_State *L = engine_state();
    // The touch's own force is used only if the device answers the query and reports it available
    // at this moment; otherwise a made-up 1 for a finger down and 0 for a lifted one stands in.
    bool own_force = ko_ios.force_touch_capable && host->force_touch_capability(host->ctx) == 2;
    double force = phase == KO_IOS_TOUCH_BEGAN || phase == KO_IOS_TOUCH_MOVED ? 1.0 : 0.0;
    for (int i = 0; i < n; i++) {
        const ko_ios_touch &t = touches[i];
        // Looked up anew for each touch, so no window pointer is held across the handler of the
        // one before.
        ko_window *w = ko_find_window((ko_native_window *)ko_ios.view);
        if (!w) continue;
        double f = own_force ? t.force : force;
        if (phase == KO_IOS_TOUCH_BEGAN) w->touch_begin(L, t.id, t.x, t.y, f);
        else if (phase == KO_IOS_TOUCH_MOVED) w->touch_move(L, t.id, t.x, t.y, f);
        else w->touch_end(L, t.id, t.x, t.y, f);
    }
}

void ios_touch_ended(const ko_ios_touch *touches, int n) {
    if (touches_ignored()) return;
    forward_touches(KO_IOS_TOUCH_ENDED, touches, n);
}

void ko_ios_touches(ko_ios_touch_phase phase, const ko_ios_touch *touches, int n) {
    // A cancelled touch ends like a lifted one, so the game does not keep a finger down that the
    // system has taken away.
    if (phase == KO_IOS_TOUCH_ENDED || phase == KO_IOS_TOUCH_CANCELLED) {
        ios_touch_ended(touches, n);
        return;
    }
    if (touches_ignored()) return;
    forward_touches(phase, touches, n);
}

// ---- accelerometer ----

void ko_ios_turn_sample(int locked, double x, double y, double *ox, double *oy) {
    // 2 is a half turn, 3 and 4 are quarter turns in opposite directions. The sample (0.3, -0.8)
    // becomes (0.8, 0.3) for 3 and (-0.8, -0.3) for 4.
    switch (locked) {
    case 1: *ox = x; *oy = y; break;
    case 2: *ox = -x; *oy = -y; break;
    case 3: *ox = -y; *oy = x; break;
    case 4: *ox = y; *oy = -x; break;
    default: *ox = 0; *oy = 0; break;
    }
}

void ios_sample_accelerometer(double *x, double *y, double *z) {
    *x = *y = *z = 0;
    void *c = host->ctx;
    // The manager is made on the first sample; this flag also lets ko_ios_should_autorotate hold
    // the interface in place.
    if (!ko_ios.motion_manager) {
        host->create_motion_manager(c);
        ko_ios.motion_manager = true;
        // A game that steers by tilting gets no screen dimming from then on.
        host->set_idle_timer_disabled(c, true);
    }
    if (!host->accelerometer_available(c)) return;
    // Updates start on demand, so the first calls may find no data yet and return zeros.
    if (!host->accelerometer_active(c)) host->start_accelerometer(c);
    double rx, ry, rz;
    if (!host->accelerometer_data(c, &rx, &ry, &rz)) return;
    *z = rz;
    // Before any rotation has been accepted, locked_orientation holds just its default, so the raw
    // axes are passed on.
    if (!ko_ios.orientation_locked) {
        *x = rx;
        *y = ry;
    } else {
        ko_ios_turn_sample(ko_ios.locked_orientation, rx, ry, x, y);
    }
}

// ---- audio ----

int ios_audio_callback(ko_ios_audio_buffer *buffers, int num_buffers) {
    const int channels = ko_conf_audio_channels;
    const int block = ko_conf_audio_buffer_size;
    const size_t frame_bytes = (size_t)channels * sizeof(float);
    // The buffers are cleared explicitly because their old contents would be played otherwise. The
    // zero test also guards the division below. A pause leaves audio_position alone, so the rest
    // of the block plays on resuming.
    if (!ko_ios.audio_ready || ko_ios.paused || frame_bytes == 0) {
        for (int b = 0; b < num_buffers; b++)
            if (buffers[b].data) memset(buffers[b].data, 0, buffers[b].byte_size);
        return 0;
    }
    for (int b = 0; b < num_buffers; b++) {
        if (!buffers[b].data) continue;
        // With 2 channels a frame has 8 bytes, so 4100 bytes hold 512 frames and a tail of 4.
        size_t wanted = buffers[b].byte_size / frame_bytes;
        // A size that is not whole frames keeps a silent tail.
        size_t whole = wanted * frame_bytes;
        if (whole < buffers[b].byte_size) memset((char *)buffers[b].data + whole, 0, buffers[b].byte_size - whole);
        float *out = (float *)buffers[b].data;
        while (wanted > 0) {
            // The block is used up. Position and scratch outlive the call, so device buffers need
            // not match the engine's block size.
            if (ko_ios.audio_position >= block) {
                // Cleared before each fill, so whatever the graph leaves unwritten is silence and
                // not the previous block.
                memset(ko_ios.audio_scratch, 0, (size_t)block * frame_bytes);
                ko_audio_bus bus(channels, block, ko_ios.audio_scratch);
                {
                    // Held only for the fill; copying out needs no lock, as just this thread
                    // touches the scratch and position while audio runs.
                    std::lock_guard<std::recursive_mutex> lock(ko_ios_audio_lock);
                    ko_ios_fill_audio_bus(&bus);
                }
                ko_ios.audio_position = 0;
            }
            // Takes the smaller of what is left and what is wanted: at position 1000 of a
            // 1024-frame block with 512 wanted, 24 frames are copied, then a new block supplies
            // 488.
            size_t n = (size_t)(block - ko_ios.audio_position);
            if (n > wanted) n = wanted;
            ko_interleave_audio(out, ko_ios.audio_scratch, channels, block, ko_ios.audio_position, (int)n);
            ko_ios.audio_position += (int)n;
            wanted -= n;
            out += (size_t)channels * n;
        }
    }
    return 0;
}

// ---- life cycle ----

void ko_ios_will_resign_active() { ko_ios.paused = true; }

void ko_ios_did_enter_background() { host->synchronize_stores(host->ctx); }

// Only notes the change; the restart waits for ko_ios_did_become_active.
void ko_ios_icloud_changed() { ko_ios.icloud_changed = true; }

void ko_ios_did_become_active() {
    host->synchronize_stores(host->ctx);
    ko_ios.frame_count = 0;
    if (ko_ios.icloud_changed) {
        ko_ios.icloud_changed = false;
        // A failed engine is not brought back by a change of the saved state.
        if (ko_ios.running) {
            // Makes ios_init_engine keep the package and configuration, and
            // ko_create_native_window hand back the existing view. It must stay set until the new
            // main module has run.
            ko_ios.reloading = true;
            ko_ios.running = false;
            // The render callback must not meet a half-built graph either.
            ko_lock_audio();
            // destroy_engine takes the same lock again, which works only because the mutex is
            // recursive.
            destroy_engine();
            ios_init_engine();
            ko_unlock_audio();
            ko_ios.reloading = false;
        }
    } else if (ko_ios.view && engine_state()) {
        lua_State *L = engine_state();
        ko_ios_reset_window_event_data();
        ko_call_korvan(L, "_became_active", 0, 0);
    }
    // A restart has already cleared this in ios_init_engine; this line covers the other paths.
    ko_ios.paused = false;
}

void ko_ios_memory_warning() {
    lua_State *L = engine_state();
    if (!L) return;
    // Run twice because Lua keeps objects with finalizers alive through the cycle that calls them;
    // the second pass can free their memory.
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
}

void ko_ios_release() {
    ko_ios.running = false;
    // The engine goes before the graphics layer and the package, while what it was built on still
    // exists.
    destroy_engine();
    if (!ko_ios.reloading) {
        if (ko_gl_is_initialized()) ko_destroy_gl();
        ko_close_package(ko_ios.package);
        // Nulled so that a later ko_ios_reset_state does not close the same package twice.
        ko_ios.package = nullptr;
    }
    if (ko_ios.motion_manager) host->release_motion_manager(host->ctx);
    ko_ios.motion_manager = false;
}

// Shares its flag with ko_ios_will_resign_active, so becoming active also ends a pause begun here.
void ko_pause_app() { ko_ios.paused = true; }

void ko_resume_app() {
    ko_ios.paused = false;
    ko_ios_reset_window_event_data();
}
