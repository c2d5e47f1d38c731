// Component-wise arithmetic over views: add, sub, vec_mul, div, mod, unm, and the mul
// dispatch between the component-wise and the matrix product. pow is with the math
// functions, which share its vector kernels.
#include <cmath>
#include <type_traits>

#include "ko_mathv.h"
#include "ko_mathv_core.h"

// The lane-wise applies are only inlined into the AVX2 streaming loops.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Integer components are combined in 32 unsigned bits, where wrapping is defined; the
// store keeps the type's low bits, so add, sub and mul wrap in the type's width. An op
// with `lanes` also applies to whole vectors of floats or doubles, lane by lane.
template <typename S>
static inline uint32_t wide_bits(S a) {
    return (uint32_t)a;
}

struct op_add {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a, S b) {
        if constexpr (std::is_integral<S>::value) return (S)(wide_bits(a) + wide_bits(b));
        else return a + b;
    }
};

struct op_sub {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a, S b) {
        if constexpr (std::is_integral<S>::value) return (S)(wide_bits(a) - wide_bits(b));
        else return a - b;
    }
};

struct op_mul {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a, S b) {
        if constexpr (std::is_integral<S>::value) return (S)(wide_bits(a) * wide_bits(b));
        else return a * b;
    }
};

// Integer division truncates; a zero divisor stores 0 and x / -1 is the wrapping
// negation, so INT_MIN / -1 stores INT_MIN instead of trapping.
struct op_div {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a, S b) {
        if constexpr (!std::is_integral<S>::value) {
            return a / b;
        } else if constexpr (std::is_signed<S>::value) {
            int32_t x = a, y = b;
            if (y == 0) return 0;
            if (y == -1) return (S)(0u - (uint32_t)x);
            return (S)(x / y);
        } else {
            uint32_t x = a, y = b;
            if (y == 0) return 0;
            return (S)(x / y);
        }
    }
};

// Floats take the sign of b (a - b floor(a / b)); integers the sign of a (truncating
// remainder). A zero divisor and x mod -1 store 0 for integers.
struct op_mod {
    template <typename S>
    static inline S apply(S a, S b) {
        if constexpr (std::is_same<S, float>::value) {
            return a - b * floorf(a / b);
        } else if constexpr (std::is_same<S, double>::value) {
            return a - b * floor(a / b);
        } else if constexpr (std::is_signed<S>::value) {
            int32_t x = a, y = b;
            if (y == 0 || y == -1) return 0;
            return (S)(x % y);
        } else {
            uint32_t x = a, y = b;
            if (y == 0) return 0;
            return (S)(x % y);
        }
    }
};

// Floats flip the sign bit (0 becomes -0); integers negate in their own width.
struct op_unm {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a) {
        if constexpr (std::is_integral<S>::value) return (S)(0u - wide_bits(a));
        else return -a;
    }
};

// The shared body of the two-operand operations.
template <typename OP>
static int binary_impl(lua_State *L, ko_buffer_view *target, const char *name, uint32_t allowed) {
    int n = ko_mathv_operand_count(L, target);
    if (n > 2) return luaL_error(L, "too many arguments for %s", name);
    ko_mathv_operand ops[2];
    uint32_t count, comps;
    bool all_packed;
    ko_mathv_component_wise_setup(L, name, n, ops, &count, &comps, &all_packed);
    ko_buffer_view_type t = n == 2 ? ko_mathv_common_base_type(n, ops, allowed) : (ko_buffer_view_type)KO_MATHV_NONE;
    if (t == KO_MATHV_NONE) return luaL_error(L, "invalid argument types for function %s", name);
    ko_mathv_set_base_type(n, ops, t);
    ko_mathv_setup_non_view_args(L, name, n, ops);
    ko_mathv_output out;
    ko_mathv_create_output_view(L, name, target, t, comps, count, &out);
    ko_mathv_dispatch_numeric(t, [&](auto tag) {
        typedef decltype(tag) S;
        ko_mathv_component_pass2<S, S, OP>(ops, out);
    });
    return 1;
}

static int add_impl(lua_State *L, ko_buffer_view *target) {
    return binary_impl<op_add>(L, target, "mathv.add", KO_MATHV_NUMERIC_TYPES);
}
static int sub_impl(lua_State *L, ko_buffer_view *target) {
    return binary_impl<op_sub>(L, target, "mathv.sub", KO_MATHV_NUMERIC_TYPES);
}
static int vec_mul_impl(lua_State *L, ko_buffer_view *target) {
    return binary_impl<op_mul>(L, target, "mathv.vec_mul", KO_MATHV_NUMERIC_TYPES);
}
static int div_impl(lua_State *L, ko_buffer_view *target) {
    return binary_impl<op_div>(L, target, "mathv.div", KO_MATHV_NUMERIC_TYPES);
}
static int mod_impl(lua_State *L, ko_buffer_view *target) {
    return binary_impl<op_mod>(L, target, "mathv.mod", KO_MATHV_NUMERIC_TYPES);
}

// Only the first argument takes part: the __unm metamethod passes its operand twice.
static int unm_impl(lua_State *L, ko_buffer_view *target) {
    const char *name = "mathv.unm";
    int n = ko_mathv_operand_count(L, target);
    if (n > 1) n = 1;
    ko_mathv_operand ops[1];
    uint32_t count, comps;
    bool all_packed;
    ko_mathv_component_wise_setup(L, name, n, ops, &count, &comps, &all_packed);
    ko_buffer_view_type t = ko_mathv_common_base_type(n, ops, KO_MATHV_NUMERIC_TYPES);
    if (t == KO_MATHV_NONE) return luaL_error(L, "invalid argument types for function %s", name);
    ko_mathv_output out;
    ko_mathv_create_output_view(L, name, target, t, comps, count, &out);
    ko_mathv_dispatch_numeric(t, [&](auto tag) {
        typedef decltype(tag) S;
        ko_mathv_component_pass1<S, S, op_unm>(ops, out);
    });
    return 1;
}

KO_MATHV_ENTRIES(add)
KO_MATHV_ENTRIES(sub)
KO_MATHV_ENTRIES(vec_mul)
KO_MATHV_ENTRIES(div)
KO_MATHV_ENTRIES(mod)
KO_MATHV_ENTRIES(unm)

// A matrix is a mat3/mat4 value or a view of more than 8 components (9 or 16).
static bool is_matrix_arg(lua_State *L, int idx) {
    int t = ko_get_type(L, idx);
    if (t == KO_MAT3_MT || t == KO_MAT4_MT) return true;
    if (t == KO_VIEW_MT) return ko_check_buffer_view(L, idx)->components > 8;
    return false;
}

int ko_mathv_mul(lua_State *L) {
    if (is_matrix_arg(L, 1) || is_matrix_arg(L, 2)) return ko_mathv_mat_mul_impl(L, nullptr);
    return vec_mul_impl(L, nullptr);
}
