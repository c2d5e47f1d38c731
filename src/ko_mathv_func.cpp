// Component-wise math functions over float and double views, each computed in the
// view's own precision.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ko_mathv_core.h"
#include "ko_mathv_vecmath.h"

// Every formula is applied literally (max is a if a > b, else b), so a NaN gives the same
// result in the flat and the element pass, whatever the view's layout.

// Rounding of values below 2^23 (float) or 2^52 (double) in magnitude goes through the
// integer truncation; anything larger, infinite or NaN is already whole and is kept.
// The + 0 turns a zero result into +0.
struct op_floor {
    static inline float apply(float a) {
        if (!(fabsf(a) < 8388608.0f)) return a;
        float t = (float)(int32_t)a;
        return (t > a ? t - 1.0f : t) + 0.0f;
    }
    static inline double apply(double a) {
        if (!(fabs(a) < 4503599627370496.0)) return a;
        double t = (double)(int64_t)a;
        return (t > a ? t - 1.0 : t) + 0.0;
    }
};

struct op_ceil {
    static inline float apply(float a) {
        if (!(fabsf(a) < 8388608.0f)) return a;
        float t = (float)(int32_t)a;
        return (t < a ? t + 1.0f : t) + 0.0f;
    }
    static inline double apply(double a) {
        if (!(fabs(a) < 4503599627370496.0)) return a;
        double t = (double)(int64_t)a;
        return (t < a ? t + 1.0 : t) + 0.0;
    }
};

struct op_fract {
    template <typename S>
    static inline S apply(S a) {
        return a - op_floor::apply(a);
    }
};

struct op_sign {
    template <typename S>
    static inline S apply(S a) {
        return a > S(0) ? S(1) : a < S(0) ? S(-1) : S(0);
    }
};

struct op_abs {
    static inline float apply(float a) { return fabsf(a); }
    static inline double apply(double a) { return fabs(a); }
};

#define LIBM1(NAME)                                                 \
    struct op_##NAME {                                              \
        static inline float apply(float a) { return NAME##f(a); }   \
        static inline double apply(double a) { return NAME(a); }    \
    };
LIBM1(acos)
LIBM1(asin)
LIBM1(atan)
LIBM1(cos)
LIBM1(log)
LIBM1(sin)
LIBM1(tan)
#undef LIBM1

// Exponents of 0.5 take the square root (see ko_mathv_pow_half) on every machine, so
// pow(v, 0.5) is correctly rounded and the same whether the vector library runs or not.
struct op_pow {
    static inline float apply(float a, float b) { return b == 0.5f ? ko_mathv_pow_half(a) : powf(a, b); }
    static inline double apply(double a, double b) { return b == 0.5 ? ko_mathv_pow_half(a) : pow(a, b); }
};

struct op_atan2 {
    static inline float apply(float a, float b) { return atan2f(a, b); }
    static inline double apply(double a, double b) { return atan2(a, b); }
};

struct op_max {
    template <typename S>
    static inline S apply(S a, S b) {
        return a > b ? a : b;
    }
};

struct op_min {
    template <typename S>
    static inline S apply(S a, S b) {
        return a < b ? a : b;
    }
};

struct op_clamp {
    template <typename S>
    static inline S apply(S a, S lo, S hi) {
        return a < lo ? lo : hi < a ? hi : a;
    }
};

struct op_mix {
    template <typename S>
    static inline S apply(S a, S b, S c) {
        return (b - a) * c + a;
    }
};

// The functions a vector math library may compute over whole runs.
template <typename OP> struct vec_func { static const int id = -1; };
template <> struct vec_func<op_sin> { static const int id = KO_VF_SIN; };
template <> struct vec_func<op_cos> { static const int id = KO_VF_COS; };
template <> struct vec_func<op_tan> { static const int id = KO_VF_TAN; };
template <> struct vec_func<op_asin> { static const int id = KO_VF_ASIN; };
template <> struct vec_func<op_acos> { static const int id = KO_VF_ACOS; };
template <> struct vec_func<op_atan> { static const int id = KO_VF_ATAN; };
template <> struct vec_func<op_log> { static const int id = KO_VF_LOG; };
template <typename OP> struct vec_func2 { static const int id = -1; };
template <> struct vec_func2<op_pow> { static const int id = KO_VF_POW; };
template <> struct vec_func2<op_atan2> { static const int id = KO_VF_ATAN2; };

// Every value goes through the same vector kernel whether the views are packed or
// strided, so both layouts keep giving the same bits: strided values are gathered into
// blocks, computed and scattered back. A target that overlaps an operand anywhere but
// exactly in place is done in the order of the scalar passes: value by value where the
// flat pass would run (packed views), element by element (each read whole before its
// result is written) where the element pass would.
template <typename S>
static bool overlaps(const ko_mathv_operand &op, const ko_mathv_output &out) {
    if (op.type_id != KO_VIEW_MT || out.count == 0) return false;  // numbers live in scratch
    const uint8_t *in = op.data, *o = out.data;
    const uint8_t *in_end = in + (size_t)(out.count - 1) * op.stride + op.components * sizeof(S);
    const uint8_t *o_end = o + (size_t)(out.count - 1) * out.stride + out.components * sizeof(S);
    bool same_place = in == o && op.stride == out.stride && op.components == out.components;
    return !same_place && !(in_end <= o || o_end <= in);
}

// Values v0 .. v0 + n of an operand's walk over the flat run of count times components.
template <typename S>
static void gather(const ko_mathv_operand &op, uint32_t c, size_t v0, size_t n, S *t) {
    const uint32_t ic = op.components;
    for (size_t i = 0; i < n; i++) {
        size_t v = v0 + i, k = v / c, j = v % c;
        t[i] = ko_mathv_load<S>(op.data + k * op.stride + (ic == 1 ? 0 : j) * sizeof(S));
    }
}

template <typename S>
static void scatter(const ko_mathv_output &out, size_t v0, size_t n, const S *t) {
    const uint32_t c = out.components;
    for (size_t i = 0; i < n; i++) {
        size_t v = v0 + i, k = v / c, j = v % c;
        ko_mathv_store<S>(out.data + k * out.stride + j * sizeof(S), t[i]);
    }
}

template <typename S, int K, typename RUN>
static void vec_pass(const ko_mathv_operand *ops, const ko_mathv_output &out, RUN run) {
    const uint32_t c = out.components;
    const size_t total = (size_t)out.count * c;
    if (total == 0) return;
    bool flat = out.packed, direct[K], all_direct = true, overlap = false;
    for (int i = 0; i < K; i++) {
        int kind = ko_mathv_flat_kind<S>(ops[i], c);
        direct[i] = out.packed && kind == KO_MATHV_FLAT_SEQ;
        all_direct = all_direct && direct[i];
        flat = flat && kind != KO_MATHV_FLAT_NO;
        overlap = overlap || overlaps<S>(ops[i], out);
    }
    if (all_direct && !overlap) {
        const S *in[K];
        for (int i = 0; i < K; i++) in[i] = (const S *)(const void *)ops[i].data;
        return run(in, (S *)(void *)out.data, total);
    }
    const size_t block = !overlap ? 256 : flat ? 1 : c;
    S t[K][256], tout[256];
    for (size_t v0 = 0; v0 < total; v0 += block) {
        size_t n = total - v0 < block ? total - v0 : block;
        const S *in[K];
        for (int i = 0; i < K; i++) {
            if (direct[i]) {
                in[i] = (const S *)(const void *)ops[i].data + v0;
            } else {
                gather<S>(ops[i], c, v0, n, t[i]);
                in[i] = t[i];
            }
        }
        if (out.packed && !overlap) {
            run(in, (S *)(void *)out.data + v0, n);
        } else {
            run(in, tout, n);
            scatter<S>(out, v0, n, tout);
        }
    }
}

template <typename S>
static void vec_pass1(ko_mathv_vfunc f, const ko_mathv_operand *ops, const ko_mathv_output &out) {
    vec_pass<S, 1>(ops, out, [f](const S *const *in, S *o, size_t n) { ko_mathv_vec_run(f, in[0], o, n); });
}

template <typename S>
static void vec_pass2(ko_mathv_vfunc2 f, const ko_mathv_operand *ops, const ko_mathv_output &out) {
    vec_pass<S, 2>(ops, out, [f](const S *const *in, S *o, size_t n) { ko_mathv_vec_run2(f, in[0], in[1], o, n); });
}

// An exponent given as a number or a vector value whose components are all 0.5.
template <typename S>
static bool constant_half(const ko_mathv_operand &op) {
    if (op.type_id == KO_VIEW_MT) return false;
    for (uint32_t j = 0; j < op.components; j++)
        if (ko_mathv_load<S>(op.data + j * sizeof(S)) != S(0.5)) return false;
    return true;
}

// The shared body: K operands, float or double views only.
template <int K, typename OP>
static int func_impl(lua_State *L, ko_buffer_view *target, const char *name) {
    int n = ko_mathv_operand_count(L, target);
    if (n > K) return luaL_error(L, "too many arguments for %s", name);
    ko_mathv_operand ops[K];
    uint32_t count, comps;
    bool all_packed;
    ko_mathv_component_wise_setup(L, name, n, ops, &count, &comps, &all_packed);
    ko_buffer_view_type t = n == K ? ko_mathv_common_base_type(n, ops, KO_MATHV_FLOAT_TYPES)
                                   : (ko_buffer_view_type)KO_MATHV_NONE;
    if (t == KO_MATHV_NONE) return luaL_error(L, "invalid argument types for function %s", name);
    ko_mathv_set_base_type(n, ops, t);
    ko_mathv_setup_non_view_args(L, name, n, ops);
    ko_mathv_output out;
    ko_mathv_create_output_view(L, name, target, t, comps, count, &out);
    auto run = [&](auto tag) {
        typedef decltype(tag) S;
        if constexpr (K == 1 && vec_func<OP>::id >= 0) {
            if (ko_mathv_vec_available()) return vec_pass1<S>((ko_mathv_vfunc)vec_func<OP>::id, ops, out);
        }
        if constexpr (std::is_same<OP, op_pow>::value) {
            if (constant_half<S>(ops[1])) return vec_pass1<S>(KO_VF_POW_HALF, ops, out);
        }
        if constexpr (K == 2 && vec_func2<OP>::id >= 0) {
            if (ko_mathv_vec_available()) return vec_pass2<S>((ko_mathv_vfunc2)vec_func2<OP>::id, ops, out);
        }
        if constexpr (K == 1) ko_mathv_component_pass1<S, S, OP>(ops, out);
        else if constexpr (K == 2) ko_mathv_component_pass2<S, S, OP>(ops, out);
        else ko_mathv_component_pass3<S, S, OP>(ops, out);
    };
    if (t == KO_FLOAT) run(0.0f);
    else run(0.0);
    return 1;
}

#define FUNC(NAME, K)                                                  \
    static int NAME##_impl(lua_State *L, ko_buffer_view *target) {     \
        return func_impl<K, op_##NAME>(L, target, "mathv." #NAME);     \
    }                                                                  \
    KO_MATHV_ENTRIES(NAME)

FUNC(abs, 1)
FUNC(acos, 1)
FUNC(asin, 1)
FUNC(atan, 1)
FUNC(ceil, 1)
FUNC(cos, 1)
FUNC(floor, 1)
FUNC(fract, 1)
FUNC(log, 1)
FUNC(sign, 1)
FUNC(sin, 1)
FUNC(tan, 1)
FUNC(atan2, 2)
FUNC(pow, 2)
FUNC(max, 2)
FUNC(min, 2)
FUNC(clamp, 3)
FUNC(mix, 3)
