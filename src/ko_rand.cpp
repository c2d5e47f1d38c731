#include "ko_rand.h"

#include <cmath>
#include <cstring>

#include "ko_engine.h"
#include "ko_userdata.h"

uint32_t ko_rand_seed_from_number(double seed) {
    // Truncate like Lua's integer conversion, then reduce modulo 2^32 without a cast
    // that would be undefined for values outside the integer range.
    double t = std::fmod(std::trunc(seed), 4294967296.0);
    if (t < 0) t += 4294967296.0;
    return (uint32_t)t;
}

double ko_rand_range(double x, int32_t m, int32_t n) {
    int64_t width = (int64_t)n - (int64_t)m + 1;
    return (double)m + std::floor(x * (double)width);
}

ko_rand *ko_get_default_rand(lua_State *L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_DEFAULT_RAND_REF);
    ko_rand *r = (ko_rand *)ko_check_metatable_id(L, KO_RAND_MT, -1);
    lua_pop(L, 1);
    return r;
}

static ko_rand *push_new_rand(lua_State *L, uint32_t seed) {
    ko_rand *r = (ko_rand *)lua_newuserdata(L, sizeof(ko_rand));
    memset(r, 0, sizeof(ko_rand));
    ko_set_metatable(L, r, KO_RAND_MT);
    r->init(seed);
    return r;
}

// ---- Lua glue ----

static int l_rand(lua_State *L) {
    ko_check_nargs(L, 1);
    int isnum = 0;
    double seed = lua_tonumberx(L, 1, &isnum);
    if (!isnum) seed = 0;
    if (!std::isfinite(seed)) return luaL_argerror(L, 1, "seed must be a finite number");
    push_new_rand(L, ko_rand_seed_from_number(seed));
    return 1;
}

// Lua's integer check, refusing values a 32-bit integer cannot hold instead of
// narrowing them.
static int32_t check_int32(lua_State *L, int arg) {
    double d = luaL_checknumber(L, arg);
    if (!(d > -2147483649.0 && d < 2147483648.0)) luaL_argerror(L, arg, "integer out of 32-bit range");
    return (int32_t)d;
}

static int l_rand_call(lua_State *L) {
    ko_rand *r = (ko_rand *)ko_check_metatable_id(L, KO_RAND_MT, 1);
    // Drawn before the arguments are read, so a call that fails still advances.
    double x = r->get_rand();
    switch (lua_gettop(L)) {
        case 1:
            lua_pushnumber(L, x);
            return 1;
        case 2: {
            int32_t n = check_int32(L, 2);
            luaL_argcheck(L, n > 0, 2, "interval is empty");
            lua_pushnumber(L, ko_rand_range(x, 1, n));
            return 1;
        }
        case 3: {
            int32_t m = check_int32(L, 2);
            int32_t n = check_int32(L, 3);
            luaL_argcheck(L, n >= m, 3, "interval is empty");
            lua_pushnumber(L, ko_rand_range(x, m, n));
            return 1;
        }
        default:
            return luaL_error(L, "wrong number of arguments");
    }
}

// Generators have no header, fields or methods: only the metatable's named entries are
// visible (the shared default index would read the state as an object header).
static int l_rand_index(lua_State *L) {
    lua_settop(L, 2);
    if (lua_type(L, 2) != LUA_TSTRING || !lua_getmetatable(L, 1)) return 0;
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

void ko_open_rand_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"rand", l_rand},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    lua_newtable(L);
    lua_pushcfunction(L, l_rand_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, l_rand_call);
    lua_setfield(L, -2, "__call");
    ko_register_metatable(L, "rand", KO_RAND_MT, 0);

    push_new_rand(L, 1);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_DEFAULT_RAND_REF);
}
