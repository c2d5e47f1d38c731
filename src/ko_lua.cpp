#include "ko_lua.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_engine.h"
#include "ko_host.h"
#include "ko_logging.h"

#if KO_LUA_52_API
int luaL_typerror(lua_State *L, int narg, const char *tname) {
    const char *msg = lua_pushfstring(L, "%s expected, got %s", tname, luaL_typename(L, narg));
    return luaL_argerror(L, narg, msg);
}
#endif

// Pushes package.loaded (the registry's _LOADED table), creating it when missing.
static void push_loaded_table(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");
    }
}

static void set_global(lua_State *L, const char *name) {
    // value on top
    ko_push_globals(L);
    lua_insert(L, -2);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void ko_open_module(lua_State *L, const char *name, const luaL_Reg *funcs) {
    if (name) {
        push_loaded_table(L);
        lua_getfield(L, -1, name);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_setfield(L, -3, name);
            lua_pushvalue(L, -1);
            set_global(L, name);
        }
        lua_remove(L, -2);
    } else {
        ko_push_globals(L);
    }
    for (const luaL_Reg *f = funcs; f->name; f++) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    lua_pop(L, 1);
}

void ko_requiref(lua_State *L, const char *name, lua_CFunction open) {
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    push_loaded_table(L);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
    set_global(L, name);
}

// ---- enumerations ----

void ko_register_enum(lua_State *L, int id, const ko_enum_value *values) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, id);
    bool placeholder = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (!placeholder) ko_abort("enum %d already initialized", id);
    int n = 0;
    while (values[n].name) n++;
    lua_createtable(L, n, n);
    for (int i = 0; i < n; i++) {
        lua_pushinteger(L, values[i].value);
        lua_setfield(L, -2, values[i].name);
        lua_pushstring(L, values[i].name);
        lua_rawseti(L, -2, values[i].value + 1);
    }
    lua_rawseti(L, LUA_REGISTRYINDEX, id);
}

static void push_enum_table(lua_State *L, int id) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, id);
    if (!lua_istable(L, -1)) luaL_error(L, "INTERNAL ERROR: enum %d not initialized", id);
}

int ko_get_enum_raw(lua_State *L, int id, int idx) {
    idx = ko_absindex(L, idx);
    push_enum_table(L, id);
    // Names only: a number would otherwise index the value-to-name half of the table.
    if (lua_type(L, idx) == LUA_TSTRING) {
        lua_pushvalue(L, idx);
        lua_rawget(L, -2);
        int64_t v = 0;
        if (lua_type(L, -1) == LUA_TNUMBER && ko_number_to_int64(lua_tonumber(L, -1), &v) && v >= INT_MIN &&
            v <= INT_MAX) {
            lua_pop(L, 2);
            return (int)v;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    const char *s;
    if (lua_type(L, idx) == LUA_TSTRING) {
        s = lua_tostring(L, idx);
    } else if (lua_type(L, idx) == LUA_TNUMBER) {
        lua_pushvalue(L, idx);  // convert a copy, not the argument itself
        s = lua_tostring(L, -1);
    } else {
        s = luaL_typename(L, idx);
    }
    return luaL_error(L, "invalid enum value '%s'", s);
}

void ko_push_enum_raw(lua_State *L, int id, int value) {
    push_enum_table(L, id);
    lua_rawgeti(L, -1, value + 1);
    lua_remove(L, -2);
}

int ko_check_nargs(lua_State *L, int n) {
    int nargs = lua_gettop(L);
    if (nargs < n) {
        if (n == 1) return luaL_error(L, "expecting at least 1 argument");
        return luaL_error(L, "expecting at least %d arguments", n);
    }
    return nargs;
}

// ---- integer conversions ----

bool ko_number_to_int64(double d, int64_t *out) {
    // Written so that NaN fails both comparisons.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    *out = (int64_t)d;
    return true;
}

lua_Integer ko_check_integer(lua_State *L, int idx) {
    double d = luaL_checknumber(L, idx);
    int64_t i;
    if (!ko_number_to_int64(d, &i)) return luaL_argerror(L, idx, "number has no integer representation");
    return lua_tointeger(L, idx);
}

int64_t ko_check_int64(lua_State *L, int idx) {
    int64_t i;
    if (!ko_number_to_int64(luaL_checknumber(L, idx), &i))
        return luaL_argerror(L, idx, "number has no integer representation");
    return i;
}

int32_t ko_check_int32(lua_State *L, int idx) {
    lua_Integer i = ko_check_integer(L, idx);
    if (i < INT32_MIN || i > INT32_MAX) return luaL_argerror(L, idx, "integer out of 32-bit range");
    return (int32_t)i;
}

lua_Integer ko_to_integerx(lua_State *L, int idx, int *isnum) {
    *isnum = lua_isnumber(L, idx);
    if (!*isnum) return 0;
    int64_t i;
    if (!ko_number_to_int64(lua_tonumber(L, idx), &i))
        return luaL_error(L, "number has no integer representation");
    return lua_tointeger(L, idx);
}

lua_Integer ko_to_integer(lua_State *L, int idx) {
    int isnum;
    return ko_to_integerx(L, idx, &isnum);
}

// ---- calls ----

bool ko_call(lua_State *L, int nargs, int nresults) {
    int base = lua_gettop(L) - nargs;
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_TRACEBACK_FUNC_REF);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, nresults, base);
    if (status != 0) {
        // false: the handler has already logged this very error once.
        if (!(lua_isboolean(L, -1) && !lua_toboolean(L, -1))) {
            const char *msg = lua_tostring(L, -1);
            ko_log(L, 0, false, "%s", msg ? msg : "unknown error");
        }
        lua_pop(L, 1);
        lua_remove(L, base);
        return false;
    }
    lua_remove(L, base);
    return true;
}

// While a chunk builds, nearly all it makes stays alive: a cycle started at each doubling
// of the heap marks the growing scene again and again for little garbage, and sweeps
// every object it has made so far. So while the main module runs, a cycle starts when
// the heap has grown 16 times what the last cycle left, or 128 MiB above it when that
// comes first (at least 4 times): a scene of 100 MiB is marked about twice while it is
// built, and a module that makes much garbage still has it collected.
#define KO_MAIN_MODULE_GC_MIN_PAUSE 400
#define KO_MAIN_MODULE_GC_MAX_PAUSE 1600
#define KO_MAIN_MODULE_GC_HEADROOM_KB (128.0 * 1024)

// The pause last set for the main module; 0 while none runs, -1 once its script set
// one of its own (which is then kept).
static int main_module_pause = 0;
static const char main_module_sentinel_key = 0;

static int main_module_pause_for(lua_State *L) {
    double live = lua_gc(L, LUA_GCCOUNT, 0) + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0;
    double p = live > 0 ? 100.0 * (live + KO_MAIN_MODULE_GC_HEADROOM_KB) / live : KO_MAIN_MODULE_GC_MAX_PAUSE;
    if (p > KO_MAIN_MODULE_GC_MAX_PAUSE) p = KO_MAIN_MODULE_GC_MAX_PAUSE;
    if (p < KO_MAIN_MODULE_GC_MIN_PAUSE) p = KO_MAIN_MODULE_GC_MIN_PAUSE;
    return (int)p;
}

// An object with nothing pointing at it, finalised at the end of the next cycle.
static void make_main_module_sentinel(lua_State *L) {
    lua_newuserdata(L, 1);
    lua_pushlightuserdata(L, (void *)&main_module_sentinel_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
}

// Runs once a cycle has ended: paces the next one from what this one left.
static int main_module_sentinel_gc(lua_State *L) {
    if (main_module_pause <= 0) return 0;
    int p = main_module_pause_for(L);
    int before = lua_gc(L, LUA_GCSETPAUSE, p);
    if (before != main_module_pause) {
        lua_gc(L, LUA_GCSETPAUSE, before);
        main_module_pause = -1;
        return 0;
    }
    main_module_pause = p;
    make_main_module_sentinel(L);
    return 0;
}

bool ko_call_main_module(lua_State *L, int nargs, int nresults) {
    lua_pushlightuserdata(L, (void *)&main_module_sentinel_key);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, main_module_sentinel_gc);
    lua_setfield(L, -2, "__gc");
    lua_rawset(L, LUA_REGISTRYINDEX);
    main_module_pause = main_module_pause_for(L);
    int pause = lua_gc(L, LUA_GCSETPAUSE, main_module_pause);
    make_main_module_sentinel(L);
    bool ok = ko_call(L, nargs, nresults);
    int mine = main_module_pause;
    main_module_pause = 0;
    int now = lua_gc(L, LUA_GCSETPAUSE, pause);
    if (now != mine) lua_gc(L, LUA_GCSETPAUSE, now);
    return ok;
}

// Pushes ko[name]; false (nothing pushed) when the global ko is not a table.
static bool push_ko_field(lua_State *L, const char *name) {
    ko_push_globals(L);
    lua_pushliteral(L, "ko");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    return true;
}

bool ko_call_korvan(lua_State *L, const char *name, int nargs, int nresults) {
    if (!push_ko_field(L, name)) {
        lua_pop(L, nargs);
        ko_log(L, 0, true, "ERROR: the global 'ko' is not a table (calling ko.%s)", name);
        return false;
    }
    lua_insert(L, -(nargs + 1));
    return ko_call(L, nargs, nresults);
}

bool ko_call_korvan_if_defined(lua_State *L, const char *name, int nargs) {
    if (!push_ko_field(L, name)) {
        lua_pop(L, nargs);
        return false;
    }
    if (lua_isnil(L, -1)) {
        lua_pop(L, nargs + 1);
        return false;
    }
    lua_insert(L, -(nargs + 1));
    return ko_call(L, nargs, 0);
}

bool ko_run_script(lua_State *L, const char *text, int length, const char *name) {
    char chunkname[128];
    snprintf(chunkname, sizeof(chunkname), "@%s", name);
    chunkname[sizeof(chunkname) - 1] = 0;
    if (luaL_loadbuffer(L, text, (size_t)length, chunkname) != 0) {
        const char *msg = lua_tostring(L, -1);
        ko_log(L, 0, false, "%s", msg ? msg : "unknown error");
        lua_pop(L, 1);
        return false;
    }
    lua_newtable(L);
    return ko_call(L, 1, 0);
}

// ---- message handler ----

// A traceback without help from the scripts, for when ko._traceback is unusable.
static void push_plain_traceback(lua_State *L, const char *msg) {
#if KO_LUA_52_API || defined(KO_LUAJIT)
    luaL_traceback(L, L, msg, 1);
#else
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (msg) {
        luaL_addstring(&b, msg);
        luaL_addstring(&b, "\n");
    }
    luaL_addstring(&b, "stack traceback:");
    lua_Debug ar;
    for (int level = 1; lua_getstack(L, level, &ar); level++) {
        lua_getinfo(L, "Sln", &ar);
        char line[512];
        if (ar.currentline > 0)
            snprintf(line, sizeof(line), "\n\t%s:%d: in ", ar.short_src, ar.currentline);
        else
            snprintf(line, sizeof(line), "\n\t%s: in ", ar.short_src);
        luaL_addstring(&b, line);
        if (ar.name) snprintf(line, sizeof(line), "function '%s'", ar.name);
        else if (*ar.what == 'm') snprintf(line, sizeof(line), "main chunk");
        else snprintf(line, sizeof(line), "function <%s:%d>", ar.short_src, ar.linedefined);
        luaL_addstring(&b, line);
    }
    luaL_pushresult(&b);
#endif
}

static const char *error_text(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        lua_pushvalue(L, idx);
        const char *s = lua_tostring(L, -1);
        lua_replace(L, idx);
        return s;
    }
    return lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, idx));
}

// Always returns exactly one value of its own: the text of ko._traceback when it
// works, otherwise the original error with a plain traceback.
static int traceback(lua_State *L) {
    lua_settop(L, 1);
    ko_push_globals(L);
    lua_pushliteral(L, "ko");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "_traceback");
        lua_rawget(L, -2);
        lua_remove(L, -2);
        if (lua_isfunction(L, -1)) {
            lua_pushvalue(L, 1);
            if (lua_pcall(L, 1, 1, 0) == 0) {
                if (!lua_isnil(L, -1)) return 1;
            } else {
                const char *inner = lua_tostring(L, -1);
                ko_log(L, 0, false, "error in ko._traceback: %s", inner ? inner : "unknown error");
            }
        }
    }
    lua_settop(L, 1);
    const char *msg = error_text(L, 1);
    push_plain_traceback(L, msg);
    // Left for the scripts' next step, which can show it once there is stack again.
    if (lua_checkstack(L, 4)) {
        ko_push_globals(L);
        lua_pushliteral(L, "ko");
        lua_rawget(L, -2);
        if (lua_istable(L, -1)) {
            lua_pushliteral(L, "_untraced_error");
            lua_pushvalue(L, -4);
            lua_rawset(L, -3);
        }
        lua_pop(L, 2);
    }
    return 1;
}

void ko_init_traceback_func(lua_State *L) {
    lua_pushcfunction(L, traceback);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_TRACEBACK_FUNC_REF);
}

// ---- require ----

static void require_forget(lua_State *L, int cache, const char *name) {
    lua_pushstring(L, name);
    lua_pushnil(L);
    lua_rawset(L, cache);
}

// Modules still loading, by name, each with the serial of its load. A load whose
// serial is no longer active raised an error that unwound past it (a Lua error
// unwinds C++ frames on every VM we link, so the guard below always runs); one still
// active is a cycle, which gets the placeholder.
static std::vector<long> active_loads;
static long last_load_serial = 0;

struct active_load_guard {
    long serial;
    explicit active_load_guard(long s) : serial(s) { active_loads.push_back(s); }
    ~active_load_guard() {
        for (size_t i = active_loads.size(); i-- > 0;)
            if (active_loads[i] == serial) {
                active_loads.erase(active_loads.begin() + (long)i);
                break;
            }
    }
};

static bool load_active(long serial) {
    for (long s : active_loads)
        if (s == serial) return true;
    return false;
}

static void push_loading_table(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, "ko_require_loading");
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, "ko_require_loading");
}

int ko_require_file(lua_State *L, const char *file) {
    const char *name = lua_tostring(L, 1);
    lua_settop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_REQUIRE_CACHE_REF);
    int cache = lua_gettop(L);
    push_loading_table(L);
    int loading = lua_gettop(L);
    lua_pushvalue(L, 1);
    lua_rawget(L, cache);
    if (!lua_isnil(L, -1)) {
        lua_pushvalue(L, 1);
        lua_rawget(L, loading);
        if (lua_isnil(L, -1) || load_active((long)lua_tonumber(L, -1))) {
            lua_pop(L, 1);
            return 1;
        }
        // A load that failed earlier: forget it and load again.
        lua_pop(L, 2);
        require_forget(L, loading, name);
        require_forget(L, cache, name);
    } else {
        lua_pop(L, 1);
    }

    // The placeholder is what a cycle sees while the module loads.
    lua_newtable(L);
    int placeholder = lua_gettop(L);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, placeholder);
    lua_rawset(L, cache);

    int size = 0;
    char *errmsg = nullptr;
    char *text = ko_read_resource(file, &size, &errmsg);
    if (!text) {
        require_forget(L, cache, name);
        lua_pushfstring(L, "unable to load module '%s': %s", name, errmsg ? errmsg : "unknown error");
        free(errmsg);
        return lua_error(L);
    }
    if (size >= 2 && text[0] == '#' && text[1] == '!') {
        text[0] = '-';
        text[1] = '-';
    }
    char chunkname[520];
    snprintf(chunkname, sizeof(chunkname), "@%s", file);
    int status = luaL_loadbuffer(L, text, (size_t)size, chunkname);
    free(text);
    if (status != 0) {
        require_forget(L, cache, name);
        return lua_error(L);
    }
    long serial = ++last_load_serial;
    lua_pushvalue(L, 1);
    lua_pushnumber(L, (lua_Number)serial);
    lua_rawset(L, loading);
    lua_pushvalue(L, placeholder);
    {
        // Unprotected, so the error keeps the module's own traceback.
        active_load_guard guard(serial);
        lua_call(L, 1, 1);
    }
    require_forget(L, loading, name);
    if (!lua_isnil(L, -1)) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, -2);
        lua_rawset(L, cache);
        return 1;
    }
    lua_pushvalue(L, placeholder);
    return 1;
}

int ko_require(lua_State *L) {
    int nargs = lua_gettop(L);
    if (nargs < 1) return luaL_error(L, "expecting at least 1 argument");
    int t = lua_type(L, 1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) return luaL_error(L, "require expects a string as its single argument");
    lua_settop(L, 1);
    size_t len;
    const char *name = lua_tolstring(L, 1, &len);
    if (len >= 503) return luaL_error(L, "module name '%s' too long", name);

    char path[512];
    memcpy(path, name, len + 1);
    // "@" names are file paths: only the last component's dots are module separators.
    char *from = path;
    if (path[0] == '@') {
        char *slash = strrchr(path, '/');
        if (slash) from = slash;
    }
    for (char *c = from; *c; c++)
        if (*c == '.') *c = '/';
    // path holds at most 502 bytes here, so the name and ".lua" always fit.
    char file[512 + 4];
    snprintf(file, sizeof(file), "%s.lua", path);
    return ko_require_file(L, file);
}

// ---- strict globals ----

static int globals_newindex(lua_State *L) {
    if (lua_type(L, 2) == LUA_TSTRING) return luaL_error(L, "attempt to set global '%s'", lua_tostring(L, 2));
    return luaL_error(L, "attempt to set global");
}

static int globals_index(lua_State *L) {
    if (lua_type(L, 2) == LUA_TSTRING)
        return luaL_error(L, "attempt to reference missing global '%s'", lua_tostring(L, 2));
    return luaL_error(L, "attempt to reference missing global");
}

void ko_set_globals_metatable(lua_State *L) {
    ko_push_globals(L);
    lua_newtable(L);
    lua_pushcfunction(L, globals_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, globals_index);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
}

void ko_setfenv(lua_State *L, int idx) {
#if KO_LUA_52_API
    lua_setupvalue(L, idx, 1);
#else
    lua_setfenv(L, idx);
#endif
}
