// Generators (range, random, cart), reductions (sum, least, greatest) and filter:
// entries with their own argument handling rather than the operand framework.
#include <cmath>
#include <type_traits>

#include "ko_buffer.h"
#include "ko_mathv_core.h"
#include "ko_rand.h"

static const char *type_name(ko_buffer_view_type t) { return ko_view_type_infos[t].name; }

// Pushes the buffer of a new packed one-dimensional result and the view over it, and
// leaves only the view; the buffer's size has been checked by the caller.
static uint8_t *push_result_view(lua_State *L, ko_buffer_view_type t, int components, int64_t count) {
    int64_t esize = (int64_t)ko_view_type_infos[t].size * components;
    ko_buffer *b = ko_push_new_buffer_and_init(L, (int)(esize * count));
    int bidx = lua_gettop(L);
    ko_buffer_view *v = ko_new_buffer_view(L, t, components);
    v->buffer = b;
    v->offset = 0;
    v->stride = (int32_t)esize;
    v->size = (int32_t)count;
    v->buffer_ref = v->ref(L, bidx);
    lua_remove(L, bidx);
    return b->data;
}

// ---- range ----

template <typename S>
static void fill_range(uint8_t *out, int64_t count, double start, double step, double end) {
    if constexpr (std::is_same<S, float>::value) {
        float v = (float)start, s = (float)step;
        for (int64_t i = 0; i < count - 1; i++, v += s) ko_mathv_store<float>(out + i * 4, v);
        ko_mathv_store<float>(out + (count - 1) * 4, (float)end);
    } else {
        double v = start;
        ko_buffer_view_type t = std::is_same<S, double>::value  ? KO_DOUBLE
                                : std::is_same<S, uint8_t>::value ? KO_UBYTE
                                : std::is_same<S, int8_t>::value  ? KO_BYTE
                                : std::is_same<S, uint16_t>::value ? KO_USHORT
                                : std::is_same<S, int16_t>::value ? KO_SHORT
                                : std::is_same<S, uint32_t>::value ? KO_UINT
                                                                   : KO_INT;
        for (int64_t i = 0; i < count - 1; i++, v += step) ko_mathv_convert_number(t, v, out + i * sizeof(S));
        ko_mathv_convert_number(t, end, out + (count - 1) * sizeof(S));
    }
}

int ko_mathv_range(lua_State *L) {
    ko_check_nargs(L, 4);
    ko_buffer_view_type t = (ko_buffer_view_type)ko_get_enum_raw(L, KO_VIEW_TYPE_ENUM, 1);
    int64_t count = ko_mathv_check_integer(L, 2);
    double start = luaL_checknumber(L, 3), end = luaL_checknumber(L, 4);
    if (count < 2) return luaL_error(L, "range count must be at least 2");
    double step = (end - start) / (double)(count - 1);
    int64_t bytes = ko_mathv_check_result_size(L, "mathv.range", count, ko_view_type_infos[t].size);
    // The buffer comes before the type test; a refused type leaves it to the collector.
    ko_buffer *b = ko_push_new_buffer_and_init(L, (int)bytes);
    if (!ko_mathv_is_numeric(t)) return luaL_error(L, "sorry, range does not support type %s", type_name(t));
    int bidx = lua_gettop(L);
    ko_buffer_view *v = ko_new_buffer_view(L, t, 1);
    v->buffer = b;
    v->stride = ko_view_type_infos[t].size;
    v->size = (int32_t)count;
    v->buffer_ref = v->ref(L, bidx);
    lua_remove(L, bidx);
    ko_mathv_dispatch_numeric(t, [&](auto tag) { fill_range<decltype(tag)>(b->data, count, start, step, end); });
    return 1;
}

// ---- random ----

// The largest float below hi, but not below lo: what a draw that rounded up to hi
// (or past it) becomes.
static float below_float(double hi, float lo) {
    float h = (float)hi;
    if (!((double)h < hi)) h = nextafterf(h, -HUGE_VALF);
    return h < lo ? lo : h;
}

int ko_mathv_random(lua_State *L) {
    int nargs = ko_check_nargs(L, 2);
    ko_rand *gen;
    // A generator argument stays on the stack, below the others, so it lives as long as
    // the call; the arguments are read past it.
    int base = 0;
    if (ko_get_type(L, 1) == KO_RAND_MT) {
        gen = (ko_rand *)lua_touserdata(L, 1);
        base = 1;
        nargs--;
    } else {
        gen = ko_get_default_rand(L);
    }
    if (nargs < 2) return luaL_error(L, "random: expecting more arguments");
    ko_buffer_view_type t = (ko_buffer_view_type)ko_get_enum_raw(L, KO_VIEW_TYPE_ENUM, base + 1);
    int64_t count = ko_mathv_check_integer(L, base + 2);
    if (count < 0) return luaL_error(L, "number of random numbers to generate must be non-negative");
    double lo = 0.0, hi = 1.0;
    if (nargs >= 3) lo = luaL_checknumber(L, base + 3);
    if (nargs >= 4) hi = luaL_checknumber(L, base + 4);
    double range = hi - lo;
    int64_t bytes = ko_mathv_check_result_size(L, "mathv.random", count, ko_view_type_infos[t].size);
    ko_buffer *b = ko_push_new_buffer_and_init(L, (int)bytes);
    if (t != KO_FLOAT && t != KO_DOUBLE) return luaL_error(L, "sorry, random does not support type %s", type_name(t));
    int bidx = lua_gettop(L);
    ko_buffer_view *v = ko_new_buffer_view(L, t, 1);
    v->buffer = b;
    v->stride = ko_view_type_infos[t].size;
    v->size = (int32_t)count;
    v->buffer_ref = v->ref(L, bidx);
    lua_remove(L, bidx);
    uint8_t *out = b->data;
    // Bounds whose distance overflows the type (-1e308 to 1e308, or -3e38 to 1e38 in
    // float) are drawn in a form that stays finite: in double over half the distance,
    // for float views in double precision.
    bool wide = std::isfinite(lo) && std::isfinite(hi) && hi > lo;
    double half_lo = lo / 2, half_range = hi / 2 - lo / 2;
    auto wide_draw = [&](double r) { return std::isfinite(range) ? r * range + lo : 2 * (r * half_range + half_lo); };
    // Rounding can carry lo + x range up to hi itself; such a draw becomes the largest
    // value below hi (never below lo), so every value stays in [lo, hi).
    if (t == KO_FLOAT) {
        float flo = (float)lo, frange = (float)range;
        wide = wide && !(std::isfinite(frange) && std::isfinite(flo));
        float below = below_float(hi, flo);
        for (int64_t i = 0; i < count; i++) {
            float r = gen->get_randf();
            float x = wide ? (float)wide_draw(r) : r * frange + flo;
            if (hi > lo && (double)x >= hi) x = below;
            ko_mathv_store<float>(out + i * 4, x);
        }
    } else {
        wide = wide && !std::isfinite(range);
        double below = nextafter(hi, -HUGE_VAL);
        if (below < lo) below = lo;
        for (int64_t i = 0; i < count; i++) {
            double r = gen->get_rand();
            double x = wide ? wide_draw(r) : r * range + lo;
            if (hi > lo && x >= hi) x = below;
            ko_mathv_store<double>(out + i * 8, x);
        }
    }
    return 1;
}

// ---- cart ----

int ko_mathv_cart(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_buffer_view *a = ko_check_buffer_view(L, 1);
    ko_buffer_view *b = ko_check_buffer_view(L, 2);
    if (a->type != b->type)
        return luaL_error(L, "cart: views must have same base type (%s vs %s)", type_name(a->type), type_name(b->type));
    int ca = a->components, cb = b->components;
    if (ca + cb > 4) return luaL_error(L, "cart: views must have combined components <= 4");
    int64_t e = ko_view_type_infos[a->type].size;
    int64_t count = (int64_t)a->size * b->size;
    ko_mathv_check_result_size(L, "mathv.cart", count, e * (ca + cb));
    uint8_t *out = push_result_view(L, a->type, ca + cb, count);
    const uint8_t *da = ko_mathv_view_data(a), *db = ko_mathv_view_data(b);
    size_t sa = (size_t)(e * ca), sb = (size_t)(e * cb);
    for (int64_t j = 0; j < b->size; j++) {
        const uint8_t *pb = db + j * b->stride;
        for (int64_t i = 0; i < a->size; i++, out += sa + sb) {
            memcpy(out, da + i * a->stride, sa);
            memcpy(out + sa, pb, sb);
        }
    }
    return 1;
}

// ---- reductions ----

template <typename S, int C>
static void sum_loop(const uint8_t *p, int64_t n, int64_t stride, double *acc) {
    for (int64_t k = 0; k < n; k++, p += stride)
        for (int c = 0; c < C; c++) acc[c] += (double)ko_mathv_load<S>(p + c * sizeof(S));
}

// Packed float and double views sum in eight lanes: lane j of component c adds the
// elements j, j + 8, j + 16, ... in order, and the lanes are added pairwise at the end,
// then the tail of fewer than eight elements in order. This order lets the loop run on
// vector registers; its error bound, (n / 8 + 4) ulp of the sum of magnitudes at double
// precision, is below the serial order's (n ulp). Integer views keep the serial order,
// which is exact below 2^53.
#define KO_SUM_LANES 8
template <typename S, int C>
KO_MATHV_KERNEL static void sum_lanes(const uint8_t *p, int64_t n, double *acc) {
    double lane[C][KO_SUM_LANES] = {};
    const S *x = (const S *)(const void *)p;
    int64_t blocks = n / KO_SUM_LANES;
    for (int64_t b = 0; b < blocks; b++, x += C * KO_SUM_LANES)
        for (int j = 0; j < KO_SUM_LANES; j++)
            for (int c = 0; c < C; c++) lane[c][j] += (double)ko_mathv_load<S>((const uint8_t *)(x + j * C + c));
    for (int c = 0; c < C; c++) {
        double *l = lane[c];
        acc[c] += ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
    }
    for (int64_t k = blocks * KO_SUM_LANES; k < n; k++, x += C)
        for (int c = 0; c < C; c++) acc[c] += (double)ko_mathv_load<S>((const uint8_t *)(x + c));
}

// The first element seeds the accumulators; later ones replace a component only when
// strictly smaller (least) or greater (greatest).
template <typename S, int C, bool GREATEST>
static void extreme_loop(const uint8_t *p, int64_t n, int64_t stride, double *acc) {
    for (int c = 0; c < C; c++) acc[c] = (double)ko_mathv_load<S>(p + c * sizeof(S));
    p += stride;
    for (int64_t k = 1; k < n; k++, p += stride)
        for (int c = 0; c < C; c++) {
            double x = (double)ko_mathv_load<S>(p + c * sizeof(S));
            if (GREATEST ? x > acc[c] : x < acc[c]) acc[c] = x;
        }
}

enum { RED_SUM, RED_LEAST, RED_GREATEST };

template <int R, typename S, int C>
static void reduce_loop(const uint8_t *p, int64_t n, int64_t stride, double *acc) {
    if constexpr (R == RED_SUM) {
        if constexpr (std::is_floating_point<S>::value) {
            if (stride == (int64_t)(C * sizeof(S))) return sum_lanes<S, C>(p, n, acc);
        }
        sum_loop<S, C>(p, n, stride, acc);
    }
    else extreme_loop<S, C, R == RED_GREATEST>(p, n, stride, acc);
}

template <int R>
static int reduce(lua_State *L, const char *name) {
    ko_check_nargs(L, 1);
    ko_buffer_view *v = ko_check_buffer_view(L, 1);
    int comps = v->components;
    if (comps > 4) return luaL_error(L, "%s only supports elements with up to 4 components", name);
    if (R != RED_SUM && v->size == 0) {
        lua_pushnil(L);
        return 1;
    }
    if (!ko_mathv_is_numeric(v->type))
        return luaL_error(L, "%s not supported for views with base type %s", name, type_name(v->type));
    double acc[4] = {0, 0, 0, 0};
    const uint8_t *p = ko_mathv_view_data(v);
    ko_mathv_dispatch_numeric(v->type, [&](auto tag) {
        typedef decltype(tag) S;
        switch (comps) {
            case 1: reduce_loop<R, S, 1>(p, v->size, v->stride, acc); break;
            case 2: reduce_loop<R, S, 2>(p, v->size, v->stride, acc); break;
            case 3: reduce_loop<R, S, 3>(p, v->size, v->stride, acc); break;
            default: reduce_loop<R, S, 4>(p, v->size, v->stride, acc); break;
        }
    });
    ko_mathv_push_values(L, acc, comps);
    return 1;
}

int ko_mathv_sum(lua_State *L) { return reduce<RED_SUM>(L, "mathv.sum"); }
int ko_mathv_least(lua_State *L) { return reduce<RED_LEAST>(L, "mathv.least"); }
int ko_mathv_greatest(lua_State *L) { return reduce<RED_GREATEST>(L, "mathv.greatest"); }

// ---- filter ----

static int filter_impl(lua_State *L, ko_buffer_view *target) {
    const char *name = "mathv.filter";
    int n = ko_mathv_operand_count(L, target);
    if (n == 0) return luaL_error(L, "mathv.filter expects at least 1 arg");
    ko_buffer_view *src, *pred;
    if (target && n == 1) {
        src = target;
        pred = ko_check_buffer_view(L, 1);
    } else if (n == 2) {
        src = ko_check_buffer_view(L, 1);
        pred = ko_check_buffer_view(L, 2);
    } else {
        return luaL_error(L, "mathv.filter expects 1 or 2 arguments");
    }
    if (pred->type != KO_UBYTE || pred->components != 1)
        return luaL_error(L, "mathv.filter predicate view must have element type ubyte");
    if (pred->size != src->size) return luaL_error(L, "mathv.filter arguments must have same size");
    const uint8_t *pp = ko_mathv_view_data(pred);
    uint32_t k = 0;
    for (int32_t i = 0; i < pred->size; i++) k += pp[(size_t)i * pred->stride] != 0;
    ko_mathv_output out;
    ko_mathv_create_output_view(L, name, target, src->type, (uint32_t)src->components, k, &out);
    // Written elements never pass the one being read, so compacting in place is safe;
    // memmove covers a target that overlaps the source at another offset.
    const size_t esize = (size_t)src->element_size();
    const uint8_t *sp = ko_mathv_view_data(src);
    uint8_t *op = out.data;
    for (int32_t i = 0, w = 0; i < src->size && (uint32_t)w < out.count; i++) {
        if (pp[(size_t)i * pred->stride] == 0) continue;
        memmove(op + (size_t)w * out.stride, sp + (size_t)i * src->stride, esize);
        w++;
    }
    if (!target) return 1;
    lua_pop(L, 1);
    lua_pushinteger(L, (lua_Integer)out.count);
    return 1;
}

KO_MATHV_ENTRIES(filter)
