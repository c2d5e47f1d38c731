// The iOS host as a portable core: launch, the frame and its time step, the single
// window, rotation, touches, the accelerometer, the audio render callback and the
// life cycle, plus the host contract. Every decision lives here; the Objective-C++
// glue (ko_backend_ios_metal.mm) only fills the two seams below with UIKit and
// friends and forwards each platform callback to the functions of this header.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ko_host.h"
#include "ko_lua.h"

struct ko_engine;
struct ko_package;
struct ko_audio_bus;

// ---- the seams ----

// The fields of the platform's audio stream description, in its order.
struct ko_ios_stream_format {
    double sample_rate;
    uint32_t format_id;
    uint32_t format_flags;
    uint32_t bytes_per_packet;
    uint32_t frames_per_packet;
    uint32_t bytes_per_frame;
    uint32_t channels_per_frame;
    uint32_t bits_per_channel;
    uint32_t reserved;
};

// What the host core asks of UIKit, MetalKit, the audio services and CoreMotion.
// Strings returned as "new" come from malloc and are freed by the core.
struct ko_ios_host {
    void *ctx;
    // Clock: ticks and their timebase (seconds = ticks * numer * 1e-9 / denom).
    uint64_t (*host_ticks)(void *ctx);
    void (*timebase)(void *ctx, uint32_t *numer, uint32_t *denom);
    // New strings: the bundle path and the first Documents directory, without a
    // trailing separator; null when unknown.
    char *(*bundle_path)(void *ctx);
    char *(*documents_path)(void *ctx);
    // The first preferred localisation, UTF-8, valid for the whole run; null: none.
    const char *(*preferred_localisation)(void *ctx);
    // Audio set-up, in the order of the launch. The category's result is not checked.
    void (*audio_set_ambient_category)(void *ctx);
    bool (*audio_activate_session)(void *ctx);
    bool (*audio_find_component)(void *ctx);  // type 'auou', subtype 'rioc', 'appl'
    bool (*audio_create_instance)(void *ctx);
    bool (*audio_set_format)(void *ctx, const ko_ios_stream_format *format);
    bool (*audio_set_callback)(void *ctx);  // ios_audio_callback, null context
    bool (*audio_initialize)(void *ctx);
    bool (*audio_start)(void *ctx);
    // The view.
    bool (*supports_sample_count)(void *ctx, int n);
    void (*set_depth_stencil_format)(void *ctx, int format);
    void (*set_sample_count)(void *ctx, int n);
    void (*drawable_size)(void *ctx, double *w, double *h);
    double (*content_scale)(void *ctx);
    double (*bounds_height)(void *ctx);  // points
    // False when the view has no window.
    bool (*safe_area_insets)(void *ctx, double *left, double *right, double *bottom, double *top);
    bool (*device_is_pad)(void *ctx);  // false when the device does not answer the idiom
    // The root view controller is presenting another controller (leaderboard, alert).
    bool (*root_is_presenting)(void *ctx);
    bool (*force_touch_capable)(void *ctx);    // the trait collection answers the query
    int (*force_touch_capability)(void *ctx);  // 2: available
    // Accelerometer (CoreMotion).
    void (*create_motion_manager)(void *ctx);
    void (*release_motion_manager)(void *ctx);
    bool (*accelerometer_available)(void *ctx);
    bool (*accelerometer_active)(void *ctx);
    void (*start_accelerometer)(void *ctx);
    bool (*accelerometer_data)(void *ctx, double *x, double *y, double *z);  // false: no data yet
    void (*set_idle_timer_disabled)(void *ctx, bool disabled);
    void (*set_view_animations)(void *ctx, bool enabled);
    // Obtains the user defaults and the iCloud store when needed and synchronizes both.
    void (*synchronize_stores)(void *ctx);
};

// What the script services ask of the stores, Game Center, StoreKit and WebKit.
enum ko_ios_kv_store { KO_IOS_DEVICE_STORE = 0, KO_IOS_CLOUD_STORE = 1 };
enum ko_ios_kv_kind { KO_IOS_KV_NONE = 0, KO_IOS_KV_DATA, KO_IOS_KV_TEXT, KO_IOS_KV_OTHER };

struct ko_ios_services {
    void *ctx;
    // Key-value stores: the user defaults and the iCloud store (which may be absent).
    bool (*kv_available)(void *ctx, int store);
    // The value under key; data and text (as UTF-8) come back in *bytes, valid
    // until the next call.
    ko_ios_kv_kind (*kv_get)(void *ctx, int store, const char *key, const char **bytes, size_t *len);
    bool (*kv_get_int64)(void *ctx, int store, const char *key, int64_t *value);  // false: no number
    void (*kv_set_data)(void *ctx, int store, const char *key, const void *bytes, size_t len);
    void (*kv_set_int64)(void *ctx, int store, const char *key, int64_t value);
    int64_t (*unix_time)(void *ctx);  // whole seconds since 1970
    void (*system_log)(void *ctx, const char *text);
    // Game Center.
    bool (*gc_is_authenticated)(void *ctx);
    // Installs the handler; each call of it reaches ko_ios_gamecenter_authenticated.
    void (*gc_set_authentication_handler)(void *ctx);
    void (*gc_create_delegate)(void *ctx);
    void (*gc_submit_score)(void *ctx, const char *leaderboard, int64_t value);  // on a new thread
    void (*gc_submit_achievement)(void *ctx, const char *achievement);          // on a new thread
    // Creates the controller on first use, sets the id and presents it; the end of
    // the presentation reaches ko_ios_leaderboard_presented.
    void (*gc_show_leaderboard)(void *ctx, const char *leaderboard);
    void (*gc_dismiss_leaderboard)(void *ctx);
    // The store. Products and transactions are the platform's objects.
    void (*store_request_products)(void *ctx, const char *const *ids, int n);
    void (*store_retain_product)(void *ctx, void *product);
    void (*store_release_product)(void *ctx, void *product);
    void (*store_add_payment)(void *ctx, void *product);  // quantity 1
    void (*store_restore)(void *ctx);
    bool (*store_can_pay)(void *ctx);
    void (*store_finish)(void *ctx, void *transaction);
    char *(*store_price_text)(void *ctx, void *product);  // new string
    // Review, alert, URLs.
    bool (*review_available)(void *ctx);
    void (*request_review)(void *ctx);
    void (*show_alert)(void *ctx, const char *title, const char *message, const char *button);
    void (*open_url)(void *ctx, const char *url);
    bool (*can_open_url)(void *ctx, const char *url);
    bool (*scheme_handled)(void *ctx, const char *scheme);  // by the web view itself
    // Web views: a frame in points, white, with a new navigation delegate.
    void *(*webview_create)(void *ctx, double x, double y, double w, double h, void **delegate);
    void (*webview_load)(void *ctx, void *webview, const char *url);
    void (*webview_show)(void *ctx, void *webview);  // a subview of the engine view
    void (*webview_hide)(void *ctx, void *webview);  // off its superview
    void (*webview_release)(void *ctx, void *webview, void *delegate);
    bool (*webview_finished)(void *ctx, void *delegate);
    bool (*webview_failed)(void *ctx, void *delegate);
};

void ko_ios_set_seams(const ko_ios_host *host, const ko_ios_services *services);
const ko_ios_host *ko_ios_host_seam();
const ko_ios_services *ko_ios_services_seam();

// ---- host state ----

struct ko_ios_state {
    bool force_touch_capable = false;
    bool icloud_changed = false;
    bool first_frame_drawn = false;
    bool orientation_locked = false;
    bool reloading = false;
    bool window_created = false;
    std::atomic<bool> paused{false};  // read on the audio thread
    bool running = false;
    std::atomic<bool> audio_ready{false};  // read on the audio thread
    bool gamecenter_available = false;
    int32_t frame_count = 0;
    int32_t audio_position = 0;  // audio thread only
    void *view = nullptr;             // the MTKView; also the native window handle
    void *root_controller = nullptr;
    bool motion_manager = false;      // created on the first accelerometer sample
    ko_engine *engine = nullptr;
    ko_package *package = nullptr;
    char *bundle = nullptr;           // the bundle path, ko_opt_data_dir while running
    double frame_time = 0, t0 = 0, debt = 0;
    float *audio_scratch = nullptr;   // channels x buffer size, planar; audio thread only
    int orientation_setting = KO_ANY_ORIENTATION;
    int locked_orientation = 4;       // landscape left
    int engines_made = 0;             // by ios_init_engine, restarts included
};

extern ko_ios_state ko_ios;
// Guards the audio graph between the main thread and the audio thread.
extern std::recursive_mutex ko_ios_audio_lock;
// How the host reaches the audio graph; tests replace them to feed a known signal
// and to count syncs.
extern void (*ko_ios_fill_audio_bus)(ko_audio_bus *bus);
extern void (*ko_ios_sync_audio_graph)(lua_State *L);
// Forgets everything above (tests run many launches in one process).
void ko_ios_reset_state();

// The graphics layer's globals the host writes (defined by the iOS graphics layer).
extern void *ko_metal_ios_view;
extern bool ko_metal_use_highdpi;
extern bool ko_metal_window_depth_buffer;
extern bool ko_metal_window_stencil_buffer;
extern int ko_metal_window_msaa_samples;
extern int ko_metal_window_pwidth, ko_metal_window_pheight;
extern int ko_metal_window_swidth, ko_metal_window_sheight;

// The hook of the embedding application, called once at the end of launch.
extern "C" void ko_ios_custom_init(void *root_view_controller);

// ---- launch and engine ----

// Launch steps 2 and 4: synchronize both stores, view animations off.
void ko_ios_launch_begin();
// The rest once the glue made the window, view and root controller: force touch,
// the engine, audio, and ko_ios_custom_init (after audio success or failure).
void ko_ios_launch_end(void *view, void *root_controller);
// The engine from the bundle, and its main module; also used by the iCloud restart.
void ios_init_engine();
// The audio unit's set-up; false after logging the step that failed.
bool ko_ios_setup_audio();

// ---- frames ----

struct ko_ios_step_config {
    double min_delta_time;
    double max_delta_time;
    double fixed_delta_time;  // > 0: fixed steps
};
struct ko_ios_clock {
    double frame_time, t0, debt;
};
// One iOS time step at time now: runs the action steps the debt pays for through
// run. False as soon as a step failed (t0 then stays as it was).
bool ko_ios_time_step(ko_ios_clock *clock, double now, const ko_ios_step_config &cfg,
                      bool (*run)(void *ctx, double dt), void *ctx);
// One redraw of the view: the action step, then the drawing.
void ko_ios_frame();
// Pixel and point sizes from the drawable and the content scale (0 scale: 0 points).
void ko_ios_window_sizes(double drawable_w, double drawable_h, double scale, int *pw, int *ph, int *sw, int *sh);
// The depth-stencil pixel format for the request, 0 for none.
int ko_ios_depth_stencil_format(bool depth, bool stencil);
// The sample count for msaa: largest supported n from msaa down to 2, else 1.
int ko_ios_sample_count(int msaa, bool (*supports)(void *ctx, int n), void *ctx);

// ---- rotation, touches, accelerometer ----

int ko_ios_supported_orientation_mask();
int ko_ios_preferred_orientation();
bool ko_ios_should_autorotate(int interface_orientation);

enum ko_ios_touch_phase { KO_IOS_TOUCH_BEGAN, KO_IOS_TOUCH_MOVED, KO_IOS_TOUCH_ENDED, KO_IOS_TOUCH_CANCELLED };
struct ko_ios_touch {
    void *id;      // the touch object's identity
    double x, y;   // points in its own view, origin top left
    double force;  // the touch's own force
};
void ko_ios_touches(ko_ios_touch_phase phase, const ko_ios_touch *touches, int n);
void ios_touch_ended(const ko_ios_touch *touches, int n);

void ios_sample_accelerometer(double *x, double *y, double *z);
// The raw sample turned to a locked interface orientation.
void ko_ios_turn_sample(int locked_orientation, double x, double y, double *ox, double *oy);

// ---- audio ----

struct ko_ios_audio_buffer {
    void *data;
    uint32_t byte_size;
};
// The output unit's render callback (audio thread); returns 0.
int ios_audio_callback(ko_ios_audio_buffer *buffers, int num_buffers);

// ---- life cycle ----

void ko_ios_will_resign_active();
void ko_ios_did_enter_background();
void ko_ios_did_become_active();
void ko_ios_icloud_changed();  // updateFromiCloud:
void ko_ios_memory_warning();
// The delegate is released: engine, graphics layer, package and motion manager go.
void ko_ios_release();
void ko_pause_app();
void ko_resume_app();

// Pushes the window object of the view, and calls ko._reset_window_event_data with it.
void ko_ios_reset_window_event_data();

// ---- script services (ko_ios_services.cpp) ----

void ko_open_ios_module(lua_State *L);

// Store and Game Center events, already on the main thread.
struct ko_ios_product {
    void *product;
    const char *id;
};
struct ko_ios_transaction {
    void *transaction;
    const char *product_id;
    int state;       // 0 purchasing .. 4 deferred
    long error_code;  // of a failed one; 2: the user cancelled
};
void ko_ios_gamecenter_authenticated(bool authenticated);
void ko_ios_leaderboard_presented();
void ko_ios_leaderboard_finished();  // gameCenterViewControllerDidFinish:
void ko_ios_products_received(const ko_ios_product *products, int n);
void ko_ios_products_failed();
void ko_ios_transactions_updated(const ko_ios_transaction *transactions, int n);
void ko_ios_restore_finished(bool success);

const char *ko_ios_transaction_state_name(int state, long error_code);
// The score as Game Center takes it: truncated toward zero, saturated, NaN as 0.
int64_t ko_ios_score_value(double score);
// The URL's scheme in lower case into buf (false: none).
bool ko_ios_url_scheme(const char *url, char *buf, size_t size);
// A navigation of a web view: opens the URL in another application when the decision
// says so, and answers the policy (always 1: allow).
int ko_ios_navigation_decision(const char *url, bool link_activated);
// The web view frame in points for a rectangle in pixels (origin bottom left).
void ko_ios_webview_frame(double left, double bottom, double right, double top, double scale, double bounds_h,
                          double out[4]);
