// The Android host. Every entry point that touches Lua or GL comes on the
// activity's GL thread; only jniFillAudioBuffer comes from the audio thread, and it
// shares the audio graph with the frame through android_audio_mutex.
#include "ko_backend_android.h"

#include <EGL/egl.h>
#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>
#include <jni.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ko_audio.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_lua.h"
#include "ko_modules.h"
#include "ko_options.h"
#include "ko_userdata.h"
#include "ko_window.h"

// ---- host state ----

static JNIEnv *jni_env = nullptr;
// Static, so a fill that comes before jniInit locks something that exists.
// Recursive: teardown holds it while the engine, freeing buffers audio reads, takes
// it again through ko_lock_audio.
static std::recursive_mutex android_audio_mutex;
static AAssetManager *asset_manager = nullptr;
// A heap copy that jniInit frees and replaces; ko_get_data_path hands out duplicates of it.
static char *android_data_dir = nullptr;
// ko_preferred_language returns this pointer itself, so what it returned stays good only until the
// next jniInit.
static char *android_lang = nullptr;
static ko_engine *android_eng = nullptr;
// Its address, not its value, is the native window handle: ko_create_native_window returns it and
// touch looks the window up by it.
static void *win_dummy = nullptr;
// Allows one window per surface; jniSurfaceCreated and jniTeardown lower it again.
static bool android_window_created = false;
// Survives a change of surface. It is raised only by a successful load, so a failed one is tried
// again when GL is next initialized for a window.
static bool gl_entry_points_loaded = false;
// Read by the audio thread, written by the GL thread.
static std::atomic<bool> audio_initialized{false};
static std::atomic<bool> audio_is_paused{false};
// True once the main module has run without failing, until an action step fails or the engine goes
// down. While it is false jniStep still updates the windows but runs no actions.
static std::atomic<bool> android_running{false};
static std::atomic<int> google_play_connected{0};
// The audio thread's alone.
static float *android_audio_buffer = nullptr;
// Counted in floats over both channels, not in frames; 0 after a failed allocation, so the next
// fill tries again.
static int android_audio_buffer_size = 0;
// All in seconds. t0 is the time of the last completed step, and t_debt is time not yet paid out
// to actions, which fixed steps can leave below zero.
static double frame_time = 0, t0 = 0, real_delta_time = 0, t_debt = 0;
static int android_win_width = 480, android_win_height = 705;

// fmt must hold exactly one %s. The size counts the two characters of %s as well, so it is ample:
// for "unable to open resource %s" and "a.png" it is 26 + 5 + 1 = 32, while 30 are written.
// Returns null when memory runs out.
static char *new_message(const char *fmt, const char *name) {
    size_t n = strlen(fmt) + strlen(name) + 1;
    char *m = (char *)malloc(n);
    if (m) snprintf(m, n, fmt, name);
    return m;
}

// A null jstring reads as "".
static char *copy_jstring(JNIEnv *env, jstring s) {
    if (!s) return strdup("");
    const char *chars = env->GetStringUTFChars(s, nullptr);
    // A null here comes with a pending OutOfMemoryError, which must be cleared before further JNI
    // calls are made.
    if (!chars) {
        env->ExceptionClear();
        return strdup("");
    }
    char *copy = strdup(chars);
    env->ReleaseStringUTFChars(s, chars);
    return copy;
}

void ko_lock_audio() { android_audio_mutex.lock(); }
void ko_unlock_audio() { android_audio_mutex.unlock(); }

// Null when there is no engine, which the entry points take as the sign to skip their Lua work.
static lua_State *engine_state() { return android_eng ? android_eng->L : nullptr; }

// The audio side dies under the lock, and the fill is told first, so a fill that
// was already past its check finds the flag down when it gets the lock.
static void destroy_engine() {
    std::lock_guard<std::recursive_mutex> lock(android_audio_mutex);
    audio_initialized = false;
    // A repeated call finds the pointer null and destroys nothing twice.
    if (android_eng && android_eng->L) ko_destroy_engine(android_eng);
    android_eng = nullptr;
}

// ---- the time step ----

ko_android_time_step_config ko_android_configured_time_step() {
    // The initializers follow the field order of the struct: min, max, fixed, warn. jniStep calls
    // this for each step, so it works with the values of that moment.
    return {ko_conf_min_delta_time, ko_conf_max_delta_time, ko_conf_fixed_delta_time, ko_conf_warn_delta_time};
}

// Fixed steps of 0.25 with no debt and 0.6 s elapsed (max 1): the debt goes 0.6, 0.35, 0.1, -0.15,
// which makes three steps. If the next frame takes 0.1 s the debt is -0.05 and no step runs, so
// the overshoot is paid back.
bool ko_android_time_step(double real_delta_time, double *debt, const ko_android_time_step_config &cfg,
                          bool (*run_actions)(void *ctx, double dt), void *ctx) {
    // Tests the raw elapsed time, before the cap below. The cap keeps a long stall from being
    // replayed in full: 5 s with a maximum of 0.1 adds 0.1 to the debt. A warn value of 0 turns
    // the message off.
    if (cfg.warn_delta_time > 0 && real_delta_time > cfg.warn_delta_time)
        ko_log(nullptr, 0, false, "WARNING: FPS dropped to %0.2f (%fs)", 1.0 / real_delta_time, real_delta_time);
    *debt += real_delta_time < cfg.max_delta_time ? real_delta_time : cfg.max_delta_time;
    if (cfg.fixed_delta_time > 0) {
        // Runs until the debt is zero or negative, so a positive rest smaller than one step still
        // gets a whole step.
        while (*debt > 0) {
            // Leaves before the subtraction, so the debt still includes the step that failed.
            if (!run_actions(ctx, cfg.fixed_delta_time)) return false;
            *debt -= cfg.fixed_delta_time;
        }
    } else if (*debt > cfg.min_delta_time) {
        // One step takes the whole debt. Frames too short for the minimum add up first: with a
        // minimum of 0.01, a frame of 0.006 runs nothing and a second one runs a single step of
        // 0.012.
        if (!run_actions(ctx, *debt)) return false;
        *debt = 0;
    }
    // Also the result when no step was due; false is kept for a failed action.
    return true;
}

// Adapts the engine call to the callback type; ctx must be the lua_State, as jniStep passes it.
static bool run_engine_actions(void *ctx, double dt) { return ko_execute_actions((lua_State *)ctx, dt); }

// ---- host contract ----

static void *gl_lookup(const char *name) { return (void *)eglGetProcAddress(name); }

// Mode, size, title and the other requests go unused, since the activity owns the surface. The
// result is a token to compare, not a structure to read.
ko_native_window *ko_create_native_window(ko_window_mode mode, ko_display_orientation orientation, int top,
                                          int left, int width, int height, const char *title, bool highdpi,
                                          bool resizable, bool borderless, bool depth_buffer, bool stencil_buffer,
                                          int msaa_samples) {
    if (android_window_created) {
        ko_log(nullptr, 0, false, "%s", "attempt to create two Android windows");
        return nullptr;
    }
    android_window_created = true;
    // The entry points are loaded before ko_init_gl. GL that is already initialized is left as it
    // is.
    if (!ko_gl_is_initialized()) {
        if (!gl_entry_points_loaded) gl_entry_points_loaded = ko_load_gl_entry_points(gl_lookup);
        ko_init_gl();
    }
    return (ko_native_window *)&win_dummy;
}

// Pixel and screen sizes are the same here, so the window has a scale of 1. The values are those
// of the last jniResize, or the initial ones before it.
void ko_get_native_window_size(ko_native_window *win, int *pw, int *ph, int *sw, int *sh) {
    *pw = *sw = android_win_width;
    *ph = *sh = android_win_height;
}

void ko_get_native_window_safe_area_margin(ko_native_window *win, int *left, int *right, int *bottom, int *top) {
    *left = *right = *bottom = *top = 0;
}

// False reports that nothing was changed; the size comes from the activity through jniResize.
bool ko_set_native_window_size_and_mode(ko_native_window *win, int w, int h, ko_window_mode mode) { return false; }
bool ko_get_native_window_lock_pointer(ko_native_window *win) { return false; }
void ko_set_native_window_lock_pointer(ko_native_window *win, bool lock) {}
bool ko_get_native_window_show_cursor(ko_native_window *win) { return false; }
void ko_set_native_window_show_cursor(ko_native_window *win, bool show) {}
// Leaves android_window_created up, so a further window has to wait for jniSurfaceCreated or
// jniTeardown.
void ko_destroy_native_window(ko_native_window *win) {}
void ko_native_window_bind_framebuffer(ko_native_window *win) { ko_bind_framebuffer(0); }
// The activity's surface presents the frame once jniStep returns.
void ko_native_window_swap_buffers(ko_native_window *win) {}

// Seconds from the monotonic clock, which setting the wall clock does not move, so differences
// between two readings do not go negative. The starting point is arbitrary; use the result for
// differences.
double ko_get_current_time() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

char *ko_get_base_path() { return strdup("."); }

char *ko_get_data_path() { return strdup(android_data_dir ? android_data_dir : ""); }

// On success returns a malloc'd block of *len bytes with no terminating zero. On failure returns
// null, puts a heap-allocated message in *errmsg and leaves *len unset.
char *ko_read_resource(const char *name, int *len, char **errmsg) {
    *errmsg = nullptr;
    if (!asset_manager) {
        *errmsg = strdup("asset manager is null");
        return nullptr;
    }
    AAsset *asset = AAssetManager_open(asset_manager, name, AASSET_MODE_STREAMING);
    if (!asset) {
        *errmsg = new_message("unable to open resource %s", name);
        return nullptr;
    }
    off_t length = AAsset_getLength(asset);
    // An empty asset still gets one byte, because malloc(0) may return null and that would look
    // like a failure. Lengths beyond INT_MAX are refused, as *len is an int; they share the
    // message for lack of memory.
    char *data = length >= 0 && length <= INT_MAX ? (char *)malloc(length > 0 ? (size_t)length : 1) : nullptr;
    if (!data) {
        AAsset_close(asset);
        *errmsg = new_message("insufficient memory to read resource %s", name);
        return nullptr;
    }
    int got = AAsset_read(asset, data, (size_t)length);
    AAsset_close(asset);
    // A negative count is a read error, a smaller one a short read. The bytes are not topped up by
    // a second read: either the whole asset arrives or the call fails.
    if (got < 0 || got < length) {
        free(data);
        *errmsg = new_message(got < 0 ? "error reading resource %s" : "unable to read all of %s in one go", name);
        return nullptr;
    }
    *len = (int)length;
    return data;
}

int ko_next_video_capture_frame() { return 0; }
void ko_copy_video_frame_to_texture() {}
char *ko_open_file_dialog() { return nullptr; }
// "en" stands in until jniInit has stored a language.
const char *ko_preferred_language() { return android_lang ? android_lang : "en"; }
void ko_capture_audio(ko_audio_bus *bus) {}
lua_State *ko_get_global_lua_state() { return engine_state(); }

// ---- calls into the activity ----

static const char *const activity_class = "korvanapp/KorvanActivity";

// Clears what the failed lookup or call left pending, so the JNI calls after it
// stay legal, and says which method failed (once).
static void activity_call_failed(const char *name, const char *sig) {
    if (jni_env->ExceptionCheck()) jni_env->ExceptionClear();
    ko_log(nullptr, 0, true, "WARNING: KorvanActivity.%s%s failed", name, sig);
}

// Looks the method up again on every call, as the activity may be a different
// class each run; the class reference goes at once, since a script can call a
// bridge in a loop within one entry call and local references are few.
static bool call_activity(const char *name, const char *sig, const jvalue *args, jint *int_result) {
    // args must match sig in number and type, since the JNI call cannot check them. A non-null
    // int_result selects the int call, otherwise the method must return void. *int_result is
    // written on success alone, so callers set their default beforehand.
    if (!jni_env) {
        ko_log(nullptr, 0, true, "WARNING: KorvanActivity.%s%s called outside an entry point", name, sig);
        return false;
    }
    jclass cls = jni_env->FindClass(activity_class);
    if (!cls) {
        activity_call_failed(name, sig);
        return false;
    }
    jmethodID id = jni_env->GetStaticMethodID(cls, name, sig);
    if (!id) {
        // The reference is dropped on this path too, so repeated failures within one entry call do
        // not pile up.
        jni_env->DeleteLocalRef(cls);
        activity_call_failed(name, sig);
        return false;
    }
    jint r = 0;
    if (int_result)
        r = jni_env->CallStaticIntMethodA(cls, id, args);
    else
        jni_env->CallStaticVoidMethodA(cls, id, args);
    // Asked before anything else, because the value of a call that threw means nothing.
    // DeleteLocalRef is among the few JNI functions allowed while an exception is pending.
    bool ok = !jni_env->ExceptionCheck();
    jni_env->DeleteLocalRef(cls);
    if (!ok) {
        activity_call_failed(name, sig);
        return false;
    }
    if (int_result) *int_result = r;
    return true;
}

// A Java string of the Lua string at idx (already checked), or null with the
// failure logged.
static jstring new_jstring(lua_State *L, int idx, const char *name, const char *sig) {
    // Silent, as the callers have already dealt with a missing environment and logged it.
    if (!jni_env) return nullptr;
    jstring s = jni_env->NewStringUTF(lua_tostring(L, idx));
    if (!s) activity_call_failed(name, sig);
    return s;
}

// Accepts null, so callers can release the result of a failed lookup without a test.
static void delete_local(jobject o) {
    if (o && jni_env) jni_env->DeleteLocalRef(o);
}

static void call_void(const char *name, const char *sig) { call_activity(name, sig, nullptr, nullptr); }

static void call_with_string(lua_State *L, int idx, const char *name, const char *sig) {
    if (!jni_env) {
        call_activity(name, sig, nullptr, nullptr);  // logs
        return;
    }
    jstring s = new_jstring(L, idx, name, sig);
    if (!s) return;
    jvalue args[1];
    args[0].l = s;
    call_activity(name, sig, args, nullptr);
    delete_local(s);
}

// Numbers pass too, since lua_isstring accepts them. luaL_error does not return, so callers check
// before creating a Java string; a jump after that would skip its delete_local.
static void check_string_arg(lua_State *L, int idx, const char *message) {
    if (!lua_isstring(L, idx)) luaL_error(L, "%s", message);
}

// Truncation toward zero, saturated at the int64 range; NaN and non-numbers are 0.
static jlong score_value(lua_State *L, int idx) {
    // Tests the type rather than convertibility, so the string "12" scores 0 while the number 12
    // scores 12.
    double v = lua_type(L, idx) == LUA_TNUMBER ? (double)lua_tonumber(L, idx) : 0.0;
    if (std::isnan(v)) return 0;
    // As a double this literal rounds up to 2^63, the first value a jlong cannot hold, hence >=.
    // Without the two bounds the cast below would be undefined for large values. In between it
    // cuts the fraction: -2.7 gives -2.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return (jlong)v;
}

// ---- script functions ----

struct ko_iap_product : ko_nonatomic_userdata {
    // Both strings are heap blocks owned by the userdata: jniIAPProductsRetrieved hands them over
    // and iap_product_gc frees them.
    char *product_id = nullptr;
    char *local_price = nullptr;
};

static int iap_product_gc(lua_State *L) {
    ko_iap_product *p = (ko_iap_product *)ko_check_metatable_id(L, KO_IAP_PRODUCT_MT, 1);
    free(p->product_id);
    free(p->local_price);
    // Nulled so that a second run frees nothing, and a script still holding the object reads empty
    // strings.
    p->product_id = p->local_price = nullptr;
    return 0;
}

static int init_google_play_services(lua_State *L) {
    call_void("cppInitGoogleApiClient", "()V");
    return 0;
}

// Reports the last state given to jniSetGameServicesConnected; init_google_play_services does not
// change it by itself.
static int google_play_available(lua_State *L) {
    lua_pushboolean(L, google_play_connected != 0);
    return 1;
}

static int show_google_play_leaderboard(lua_State *L) {
    ko_check_nargs(L, 1);
    check_string_arg(L, 1, "expecting a string in position 1");
    call_with_string(L, 1, "cppShowLeaderboard", "(Ljava/lang/String;)V");
    return 0;
}

static int submit_google_play_score(lua_State *L) {
    static const char *const name = "cppSubmitLeaderboardScore", *const sig = "(Ljava/lang/String;J)V";
    ko_check_nargs(L, 2);
    check_string_arg(L, 1, "expecting a string in position 1");
    jlong score = score_value(L, 2);
    // With no environment no Java string can be made, so this goes straight to call_activity for
    // its warning.
    if (!jni_env) {
        call_activity(name, sig, nullptr, nullptr);
        return 0;
    }
    jstring id = new_jstring(L, 1, name, sig);
    if (!id) return 0;
    jvalue args[2];
    args[0].l = id;
    // The union member must agree with the J in the signature; the i member would set just part of
    // the 64-bit value.
    args[1].j = score;
    call_activity(name, sig, args, nullptr);
    delete_local(id);
    return 0;
}

static int submit_google_play_achievement(lua_State *L) {
    ko_check_nargs(L, 1);
    check_string_arg(L, 1, "expecting a string in position 1");
    call_with_string(L, 1, "cppSubmitAchievement", "(Ljava/lang/String;)V");
    return 0;
}

static int init_google_banner_ad(lua_State *L) {
    ko_check_nargs(L, 1);
    check_string_arg(L, 1, "expecting a string unitid argument");
    call_with_string(L, 1, "cppInitAds", "(Ljava/lang/String;)V");
    return 0;
}

static int set_google_banner_ad_visible(lua_State *L) {
    ko_check_nargs(L, 1);
    jvalue args[1];
    // Lua truth applies: nil and false hide the ad, while 0 counts as true and shows it. The Java
    // method takes an int, not a boolean.
    args[0].i = lua_toboolean(L, 1) ? 1 : 0;
    call_activity("cppSetAdVisible", "(I)V", args, nullptr);
    return 0;
}

// A failed call leaves r at 0, so the script sees false.
static int is_google_banner_ad_visible(lua_State *L) {
    jint r = 0;
    call_activity("cppIsAdVisible", "()I", nullptr, &r);
    lua_pushboolean(L, r != 0);
    return 1;
}

static int request_google_banner_ad(lua_State *L) {
    call_void("cppRefreshAd", "()V");
    return 0;
}

// 0 also when the activity call fails, so a layout then reserves no space.
static int get_banner_ad_height(lua_State *L) {
    jint r = 0;
    call_activity("cppGetAdHeight", "()I", nullptr, &r);
    lua_pushinteger(L, r);
    return 1;
}

static int retrieve_iap_products(lua_State *L) {
    static const char *const name = "cppGetProducts", *const sig = "([Ljava/lang/String;)V";
    ko_check_nargs(L, 1);
    if (!lua_istable(L, 1)) luaL_error(L, "expecting a table in position 1");
    int count = (int)lua_objlen(L, 1);
    // Every element is checked before the activity sees any of them.
    for (int i = 1; i <= count; i++) {
        lua_rawgeti(L, 1, i);
        bool ok = lua_isstring(L, -1) != 0;
        // Popped before the error is raised, so the stack is level on both paths. A number passes
        // the check and is sent as its text.
        lua_pop(L, 1);
        if (!ok) luaL_error(L, "all product ids must be strings");
    }
    if (!jni_env) {
        call_activity(name, sig, nullptr, nullptr);
        return 0;
    }
    jclass string_class = jni_env->FindClass("java/lang/String");
    jobjectArray ids = string_class ? jni_env->NewObjectArray(count, string_class, nullptr) : nullptr;
    // The array holds its own link to the class, so this reference can go whether or not the array
    // was made.
    delete_local(string_class);
    if (!ids) {
        activity_call_failed(name, sig);
        return 0;
    }
    for (int i = 1; i <= count; i++) {
        lua_rawgeti(L, 1, i);
        // Converts the copy on the stack, so a number in the script's table stays a number.
        jstring s = new_jstring(L, -1, name, sig);
        lua_pop(L, 1);
        if (!s) {
            delete_local(ids);
            return 0;
        }
        // Lua counts from 1, Java from 0. The array keeps the string alive, so the local reference
        // is dropped in each round and a long list does not exhaust them.
        jni_env->SetObjectArrayElement(ids, i - 1, s);
        delete_local(s);
    }
    jvalue args[1];
    args[0].l = ids;
    call_activity(name, sig, args, nullptr);
    delete_local(ids);
    return 0;
}

static int purchase_iap_product(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_iap_product *p = (ko_iap_product *)ko_check_metatable_id(L, KO_IAP_PRODUCT_MT, 1);
    lua_pushstring(L, p->product_id ? p->product_id : "");
    // The id was just pushed, so the top of the stack is its absolute index.
    call_with_string(L, lua_gettop(L), "cppPurchaseProduct", "(Ljava/lang/String;)V");
    return 0;
}

static int restore_iap_purchases(lua_State *L) {
    call_void("cppRestorePurchases", "()V");
    return 0;
}

// Answers true without asking the activity.
static int can_make_iap_payments(lua_State *L) {
    lua_pushboolean(L, 1);
    return 1;
}

static int iap_product_local_price(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_iap_product *p = (ko_iap_product *)ko_check_metatable_id(L, KO_IAP_PRODUCT_MT, 1);
    lua_pushstring(L, p->local_price ? p->local_price : "");
    return 1;
}

void ko_open_android_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"init_google_play_services", init_google_play_services},
        {"google_play_available", google_play_available},
        {"show_google_play_leaderboard", show_google_play_leaderboard},
        {"submit_google_play_score", submit_google_play_score},
        {"submit_google_play_achievement", submit_google_play_achievement},
        {"init_google_banner_ad", init_google_banner_ad},
        {"set_google_banner_ad_visible", set_google_banner_ad_visible},
        {"is_google_banner_ad_visible", is_google_banner_ad_visible},
        {"request_google_banner_ad", request_google_banner_ad},
        {"get_banner_ad_height", get_banner_ad_height},
        {"retrieve_iap_products", retrieve_iap_products},
        {"purchase_iap_product", purchase_iap_product},
        {"restore_iap_purchases", restore_iap_purchases},
        {"can_make_iap_payments", can_make_iap_payments},
        {"iap_product_local_price", iap_product_local_price},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
    lua_newtable(L);
    // Ties the lifetime of the two product strings to Lua's garbage collection. The id given at
    // registration is the one that ko_check_metatable_id and ko_new_object use in this file.
    lua_pushcfunction(L, iap_product_gc);
    lua_setfield(L, -2, "__gc");
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    ko_register_metatable(L, "iap_product", KO_IAP_PRODUCT_MT, 0);
}

// ---- entry points ----

#define KO_ENTRY(result, name) extern "C" JNIEXPORT result JNICALL Java_korvanapp_KorvanActivity_##name

// May come again: the old strings are freed first, and freeing the initial nulls is harmless. As
// in the other entry points that set it, jni_env is valid for this call and is cleared on leaving.
KO_ENTRY(void, jniInit)(JNIEnv *env, jclass, jobject assets, jstring data_dir, jstring lang) {
    jni_env = env;
    asset_manager = assets ? AAssetManager_fromJava(env, assets) : nullptr;
    free(android_data_dir);
    free(android_lang);
    android_data_dir = copy_jstring(env, data_dir);
    android_lang = copy_jstring(env, lang);
    jni_env = nullptr;
}

// Starts over for a new surface: the previous engine and GL state go first, then the
// configuration, the engine and the main module are loaded. If the configuration or the engine
// fails, android_eng stays null and the later entry points find no Lua state to work on.
KO_ENTRY(void, jniSurfaceCreated)(JNIEnv *env, jclass) {
    jni_env = env;
    ko_destroy_gl();
    android_running = false;
    destroy_engine();
    ko_destroy_gl();
    android_window_created = false;
    audio_initialized = false;
    ko_log(nullptr, 0, false, "DEBUG:%s:%d: %s", __FILE__, __LINE__, "android_init_engine");
    ko_opt_main_module = "main";
    if (!ko_load_config()) {
        jni_env = nullptr;
        return;
    }
    android_eng = ko_init_engine(false, 0, nullptr);
    if (!android_eng) {
        jni_env = nullptr;
        return;
    }
    lua_State *L = android_eng->L;
    frame_time = ko_get_current_time();
    // Calls ko_require with the module name as its one argument. If it fails the engine is kept
    // but android_running stays false, so no actions run.
    lua_pushcfunction(L, ko_require);
    lua_pushstring(L, ko_opt_main_module);
    if (ko_call_main_module(L, 1, 0)) android_running = true;
    // Read again after the main module has loaded, so that loading time does not count as the
    // first frame's elapsed time.
    t0 = frame_time = ko_get_current_time();
    t_debt = 0;
    // Raised last, so a fill does not enter the graph while the main module is still being loaded.
    audio_initialized = true;
    jni_env = nullptr;
}

KO_ENTRY(void, jniResize)(JNIEnv *env, jclass, jint width, jint height) {
    android_win_width = width;
    android_win_height = height;
}

KO_ENTRY(void, jniStep)(JNIEnv *env, jclass) {
    jni_env = env;
    lua_State *L = engine_state();
    // Drawing comes before the actions, so a frame shows the state left by the previous step.
    if (L) ko_update_windows(L);
    if (L && android_running) {
        {
            // Held for the sync alone; the inner scope ends before the actions run, so a slow
            // script does not keep this lock from the audio thread.
            std::lock_guard<std::recursive_mutex> lock(android_audio_mutex);
            ko_sync_audio_graph(L);
        }
        frame_time = ko_get_current_time();
        real_delta_time = frame_time - t0;
        if (!ko_android_time_step(real_delta_time, &t_debt, ko_android_configured_time_step(), run_engine_actions, L)) {
            android_running = false;
            jni_env = nullptr;
            return;
        }
        // Moves on even when no action ran; the time that passed is kept in t_debt, not lost.
        t0 = frame_time;
    }
    jni_env = nullptr;
}

// Leaves the state jniSurfaceCreated can build on. Until then jniStep and the touches find no
// engine and do nothing.
KO_ENTRY(void, jniTeardown)(JNIEnv *env, jclass) {
    android_running = false;
    destroy_engine();
    ko_destroy_gl();
    android_window_created = false;
    audio_initialized = false;
}

// kind 0 begins a touch, 1 moves it and any other value ends it. With no engine or no window the
// event is dropped.
static void touch(JNIEnv *env, int kind, jint id, jfloat x, jfloat y) {
    jni_env = env;
    lua_State *L = engine_state();
    ko_window *w = L ? ko_find_window((ko_native_window *)&win_dummy) : nullptr;
    if (w) {
        // The pointer is the finger's id in disguise, for comparing and not for dereferencing.
        // Going through intptr_t widens the 32-bit id cleanly on 64-bit targets.
        void *identity = (void *)(intptr_t)id;
        if (kind == 0)
            w->touch_begin(L, identity, x, y, 1.0);
        else if (kind == 1)
            w->touch_move(L, identity, x, y, 1.0);
        else
            w->touch_end(L, identity, x, y, 1.0);
    }
    jni_env = nullptr;
}

KO_ENTRY(void, jniTouchDown)(JNIEnv *env, jclass, jint id, jfloat x, jfloat y) { touch(env, 0, id, x, y); }
KO_ENTRY(void, jniTouchMove)(JNIEnv *env, jclass, jint id, jfloat x, jfloat y) { touch(env, 1, id, x, y); }
KO_ENTRY(void, jniTouchUp)(JNIEnv *env, jclass, jint id, jfloat x, jfloat y) { touch(env, 2, id, x, y); }

// Unlike copy_jstring, a null element gives null, so the caller can leave that product out. The
// local reference is released here because the caller loops over whole arrays.
static char *array_string(JNIEnv *env, jobjectArray a, jsize i) {
    jstring s = (jstring)env->GetObjectArrayElement(a, i);
    if (!s) return nullptr;
    char *copy = copy_jstring(env, s);
    env->DeleteLocalRef(s);
    return copy;
}

KO_ENTRY(void, jniIAPProductsRetrieved)(JNIEnv *env, jclass, jboolean ok, jobjectArray ids, jobjectArray prices) {
    jni_env = env;
    lua_State *L = engine_state();
    if (L) {
        if (ok && ids && prices) {
            lua_newtable(L);
            jsize n = env->GetArrayLength(ids);
            jsize np = env->GetArrayLength(prices);
            // Arrays of unequal length are cut to the shorter: 3 ids with 2 prices give 2
            // products.
            if (np < n) n = np;
            for (jsize i = 0; i < n; i++) {
                char *id = array_string(env, ids, i);
                char *price = array_string(env, prices, i);
                if (id && price) {
                    // The key goes on the stack before the userdata, as lua_settable expects key
                    // then value. An id that occurs twice keeps the later product.
                    lua_pushstring(L, id);
                    ko_iap_product *p = ko_new_object<ko_iap_product>(L, KO_IAP_PRODUCT_MT);
                    // Ownership passes to the userdata here, so these two must not be freed in
                    // this function.
                    p->product_id = id;
                    p->local_price = price;
                    lua_settable(L, -3);
                } else {
                    free(id);
                    free(price);
                }
            }
        } else {
            // nil tells the script that retrieval failed, as distinct from an empty table, which
            // means no products.
            lua_pushnil(L);
        }
        ko_call_korvan(L, "_iap_retrieve_products_finished", 1, 0);
    }
    jni_env = nullptr;
}

// Returns the script's number to the activity; 0 stands for no engine, a failed script call or a
// result that is not a number.
KO_ENTRY(jint, jniIAPTransactionUpdated)(JNIEnv *env, jclass, jstring product_id, jstring status) {
    jni_env = env;
    jint result = 0;
    lua_State *L = engine_state();
    if (L) {
        char *id = copy_jstring(env, product_id);
        char *st = copy_jstring(env, status);
        lua_pushstring(L, id ? id : "");
        lua_pushstring(L, st ? st : "");
        // Lua made its own copies when the strings were pushed.
        free(id);
        free(st);
        if (ko_call_korvan(L, "_iap_transaction_updated", 2, 1)) {
            result = lua_type(L, -1) == LUA_TNUMBER ? (jint)lua_tointeger(L, -1) : 0;
            lua_pop(L, 1);
        }
    }
    jni_env = nullptr;
    return result;
}

KO_ENTRY(void, jniIAPRestoreFinished)(JNIEnv *env, jclass, jboolean ok) {
    jni_env = env;
    lua_State *L = engine_state();
    if (L) {
        lua_pushboolean(L, ok ? 1 : 0);
        ko_call_korvan(L, "_iap_restore_finished", 1, 0);
    }
    jni_env = nullptr;
}

KO_ENTRY(void, jniFillAudioBuffer)(JNIEnv *env, jclass, jfloatArray buffer, jint length) {
    // Leaves the Java array as it was; the pause case below differs, as it writes silence.
    if (!audio_initialized || !buffer) return;
    jsize array_length = env->GetArrayLength(buffer);
    // length counts floats, not frames, and is held to the array's real size so the writes below
    // stay inside it.
    if (length > array_length) length = array_length;
    if (length <= 0) return;
    if (length != android_audio_buffer_size) {
        free(android_audio_buffer);
        android_audio_buffer = (float *)malloc((size_t)length * sizeof(float));
        android_audio_buffer_size = android_audio_buffer ? length : 0;
        if (!android_audio_buffer) return;
    }
    jfloat *elements = env->GetFloatArrayElements(buffer, nullptr);
    if (!elements) return;  // the VM's OutOfMemoryError stays pending for the caller
    // Covers the paused case, and the case where the engine went down before the lock was
    // obtained: both send out zeros.
    memset(android_audio_buffer, 0, (size_t)length * sizeof(float));
    int frames = length / 2;
    if (!audio_is_paused && frames > 0) {
        // Wraps the scratch buffer as two channels of frames samples, without a copy of its own to
        // fetch from afterwards. For a length of 1024 that is 512 frames.
        ko_audio_bus bus(2, frames, android_audio_buffer);
        std::lock_guard<std::recursive_mutex> lock(android_audio_mutex);
        if (audio_initialized) ko_fill_audio_bus(&bus);
    }
    // Needs no lock, since the scratch buffer belongs to this thread.
    ko_interleave_audio(elements, android_audio_buffer, 2, frames, 0, frames);
    // Whole frames leave an odd last float untouched: a length of 5 gives 2 frames, which fill
    // elements 0 to 3, and element 4 is zeroed here.
    if (length % 2) elements[length - 1] = 0;
    // Mode 0 copies the samples back to the Java array if the VM gave out a copy, and frees that
    // copy.
    env->ReleaseFloatArrayElements(buffer, elements, 0);
}

KO_ENTRY(void, jniPause)(JNIEnv *env, jclass) { audio_is_paused = true; }
KO_ENTRY(void, jniResume)(JNIEnv *env, jclass) { audio_is_paused = false; }
// Stored as 0 or 1 whatever non-zero flag comes in.
KO_ENTRY(void, jniSetGameServicesConnected)(JNIEnv *env, jclass, jint flag) { google_play_connected = flag != 0; }
