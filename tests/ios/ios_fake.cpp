/*
 * Stands in for the iOS host and services so that the host core can run in a test without a
 * device. The core reaches the platform through two tables of function pointers, and the functions
 * here answer from the shared fake_ios state, record what was asked of them in its list of calls,
 * or do both. A test changes fields of that state to choose an answer and reads the list to check
 * what was done and in which order. fake_ios_install has to run first: it clears the state and
 * hands both tables to the core.
 */
#include "ios_fake.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

fake_ios_state fake_ios;
// Only the addresses matter: they serve as the view and the root controller, and the ints are not
// read here.
int fake_view, fake_root;

// The iOS graphics layer's globals; the recording GL stand-in takes that layer's place.
void *ko_metal_ios_view = nullptr;
bool ko_metal_use_highdpi = false;
bool ko_metal_window_depth_buffer = false;
bool ko_metal_window_stencil_buffer = false;
int ko_metal_window_msaa_samples = 1;
int ko_metal_window_pwidth = 0, ko_metal_window_pheight = 0;
int ko_metal_window_swidth = 0, ko_metal_window_sheight = 0;

extern "C" void ko_ios_custom_init(void *root_view_controller) {
    fake_ios.custom_init_controller = root_view_controller;
    fake_ios.custom_init_calls++;
    // Goes into the same list as the platform calls, so a test can tell that the hook came after
    // the audio setup.
    fake_ios.calls.push_back("custom_init");
}

static void rec(const char *fmt, ...) {
    // An entry longer than 511 characters is cut off here, not overrun.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fake_ios.calls.push_back(buf);
}

// Records the call before answering, so the one chosen to fail appears in the list as well. i is
// the place of the call in the setup order; a failing_audio_call that matches none lets them all
// succeed.
static bool audio_call(int i, const char *name) {
    rec("%s", name);
    return fake_ios.failing_audio_call != i;
}

// ---- host ----

static uint64_t host_ticks(void *) { return fake_ios.ticks; }
static void timebase(void *, uint32_t *n, uint32_t *d) {
    *n = fake_ios.numer;
    *d = fake_ios.denom;
}
// The receiver gets its own allocated copy and frees it, unlike the localisation below, which
// points into the fake's state and must not be freed.
static char *bundle_path(void *) { return strdup(fake_ios.bundle.c_str()); }
static char *documents_path(void *) { return fake_ios.documents.empty() ? nullptr : strdup(fake_ios.documents.c_str()); }
static const char *localisation(void *) { return fake_ios.localisation.empty() ? nullptr : fake_ios.localisation.c_str(); }
static void set_ambient(void *) { rec("audio_set_ambient_category"); }
static bool activate(void *) { return audio_call(0, "audio_activate_session"); }
static bool find_component(void *) { return audio_call(1, "audio_find_component"); }
static bool create_instance(void *) { return audio_call(2, "audio_create_instance"); }
// Has index 3 in the setup order but does not use audio_call, because its entry also lists the
// format fields.
static bool set_format(void *, const ko_ios_stream_format *f) {
    rec("audio_set_format %g %x %u %u %u %u %u %u %u", f->sample_rate, f->format_id, f->format_flags,
        f->bytes_per_packet, f->frames_per_packet, f->bytes_per_frame, f->channels_per_frame, f->bits_per_channel,
        f->reserved);
    return fake_ios.failing_audio_call != 3;
}
static bool set_callback(void *) { return audio_call(4, "audio_set_callback"); }
static bool initialize(void *) { return audio_call(5, "audio_initialize"); }
static bool start(void *) { return audio_call(6, "audio_start"); }
static bool supports_samples(void *, int n) {
    // Each probe is recorded, under a name that differs from the set_sample_count entry, so probes
    // and the final choice can be told apart.
    rec("supports_sample_count %d", n);
    return n <= fake_ios.max_samples;
}
static void set_depth_stencil(void *, int f) { rec("set_depth_stencil_format %d", f); }
static void set_samples(void *, int n) { rec("set_sample_count %d", n); }
static void drawable_size(void *, double *w, double *h) {
    *w = fake_ios.drawable_w;
    *h = fake_ios.drawable_h;
}
static double content_scale(void *) { return fake_ios.scale; }
static double bounds_height(void *) { return fake_ios.bounds_h; }
static bool safe_area(void *, double *l, double *r, double *b, double *t) {
    // The outputs are left as they were, so the caller has to look at the result before using
    // them.
    if (!fake_ios.has_window) return false;
    *l = fake_ios.insets[0];
    *r = fake_ios.insets[1];
    *b = fake_ios.insets[2];
    *t = fake_ios.insets[3];
    return true;
}
static bool is_pad(void *) { return fake_ios.pad; }
static bool presenting(void *) { return fake_ios.presenting; }
static bool force_capable(void *) { return fake_ios.force_capable; }
static int force_capability(void *) { return fake_ios.force_capability; }
static void create_motion(void *) { rec("create_motion_manager"); }
static void release_motion(void *) { rec("release_motion_manager"); }
static bool accel_available(void *) { return fake_ios.accel_available; }
static bool accel_active(void *) { return fake_ios.accel_active; }
static void start_accel(void *) {
    rec("start_accelerometer");
    // From now on accel_active answers true, which lets the core see that updates are running and
    // need no second start.
    fake_ios.accel_active = true;
}
static bool accel_data(void *, double *x, double *y, double *z) {
    if (!fake_ios.accel_data) return false;
    *x = fake_ios.accel[0];
    *y = fake_ios.accel[1];
    *z = fake_ios.accel[2];
    return true;
}
static void idle_timer(void *, bool d) { rec("set_idle_timer_disabled %d", d); }
static void animations(void *, bool e) { rec("set_view_animations %d", e); }
static void sync_stores(void *) { rec("synchronize_stores"); }

// The entries are matched by position, so their order must follow the fields of ko_ios_host. Many
// neighbours share a signature, such as activate and find_component, and swapping those would
// compile without complaint. The leading null is the context, which these functions ignore.
ko_ios_host fake_ios_host = {
    nullptr,         host_ticks,      timebase,       bundle_path,     documents_path, localisation,
    set_ambient,     activate,        find_component, create_instance, set_format,     set_callback,
    initialize,      start,           supports_samples, set_depth_stencil, set_samples, drawable_size,
    content_scale,   bounds_height,   safe_area,      is_pad,          presenting,     force_capable,
    force_capability, create_motion,  release_motion, accel_available, accel_active,   start_accel,
    accel_data,      idle_timer,      animations,     sync_stores,
};

// ---- services ----

static bool kv_available(void *, int store) { return store == KO_IOS_DEVICE_STORE || fake_ios.cloud; }
// A missing key and a number are told apart: the first gives NONE, the second OTHER with bytes and
// len left unset. For the rest, the bytes point into the stored value and are good until that
// entry is changed.
static ko_ios_kv_kind kv_get(void *, int store, const char *key, const char **bytes, size_t *len) {
    auto it = fake_ios.stores[store].find(key);
    if (it == fake_ios.stores[store].end()) return KO_IOS_KV_NONE;
    if (it->second.is_number) return KO_IOS_KV_OTHER;
    *bytes = it->second.bytes.data();
    *len = it->second.bytes.size();
    return it->second.kind;
}
static bool kv_get_int64(void *, int store, const char *key, int64_t *v) {
    auto it = fake_ios.stores[store].find(key);
    // The mirror of kv_get: only an entry stored as a number answers, and v stays untouched
    // otherwise.
    if (it == fake_ios.stores[store].end() || !it->second.is_number) return false;
    *v = it->second.number;
    return true;
}
static void kv_set_data(void *, int store, const char *key, const void *bytes, size_t len) {
    rec("kv_set_data %d %s", store, key);
    fake_kv_value v;
    v.kind = KO_IOS_KV_DATA;
    // Copied with an explicit length, so zero bytes inside the data survive.
    v.bytes.assign((const char *)bytes, len);
    // Replaces the whole entry, so a number stored earlier under this key stops being one.
    fake_ios.stores[store][key] = v;
}
static void kv_set_int64(void *, int store, const char *key, int64_t value) {
    rec("kv_set_int64 %d %s %lld", store, key, (long long)value);
    fake_kv_value v;
    v.is_number = true;
    v.number = value;
    fake_ios.stores[store][key] = v;
}
static int64_t unix_time(void *) { return fake_ios.unix_now; }
static void system_log(void *, const char *t) { rec("system_log %s", t); }
static bool gc_authenticated(void *) { return fake_ios.gc_authenticated; }
static void gc_handler(void *) { rec("gc_set_authentication_handler"); }
static void gc_delegate(void *) { rec("gc_create_delegate"); }
static void gc_score(void *, const char *id, int64_t v) { rec("gc_submit_score %s %lld", id, (long long)v); }
static void gc_achievement(void *, const char *id) { rec("gc_submit_achievement %s", id); }
static void gc_leaderboard(void *, const char *id) { rec("gc_show_leaderboard %s", id); }
static void gc_dismiss(void *) { rec("gc_dismiss_leaderboard"); }
static void request_products(void *, const char *const *ids, int n) {
    // Built as a string and pushed directly, because a long list of ids could outgrow the fixed
    // buffer in rec.
    std::string s = "store_request_products";
    for (int i = 0; i < n; i++) s += std::string(" ") + ids[i];
    fake_ios.calls.push_back(s);
}
static void retain_product(void *, void *p) {
    // Counted apart from releases, so a test can compare the two totals for balance.
    fake_ios.retained++;
    rec("store_retain_product %s", fake_ios_object_name(p).c_str());
}
static void release_product(void *, void *p) {
    fake_ios.released++;
    rec("store_release_product %s", fake_ios_object_name(p).c_str());
}
static void add_payment(void *, void *p) { rec("store_add_payment %s", fake_ios_object_name(p).c_str()); }
static void restore(void *) { rec("store_restore"); }
static bool can_pay(void *) { return fake_ios.can_pay; }
static void finish(void *, void *t) { rec("store_finish %s", fake_ios_object_name(t).c_str()); }
static char *price_text(void *, void *p) { return strdup(("price of " + fake_ios_object_name(p)).c_str()); }
static bool review_available(void *) { return fake_ios.review; }
static void request_review(void *) { rec("request_review"); }
static void show_alert(void *, const char *title, const char *msg, const char *button) {
    rec("show_alert [%s] [%s] [%s]", title, msg, button);
}
static void open_url(void *, const char *url) { rec("open_url %s", url); }
static bool can_open_url(void *, const char *url) {
    char scheme[32];
    // The scheme is extracted by the program's own parser, so a URL it rejects cannot be opened
    // whatever the set contains.
    return ko_ios_url_scheme(url, scheme, sizeof(scheme)) && fake_ios.openable.count(scheme);
}
static bool scheme_handled(void *, const char *scheme) { return fake_ios.handled_schemes.count(scheme) > 0; }
static void *webview_create(void *, double x, double y, double w, double h, void **delegate) {
    fake_webview v;
    v.frame[0] = x;
    v.frame[1] = y;
    v.frame[2] = w;
    v.frame[3] = h;
    // The handle and the delegate are both taken from the stored element, not from the local v,
    // which dies on return.
    fake_ios.webviews.push_back(v);
    *delegate = &fake_ios.webviews.back();
    rec("webview_create %zu", fake_ios.webviews.size());
    return &fake_ios.webviews.back();
}
static void webview_load(void *, void *wv, const char *url) { ((fake_webview *)wv)->url = url; }
static void webview_show(void *, void *wv) {
    rec("webview_show");
    ((fake_webview *)wv)->shown = true;
}
static void webview_hide(void *, void *wv) {
    rec("webview_hide");
    ((fake_webview *)wv)->shown = false;
}
static void webview_release(void *, void *wv, void *) {
    // The fake only marks the view and keeps it, so a test can still look at it after the release.
    rec("webview_release");
    ((fake_webview *)wv)->released = true;
}
// The navigation delegate's flags live in the fake web view itself.
static bool webview_finished(void *, void *d) { return ((fake_webview *)d)->finished; }
static bool webview_failed(void *, void *d) { return ((fake_webview *)d)->failed; }

// Filled by position like the host table. It is not const, so a test can replace a single entry
// for a while.
ko_ios_services fake_ios_services = {
    nullptr,         kv_available,    kv_get,           kv_get_int64,    kv_set_data,     kv_set_int64,
    unix_time,       system_log,      gc_authenticated, gc_handler,      gc_delegate,     gc_score,
    gc_achievement,  gc_leaderboard,  gc_dismiss,       request_products, retain_product, release_product,
    add_payment,     restore,         can_pay,          finish,          price_text,      review_available,
    request_review,  show_alert,      open_url,         can_open_url,    scheme_handled,  webview_create,
    webview_load,    webview_show,    webview_hide,     webview_release, webview_finished, webview_failed,
};

void fake_ios_install() {
    // Replacing the state drops the recorded calls, stores, named objects and web views, so
    // handles taken before this point must not be used again.
    fake_ios = fake_ios_state();
    ko_ios_reset_state();
    // The tables are passed as they stand: a test that replaced an entry has to restore it itself.
    ko_ios_set_seams(&fake_ios_host, &fake_ios_services);
    ko_metal_ios_view = nullptr;
    ko_metal_window_pwidth = ko_metal_window_pheight = ko_metal_window_swidth = ko_metal_window_sheight = 0;
}

// One tick is taken as one nanosecond, so 16 ms adds 16000000. The half rounds to the nearest
// tick, since a product that lands just below a whole number would otherwise lose one.
void fake_ios_advance_ms(double ms) { fake_ios.ticks += (uint64_t)(ms * 1e6 + 0.5); }

// The same name gives the same pointer each time, so tests and code under test can compare
// handles. A new name is added on first use.
void *fake_ios_object(const std::string &name) {
    for (std::string &o : fake_ios.objects)
        if (o == name) return &o;
    fake_ios.objects.push_back(name);
    return &fake_ios.objects.back();
}

// A non-null handle must come from fake_ios_object, because it is read as a std::string without a
// check.
std::string fake_ios_object_name(void *handle) { return handle ? *(std::string *)handle : "(null)"; }

// Matches the beginning of an entry, keeps the order of the calls and returns copies, so the
// result outlives a later clearing of the list.
std::vector<std::string> fake_ios_calls(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &c : fake_ios.calls)
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}
