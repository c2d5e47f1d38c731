// The mathv table and the operators and methods every view carries.
#include "ko_mathv.h"

#include "ko_mathv_core.h"
#include "ko_modules.h"

// Methods are the _into forms and metamethods the plain ones, so a + b makes a new view while
// v:add(a, b) writes its result into v.
void ko_register_mathv_view_methods(lua_State *L) {
    // Lua tries these when either operand is a view, so argument 1 may be a number or a vector.
    // __mul picks the matrix product when an operand is a matrix.
    static const luaL_Reg metamethods[] = {
        {"__add", ko_mathv_add}, {"__sub", ko_mathv_sub}, {"__mul", ko_mathv_mul}, {"__div", ko_mathv_div},
        {"__mod", ko_mathv_mod}, {"__pow", ko_mathv_pow}, {"__unm", ko_mathv_unm}, {nullptr, nullptr},
    };
// X(add) becomes {"add", ko_mathv_add_into}, so a name added to the header's list is declared and
// registered as a method from one place.
#define KO_MATHV_METHOD_REG(X) {#X, ko_mathv_##X##_into},
    static const luaL_Reg methods[] = {KO_MATHV_METHOD_LIST(KO_MATHV_METHOD_REG){nullptr, nullptr}};
#undef KO_MATHV_METHOD_REG
    for (const luaL_Reg *r = metamethods; r->name; r++) {
        // The push moves the table to index -2 and lua_setfield pops the function again, so each
        // round finds the table on top.
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    for (const luaL_Reg *r = methods; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
}

void ko_open_mathv_module(lua_State *L) {
    // This table is written by hand, not generated from the method list, so a new entry has to be
    // added here too. The names and_, or_ and not_ keep their underscore because the bare words
    // are Lua keywords.
    static const luaL_Reg funcs[] = {
        {"range", ko_mathv_range},
        {"random", ko_mathv_random},
        {"cart", ko_mathv_cart},
        {"mul", ko_mathv_mul},
        {"sum", ko_mathv_sum},
        {"greatest", ko_mathv_greatest},
        {"least", ko_mathv_least},
        {"add", ko_mathv_add},
        {"sub", ko_mathv_sub},
        {"vec_mul", ko_mathv_vec_mul},
        {"div", ko_mathv_div},
        {"mod", ko_mathv_mod},
        {"pow", ko_mathv_pow},
        {"unm", ko_mathv_unm},
        {"abs", ko_mathv_abs},
        {"acos", ko_mathv_acos},
        {"asin", ko_mathv_asin},
        {"atan", ko_mathv_atan},
        {"atan2", ko_mathv_atan2},
        {"ceil", ko_mathv_ceil},
        {"clamp", ko_mathv_clamp},
        {"cos", ko_mathv_cos},
        {"floor", ko_mathv_floor},
        {"fract", ko_mathv_fract},
        {"log", ko_mathv_log},
        {"max", ko_mathv_max},
        {"min", ko_mathv_min},
        {"mix", ko_mathv_mix},
        {"sign", ko_mathv_sign},
        {"sin", ko_mathv_sin},
        {"tan", ko_mathv_tan},
        {"lt", ko_mathv_lt},
        {"lte", ko_mathv_lte},
        {"gt", ko_mathv_gt},
        {"gte", ko_mathv_gte},
        {"and_", ko_mathv_and_},
        {"or_", ko_mathv_or_},
        {"not_", ko_mathv_not_},
        {"vec2", ko_mathv_vec2},
        {"vec3", ko_mathv_vec3},
        {"vec4", ko_mathv_vec4},
        {"mat3", ko_mathv_mat3},
        {"mat4", ko_mathv_mat4},
        {"mat_mul", ko_mathv_mat_mul},
        {"cross", ko_mathv_cross},
        {"distance", ko_mathv_distance},
        {"dot", ko_mathv_dot},
        {"inverse", ko_mathv_inverse},
        {"length", ko_mathv_length},
        {"normalize", ko_mathv_normalize},
        {"perlin", ko_mathv_perlin},
        {"simplex", ko_mathv_simplex},
        {"filter", ko_mathv_filter},
        {"eq", ko_mathv_eq},
        {nullptr, nullptr},
    };
    ko_open_module(L, "mathv", funcs);
}
