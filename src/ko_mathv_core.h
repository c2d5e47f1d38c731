// The framework every vectorised operation shares: operand gathering, the count rule,
// component broadcasting, number conversion of non-view operands, result views, and the
// flat and element passes. Operations live in the other ko_mathv_*.cpp files.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ko_lua.h"
#include "ko_view.h"

// Base type of a non-view operand until the operation assigns one.
#define KO_MATHV_NONE KO_NUM_VIEW_TYPES
// Most components an operand or result can have (a mat4).
#define KO_MATHV_MAX_COMPONENTS 16

// One operand position. A non-view keeps its values in scratch (doubles as read, then
// rewritten in place in the operation's base type) and has stride 0, so the pointer
// arithmetic that walks views keeps reading the same value.
struct ko_mathv_operand {
    int type_id;                  // LUA_TNUMBER, a value type id (86..91) or KO_VIEW_MT
    ko_buffer_view_type base;     // the view's element type, or KO_MATHV_NONE
    uint32_t size;                // elements; 1 for a non-view
    uint8_t *data;                // first byte of the first element
    uint32_t stride;              // bytes between elements; 0 for a non-view
    uint32_t components;          // 1-4, 9 or 16
    double scratch[KO_MATHV_MAX_COMPONENTS];
};

// Where a pass writes: a new packed view or the elements of a target.
struct ko_mathv_output {
    uint8_t *data;
    uint32_t stride;
    uint32_t count;
    uint32_t components;
    bool packed;
    bool fresh = false;  // a new result: nothing reads it before the pass writes it whole
};

// ---- pure helpers (no Lua) ----

// First byte of a view's first element; an empty buffer has no data to offset.
static inline uint8_t *ko_mathv_view_data(const ko_buffer_view *v) {
    return v->buffer->data ? v->buffer->data + v->offset : nullptr;
}

// Truncation toward zero with NaN as 0 and saturation at the type's bounds.
int32_t ko_mathv_to_int32(double d);
int64_t ko_mathv_to_int64(double d);
// Converts d as a number operand of base type t and stores it at out (unaligned); false
// for a type without a number conversion (normalized and element-index types).
bool ko_mathv_convert_number(ko_buffer_view_type t, double d, uint8_t *out);
// The eight plain numeric types: float, double, ubyte, byte, ushort, short, uint, int.
bool ko_mathv_is_numeric(ko_buffer_view_type t);

// ---- setup (raise Lua errors in the documented order) ----

// Operands at stack positions 1..n: kinds, values and the count rule.
void ko_mathv_element_wise_setup(lua_State *L, const char *name, int n, ko_mathv_operand *ops, uint32_t *count);
// The same plus component broadcasting and the all-operands-packed test.
void ko_mathv_component_wise_setup(lua_State *L, const char *name, int n, ko_mathv_operand *ops, uint32_t *count,
                                   uint32_t *components, bool *all_packed);
// Rewrites every non-view operand's values in the base type stored in its position.
void ko_mathv_setup_non_view_args(lua_State *L, const char *name, int n, ko_mathv_operand *ops);
// Stores base type t in every position (the choice of the signature or base type).
void ko_mathv_set_base_type(int n, ko_mathv_operand *ops, ko_buffer_view_type t);
// The base type shared by every view operand when it is one of the eight numeric types
// and allowed by `allowed` (a bit per type), else KO_MATHV_NONE.
ko_buffer_view_type ko_mathv_common_base_type(int n, const ko_mathv_operand *ops, uint32_t allowed);
#define KO_MATHV_BIT(t) (1u << (t))
#define KO_MATHV_NUMERIC_TYPES                                                                           \
    (KO_MATHV_BIT(KO_FLOAT) | KO_MATHV_BIT(KO_DOUBLE) | KO_MATHV_BIT(KO_UBYTE) | KO_MATHV_BIT(KO_BYTE) | \
     KO_MATHV_BIT(KO_USHORT) | KO_MATHV_BIT(KO_SHORT) | KO_MATHV_BIT(KO_UINT) | KO_MATHV_BIT(KO_INT))
#define KO_MATHV_FLOAT_TYPES (KO_MATHV_BIT(KO_FLOAT) | KO_MATHV_BIT(KO_DOUBLE))

// Raises "<name>: size too large (N bytes)" when count elements of element_size bytes
// do not fit a buffer; else returns the byte count.
int64_t ko_mathv_check_result_size(lua_State *L, const char *name, int64_t count, int64_t element_size);
// Without a target pushes a new packed view of type t, c components and count elements;
// with one, checks its type and components, lowers the count to its size and widens its
// dirty range over the elements the pass will write. Nothing is modified on failure.
void ko_mathv_create_output_view(lua_State *L, const char *name, ko_buffer_view *target, ko_buffer_view_type t,
                                 uint32_t c, uint32_t count, ko_mathv_output *out);
// Pushes n accumulators as a number (n = 1) or a new vec2/vec3/vec4.
void ko_mathv_push_values(lua_State *L, const double *v, int n);

// An integer argument as a number, range-checked before it is narrowed (NaN is 0).
int64_t ko_mathv_check_integer(lua_State *L, int idx);

// ---- the two entry points of an operation ----

typedef int (*ko_mathv_impl)(lua_State *L, ko_buffer_view *target);

// The operands of a call: Lua arguments, without the target on top.
static inline int ko_mathv_operand_count(lua_State *L, ko_buffer_view *target) {
    return lua_gettop(L) - (target ? 1 : 0);
}
// The method form: argument 1 becomes the target, copied to the top of the stack, so the
// operands stand at 1..n; the impl returns the target (or its own result).
int ko_mathv_run_into(lua_State *L, ko_mathv_impl impl);

// The entries with a method form, in the order they are registered on views.
#define KO_MATHV_METHOD_LIST(X)                                                                                \
    X(add) X(sub) X(vec_mul) X(div) X(mod) X(pow) X(unm) X(abs) X(acos) X(asin) X(atan) X(atan2) X(ceil)      \
    X(clamp) X(cos) X(floor) X(fract) X(log) X(max) X(min) X(mix) X(sign) X(sin) X(tan) X(lt) X(lte) X(gt)    \
    X(gte) X(and_) X(or_) X(not_) X(vec2) X(vec3) X(vec4) X(mat3) X(mat4) X(mat_mul) X(cross) X(distance)     \
    X(dot) X(inverse) X(length) X(normalize) X(perlin) X(simplex) X(filter) X(eq)

#define KO_MATHV_DECLARE_ENTRIES(X)   \
    int ko_mathv_##X(lua_State *L); \
    int ko_mathv_##X##_into(lua_State *L);
KO_MATHV_METHOD_LIST(KO_MATHV_DECLARE_ENTRIES)

// The entries without a method form.
int ko_mathv_range(lua_State *L);
int ko_mathv_random(lua_State *L);
int ko_mathv_cart(lua_State *L);
int ko_mathv_sum(lua_State *L);
int ko_mathv_greatest(lua_State *L);
int ko_mathv_least(lua_State *L);

// The matrix product body, also the matrix branch of mul.
int ko_mathv_mat_mul_impl(lua_State *L, ko_buffer_view *target);

// Defines ko_mathv_X and ko_mathv_X_into over the body X_impl.
#define KO_MATHV_ENTRIES(X)                                                       \
    int ko_mathv_##X(lua_State *L) { return X##_impl(L, nullptr); }              \
    int ko_mathv_##X##_into(lua_State *L) { return ko_mathv_run_into(L, X##_impl); }

// ---- passes ----

template <typename S>
static inline S ko_mathv_load(const uint8_t *p) {
    S v;
    memcpy(&v, p, sizeof(S));
    return v;
}
template <typename S>
static inline void ko_mathv_store(uint8_t *p, S v) {
    memcpy(p, &v, sizeof(S));
}

// How an operand walks the flat run of count times components values: every value in
// turn (a packed view with the result's components), or always the same one (a
// one-component number); anything else needs the element pass.
enum { KO_MATHV_FLAT_SEQ = 0, KO_MATHV_FLAT_CONST = 1, KO_MATHV_FLAT_NO = 2 };

template <typename S>
static inline int ko_mathv_flat_kind(const ko_mathv_operand &op, uint32_t components) {
    if (op.stride == 0 && op.components == 1) return KO_MATHV_FLAT_CONST;
    if (op.type_id == KO_VIEW_MT && op.components == components && op.stride == components * sizeof(S))
        return KO_MATHV_FLAT_SEQ;
    return KO_MATHV_FLAT_NO;
}

// Flat loops: one per operand walk, so each is a plain loop the compiler can vectorise
// (it checks for overlap at run time and keeps the element order when pointers overlap).
// On x86-64 each also gets an AVX2 copy, chosen once at load time when the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KO_MATHV_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define KO_MATHV_KERNEL
#endif

template <typename S, typename R, typename OP>
KO_MATHV_KERNEL static void ko_mathv_flat1(uint8_t *r, const uint8_t *a, size_t n) {
    for (size_t i = 0; i < n; i++) ko_mathv_store<R>(r + i * sizeof(R), OP::apply(ko_mathv_load<S>(a + i * sizeof(S))));
}

template <typename S, typename R, typename OP, bool A_CONST, bool B_CONST>
KO_MATHV_KERNEL static void ko_mathv_flat2(uint8_t *r, const uint8_t *a, const uint8_t *b, size_t n) {
    // Constants are scratch values; a walked operand may be an empty view with no data.
    const S ca = A_CONST ? ko_mathv_load<S>(a) : S(), cb = B_CONST ? ko_mathv_load<S>(b) : S();
    for (size_t i = 0; i < n; i++) {
        S x = A_CONST ? ca : ko_mathv_load<S>(a + i * sizeof(S));
        S y = B_CONST ? cb : ko_mathv_load<S>(b + i * sizeof(S));
        ko_mathv_store<R>(r + i * sizeof(R), OP::apply(x, y));
    }
}

template <typename S, typename R, typename OP>
KO_MATHV_KERNEL static void ko_mathv_flat3(uint8_t *r, const uint8_t *a, const uint8_t *b, const uint8_t *c,
                                           size_t n) {
    for (size_t i = 0; i < n; i++)
        ko_mathv_store<R>(r + i * sizeof(R), OP::apply(ko_mathv_load<S>(a + i * sizeof(S)),
                                                       ko_mathv_load<S>(b + i * sizeof(S)),
                                                       ko_mathv_load<S>(c + i * sizeof(S))));
}

// Big new float results are written with streaming stores: the block usually comes back
// from the allocator long out of the caches, and a normal store would first read in every
// line it overwrites. Only operations whose apply also takes whole AVX vectors (a
// `lanes` member set true) and gives the same bits per lane take this path; the head up
// to the first 32-byte boundary and the tail use the scalar apply. Only the kind of
// store differs from the flat loops.
#define KO_MATHV_STREAM_BYTES ((size_t)1 << 20)

template <typename OP, typename = void>
struct ko_mathv_has_lanes : std::false_type {};
template <typename OP>
struct ko_mathv_has_lanes<OP, decltype((void)OP::lanes)> : std::integral_constant<bool, OP::lanes> {};

static inline bool ko_mathv_disjoint(const uint8_t *r, size_t rbytes, const uint8_t *a, size_t abytes) {
    uintptr_t x = (uintptr_t)r, y = (uintptr_t)a;
    return x + rbytes <= y || y + abytes <= x;
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KO_MATHV_STREAM 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename S>
struct ko_mathv_lane;
template <>
struct ko_mathv_lane<float> {
    typedef float v __attribute__((vector_size(32)));
};
template <>
struct ko_mathv_lane<double> {
    typedef double v __attribute__((vector_size(32)));
};

template <typename S, typename R, typename OP>
static constexpr bool ko_mathv_can_stream() {
    if constexpr (std::is_same<S, R>::value && std::is_floating_point<S>::value) return ko_mathv_has_lanes<OP>::value;
    else return false;
}

static inline bool ko_mathv_have_avx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// Whether a flat pass writing n values of R to out streams; the caller tests the
// operands for overlap (a value read after the pass wrote it would change results).
template <typename R>
static inline bool ko_mathv_may_stream(const ko_mathv_output &out, size_t n) {
    return out.fresh && n * sizeof(R) >= KO_MATHV_STREAM_BYTES && (uintptr_t)out.data % sizeof(R) == 0 &&
           ko_mathv_have_avx2();
}

template <typename S, typename V>
__attribute__((target("avx2"))) static inline void ko_mathv_stream_store(uint8_t *p, V v) {
    if constexpr (std::is_same<S, float>::value) _mm256_stream_ps((float *)p, (__m256)v);
    else _mm256_stream_pd((double *)p, (__m256d)v);
}

template <typename S, typename OP>
__attribute__((target("avx2"))) static void ko_mathv_stream1(uint8_t *r, const uint8_t *a, size_t n) {
    typedef typename ko_mathv_lane<S>::v V;
    constexpr size_t w = sizeof(V) / sizeof(S);
    size_t i = 0;
    for (; i < n && ((uintptr_t)(r + i * sizeof(S)) & 31); i++)
        ko_mathv_store<S>(r + i * sizeof(S), OP::apply(ko_mathv_load<S>(a + i * sizeof(S))));
    // Lane by lane through the scalar op (the compiler vectorises the loop here): a call
    // taking a whole vector would need the op compiled for AVX too.
    for (; i + w <= n; i += w) {
        S t[w];
        for (size_t k = 0; k < w; k++) t[k] = OP::apply(ko_mathv_load<S>(a + (i + k) * sizeof(S)));
        V x;
        memcpy(&x, t, sizeof(V));
        ko_mathv_stream_store<S>(r + i * sizeof(S), x);
    }
    for (; i < n; i++) ko_mathv_store<S>(r + i * sizeof(S), OP::apply(ko_mathv_load<S>(a + i * sizeof(S))));
    _mm_sfence();
}

template <typename S, typename OP, bool A_CONST, bool B_CONST>
__attribute__((target("avx2"))) static void ko_mathv_stream2(uint8_t *r, const uint8_t *a, const uint8_t *b,
                                                             size_t n) {
    typedef typename ko_mathv_lane<S>::v V;
    constexpr size_t w = sizeof(V) / sizeof(S);
    const S ca = A_CONST ? ko_mathv_load<S>(a) : S(), cb = B_CONST ? ko_mathv_load<S>(b) : S();
    auto one = [&](size_t i) {
        S x = A_CONST ? ca : ko_mathv_load<S>(a + i * sizeof(S));
        S y = B_CONST ? cb : ko_mathv_load<S>(b + i * sizeof(S));
        ko_mathv_store<S>(r + i * sizeof(S), OP::apply(x, y));
    };
    size_t i = 0;
    for (; i < n && ((uintptr_t)(r + i * sizeof(S)) & 31); i++) one(i);
    for (; i + w <= n; i += w) {
        S t[w];
        for (size_t k = 0; k < w; k++) {
            S x = A_CONST ? ca : ko_mathv_load<S>(a + (i + k) * sizeof(S));
            S y = B_CONST ? cb : ko_mathv_load<S>(b + (i + k) * sizeof(S));
            t[k] = OP::apply(x, y);
        }
        V v;
        memcpy(&v, t, sizeof(V));
        ko_mathv_stream_store<S>(r + i * sizeof(S), v);
    }
    for (; i < n; i++) one(i);
    _mm_sfence();
}
#pragma GCC diagnostic pop
#endif

// Element pass of a one-operand operation: each element is read whole before its
// result is written, so a target may be its own operand.
template <typename S, typename R, typename OP>
static void ko_mathv_elements1(const ko_mathv_operand *ops, const ko_mathv_output &out) {
    const uint8_t *pa = ops[0].data;
    uint8_t *pr = out.data;
    const uint32_t ca = ops[0].components, c = out.components;
    S a[KO_MATHV_MAX_COMPONENTS];
    for (uint32_t k = 0; k < out.count; k++, pa += ops[0].stride, pr += out.stride) {
        for (uint32_t j = 0; j < ca; j++) a[j] = ko_mathv_load<S>(pa + j * sizeof(S));
        for (uint32_t j = 0; j < c; j++) ko_mathv_store<R>(pr + j * sizeof(R), OP::apply(a[ca == 1 ? 0 : j]));
    }
}

template <typename S, typename R, typename OP>
static void ko_mathv_elements2(const ko_mathv_operand *ops, const ko_mathv_output &out) {
    const uint8_t *pa = ops[0].data, *pb = ops[1].data;
    uint8_t *pr = out.data;
    const uint32_t ca = ops[0].components, cb = ops[1].components, c = out.components;
    S a[KO_MATHV_MAX_COMPONENTS], b[KO_MATHV_MAX_COMPONENTS];
    for (uint32_t k = 0; k < out.count; k++, pa += ops[0].stride, pb += ops[1].stride, pr += out.stride) {
        for (uint32_t j = 0; j < ca; j++) a[j] = ko_mathv_load<S>(pa + j * sizeof(S));
        for (uint32_t j = 0; j < cb; j++) b[j] = ko_mathv_load<S>(pb + j * sizeof(S));
        for (uint32_t j = 0; j < c; j++)
            ko_mathv_store<R>(pr + j * sizeof(R), OP::apply(a[ca == 1 ? 0 : j], b[cb == 1 ? 0 : j]));
    }
}

template <typename S, typename R, typename OP>
static void ko_mathv_elements3(const ko_mathv_operand *ops, const ko_mathv_output &out) {
    const uint8_t *pa = ops[0].data, *pb = ops[1].data, *pc = ops[2].data;
    uint8_t *pr = out.data;
    const uint32_t ca = ops[0].components, cb = ops[1].components, cc = ops[2].components, c = out.components;
    S a[KO_MATHV_MAX_COMPONENTS], b[KO_MATHV_MAX_COMPONENTS], d[KO_MATHV_MAX_COMPONENTS];
    for (uint32_t k = 0; k < out.count;
         k++, pa += ops[0].stride, pb += ops[1].stride, pc += ops[2].stride, pr += out.stride) {
        for (uint32_t j = 0; j < ca; j++) a[j] = ko_mathv_load<S>(pa + j * sizeof(S));
        for (uint32_t j = 0; j < cb; j++) b[j] = ko_mathv_load<S>(pb + j * sizeof(S));
        for (uint32_t j = 0; j < cc; j++) d[j] = ko_mathv_load<S>(pc + j * sizeof(S));
        for (uint32_t j = 0; j < c; j++)
            ko_mathv_store<R>(pr + j * sizeof(R),
                              OP::apply(a[ca == 1 ? 0 : j], b[cb == 1 ? 0 : j], d[cc == 1 ? 0 : j]));
    }
}

// A component-wise pass: the flat loop when every operand allows one and the result
// is packed, else the element pass. Both compute the same values.
template <typename S, typename R, typename OP>
static void ko_mathv_component_pass1(const ko_mathv_operand *ops, const ko_mathv_output &out) {
    if (out.packed && ko_mathv_flat_kind<S>(ops[0], out.components) == KO_MATHV_FLAT_SEQ) {
        const size_t n = (size_t)out.count * out.components;
#ifdef KO_MATHV_STREAM
        if constexpr (ko_mathv_can_stream<S, R, OP>())
            if (ko_mathv_may_stream<R>(out, n) && ko_mathv_disjoint(out.data, n * sizeof(R), ops[0].data, n * sizeof(S)))
                return ko_mathv_stream1<S, OP>(out.data, ops[0].data, n);
#endif
        ko_mathv_flat1<S, R, OP>(out.data, ops[0].data, n);
    } else
        ko_mathv_elements1<S, R, OP>(ops, out);
}

template <typename S, typename R, typename OP>
static void ko_mathv_component_pass2(const ko_mathv_operand *ops, const ko_mathv_output &out) {
    if (out.packed) {
        int ka = ko_mathv_flat_kind<S>(ops[0], out.components), kb = ko_mathv_flat_kind<S>(ops[1], out.components);
        size_t n = (size_t)out.count * out.components;
#ifdef KO_MATHV_STREAM
        if constexpr (ko_mathv_can_stream<S, R, OP>()) {
            const uint8_t *a = ops[0].data, *b = ops[1].data;
            const size_t rb = n * sizeof(R), sb = n * sizeof(S);
            if (ka != KO_MATHV_FLAT_NO && kb != KO_MATHV_FLAT_NO && !(ka == KO_MATHV_FLAT_CONST && kb == KO_MATHV_FLAT_CONST) &&
                ko_mathv_may_stream<R>(out, n) && (ka == KO_MATHV_FLAT_CONST || ko_mathv_disjoint(out.data, rb, a, sb)) &&
                (kb == KO_MATHV_FLAT_CONST || ko_mathv_disjoint(out.data, rb, b, sb))) {
                if (ka == KO_MATHV_FLAT_SEQ && kb == KO_MATHV_FLAT_SEQ)
                    return ko_mathv_stream2<S, OP, false, false>(out.data, a, b, n);
                if (ka == KO_MATHV_FLAT_SEQ) return ko_mathv_stream2<S, OP, false, true>(out.data, a, b, n);
                return ko_mathv_stream2<S, OP, true, false>(out.data, a, b, n);
            }
        }
#endif
        if (ka == KO_MATHV_FLAT_SEQ && kb == KO_MATHV_FLAT_SEQ)
            return ko_mathv_flat2<S, R, OP, false, false>(out.data, ops[0].data, ops[1].data, n);
        if (ka == KO_MATHV_FLAT_SEQ && kb == KO_MATHV_FLAT_CONST)
            return ko_mathv_flat2<S, R, OP, false, true>(out.data, ops[0].data, ops[1].data, n);
        if (ka == KO_MATHV_FLAT_CONST && kb == KO_MATHV_FLAT_SEQ)
            return ko_mathv_flat2<S, R, OP, true, false>(out.data, ops[0].data, ops[1].data, n);
    }
    ko_mathv_elements2<S, R, OP>(ops, out);
}

// Three operands take the flat loop only when all three are walked views.
template <typename S, typename R, typename OP>
static void ko_mathv_component_pass3(const ko_mathv_operand *ops, const ko_mathv_output &out) {
    const uint32_t c = out.components;
    if (out.packed && ko_mathv_flat_kind<S>(ops[0], c) == KO_MATHV_FLAT_SEQ &&
        ko_mathv_flat_kind<S>(ops[1], c) == KO_MATHV_FLAT_SEQ && ko_mathv_flat_kind<S>(ops[2], c) == KO_MATHV_FLAT_SEQ)
        ko_mathv_flat3<S, R, OP>(out.data, ops[0].data, ops[1].data, ops[2].data, (size_t)out.count * c);
    else
        ko_mathv_elements3<S, R, OP>(ops, out);
}

// Calls f with a zero of the C type of one of the eight numeric base types, so a
// generic lambda (auto tag) picks its loops once per call: typedef decltype(tag) S.
template <typename F>
static inline void ko_mathv_dispatch_numeric(ko_buffer_view_type t, F f) {
    switch (t) {
        case KO_FLOAT: f(0.0f); break;
        case KO_DOUBLE: f(0.0); break;
        case KO_UBYTE: f((uint8_t)0); break;
        case KO_BYTE: f((int8_t)0); break;
        case KO_USHORT: f((uint16_t)0); break;
        case KO_SHORT: f((int16_t)0); break;
        case KO_UINT: f((uint32_t)0); break;
        case KO_INT: f((int32_t)0); break;
        default: break;
    }
}
