// Entries that do not exist yet: each raises a clear error naming itself, so scripts and
// the registration tables already see the whole interface.
#include "ko_mathv_core.h"

static int not_available(lua_State *L, const char *name) {
    return luaL_error(L, "vectorised math is not available yet (mathv.%s)", name);
}

#define KO_MATHV_PENDING(X)                                                  \
    int ko_mathv_##X(lua_State *L) { return not_available(L, #X); }         \
    int ko_mathv_##X##_into(lua_State *L) { return not_available(L, #X); }

KO_MATHV_PENDING(abs)
KO_MATHV_PENDING(acos)
KO_MATHV_PENDING(asin)
KO_MATHV_PENDING(atan)
KO_MATHV_PENDING(atan2)
KO_MATHV_PENDING(ceil)
KO_MATHV_PENDING(clamp)
KO_MATHV_PENDING(cos)
KO_MATHV_PENDING(floor)
KO_MATHV_PENDING(fract)
KO_MATHV_PENDING(log)
KO_MATHV_PENDING(max)
KO_MATHV_PENDING(min)
KO_MATHV_PENDING(mix)
KO_MATHV_PENDING(sign)
KO_MATHV_PENDING(sin)
KO_MATHV_PENDING(tan)
KO_MATHV_PENDING(lt)
KO_MATHV_PENDING(lte)
KO_MATHV_PENDING(gt)
KO_MATHV_PENDING(gte)
KO_MATHV_PENDING(and_)
KO_MATHV_PENDING(or_)
KO_MATHV_PENDING(not_)
KO_MATHV_PENDING(vec2)
KO_MATHV_PENDING(vec3)
KO_MATHV_PENDING(vec4)
KO_MATHV_PENDING(mat3)
KO_MATHV_PENDING(mat4)
KO_MATHV_PENDING(mat_mul)
KO_MATHV_PENDING(cross)
KO_MATHV_PENDING(distance)
KO_MATHV_PENDING(dot)
KO_MATHV_PENDING(inverse)
KO_MATHV_PENDING(length)
KO_MATHV_PENDING(normalize)
KO_MATHV_PENDING(perlin)
KO_MATHV_PENDING(simplex)
KO_MATHV_PENDING(eq)

// Until the matrix product exists, mul's matrix branch names mul itself.
int ko_mathv_mat_mul_impl(lua_State *L, ko_buffer_view *target) { return not_available(L, "mul"); }
