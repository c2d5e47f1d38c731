// Comparisons, logic and equality over views; every result is a ubyte view of 0 and 1.
#include <cmath>

#include "ko_mathv_core.h"

// Operands compare in their own type (a number was converted to it), so unsigned types
// compare as unsigned and any comparison with NaN is false.
struct op_lt {
    template <typename S>
    static inline uint8_t apply(S a, S b) {
        // A number operand is compared after its conversion: against a ubyte view 300 has become
        // 44, so 50 < 300 stores 0, and against a uint view -1 is 4294967295, so 5 < -1 stores 1.
        return a < b;
    }
};
struct op_lte {
    template <typename S>
    static inline uint8_t apply(S a, S b) {
        // Not the negation of op_gt: when either side is NaN both store 0.
        return a <= b;
    }
};
struct op_gt {
    template <typename S>
    static inline uint8_t apply(S a, S b) {
        return a > b;
    }
};
struct op_gte {
    template <typename S>
    static inline uint8_t apply(S a, S b) {
        return a >= b;
    }
};
// The logical ops take uint8_t instead of a template type. The dispatch still instantiates them
// for every numeric type, but the allowed mask lets only ubyte reach them at run time.
struct op_and {
    // Nonzero bytes count as true: 2 and 4 give 1, where a bitwise & would give 0.
    static inline uint8_t apply(uint8_t a, uint8_t b) { return a != 0 && b != 0; }
};
struct op_or {
    static inline uint8_t apply(uint8_t a, uint8_t b) { return a != 0 || b != 0; }
};
struct op_not {
    static inline uint8_t apply(uint8_t a) { return a == 0; }
};

// The shared body of the two-operand comparisons and logical operations.
template <typename OP>
static int relation_impl(lua_State *L, ko_buffer_view *target, const char *name, uint32_t allowed) {
    int n = ko_mathv_operand_count(L, target);
    // Has to precede the setup, which fills one entry of ops per argument and has room for two.
    if (n > 2) return luaL_error(L, "too many arguments for %s", name);
    ko_mathv_operand ops[2];
    uint32_t count, comps;
    bool all_packed;
    ko_mathv_component_wise_setup(L, name, n, ops, &count, &comps, &all_packed);
    // A single argument gets past the setup, so it is turned into the type error here.
    ko_buffer_view_type t = n == 2 ? ko_mathv_common_base_type(n, ops, allowed) : (ko_buffer_view_type)KO_MATHV_NONE;
    if (t == KO_MATHV_NONE) return luaL_error(L, "invalid argument types for function %s", name);
    // The conversion below reads the target type from each operand's base, which a non-view does
    // not have until this call.
    ko_mathv_set_base_type(n, ops, t);
    ko_mathv_setup_non_view_args(L, name, n, ops);
    ko_mathv_output out;
    // Comes after every argument check, because it may already widen the dirty range of a target.
    ko_mathv_create_output_view(L, name, target, KO_UBYTE, comps, count, &out);
    ko_mathv_dispatch_numeric(t, [&](auto tag) {
        typedef decltype(tag) S;
        // With uint8_t results the streaming path, which needs equal floating types on both sides,
        // is not compiled in.
        ko_mathv_component_pass2<S, uint8_t, OP>(ops, out);
    });
    return 1;
}

static int lt_impl(lua_State *L, ko_buffer_view *target) {
    return relation_impl<op_lt>(L, target, "mathv.lt", KO_MATHV_NUMERIC_TYPES);
}
static int lte_impl(lua_State *L, ko_buffer_view *target) {
    return relation_impl<op_lte>(L, target, "mathv.lte", KO_MATHV_NUMERIC_TYPES);
}
static int gt_impl(lua_State *L, ko_buffer_view *target) {
    return relation_impl<op_gt>(L, target, "mathv.gt", KO_MATHV_NUMERIC_TYPES);
}
static int gte_impl(lua_State *L, ko_buffer_view *target) {
    return relation_impl<op_gte>(L, target, "mathv.gte", KO_MATHV_NUMERIC_TYPES);
}
// The entry is named and_ and KO_MATHV_ENTRIES appends _impl, hence the double underscore.
static int and__impl(lua_State *L, ko_buffer_view *target) {
    // Only ubyte views are accepted, which is what the comparisons produce. Number operands become
    // ubyte first, so 0.5 and 256 both count as false.
    return relation_impl<op_and>(L, target, "mathv.and_", KO_MATHV_BIT(KO_UBYTE));
}
static int or__impl(lua_State *L, ko_buffer_view *target) {
    return relation_impl<op_or>(L, target, "mathv.or_", KO_MATHV_BIT(KO_UBYTE));
}

// With one operand that must be a view, there is no number to convert, so the base type and
// conversion steps of relation_impl are not needed.
static int not__impl(lua_State *L, ko_buffer_view *target) {
    const char *name = "mathv.not_";
    int n = ko_mathv_operand_count(L, target);
    if (n > 1) return luaL_error(L, "too many arguments for %s", name);
    ko_mathv_operand ops[1];
    uint32_t count, comps;
    bool all_packed;
    ko_mathv_component_wise_setup(L, name, n, ops, &count, &comps, &all_packed);
    if (ko_mathv_common_base_type(n, ops, KO_MATHV_BIT(KO_UBYTE)) != KO_UBYTE)
        return luaL_error(L, "invalid argument types for function %s", name);
    ko_mathv_output out;
    ko_mathv_create_output_view(L, name, target, KO_UBYTE, comps, count, &out);
    ko_mathv_component_pass1<uint8_t, uint8_t, op_not>(ops, out);
    return 1;
}

// A difference that is NaN is never "greater than epsilon", so NaN equals anything.
template <typename S>
static void eq_float_pass(const ko_mathv_operand *ops, const ko_mathv_output &out, S eps) {
    const uint8_t *pa = ops[0].data, *pb = ops[1].data;
    uint8_t *pr = out.data;
    const uint32_t c = ops[0].components;
    // A number or vector operand has stride 0, so its pointer stays put while the view's advances.
    for (uint32_t k = 0; k < out.count; k++, pa += ops[0].stride, pb += ops[1].stride, pr += out.stride) {
        uint8_t equal = 1;
        for (uint32_t j = 0; j < c; j++) {
            S d = ko_mathv_load<S>(pa + j * sizeof(S)) - ko_mathv_load<S>(pb + j * sizeof(S));
            // The bound is inclusive: 1.0 and 1.5 with epsilon 0.5 are equal. With the default of
            // 0, 0 equals -0.
            if (std::fabs(d) > eps) equal = 0;
        }
        *pr = equal;
    }
}

// Compares the element's own bytes and not the stride, so data interleaved between elements has no
// influence. Two views of a type without number conversion can also be compared this way.
static void eq_bytes_pass(const ko_mathv_operand *ops, const ko_mathv_output &out, size_t element_bytes) {
    const uint8_t *pa = ops[0].data, *pb = ops[1].data;
    uint8_t *pr = out.data;
    for (uint32_t k = 0; k < out.count; k++, pa += ops[0].stride, pb += ops[1].stride, pr += out.stride)
        *pr = memcmp(pa, pb, element_bytes) == 0;
}

// Gives one result per element, not per component, and does not broadcast: a three-component view
// against a plain number is an error.
static int eq_impl(lua_State *L, ko_buffer_view *target) {
    const char *name = "mathv.eq";
    int n = ko_mathv_operand_count(L, target);
    if (n != 2 && n != 3) return luaL_error(L, "mathv.eq expects 2 or 3 args");
    ko_mathv_operand ops[2];
    uint32_t count;
    // Passes 2 even when there are three arguments, since epsilon is not an operand and must not
    // take part in the count rule.
    ko_mathv_element_wise_setup(L, name, 2, ops, &count);
    if (ops[0].type_id == KO_VIEW_MT && ops[1].type_id == KO_VIEW_MT && ops[0].base != ops[1].base)
        return luaL_error(L, "mathv.eq arguments must have the same type");
    // The setup has made sure that at least one operand is a view, so one of the two bases is
    // real.
    ko_buffer_view_type t = ops[0].type_id == KO_VIEW_MT ? ops[0].base : ops[1].base;
    if (ops[0].components != ops[1].components)
        return luaL_error(L, "mathv.eq arguments must have the same number of components");
    ko_mathv_set_base_type(2, ops, t);
    ko_mathv_setup_non_view_args(L, name, 2, ops);
    double eps = 0;
    if (n == 3) {
        eps = luaL_checknumber(L, 3);
        // Passing an epsilon with an integer view is an error even when it is 0.
        if (t != KO_FLOAT && t != KO_DOUBLE) return luaL_error(L, "mathv.eq epsilon only allowed for float and double views");
    }
    ko_mathv_output out;
    ko_mathv_create_output_view(L, name, target, KO_UBYTE, 1, count, &out);
    if (t == KO_FLOAT) eq_float_pass<float>(ops, out, (float)eps);
    else if (t == KO_DOUBLE) eq_float_pass<double>(ops, out, eps);
    else eq_bytes_pass(ops, out, (size_t)ops[0].components * ko_view_type_infos[t].size);
    return 1;
}

KO_MATHV_ENTRIES(lt)
KO_MATHV_ENTRIES(lte)
KO_MATHV_ENTRIES(gt)
KO_MATHV_ENTRIES(gte)
KO_MATHV_ENTRIES(and_)
KO_MATHV_ENTRIES(or_)
KO_MATHV_ENTRIES(not_)
KO_MATHV_ENTRIES(eq)
