/*
 * Fills the engine's global settings from the project's conf.lua, using a table that ties each key
 * to a variable, its type and a default. ko_load_config frees the strings of the previous load,
 * runs the script in a temporary engine and hands that engine's Lua state to read_settings, which
 * walks the table and stores private copies. The copying has to finish before the engine is
 * destroyed, since text read from a global belongs to its Lua state. Globals below that have no
 * table entry are left alone by a load.
 */
#include "ko_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_engine.h"
#include "ko_host.h"
#include "ko_lua.h"

// Text settings from conf.lua start as null because the first load passes them to free before
// filling them; a literal written here would be passed to free too.
const char *ko_conf_app_title = nullptr;
const char *ko_conf_app_author = nullptr;
const char *ko_conf_app_shortname = nullptr;
const char *ko_conf_app_id = nullptr;
const char *ko_conf_app_id_ios = nullptr;
const char *ko_conf_app_id_mac = nullptr;
const char *ko_conf_app_id_android = nullptr;
const char *ko_conf_app_version = nullptr;
const char *ko_conf_app_display_name = nullptr;
const char *ko_conf_app_dev_region = nullptr;
const char *ko_conf_app_supported_languages = nullptr;
// The default is also in the table, as the word "any", so a load whose conf.lua sets no
// orientation assigns it again.
int ko_conf_app_display_orientation = KO_ANY_ORIENTATION;
const char *ko_conf_app_icon = nullptr;
const char *ko_conf_app_icon_mac = nullptr;
const char *ko_conf_app_icon_ios = nullptr;
const char *ko_conf_app_icon_android = nullptr;
const char *ko_conf_app_launch_image = nullptr;
const char *ko_conf_luavm = nullptr;
const char *ko_conf_support_email = nullptr;
const char *ko_conf_copyright_message = nullptr;
const char *ko_conf_mac_category = nullptr;
const char *ko_conf_mac_application_cert_identity = nullptr;
const char *ko_conf_mac_installer_cert_identity = nullptr;
const char *ko_conf_ios_cert_identity = nullptr;
const char *ko_conf_ios_dev_cert_identity = nullptr;
const char *ko_conf_ios_appstore_cert_identity = nullptr;
const char *ko_conf_ios_code_sign_identity = nullptr;
const char *ko_conf_ios_dev_prov_profile_name = nullptr;
const char *ko_conf_ios_dist_prov_profile_name = nullptr;
// Flags have no default in the table: a nil global leaves the variable as it stands, so the
// initializer here is the default.
bool ko_conf_game_center_enabled = true;
bool ko_conf_icloud_enabled = true;
const char *ko_conf_google_play_services_id = nullptr;
const char *ko_conf_android_app_version_code = nullptr;
const char *ko_conf_android_target_sdk_version = nullptr;
const char *ko_conf_android_adaptive_icon_fg = nullptr;
const char *ko_conf_android_adaptive_icon_bg = nullptr;
bool ko_conf_android_needs_internet_permission = false;
bool ko_conf_android_needs_billing_permission = false;
bool ko_conf_d3dangle = false;

bool ko_conf_audio_mute = false;
const char *ko_conf_test_lang = nullptr;
bool ko_conf_log_gl_calls = false;
bool ko_conf_no_close_lua = false;
bool ko_conf_check_gl_errors = false;
bool ko_conf_validate_shader_programs = false;
bool ko_conf_dump_translated_shaders = false;
int ko_conf_log_gl_frames = 1000000;
int ko_conf_default_recursion_limit = 8;
// These two may be literals because they have no entry in the settings table, so
// free_string_settings never reaches them.
const char *ko_conf_default_modelview_matrix_name = "MV";
const char *ko_conf_default_projection_matrix_name = "P";
double ko_conf_fixed_delta_time = -1.0;
double ko_conf_delta_time_step = -1.0;
double ko_conf_min_delta_time = 1.0 / 240.0;
double ko_conf_max_delta_time = 1.0 / 15.0;
double ko_conf_warn_delta_time = -1.0;
bool ko_conf_vsync = true;
int ko_conf_audio_buffer_size = 1024;
int ko_conf_audio_channels = 2;
int ko_conf_audio_sample_rate = 44100;
int ko_conf_audio_interpolate_samples = 128;
int ko_conf_buffer_malloc_threshold = 512;

// ---- the keys of conf.lua ----

enum setting_kind { STRING_SETTING, BOOL_SETTING, ORIENTATION_SETTING };

// kind says what var points at: a const char * for STRING_SETTING, a bool for BOOL_SETTING, an int
// for ORIENTATION_SETTING. The casts in read_settings rely on it, and the compiler can't catch a
// mismatch.
struct setting {
    const char *key;
    setting_kind kind;
    void *var;
    const char *default_text;     // a literal default, or null
    const char **default_from;    // a setting read earlier whose value is the default
};

#define TEXT(key, var, def) {key, STRING_SETTING, &var, def, nullptr}
// Stores the address of the other variable, not its value, which is still null when the table is
// built. The value is fetched while reading, so the other setting must stand earlier in the table.
#define LIKE(key, var, other) {key, STRING_SETTING, &var, nullptr, &other}
#define FLAG(key, var) {key, BOOL_SETTING, &var, nullptr, nullptr}

// Table order is read order: a default naming another setting sees its value as read.
static const setting settings[] = {
    TEXT("title", ko_conf_app_title, "Untitled"),
    TEXT("author", ko_conf_app_author, "Unknown"),
    LIKE("shortname", ko_conf_app_shortname, ko_conf_app_title),
    TEXT("appid", ko_conf_app_id, "unknown.app.id"),
    LIKE("appid_ios", ko_conf_app_id_ios, ko_conf_app_id),
    LIKE("appid_mac", ko_conf_app_id_mac, ko_conf_app_id),
    LIKE("appid_android", ko_conf_app_id_android, ko_conf_app_id),
    TEXT("version", ko_conf_app_version, "0.0.0"),
    LIKE("display_name", ko_conf_app_display_name, ko_conf_app_title),
    TEXT("dev_region", ko_conf_app_dev_region, "en"),
    TEXT("supported_languages", ko_conf_app_supported_languages, "en"),
    {"orientation", ORIENTATION_SETTING, &ko_conf_app_display_orientation, "any", nullptr},
    TEXT("icon", ko_conf_app_icon, nullptr),
    LIKE("icon_mac", ko_conf_app_icon_mac, ko_conf_app_icon),
    LIKE("icon_ios", ko_conf_app_icon_ios, ko_conf_app_icon),
    LIKE("icon_android", ko_conf_app_icon_android, ko_conf_app_icon),
    TEXT("launch_image", ko_conf_app_launch_image, nullptr),
    TEXT("luavm", ko_conf_luavm, nullptr),
    TEXT("support_email", ko_conf_support_email, nullptr),
    TEXT("copyright_message", ko_conf_copyright_message, ""),
    TEXT("mac_category", ko_conf_mac_category, "public.app-category.games"),
    TEXT("mac_application_cert_identity", ko_conf_mac_application_cert_identity, nullptr),
    TEXT("mac_installer_cert_identity", ko_conf_mac_installer_cert_identity, nullptr),
    TEXT("ios_cert_identity", ko_conf_ios_cert_identity, nullptr),
    LIKE("ios_dev_cert_identity", ko_conf_ios_dev_cert_identity, ko_conf_ios_cert_identity),
    LIKE("ios_appstore_cert_identity", ko_conf_ios_appstore_cert_identity, ko_conf_ios_cert_identity),
    TEXT("ios_code_sign_identity", ko_conf_ios_code_sign_identity, "iPhone Distribution"),
    TEXT("ios_dev_prov_profile_name", ko_conf_ios_dev_prov_profile_name, nullptr),
    TEXT("ios_dist_prov_profile_name", ko_conf_ios_dist_prov_profile_name, nullptr),
    FLAG("game_center_enabled", ko_conf_game_center_enabled),
    FLAG("icloud_enabled", ko_conf_icloud_enabled),
    TEXT("google_play_services_id", ko_conf_google_play_services_id, "0"),
    TEXT("android_app_version_code", ko_conf_android_app_version_code, "1"),
    TEXT("android_target_sdk_version", ko_conf_android_target_sdk_version, "34"),
    TEXT("android_adaptive_icon_fg", ko_conf_android_adaptive_icon_fg, nullptr),
    TEXT("android_adaptive_icon_bg", ko_conf_android_adaptive_icon_bg, nullptr),
    FLAG("android_needs_internet_permission", ko_conf_android_needs_internet_permission),
    FLAG("android_needs_billing_permission", ko_conf_android_needs_billing_permission),
    FLAG("d3dangle", ko_conf_d3dangle),
};

// Words are compared exactly, including case: "Portrait" is unknown and makes the load fail.
static const struct {
    const char *word;
    int value;
} orientations[] = {
    {"portrait", KO_PORTRAIT},
    {"landscape", KO_LANDSCAPE},
    {"any", KO_ANY_ORIENTATION},
    {"hybrid", KO_HYBRID_ORIENTATION},
};

// Null gives null, and so does a failed malloc, which then reads as "none". A setting that falls
// back on another gets its own copy too, so the two can be freed separately.
static char *copy_text(const char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char *c = (char *)malloc(n);
    if (c) memcpy(c, s, n);
    return c;
}

// An index outside the table gives null, so a caller can count up from 0 until it meets null: 38
// gives "d3dangle", 39 gives null.
const char *ko_conf_setting_key(int index) {
    int n = (int)(sizeof(settings) / sizeof(settings[0]));
    return index >= 0 && index < n ? settings[index].key : nullptr;
}

static void free_string_settings() {
    for (const setting &s : settings) {
        // The other kinds point at a bool or an int, whose bytes must not be taken for a pointer
        // and freed.
        if (s.kind != STRING_SETTING) continue;
        const char **var = (const char **)s.var;
        // On the first load the pointers are null, which free ignores. Setting them to null
        // afterwards keeps a load that fails early from leaving freed pointers behind.
        free((void *)*var);
        *var = nullptr;
    }
}

// The global's text form, or null when it has none (booleans, tables, nil, ...).
// Leaves one value on the stack, which keeps the text alive.
static const char *global_text(lua_State *L, int globals, const char *key) {
    lua_getfield(L, globals, key);
    int t = lua_type(L, -1);
    // Numbers are accepted, so android_target_sdk_version = 34 works like "34". On the null path
    // the fetched value is still on the stack, for the caller to drop.
    if (t != LUA_TSTRING && t != LUA_TNUMBER) return nullptr;
    return lua_tostring(L, -1);  // converts the copy on the stack, not the global
}

// Reads every setting from the globals of L; false on an unknown orientation.
static bool read_settings(lua_State *L) {
    ko_push_globals(L);
    // An absolute index, because the values pushed in the loop would shift a relative one.
    int globals = lua_gettop(L);
    for (const setting &s : settings) {
        int top = lua_gettop(L);
        switch (s.kind) {
            case STRING_SETTING: {
                const char *text = global_text(L, globals, s.key);
                // A global of the wrong type counts as unset. With title = "Foo" and no shortname,
                // the shortname becomes a second copy of "Foo"; with no icon, icon_mac copies a
                // null and stays "none".
                if (!text) text = s.default_from ? *s.default_from : s.default_text;
                *(const char **)s.var = copy_text(text);
                break;
            }
            case BOOL_SETTING:
                lua_getfield(L, globals, s.key);
                // Lua's truth rules apply: false turns the flag off, while 0 and "" turn it on.
                // Just nil means "not set".
                if (!lua_isnil(L, -1)) *(bool *)s.var = lua_toboolean(L, -1) != 0;
                break;
            case ORIENTATION_SETTING: {
                const char *word = global_text(L, globals, s.key);
                if (!word) word = s.default_text;
                bool known = false;
                for (const auto &o : orientations) {
                    if (strcmp(o.word, word) == 0) {
                        *(int *)s.var = o.value;
                        known = true;
                    }
                }
                // Failing here ends the walk: settings earlier in the table are already filled,
                // while the text settings after it stay null from free_string_settings.
                if (!known) {
                    // Print before the stack is cut back, since word may point into the Lua string
                    // lying on it.
                    fprintf(stderr, "Invalid orientation in conf.lua: %s\n", word);
                    lua_settop(L, globals - 1);
                    return false;
                }
                break;
            }
        }
        // Drops the fetched value. This must come after copy_text, because the stack slot is what
        // keeps a converted number's text alive.
        lua_settop(L, top);
    }
    lua_settop(L, globals - 1);
    return true;
}

// The old texts go first, so when the engine can't start or conf.lua raises an error, the text
// settings are all null and not those of the previous load. Flags and orientation keep their
// values in that case.
bool ko_load_config() {
    free_string_settings();
    ko_engine *engine = ko_init_engine(true, 0, nullptr);
    if (!engine) return false;
    lua_State *L = engine->L;

    // conf.lua assigns globals freely, whatever a start-up script did to _G.
    ko_push_globals(L);
    // With no metatable, no __newindex intercepts the script's assignments, and no __index answers
    // for a key it left unset, unless conf.lua installs one itself.
    lua_pushnil(L);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);

    int len = 0;
    char *errmsg = nullptr;
    char *text = ko_read_resource("conf.lua", &len, &errmsg);
    free(errmsg);  // a missing conf.lua means defaults
    if (text) {
        bool ok = ko_run_script(L, text, len, "conf.lua");
        free(text);
        if (!ok) {
            ko_destroy_engine(engine);
            return false;
        }
    }

    // Also reached without a conf.lua: the lookups then find whatever globals the engine itself
    // has, and the defaults fill the rest.
    bool ok = read_settings(L);
#if !defined(_WIN32)
    // Only the Windows host can render through Direct3D.
    ko_conf_d3dangle = false;
#endif
    // By now the texts have been copied, so closing the Lua state can't leave a setting dangling.
    // The engine is released whether or not the read succeeded.
    ko_destroy_engine(engine);
    return ok;
}
