// Native functions of an embedding application, called from scripts as ko.<name>.
#include "korvan_simple_lua.h"

#include "ko_host.h"
#include "ko_lua.h"

// Types by lua_type: lua_isstring would also take a number for a text.
static int call_custom_func(lua_State *L) {
    // The native function travels as the closure's upvalue, so this one C function serves every
    // registered name.
    ko_simple_lua_function fn = (ko_simple_lua_function)lua_touserdata(L, lua_upvalueindex(1));
    int nargs = ko_check_nargs(L, 0);
    // Arguments beyond the fixed array are dropped without an error.
    if (nargs > KO_SIMPLE_LUA_MAX_ARGS) nargs = KO_SIMPLE_LUA_MAX_ARGS;
    ko_simple_lua_value args[KO_SIMPLE_LUA_MAX_ARGS];
    for (int i = 0; i < nargs; i++) {
        ko_simple_lua_value &a = args[i];
        switch (lua_type(L, i + 1)) {
        case LUA_TBOOLEAN:
            a.type = KO_SIMPLE_LUA_BOOLEAN;
            a.value.boolean = lua_toboolean(L, i + 1) != 0;
            break;
        case LUA_TSTRING:
            a.type = KO_SIMPLE_LUA_STRING;
            // Points into Lua's own string, valid while the argument is on the stack: a function
            // that keeps the text must copy it.
            a.value.string = lua_tostring(L, i + 1);
            break;
        case LUA_TNUMBER:
            a.type = KO_SIMPLE_LUA_NUMBER;
            a.value.number = lua_tonumber(L, i + 1);
            break;
        // Tables, functions and userdata arrive as nil too.
        default:
            a.type = KO_SIMPLE_LUA_NIL;
            a.value.string = nullptr;
            break;
        }
    }
    ko_simple_lua_value r = fn(nargs, args);
    switch (r.type) {
    case KO_SIMPLE_LUA_STRING:
        // Lua copies the text here, so the returned pointer need not outlive this call.
        if (r.value.string) lua_pushstring(L, r.value.string);
        else lua_pushnil(L);
        break;
    case KO_SIMPLE_LUA_NUMBER: lua_pushnumber(L, r.value.number); break;
    case KO_SIMPLE_LUA_BOOLEAN: lua_pushboolean(L, r.value.boolean); break;
    default: lua_pushnil(L); break;
    }
    return 1;
}

extern "C" void ko_simple_lua_register_function(const char *name, ko_simple_lua_function fn) {
    lua_State *L = ko_get_global_lua_state();
    // Without a Lua state, a name or a function, nothing is registered and the caller is not told.
    if (!L || !name || !fn) return;
    int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, "ko");
    // Likewise skipped when the ko module is not loaded yet, so registration has to come after
    // that.
    if (lua_istable(L, -1)) {
        lua_pushlightuserdata(L, (void *)fn);
        lua_pushcclosure(L, call_custom_func, 1);
        // Replaces whatever ko already holds under this name.
        lua_setfield(L, -2, name);
    }
    lua_settop(L, top);
}
