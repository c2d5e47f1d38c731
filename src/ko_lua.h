// One interface over Lua 5.1, Lua 5.2 and LuaJIT: engine code uses the 5.2 names for
// user values and integer conversion and the 5.1 name luaL_typerror; this header
// supplies whichever half the linked VM lacks.
#pragma once
#include <cstdint>

#ifdef KO_LUA_CXX
// Debian's C++ builds of Lua: errors unwind as C++ exceptions.
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
#else
#include <lua.hpp>
#endif

#if LUA_VERSION_NUM >= 502
#define KO_LUA_52_API 1
#else
#define KO_LUA_52_API 0
#endif

#if !KO_LUA_52_API
// Lua 5.1 and LuaJIT keep an object's field table as its environment.
#define lua_setuservalue(L, idx) lua_setfenv((L), (idx))
#define lua_getuservalue(L, idx) lua_getfenv((L), (idx))

#if !defined(KO_LUAJIT)  // LuaJIT 2.1 has both already
static inline lua_Integer lua_tointegerx(lua_State *L, int idx, int *isnum) {
    *isnum = lua_isnumber(L, idx);
    return *isnum ? lua_tointeger(L, idx) : 0;
}
static inline lua_Number lua_tonumberx(lua_State *L, int idx, int *isnum) {
    *isnum = lua_isnumber(L, idx);
    return *isnum ? lua_tonumber(L, idx) : 0;
}
#endif
#define lua_rawlen(L, idx) lua_objlen((L), (idx))
#else
// Lua 5.2 dropped luaL_typerror; engine code still raises argument errors with it.
int luaL_typerror(lua_State *L, int narg, const char *tname);
#define lua_objlen(L, idx) lua_rawlen((L), (idx))
#endif

// Raw access to the globals table, the same on every VM.
static inline void ko_push_globals(lua_State *L) {
#if KO_LUA_52_API
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
#else
    lua_pushvalue(L, LUA_GLOBALSINDEX);
#endif
}

static inline int ko_absindex(lua_State *L, int idx) {
    return (idx > 0 || idx <= LUA_REGISTRYINDEX) ? idx : lua_gettop(L) + idx + 1;
}

// ---- Glue through which every module talks to Lua ----

struct ko_enum_value {
    const char *name;
    int value;
};

// Adds C functions (no upvalues) to package.loaded[name], also the global `name`;
// a null name registers them as globals.
void ko_open_module(lua_State *L, const char *name, const luaL_Reg *funcs);
// Opens a standard library under `name` (package.loaded and the global); leaves nothing.
void ko_requiref(lua_State *L, const char *name, lua_CFunction open);

void ko_register_enum(lua_State *L, int id, const ko_enum_value *values);
int ko_get_enum_raw(lua_State *L, int id, int idx);
void ko_push_enum_raw(lua_State *L, int id, int value);

int ko_check_nargs(lua_State *L, int n);

// Script numbers narrowed to integers. Converting a double outside the target's range
// (inf, NaN, 1e19) is undefined, so each is checked in double first and refused with
// a clear error instead of wrapping.
// True with the truncated value when d fits an int64.
bool ko_number_to_int64(double d, int64_t *out);
// luaL_checkinteger with the range check: "number has no integer representation".
lua_Integer ko_check_integer(lua_State *L, int idx);
// The same as the number itself truncated to int64, where lua_Integer may be narrower.
int64_t ko_check_int64(lua_State *L, int idx);
// The same, also refusing values outside int32: "integer out of 32-bit range".
int32_t ko_check_int32(lua_State *L, int idx);
// lua_tointeger(x) with the range check: 0 (and *isnum false) for what is no number.
lua_Integer ko_to_integer(lua_State *L, int idx);
lua_Integer ko_to_integerx(lua_State *L, int idx, int *isnum);

// Protected call through the message handler of slot 114; logs a failure and leaves nothing.
bool ko_call(lua_State *L, int nargs, int nresults);
// ko_call for the main module: its chunk mostly builds what lives on (the scene), so the
// collector waits for more growth meanwhile; a pause the chunk sets itself is kept.
bool ko_call_main_module(lua_State *L, int nargs, int nresults);
// Calls ko[name] with the nargs values on the top of the stack.
bool ko_call_korvan(lua_State *L, const char *name, int nargs, int nresults);
// The same for entry points the script library may not define (yet): an undefined
// one is skipped quietly instead of logged as a failed call every frame.
bool ko_call_korvan_if_defined(lua_State *L, const char *name, int nargs);
bool ko_run_script(lua_State *L, const char *text, int length, const char *name);

void ko_init_traceback_func(lua_State *L);
int ko_require(lua_State *L);
// require's loading and caching for the module named at index 1, read from `file`.
int ko_require_file(lua_State *L, const char *file);
void ko_set_globals_metatable(lua_State *L);
void ko_setfenv(lua_State *L, int idx);
