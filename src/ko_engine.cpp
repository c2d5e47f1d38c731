/*
 * Builds and tears down the Lua state that hosts the native modules and embedded scripts. Setup is
 * ordered: registry slots are claimed before a library can take one, libraries open before the
 * native modules, and the modules before the scripts. A light engine stops early in both the
 * module list and the script list, and teardown reads the same flag to know whether there is audio
 * to destroy. One failing script makes the whole start fail, and the caller gets null.
 */
#include "ko_engine.h"

#include <cstdio>
#include <cstdlib>

#include "ko_config.h"
#include "ko_embedded.h"
#include "ko_gl.h"
#include "ko_host.h"
#if defined(KO_IOS)
#include "ko_ios.h"
#endif
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_userdata.h"

const char *ko_version = KO_VERSION_TEXT;

// The iOS engine is built with KO_IOS: its platform module is the iOS services.
#if defined(KO_IOS)
static const char *platform_word = "ios";
#elif defined(__ANDROID__) || defined(KO_ANDROID_HOST)
static const char *platform_word = "android";
#elif defined(_WIN32)
static const char *platform_word = "windows";
#elif defined(__APPLE__)
static const char *platform_word = "osx";
#elif defined(__EMSCRIPTEN__)
static const char *platform_word = "html";
#else
static const char *platform_word = "linux";
#endif

// luaL_ref hands out integer keys. This uses them up through 114, so the fixed slots can later be
// overwritten by number without a library having been given one of them. If the first key is 3,
// the first loop takes 3 to 19 and the second must get exactly 20 to 114.
static void reserve_registry_slots(lua_State *L) {
    int r;
    do {
        lua_pushboolean(L, 1);
        r = luaL_ref(L, LUA_REGISTRYINDEX);
    } while (r < KO_RESERVED_REFS_START - 1);
    // A first key of 20 or more ends the loop past 19, which means a fixed slot is already taken.
    if (r != KO_RESERVED_REFS_START - 1) ko_abort("Internal Error: KO_RESERVED_REFS_START too low\n");
    for (int i = KO_RESERVED_REFS_START; i < KO_RESERVED_REFS_END; i++) {
        lua_pushboolean(L, 1);
        if (luaL_ref(L, LUA_REGISTRYINDEX) != i) ko_abort("Internal Error: non-contiguous refs\n");
    }
}

static void open_standard_libraries(lua_State *L) {
    ko_requiref(L, "base", luaopen_base);
    ko_requiref(L, "math", luaopen_math);
#if KO_LUA_52_API
    // In Lua 5.1 the base library opens coroutine itself; from 5.2 on it is a library of its own.
    ko_requiref(L, "coroutine", luaopen_coroutine);
#endif
    ko_requiref(L, "string", luaopen_string);
    ko_requiref(L, "table", luaopen_table);
    ko_requiref(L, "os", luaopen_os);
    ko_requiref(L, "io", luaopen_io);
    ko_requiref(L, "debug", luaopen_debug);
    ko_requiref(L, "package", luaopen_package);
#if defined(KO_LUAJIT)
    // Without the jit library LuaJIT stays in its interpreter. It registers its own
    // globals (its last result is a submodule, not the jit table).
    lua_pushcfunction(L, luaopen_jit);
    lua_pushstring(L, "jit");
    lua_call(L, 1, 0);
#endif
}

static void set_ko_string(lua_State *L, int ko, const char *key, const char *value) {
    lua_pushstring(L, value);
    lua_setfield(L, ko, key);
}

// The global ko table must exist by now. It is held at an absolute index, so the values pushed by
// set_ko_string do not shift it.
static void set_ko_fields(lua_State *L) {
    ko_push_globals(L);
    lua_getfield(L, -1, "ko");
    lua_remove(L, -2);
    int ko = lua_gettop(L);
    const char *v = ko_version;
    // A leading v is dropped: "v1.2" is stored as "1.2".
    set_ko_string(L, ko, "version", v[0] == 'v' ? v + 1 : v);
    char *data = ko_get_data_path();
    char *base = ko_get_base_path();
    set_ko_string(L, ko, "app_data_dir", data ? data : "./");
    set_ko_string(L, ko, "app_base_dir", base ? base : "./");
    // Lua has its own copies of both strings by now, and free accepts a null path.
    free(data);
    free(base);
    set_ko_string(L, ko, "platform", platform_word);
    lua_pushinteger(L, (lua_Integer)sizeof(void *));
    lua_setfield(L, ko, "platform_ptrsize");
    if (ko_conf_support_email) set_ko_string(L, ko, "support_email", ko_conf_support_email);
    lua_pop(L, 1);
}

bool run_embedded_script(lua_State *L, const char *name) {
    const ko_embedded_file *f = ko_get_embedded_file(name);
    if (!f) {
        ko_log(L, 0, false, "embedded file '%s' missing", name);
        return false;
    }
    char chunkname[100];
    // The @ makes Lua show the rest as a file name in errors and tracebacks. A name too long for
    // the buffer is cut, which affects only this label.
    snprintf(chunkname, sizeof(chunkname), "@embedded-%s", f->name);
    if (luaL_loadbuffer(L, f->data, f->size, chunkname) != 0) {
        const char *msg = lua_tostring(L, -1);
        ko_log(L, 0, false, "%s", msg ? msg : "unknown error");
        // msg points into the string on the stack, so the pop has to wait until it is logged.
        lua_pop(L, 1);
        return false;
    }
    return ko_call(L, 0, 0);
}

// Run in this order by both kinds of engine; full_scripts follows only when the engine is not
// light.
static const char *const light_scripts[] = {
    "lua/compat.lua", "lua/traceback.lua", "lua/setup.lua", "lua/type.lua", "lua/extra.lua",
};

static const char *const full_scripts[] = {
    "lua/save.lua",   "lua/time.lua",   "lua/buffer.lua",  "lua/shaders.lua", "lua/shapes.lua",
    "lua/text.lua",   "lua/events.lua", "lua/actions.lua", "lua/audio.lua",   "lua/sfxr.lua",
    "lua/tweens.lua", "lua/cameras.lua", "lua/postprocess.lua", "lua/particles.lua", "lua/fast_fields.lua",
};

#if defined(KO_LUAJIT)
// The registry keeps the FFI library alive: its own tables (the one of finalizers among
// them) hang from it, and LuaJIT reads them until the state is closed.
static const char ffi_anchor = 0;
#endif

// Hands the FFI library to the script that compiles field writes, then takes it out of
// package.loaded again: scripts cannot require it.
static bool install_fast_fields(lua_State *L) {
    ko_push_globals(L);
    lua_getfield(L, -1, "ko");
    lua_getfield(L, -1, "_install_fast_fields");
    // The hook is cleared before it is used, so later scripts do not find it in ko. The function
    // itself stays on the stack.
    lua_pushnil(L);
    lua_setfield(L, -3, "_install_fast_fields");
    bool ok = true;
#if defined(KO_LUAJIT)
    if (lua_isfunction(L, -1)) {
        lua_pushcfunction(L, luaopen_ffi);
        lua_call(L, 0, 1);
        // The address of ffi_anchor serves as the registry key, so it cannot clash with string
        // keys or with numbers from luaL_ref.
        lua_pushlightuserdata(L, (void *)&ffi_anchor);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
        lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
        if (lua_istable(L, -1)) {
            lua_pushnil(L);
            lua_setfield(L, -2, "ffi");
        }
        lua_pop(L, 1);
        ok = ko_call(L, 1, 0);
    } else {
        // Without a function there is nothing to install, and that counts as success.
        lua_pop(L, 1);
    }
#else
    lua_pop(L, 1);
#endif
    lua_pop(L, 2);
    return ok;
}

bool run_embedded_scripts(lua_State *L, bool light) {
    for (const char *name : light_scripts)
        if (!run_embedded_script(L, name)) return false;
    if (light) return true;
    for (const char *name : full_scripts)
        if (!run_embedded_script(L, name)) return false;
    return install_fast_fields(L);
}

static void open_modules(lua_State *L, bool light) {
    ko_open_userdata_module(L);
    ko_open_logging_module(L);
    ko_open_math_module(L);
    ko_open_time_module(L);
    ko_open_buffer_module(L);
    ko_open_view_module(L);
    ko_open_mathv_module(L);
    ko_open_json_module(L);
    ko_open_utf8_module(L);
    ko_open_http_module(L);
    ko_open_browser_module(L);
    ko_open_rand_module(L);
    ko_open_glob_module(L);
    ko_open_i18n_module(L);
    ko_open_net_module(L);
    // A light engine ends here, without window, graphics, audio or platform modules.
    if (light) return;
    ko_open_actions_module(L);
    ko_open_window_module(L);
    ko_open_scene_module(L);
    ko_open_program_module(L);
    ko_open_texture2d_module(L);
    ko_open_vbo_module(L);
    ko_open_framebuffer_module(L);
    ko_open_image_module(L);
    ko_open_model_module(L);
    ko_open_depthbuffer_module(L);
    ko_open_stencilbuffer_module(L);
    ko_open_culling_module(L);
    ko_open_blending_module(L);
    ko_open_transforms_module(L);
    ko_open_renderer_module(L);
    ko_open_sprite_module(L);
    ko_open_text_layout_module(L);
    ko_open_particles_module(L);
    ko_open_audio_module(L);
    ko_open_sfxr_module(L);
#if defined(KO_IOS)
    ko_open_ios_module(L);
#elif defined(KO_ANDROID_HOST)
    ko_open_android_module(L);
#else
    ko_open_sdl_module(L);
#endif
    ko_open_native_module(L);
}

ko_engine *ko_init_engine(bool light, int argc, char **argv) {
    ko_allocator *allocator = ko_new_allocator();
    lua_State *L = allocator ? lua_newstate(ko_alloc, allocator) : nullptr;
    if (!L) {
        fprintf(stderr, "unable to initialize lua engine\n");
        ko_destroy_allocator(allocator);
        return nullptr;
    }
    // The record outlives the state's allocator, so it comes from the system heap.
    ko_engine *engine = (ko_engine *)calloc(1, sizeof(ko_engine));
    if (!engine) {
        lua_close(L);
        ko_destroy_allocator(allocator);
        return nullptr;
    }
    engine->allocator = allocator;
    engine->L = L;
    engine->light = light;

    ko_verify_unsafe_pushuserdata(L);
    reserve_registry_slots(L);

    // One table is reachable two ways: by its fixed registry slot and as the global
    // _metatable_registry.
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_METATABLE_REGISTRY_REF);
    ko_push_globals(L);
    lua_insert(L, -2);
    lua_setfield(L, -2, "_metatable_registry");
    lua_pop(L, 1);

    open_standard_libraries(L);

    // Lua arrays start at 1, so argv[0] becomes arg[1].
    lua_createtable(L, argc > 0 ? argc : 0, 0);
    for (int i = 0; i < argc; i++) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i + 1);
    }
    ko_push_globals(L);
    lua_insert(L, -2);
    lua_setfield(L, -2, "arg");
    lua_pop(L, 1);

    lua_newtable(L);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_REQUIRE_CACHE_REF);
    ko_push_globals(L);
    // Set after the package library has opened, because that library defines a require of its own
    // that this one replaces.
    lua_pushcfunction(L, ko_require);
    lua_setfield(L, -2, "require");
    lua_pop(L, 1);

    ko_init_traceback_func(L);
    open_modules(L, light);
    set_ko_fields(L);

    if (!run_embedded_scripts(L, light)) {
        // Closing the state frees its blocks through the allocator, so the allocator has to go
        // second.
        lua_close(L);
        ko_destroy_allocator(allocator);
        free(engine);
        return nullptr;
    }
    return engine;
}

// Accepts null. The audio lock is held from before the audio is destroyed until the state is
// closed.
void ko_destroy_engine(ko_engine *engine) {
    if (!engine) return;
    // The audio thread must not render a graph whose nodes the state is freeing.
    ko_lock_audio();
    if (!engine->light) {
        ko_log_gl("// destroy audio");
        ko_destroy_audio();
    }
    // With this setting the state, its allocator and the engine record are all left in place.
    if (ko_conf_no_close_lua) {
        ko_unlock_audio();
        return;
    }
    ko_log_gl("// close lua");
    lua_close(engine->L);
    engine->L = nullptr;
    ko_unlock_audio();
    ko_log_gl("// destroy allocator");
    ko_destroy_allocator(engine->allocator);
    free(engine);
    ko_log_gl("// reset log cache");
    ko_reset_log_cache();
}
