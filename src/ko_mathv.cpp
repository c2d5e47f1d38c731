// Stand-in until the vectorised math exists: every entry point raises a clear error,
// and the global table that later scripts rely on is already there.
#include "ko_mathv.h"

#include "ko_modules.h"

static int not_available(lua_State *L, const char *name) {
    return luaL_error(L, "vectorised math is not available yet (mathv.%s)", name);
}

int ko_mathv_add(lua_State *L) { return not_available(L, "add"); }
int ko_mathv_sub(lua_State *L) { return not_available(L, "sub"); }
int ko_mathv_mul(lua_State *L) { return not_available(L, "mul"); }
int ko_mathv_div(lua_State *L) { return not_available(L, "div"); }
int ko_mathv_mod(lua_State *L) { return not_available(L, "mod"); }
int ko_mathv_pow(lua_State *L) { return not_available(L, "pow"); }
int ko_mathv_unm(lua_State *L) { return not_available(L, "unm"); }

static int method_not_available(lua_State *L) {
    return not_available(L, lua_tostring(L, lua_upvalueindex(1)));
}

static const char *const view_methods[] = {
    "add",   "sub",   "vec_mul", "div",   "mod",   "pow",    "unm",   "abs",     "acos",     "asin",   "atan",
    "atan2", "ceil",  "clamp",   "cos",   "floor", "fract",  "log",   "max",     "min",      "mix",    "sign",
    "sin",   "tan",   "lt",      "lte",   "gt",    "gte",    "and_",  "or_",     "not_",     "vec2",   "vec3",
    "vec4",  "mat3",  "mat4",    "mat_mul", "cross", "distance", "dot", "inverse", "length", "normalize", "perlin",
    "simplex", "filter", "eq",
};

void ko_register_mathv_view_methods(lua_State *L) {
    static const luaL_Reg metamethods[] = {
        {"__add", ko_mathv_add}, {"__sub", ko_mathv_sub}, {"__mul", ko_mathv_mul}, {"__div", ko_mathv_div},
        {"__mod", ko_mathv_mod}, {"__pow", ko_mathv_pow}, {"__unm", ko_mathv_unm}, {nullptr, nullptr},
    };
    for (const luaL_Reg *r = metamethods; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    for (const char *name : view_methods) {
        lua_pushstring(L, name);
        lua_pushcclosure(L, method_not_available, 1);
        lua_setfield(L, -2, name);
    }
}

void ko_open_mathv_module(lua_State *L) {
    static const luaL_Reg funcs[] = {{nullptr, nullptr}};
    ko_open_module(L, "mathv", funcs);
}
