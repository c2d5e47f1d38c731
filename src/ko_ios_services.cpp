// The iOS script services: Game Center, preferences kept on the device and in
// iCloud, purchases, review, alerts, URLs and web views, over the services seam.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_buffer.h"
#include "ko_engine.h"
#include "ko_ios.h"
#include "ko_userdata.h"

// Binds script calls to the platform services table and carries the services' answers back into
// the engine. Script functions check their Lua arguments and then call through svc(), passing
// sctx() first. Answers that arrive later come in through the ko_ios_ callbacks, which either
// change the shared ko_ios state or call a named handler in the script. Products and web views
// reach scripts as userdata holding native handles, which their __gc methods release.
// ko_open_ios_module must run first, since it registers the functions and both userdata types.
struct ko_iap_product : ko_nonatomic_userdata {
    void *product = nullptr;
};

// Both handles are filled by l_create_webview and released together by l_webview_gc. The shown
// flag records whether the view is on screen, so a repeated show or hide does not reach the
// service twice.
struct ko_webview : ko_nonatomic_userdata {
    void *web_view = nullptr;
    void *delegate = nullptr;
    bool shown = false;
};

static const ko_ios_services *svc() { return ko_ios_services_seam(); }
static void *sctx() { return ko_ios_services_seam()->ctx; }

// Null while there is no engine. Callbacks that need Lua test this first, because the platform can
// call them at a time when no script exists to answer.
static lua_State *engine_state() { return ko_ios.engine ? ko_ios.engine->L : nullptr; }

// ---- pure pieces ----

const char *ko_ios_transaction_state_name(int state, long error_code) {
    switch (state) {
    case 0: return "purchasing";
    case 1: return "purchased";
    // The error code counts only for a failed transaction: state 2 with code 2 gives "cancelled",
    // while state 2 with code 0 gives "failed". In other states it is ignored.
    case 2: return error_code == 2 ? "cancelled" : "failed";
    case 3: return "restored";
    case 4: return "deferred";
    default: return "unknown";
    }
}

// Converting a double outside the int64 range is undefined in C++, so both ends are clamped before
// the cast. The upper literal rounds to 2^63 as a double, which is why the test is >= and not >.
// NaN becomes 0, and a fraction is cut toward zero: -2.7 gives -2.
int64_t ko_ios_score_value(double score) {
    if (std::isnan(score)) return 0;
    if (score >= 9223372036854775807.0) return INT64_MAX;
    if (score <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)score;
}

// Copies the part before the first colon in lower case, so "MailTo:a" gives "mailto". A digit,
// plus, minus or dot is accepted only after the first character. On false, buf may hold a partial
// scheme without a terminator and must not be read.
bool ko_ios_url_scheme(const char *url, char *buf, size_t size) {
    if (!url || size == 0) return false;
    size_t i = 0;
    for (; url[i] && url[i] != ':'; i++) {
        unsigned char c = (unsigned char)url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        // Keeps one byte for the terminator: with a size of 32, a scheme of 31 characters fits and
        // one of 32 is refused.
        if (!ok || i + 1 >= size) return false;
        buf[i] = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // Refuses an empty scheme such as ":x", and text that ended before any colon, such as a
    // relative path.
    if (i == 0 || url[i] != ':') return false;
    buf[i] = 0;
    return true;
}

// Pages must not launch other applications on their own: only a link the user
// followed, and only to mail, phone, messages and the store.
static bool opens_other_app(const char *scheme) {
    // The comparison is exact and in lower case, which works because ko_ios_url_scheme has already
    // lowered the letters.
    static const char *const schemes[] = {"mailto", "tel", "sms", "itms-apps", "itms-appss"};
    for (const char *s : schemes)
        if (strcmp(s, scheme) == 0) return true;
    return false;
}

// The result is 1 for every URL; handing the link to another application is a side effect. The
// tests run in order, so scheme is read only after it has been filled, and the services are asked
// only about followed links with a listed scheme.
int ko_ios_navigation_decision(const char *url, bool link_activated) {
    char scheme[32];
    if (link_activated && ko_ios_url_scheme(url, scheme, sizeof(scheme)) && opens_other_app(scheme) &&
        !svc()->scheme_handled(sctx(), scheme) && svc()->can_open_url(sctx(), url))
        svc()->open_url(sctx(), url);
    return 1;
}

void ko_ios_webview_frame(double left, double bottom, double right, double top, double scale, double bounds_h,
                          double out[4]) {
    float s = (float)scale, h = (float)bounds_h;
    // Written as !(s > 0) so that NaN is caught along with zero and negative scales. The caller
    // then gets an empty frame instead of a division by zero.
    if (!(s > 0) || !std::isfinite(s)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = (float)left / s;
    // Input edges are in pixels measured from the bottom, while the output is x, y, width and
    // height in points measured from the top. With scale 2, height 400, left 20, bottom 100, right
    // 220 and top 300, the frame is 10, 250, 100, 100.
    out[1] = h - (float)top / s;
    out[2] = ((float)right - (float)left) / s;
    out[3] = ((float)top - (float)bottom) / s;
}

// ---- preferences ----

static std::string timestamp_key(const char *key) { return std::string(key) + "_timestamp"; }

// The store ios_retrieve_pref reads: the newer timestamp, a tie to the device.
static int pref_source(const char *key) {
    std::string tk = timestamp_key(key);
    int64_t local = 0, cloud = 0;
    bool has_local = svc()->kv_get_int64(sctx(), KO_IOS_DEVICE_STORE, tk.c_str(), &local);
    // The cloud is asked for a timestamp only when it is available; otherwise has_cloud stays
    // false and the device store is chosen.
    bool has_cloud = svc()->kv_available(sctx(), KO_IOS_CLOUD_STORE) &&
                     svc()->kv_get_int64(sctx(), KO_IOS_CLOUD_STORE, tk.c_str(), &cloud);
    if (has_local && has_cloud) return local < cloud ? KO_IOS_CLOUD_STORE : KO_IOS_DEVICE_STORE;
    if (has_cloud) return KO_IOS_CLOUD_STORE;
    // Also reached when neither store has a timestamp, so a value saved without one can still be
    // read from the device.
    return KO_IOS_DEVICE_STORE;
}

static bool read_pref(const char *key, const char **bytes, size_t *len) {
    // Only data and text count as a stored value. Any other kind is treated as absent, even if the
    // key exists.
    ko_ios_kv_kind kind = svc()->kv_get(sctx(), pref_source(key), key, bytes, len);
    return kind == KO_IOS_KV_DATA || kind == KO_IOS_KV_TEXT;
}

static int l_ios_store_pref(lua_State *L) {
    ko_check_nargs(L, 2);
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "expecting a string in position 1");
    const char *key = lua_tostring(L, 1);
    const char *bytes = nullptr;
    size_t len = 0;
    // A buffer whose data is allocated apart (a loaded resource) counts as a buffer too.
    int type = ko_get_type(L, 2);
    if (type == KO_BUFFER_MT || type == KO_BUFFER_GC_MT) {
        ko_buffer *b = (ko_buffer *)lua_touserdata(L, 2);
        // An empty buffer leaves bytes null and so ends in the error below. An empty string does
        // not, because Lua returns a non-null pointer for it, so "" can be stored.
        if (b->data && b->size > 0) {
            bytes = (const char *)b->data;
            len = (size_t)b->size;
        }
    } else {
        bytes = lua_tolstring(L, 2, &len);
    }
    if (!bytes) return luaL_error(L, "expecting a string or non-empty buffer in position 2");
    int64_t now = svc()->unix_time(sctx());
    // Compared with what a read would return, so an older save never replaces a
    // newer one written on another device.
    const char *cur = nullptr;
    size_t cur_len = 0;
    // The lengths are compared first so memcmp never reads past the shorter value. An equal value
    // returns before any write, leaving both timestamps, and so the choice of store, as they were.
    if (read_pref(key, &cur, &cur_len) && cur_len == len && memcmp(cur, bytes, len) == 0) return 0;
    std::string tk = timestamp_key(key);
    svc()->kv_set_data(sctx(), KO_IOS_DEVICE_STORE, key, bytes, len);
    // Both stores receive the same time, so after a save that reaches both, the timestamps tie and
    // reads come from the device.
    svc()->kv_set_int64(sctx(), KO_IOS_DEVICE_STORE, tk.c_str(), now);
    if (svc()->kv_available(sctx(), KO_IOS_CLOUD_STORE)) {
        svc()->kv_set_data(sctx(), KO_IOS_CLOUD_STORE, key, bytes, len);
        svc()->kv_set_int64(sctx(), KO_IOS_CLOUD_STORE, tk.c_str(), now);
    }
    return 0;
}

static int l_ios_retrieve_pref(lua_State *L) {
    ko_check_nargs(L, 1);
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "expecting a string in position 1");
    const char *bytes = nullptr;
    size_t len = 0;
    if (read_pref(lua_tostring(L, 1), &bytes, &len))
        lua_pushlstring(L, bytes ? bytes : "", len);
    else
        lua_pushnil(L);
    return 1;
}

// ---- Game Center ----

void ko_ios_gamecenter_authenticated(bool authenticated) {
    // A false result is ignored, so it does not clear a flag set by an earlier success.
    if (authenticated) ko_ios.gamecenter_available = true;
}

void ko_ios_leaderboard_presented() { ko_ios.paused = true; }

// Undoes the pause set by ko_ios_leaderboard_presented. Unpausing comes first and has no
// condition, so the game resumes even when the controller or the view is gone.
void ko_ios_leaderboard_finished() {
    ko_ios.paused = false;
    if (ko_ios.root_controller) svc()->gc_dismiss_leaderboard(sctx());
    if (ko_ios.view && engine_state()) ko_ios_reset_window_event_data();
}

static int l_init_gamecenter(lua_State *L) {
    if (svc()->gc_is_authenticated(sctx()))
        svc()->system_log(sctx(), "Already authenticated!");
    else
        svc()->gc_set_authentication_handler(sctx());
    // Runs on both paths: a player who is already signed in needs no handler, but the delegate is
    // still created.
    svc()->gc_create_delegate(sctx());
    return 0;
}

static int l_gamecenter_available(lua_State *L) {
    lua_pushboolean(L, ko_ios.gamecenter_available);
    return 1;
}

static int l_submit_gamecenter_score(lua_State *L) {
    ko_check_nargs(L, 2);
    if (!ko_ios.gamecenter_available) return 0;
    const char *id = luaL_checkstring(L, 1);
    // Tests the actual type, so a numeric string such as "12" is submitted as 0, not as 12.
    double score = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0;
    svc()->gc_submit_score(sctx(), id, ko_ios_score_value(score));
    return 0;
}

static int l_submit_gamecenter_achievement(lua_State *L) {
    ko_check_nargs(L, 1);
    if (!ko_ios.gamecenter_available) return 0;
    svc()->gc_submit_achievement(sctx(), luaL_checkstring(L, 1));
    return 0;
}

static int l_show_gamecenter_leaderboard(lua_State *L) {
    ko_check_nargs(L, 1);
    if (!ko_ios.gamecenter_available || !ko_ios.root_controller) return 0;
    svc()->gc_show_leaderboard(sctx(), luaL_checkstring(L, 1));
    return 0;
}

static int l_force_touch_available(lua_State *L) {
    const ko_ios_host *h = ko_ios_host_seam();
    lua_pushboolean(L, ko_ios.view && ko_ios.force_touch_capable && h->force_touch_capability(h->ctx) == 2);
    return 1;
}

// Ads exist under the Android names so one script runs on both.
static int l_nothing(lua_State *L) { return 0; }
static int l_false(lua_State *L) {
    lua_pushboolean(L, 0);
    return 1;
}
static int l_zero(lua_State *L) {
    lua_pushinteger(L, 0);
    return 1;
}

// ---- the store ----

static ko_iap_product *check_product(lua_State *L, int idx) {
    return (ko_iap_product *)ko_check_metatable_id(L, KO_IAP_PRODUCT_MT, idx);
}

static int l_retrieve_iap_products(lua_State *L) {
    ko_check_nargs(L, 1);
    if (!lua_istable(L, 1)) return luaL_error(L, "expecting a table in position 1");
    std::vector<std::string> ids;
    int n = (int)lua_rawlen(L, 1);
    for (int i = 1; i <= n; i++) {
        lua_rawgeti(L, 1, i);
        int t = lua_type(L, -1);
        // Numbers are accepted and turned into text, so 12 and "12" count as one id. Entries of
        // other types are skipped without an error.
        if (t == LUA_TSTRING || t == LUA_TNUMBER) {
            size_t len;
            const char *s = lua_tolstring(L, -1, &len);  // converts the stack copy only
            std::string id(s, len);
            bool seen = false;
            // Drops repeats but keeps the order of first appearance: {"a", "b", "a"} requests "a"
            // and then "b".
            for (const std::string &e : ids) seen = seen || e == id;
            if (!seen) ids.push_back(id);
        }
        lua_pop(L, 1);
    }
    // These pointers borrow the text held in ids. They are collected only once ids is complete,
    // because growing that vector could move its strings and leave earlier pointers dangling.
    std::vector<const char *> ptrs;
    for (const std::string &e : ids) ptrs.push_back(e.c_str());
    svc()->store_request_products(sctx(), ptrs.data(), (int)ptrs.size());
    return 0;
}

// Gives the script one table mapping each product id to its userdata. An empty table means the
// request succeeded with no usable products, whereas ko_ios_products_failed passes nil.
void ko_ios_products_received(const ko_ios_product *products, int n) {
    lua_State *L = engine_state();
    if (!L) return;
    lua_newtable(L);
    for (int i = 0; i < n; i++) {
        if (!products[i].product || !products[i].id) continue;
        // The userdata owns the reference taken here, and l_iap_product_gc gives it back. It keeps
        // the product alive after this callback returns.
        svc()->store_retain_product(sctx(), products[i].product);
        ko_iap_product *p = ko_new_object<ko_iap_product>(L, KO_IAP_PRODUCT_MT);
        p->product = products[i].product;
        lua_setfield(L, -2, products[i].id);
    }
    ko_call_korvan(L, "_iap_retrieve_products_finished", 1, 0);
}

void ko_ios_products_failed() {
    lua_State *L = engine_state();
    if (!L) return;
    lua_pushnil(L);
    ko_call_korvan(L, "_iap_retrieve_products_finished", 1, 0);
}

void ko_ios_transactions_updated(const ko_ios_transaction *transactions, int n) {
    lua_State *L = engine_state();
    if (!L) return;  // left unfinished: the store delivers them again
    for (int i = 0; i < n; i++) {
        const ko_ios_transaction &t = transactions[i];
        // A missing id is passed as an empty string because lua_pushstring would turn a null
        // pointer into nil.
        lua_pushstring(L, t.product_id ? t.product_id : "");
        lua_pushstring(L, ko_ios_transaction_state_name(t.state, t.error_code));
        // The result matters only for states 1 and 3, which are finished when handled is true.
        // State 2 is finished either way, and states 0 and 4 are left open since they are still in
        // progress.
        bool handled = ko_call_korvan(L, "_iap_transaction_updated", 2, 0);
        // A purchase the game did not take stays open, so the player is not charged
        // for content never delivered; the store hands it over again.
        if (t.state == 2 || ((t.state == 1 || t.state == 3) && handled))
            svc()->store_finish(sctx(), t.transaction);
    }
}

void ko_ios_restore_finished(bool success) {
    lua_State *L = engine_state();
    if (!L) return;
    lua_pushboolean(L, success);
    ko_call_korvan(L, "_iap_restore_finished", 1, 0);
}

static int l_purchase_iap_product(lua_State *L) {
    ko_check_nargs(L, 1);
    svc()->store_add_payment(sctx(), check_product(L, 1)->product);
    return 0;
}

static int l_restore_iap_purchases(lua_State *L) {
    svc()->store_restore(sctx());
    return 0;
}

static int l_can_make_iap_payments(lua_State *L) {
    lua_pushboolean(L, svc()->store_can_pay(sctx()));
    return 1;
}

static int l_iap_product_local_price(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_iap_product *p = check_product(L, 1);
    char *text = svc()->store_price_text(sctx(), p->product);
    lua_pushstring(L, text ? text : "");
    // The service hands over ownership of the text, which must come from malloc. Lua has made its
    // own copy by now, and free accepts null.
    free(text);
    return 1;
}

// Reachable as a field (p.__gc), so the argument is checked like any method's.
static int l_iap_product_gc(lua_State *L) {
    ko_iap_product *p = check_product(L, 1);
    if (p->product) svc()->store_release_product(sctx(), p->product);
    // A script can call __gc by hand before the collector does. Clearing the handle makes the
    // second run release nothing.
    p->product = nullptr;
    return 0;
}

// ---- review, alert, URLs ----

static int l_ios_request_review(lua_State *L) {
    if (svc()->review_available(sctx())) svc()->request_review(sctx());
    return 0;
}

static int l_show_alert(lua_State *L) {
    // Comes before the argument check, so without a root controller even a call with the wrong
    // number of arguments returns quietly.
    if (!ko_ios.root_controller) return 0;
    ko_check_nargs(L, 1);
    const char *msg = lua_tostring(L, 1);
    svc()->show_alert(sctx(), "", msg ? msg : "", "OK");
    return 0;
}

static int l_launch_url(lua_State *L) {
    ko_check_nargs(L, 1);
    if (lua_type(L, 1) == LUA_TSTRING) svc()->open_url(sctx(), lua_tostring(L, 1));
    return 0;
}

// ---- web views ----

static ko_webview *check_webview(lua_State *L) {
    ko_check_nargs(L, 1);
    return (ko_webview *)ko_check_metatable_id(L, KO_WEBVIEW_MT, 1);
}

static int l_create_webview(lua_State *L) {
    ko_check_nargs(L, 5);
    // All arguments are checked before anything native is created, so a bad one raises an error
    // with nothing to release.
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "expecting a url in position 1");
    if (!ko_ios.view) return luaL_error(L, "create a window before creating a webview");
    double left = luaL_checknumber(L, 2), bottom = luaL_checknumber(L, 3);
    double right = luaL_checknumber(L, 4), top = luaL_checknumber(L, 5);
    const ko_ios_host *h = ko_ios_host_seam();
    double f[4];
    ko_ios_webview_frame(left, bottom, right, top, h->content_scale(h->ctx), h->bounds_height(h->ctx), f);
    // The userdata exists before the native view, so the handles have an owner as soon as they are
    // stored. If creation gives no view, the script still receives an object, whose show does
    // nothing.
    ko_webview *wv = ko_new_object<ko_webview>(L, KO_WEBVIEW_MT);
    wv->web_view = svc()->webview_create(sctx(), f[0], f[1], f[2], f[3], &wv->delegate);
    if (wv->web_view) svc()->webview_load(sctx(), wv->web_view, lua_tostring(L, 1));
    return 1;
}

static int l_webview_show(lua_State *L) {
    ko_webview *wv = check_webview(L);
    if (!wv->shown && ko_ios.view && wv->web_view) {
        svc()->webview_show(sctx(), wv->web_view);
        wv->shown = true;
    }
    return 0;
}

static int l_webview_hide(lua_State *L) {
    ko_webview *wv = check_webview(L);
    if (wv->shown) {
        svc()->webview_hide(sctx(), wv->web_view);
        wv->shown = false;
    }
    return 0;
}

static int l_webview_finished_loading(lua_State *L) {
    ko_webview *wv = check_webview(L);
    // Without a delegate this reports false, and so does was_error, so a script waiting on either
    // needs its own limit.
    lua_pushboolean(L, wv->delegate && svc()->webview_finished(sctx(), wv->delegate));
    return 1;
}

static int l_webview_was_error(lua_State *L) {
    ko_webview *wv = check_webview(L);
    lua_pushboolean(L, wv->delegate && svc()->webview_failed(sctx(), wv->delegate));
    return 1;
}

static int l_webview_gc(lua_State *L) {
    ko_webview *wv = (ko_webview *)ko_check_metatable_id(L, KO_WEBVIEW_MT, 1);
    // A visible view is hidden before its handles are released, and only while the window's view
    // still exists.
    if (wv->shown && ko_ios.view) {
        svc()->webview_hide(sctx(), wv->web_view);
        wv->shown = false;
    }
    if (wv->web_view || wv->delegate) svc()->webview_release(sctx(), wv->web_view, wv->delegate);
    // Clearing both handles lets a second __gc call skip the release, and makes the other methods
    // treat the object as having no view.
    wv->web_view = wv->delegate = nullptr;
    return 0;
}

// ---- the module ----

static void register_type(lua_State *L, const char *name, int id, const luaL_Reg *methods) {
    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    // The list ends at the entry with a null name, so each methods array must keep that last row.
    for (const luaL_Reg *r = methods; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    ko_register_metatable(L, name, id, 0);
}

// The __gc entries in the two method lists are what return native handles to the services. A new
// userdata type that owns a handle needs one too.
void ko_open_ios_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"init_gamecenter", l_init_gamecenter},
        {"gamecenter_available", l_gamecenter_available},
        {"submit_gamecenter_score", l_submit_gamecenter_score},
        {"submit_gamecenter_achievement", l_submit_gamecenter_achievement},
        {"show_gamecenter_leaderboard", l_show_gamecenter_leaderboard},
        {"ios_store_pref", l_ios_store_pref},
        {"ios_retrieve_pref", l_ios_retrieve_pref},
        {"force_touch_available", l_force_touch_available},
        {"init_google_banner_ad", l_nothing},
        {"set_google_banner_ad_visible", l_nothing},
        {"is_google_banner_ad_visible", l_false},
        {"request_google_banner_ad", l_nothing},
        {"get_banner_ad_height", l_zero},
        {"retrieve_iap_products", l_retrieve_iap_products},
        {"purchase_iap_product", l_purchase_iap_product},
        {"restore_iap_purchases", l_restore_iap_purchases},
        {"can_make_iap_payments", l_can_make_iap_payments},
        {"iap_product_local_price", l_iap_product_local_price},
        {"ios_request_review", l_ios_request_review},
        {"show_alert", l_show_alert},
        {"create_webview", l_create_webview},
        {"launch_url", l_launch_url},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const luaL_Reg product_methods[] = {
        {"__gc", l_iap_product_gc},
        {nullptr, nullptr},
    };
    register_type(L, "iap_product", KO_IAP_PRODUCT_MT, product_methods);

    static const luaL_Reg webview_methods[] = {
        {"__gc", l_webview_gc},
        {"show", l_webview_show},
        {"hide", l_webview_hide},
        {"finished_loading", l_webview_finished_loading},
        {"was_error", l_webview_was_error},
        {nullptr, nullptr},
    };
    register_type(L, "webview", KO_WEBVIEW_MT, webview_methods);
}
