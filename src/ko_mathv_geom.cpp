// Element-wise operations over float and double views: the vector and matrix
// constructors, vector geometry, matrix products and inverse, and noise.
#include <cmath>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <glm/glm.hpp>
#include <glm/gtc/noise.hpp>

#include "ko_mathv_core.h"

// Most operands of any of these operations (mat4 from sixteen numbers).
#define MAX_OPS 16

// The operand component counts of one signature and its result's.
struct signature {
    // Operand count of this form; only the first n entries of comps are compared, so the zeros
    // that fill the rest of the array never matter.
    int n;
    uint8_t comps[MAX_OPS];
    // Must equal the RC of the element_pass that the caller's run picks for this row: the output
    // view is sized from this number, while the pass writes RC components per element.
    uint32_t result;
};

// Returns the index of the first row whose operand count and component counts all agree, or -1.
// The callers' run functions branch on that index, so reordering a table means reordering its
// branches too.
static int match_signature(int n, const ko_mathv_operand *ops, const signature *sigs, int nsigs) {
    for (int s = 0; s < nsigs; s++) {
        if (sigs[s].n != n) continue;
        int i = 0;
        while (i < n && ops[i].components == sigs[s].comps[i]) i++;
        if (i == n) return s;
    }
    return -1;
}

// Every operand's components of element k are copied into v (operand after operand)
// before f writes the result, so a target may be one of its own operands.
template <typename S, int RC, typename F>
static void element_pass(int n, const ko_mathv_operand *ops, const ko_mathv_output &out, F f) {
    // Private cursors, one per operand, so the const operand descriptions stay unchanged. Each
    // advances by its own stride, and a stride of 0 reads the same element again for every k.
    const uint8_t *p[MAX_OPS];
    for (int i = 0; i < n; i++) p[i] = ops[i].data;
    uint8_t *pr = out.data;
    // Operands lie back to back in v with no gaps: for component counts {9, 3} the matrix is v[0]
    // to v[8] and the vector v[9] to v[11]. The functors find their second operand by such
    // offsets.
    S v[2 * KO_MATHV_MAX_COMPONENTS], r[RC];
    for (uint32_t k = 0; k < out.count; k++, pr += out.stride) {
        S *w = v;
        for (int i = 0; i < n; i++) {
            for (uint32_t j = 0; j < ops[i].components; j++) *w++ = ko_mathv_load<S>(p[i] + j * sizeof(S));
            p[i] += ops[i].stride;
        }
        // r is separate from v, so f may write a result component while it still needs the operand
        // components, as the cross product does.
        f(v, r);
        for (int j = 0; j < RC; j++) ko_mathv_store<S>(pr + j * sizeof(S), r[j]);
    }
}

// The calling order every element-wise operation shares; run(s, tag, n, ops, out) picks
// the loop of signature s for the base type of tag.
template <typename RUN>
static int element_impl(lua_State *L, ko_buffer_view *target, const char *name, int max_ops, const signature *sigs,
                        int nsigs, RUN run) {
    int n = ko_mathv_operand_count(L, target);
    // Has to come before the setup call, which is handed the fixed array ops of MAX_OPS slots; no
    // caller passes a max_ops above 16. luaL_error does not return.
    if (n > max_ops) return luaL_error(L, "too many arguments for %s", name);
    ko_mathv_operand ops[MAX_OPS];
    uint32_t count;
    ko_mathv_element_wise_setup(L, name, n, ops, &count);
    // When there is no common type, s becomes -1 without a look at the table, so a type mismatch
    // and a shape mismatch end in the same error.
    ko_buffer_view_type t = ko_mathv_common_base_type(n, ops, KO_MATHV_FLOAT_TYPES);
    int s = t == KO_MATHV_NONE ? -1 : match_signature(n, ops, sigs, nsigs);
    if (s < 0) return luaL_error(L, "invalid argument types for function %s", name);
    ko_mathv_set_base_type(n, ops, t);
    ko_mathv_setup_non_view_args(L, name, n, ops);
    ko_mathv_output out;
    // Created only after a signature has matched, because the component count of the result comes
    // from that row, and a call with unsuitable operands raises its error before this point.
    ko_mathv_create_output_view(L, name, target, t, sigs[s].result, count, &out);
    // The zero is only a type tag: run takes decltype of it to choose float or double loops, and
    // its value is not used. A base type other than KO_FLOAT takes the double branch.
    if (t == KO_FLOAT) run(s, 0.0f, n, ops, out);
    else run(s, 0.0, n, ops, out);
    // One result, by Lua's convention for C functions.
    return 1;
}

// Expands to two arguments, the table and its row count. It needs the array itself, since sizeof
// on a pointer would give a wrong count.
#define SIGS(a) a, (int)(sizeof(a) / sizeof(a[0]))

// ---- constructors ----

// Operands and result share the base type, so every constructor is the concatenation
// of its operands' components: columns or scalars in column-major order for matrices.
template <int RC>
struct concat {
    template <typename S>
    void operator()(const S *v, S *r) const {
        // Relies on the component counts of each constructor row adding up to RC. For vec3 from
        // {2, 1}, v holds x, y from the first operand and z from the second, which is already the
        // result.
        for (int j = 0; j < RC; j++) r[j] = v[j];
    }
};

template <int RC>
static int constructor_impl(lua_State *L, ko_buffer_view *target, const char *name, int max_ops,
                            const signature *sigs, int nsigs) {
    // The signature index is ignored: once the operands are laid end to end in v, every accepted
    // form of a constructor is the same copy of RC values.
    return element_impl(L, target, name, max_ops, sigs, nsigs, [](int, auto tag, int n, const ko_mathv_operand *ops,
                                                                  const ko_mathv_output &out) {
        typedef decltype(tag) S;
        element_pass<S, RC>(n, ops, out, concat<RC>());
    });
}

static int vec2_impl(lua_State *L, ko_buffer_view *target) {
    static const signature sigs[] = {{2, {1, 1}, 2}, {1, {2}, 2}};
    return constructor_impl<2>(L, target, "mathv.vec2", 2, SIGS(sigs));
}

static int vec3_impl(lua_State *L, ko_buffer_view *target) {
    // {2, 1} and {1, 2} are separate rows because matching goes by position, though both lead to
    // the same copy.
    static const signature sigs[] = {{3, {1, 1, 1}, 3}, {2, {2, 1}, 3}, {2, {1, 2}, 3}, {1, {3}, 3}};
    return constructor_impl<3>(L, target, "mathv.vec3", 3, SIGS(sigs));
}

static int vec4_impl(lua_State *L, ko_buffer_view *target) {
    // Covers each ordered way to split four components into operands of one to four components,
    // from four scalars to a single vec4.
    static const signature sigs[] = {{4, {1, 1, 1, 1}, 4}, {3, {2, 1, 1}, 4}, {3, {1, 2, 1}, 4},
                                     {3, {1, 1, 2}, 4},    {2, {2, 2}, 4},    {2, {3, 1}, 4},
                                     {2, {1, 3}, 4},       {1, {4}, 4}};
    return constructor_impl<4>(L, target, "mathv.vec4", 4, SIGS(sigs));
}

static int mat3_impl(lua_State *L, ko_buffer_view *target) {
    // Nine scalars fill column 0 first, so the second argument lands in row 1 of column 0. Three
    // vectors become the three columns.
    static const signature sigs[] = {{9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9}, {3, {3, 3, 3}, 9}};
    return constructor_impl<9>(L, target, "mathv.mat3", 9, SIGS(sigs));
}

static int mat4_impl(lua_State *L, ko_buffer_view *target) {
    // The sixteen-scalar row fills comps completely; a longer form would need a larger MAX_OPS.
    static const signature sigs[] = {{16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 16}, {4, {4, 4, 4, 4}, 16}};
    return constructor_impl<16>(L, target, "mathv.mat4", 16, SIGS(sigs));
}

// ---- geometry ----

template <typename S, int N>
static inline S dot_n(const S *a, const S *b) {
    // Starts from the first product and adds the others in component order. normalize_body repeats
    // this order, and a change here would break its bit-for-bit agreement with vec_normalize.
    S d = a[0] * b[0];
    for (int i = 1; i < N; i++) d += a[i] * b[i];
    return d;
}

// Overloads let the templates call root for either type, with float staying in single precision
// throughout.
static inline float root(float x) { return sqrtf(x); }
static inline double root(double x) { return sqrt(x); }

static int cross_impl(lua_State *L, ko_buffer_view *target) {
    static const signature sigs[] = {{2, {3, 3}, 3}};
    return element_impl(L, target, "mathv.cross", 2, SIGS(sigs),
                        [](int, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
                            typedef decltype(tag) S;
                            element_pass<S, 3>(n, ops, out, [](const S *v, S *r) {
                                const S *a = v, *b = v + 3;
                                // With a = (1, 0, 0) and b = (0, 1, 0), r[0] and r[1] are 0 and
                                // r[2] = 1 * 1 - 0 * 0 = 1, so x cross y gives z. Swapping the
                                // operands flips the sign.
                                r[0] = a[1] * b[2] - a[2] * b[1];
                                r[1] = a[2] * b[0] - a[0] * b[2];
                                r[2] = a[0] * b[1] - a[1] * b[0];
                            });
                        });
}

// Vector functions of N components with a result of `result` components.
template <typename S, int N>
struct vec_dot {
    // vector_impl passes this to element_pass as RC, so it has to agree with the result column of
    // the signatures used with the functor.
    static const int result = 1;
    void operator()(const S *v, S *r) const { r[0] = dot_n<S, N>(v, v + N); }
};

template <typename S, int N>
struct vec_length {
    static const int result = 1;
    // The vector is dotted with itself: (3, 4) gives 9 + 16 = 25 and then 5. The squares are
    // formed in type S, so float components near 1e20 overflow to infinity before the root is
    // taken.
    void operator()(const S *v, S *r) const { r[0] = root(dot_n<S, N>(v, v)); }
};

template <typename S, int N>
struct vec_distance {
    static const int result = 1;
    void operator()(const S *v, S *r) const {
        S d[N];
        // The second point starts at v + N. For (1, 2) and (4, 6) the differences are -3 and -4,
        // and the distance is 5; the sign vanishes in the squares.
        for (int i = 0; i < N; i++) d[i] = v[i] - v[N + i];
        r[0] = root(dot_n<S, N>(d, d));
    }
};

// No special case for a zero vector: 0 times the infinite reciprocal gives NaN.
template <typename S, int N>
struct vec_normalize {
    static const int result = N;
    void operator()(const S *v, S *r) const {
        // Multiplies by the reciprocal instead of dividing each component by the length, which can
        // round differently in the last bit. The block version does the same, so the two must
        // change together.
        S inv = S(1) / root(dot_n<S, N>(v, v));
        for (int i = 0; i < N; i++) r[i] = v[i] * inv;
    }
};

// normalize over a packed run of count vectors of N components, in blocks of 256: the
// squared lengths first (x * x + y * y + ..., in component order), then their reciprocal
// roots 1 / sqrt(d), then every component times its vector's reciprocal. Each value
// takes the same operations in the same order as vec_normalize (no fused multiply-add),
// so the bits are the same; the AVX2 copy does eight floats or four doubles at once.
// The target may be the operand itself (each block is read before it is written).
template <typename S>
static inline void reciprocal_roots(S *d, size_t n) {
    // Works in place: squared lengths go in, reciprocal lengths come out, so 25 becomes 0.2. With
    // n of 0 it does nothing, which the AVX2 versions rely on for an empty tail.
    for (size_t k = 0; k < n; k++) d[k] = S(1) / root(d[k]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Guards each use of the AVX2 code below, so other platforms compile only the plain path.
#define KO_NORMALIZE_AVX2 1
// Whole groups of eight go through the vector unit and the scalar loop finishes the rest: n = 13
// takes one group and leaves 5. Square root and division are correctly rounded in both, so where
// the split falls does not alter the results.
__attribute__((target("avx2"))) static void reciprocal_roots_avx2(float *d, size_t n) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(d + k, _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(_mm256_loadu_ps(d + k))));
    reciprocal_roots(d + k, n - k);
}
// The same for double, in groups of four: n = 7 takes one group and leaves 3.
__attribute__((target("avx2"))) static void reciprocal_roots_avx2(double *d, size_t n) {
    size_t k = 0;
    for (; k + 4 <= n; k += 4)
        _mm256_storeu_pd(d + k, _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(_mm256_loadu_pd(d + k))));
    reciprocal_roots(d + k, n - k);
}
// Evaluated once during static initialisation, so normalize_run only tests a bool. The init call
// fills the CPU data that the supports call reads, hence their order.
static const bool normalize_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();
#endif

// Shared by both builds of the loop. Forced inlining puts the body inside normalize_run_avx2,
// where the compiler may use AVX2 for the length and scaling loops as well; as a separate function
// it would be compiled for the baseline CPU.
template <typename S, int N, bool AVX2>
__attribute__((always_inline)) static inline void normalize_body(const uint8_t *in, uint8_t *o, size_t count) {
    S d[256];
    for (size_t k0 = 0; k0 < count; k0 += 256) {
        // The last block may be short: count = 600 runs as 256, 256 and 88.
        size_t n = count - k0 < 256 ? count - k0 : 256;
        // Byte offset of the block, valid only for packed data. For float vectors of three
        // components, block 1 starts at 256 * 3 * 4 = 3072 bytes.
        const uint8_t *v = in + k0 * N * sizeof(S);
        uint8_t *r = o + k0 * N * sizeof(S);
        for (size_t k = 0; k < n; k++) {
            S x = ko_mathv_load<S>(v + k * N * sizeof(S)), s = x * x;
            for (int i = 1; i < N; i++) {
                S y = ko_mathv_load<S>(v + (k * N + i) * sizeof(S));
                s += y * y;
            }
            // All squared lengths of the block are taken before anything is stored, so writing
            // over the operand cannot disturb them.
            d[k] = s;
        }
#ifdef KO_NORMALIZE_AVX2
        // Chosen at compile time, so the plain instantiation holds no call to AVX2 code. The else
        // pairs with the call after the #endif, which stands alone when the macro is undefined.
        if constexpr (AVX2) reciprocal_roots_avx2(d, n);
        else
#endif
            reciprocal_roots(d, n);
        // Reads the components again from the operand. When target and operand are the same bytes,
        // each component is loaded just before its own slot is overwritten, and later blocks are
        // still untouched.
        for (size_t k = 0; k < n; k++)
            for (int i = 0; i < N; i++)
                ko_mathv_store<S>(r + (k * N + i) * sizeof(S), ko_mathv_load<S>(v + (k * N + i) * sizeof(S)) * d[k]);
    }
}

#ifdef KO_NORMALIZE_AVX2
// May run only on a CPU with AVX2; normalize_run makes that check before calling.
template <typename S, int N>
__attribute__((target("avx2"))) static void normalize_run_avx2(const uint8_t *in, uint8_t *o, size_t count) {
    normalize_body<S, N, true>(in, o, count);
}
#endif
template <typename S, int N>
static void normalize_run(const uint8_t *in, uint8_t *o, size_t count) {
#ifdef KO_NORMALIZE_AVX2
    if (normalize_avx2) return normalize_run_avx2<S, N>(in, o, count);
#endif
    normalize_body<S, N, false>(in, o, count);
}

// The run above when operand and result are packed and either the same bytes or apart;
// otherwise the element pass.
template <typename S, int N>
static void normalize_pass(int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
    const ko_mathv_operand &a = ops[0];
    // The cast comes first so that the whole product is computed in size_t and not in a narrower
    // type.
    const size_t bytes = (size_t)out.count * N * sizeof(S);
    // Ranges that overlap without being identical fail the last test. With 4 float vectors of
    // three components, bytes is 48, so a target 12 bytes after the operand takes the element
    // pass, while one 48 or more bytes away takes the run.
    if (out.packed && a.stride == N * sizeof(S) && out.count > 0 &&
        (a.data == out.data || a.data + bytes <= out.data || out.data + bytes <= a.data))
        return normalize_run<S, N>(a.data, out.data, out.count);
    element_pass<S, N>(n, ops, out, vec_normalize<S, N>());
}

// Signatures 0, 1 and 2 of these functions are vectors of 2, 3 and 4 components.
template <template <typename, int> class F>
static int vector_impl(lua_State *L, ko_buffer_view *target, const char *name, int max_ops,
                       const signature *sigs, int nsigs) {
    // F is a template over type and size, so one dispatcher serves dot, length and distance. The
    // result size is read from the chosen F, not from the signature.
    return element_impl(L, target, name, max_ops, sigs, nsigs,
                        [](int s, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
                            typedef decltype(tag) S;
                            if (s == 0) element_pass<S, F<S, 2>::result>(n, ops, out, F<S, 2>());
                            else if (s == 1) element_pass<S, F<S, 3>::result>(n, ops, out, F<S, 3>());
                            else element_pass<S, F<S, 4>::result>(n, ops, out, F<S, 4>());
                        });
}

static int dot_impl(lua_State *L, ko_buffer_view *target) {
    // Both operands need the same size; a vec2 with a vec3 matches no row and raises the type
    // error.
    static const signature sigs[] = {{2, {2, 2}, 1}, {2, {3, 3}, 1}, {2, {4, 4}, 1}};
    return vector_impl<vec_dot>(L, target, "mathv.dot", 2, SIGS(sigs));
}

static int length_impl(lua_State *L, ko_buffer_view *target) {
    static const signature sigs[] = {{1, {2}, 1}, {1, {3}, 1}, {1, {4}, 1}};
    return vector_impl<vec_length>(L, target, "mathv.length", 1, SIGS(sigs));
}

static int distance_impl(lua_State *L, ko_buffer_view *target) {
    static const signature sigs[] = {{2, {2, 2}, 1}, {2, {3, 3}, 1}, {2, {4, 4}, 1}};
    return vector_impl<vec_distance>(L, target, "mathv.distance", 2, SIGS(sigs));
}

static int normalize_impl(lua_State *L, ko_buffer_view *target) {
    // Unlike the other vector functions, the result has as many components as the operand. Row
    // order must stay 2, 3, 4, as the lambda below branches on the index.
    static const signature sigs[] = {{1, {2}, 2}, {1, {3}, 3}, {1, {4}, 4}};
    return element_impl(L, target, "mathv.normalize", 1, SIGS(sigs),
                        [](int s, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
                            typedef decltype(tag) S;
                            if (s == 0) normalize_pass<S, 2>(n, ops, out);
                            else if (s == 1) normalize_pass<S, 3>(n, ops, out);
                            else normalize_pass<S, 4>(n, ops, out);
                        });
}

// ---- matrix products and inverse ----

// Component r of column c of an N x N matrix is m[N c + r].
template <typename S, int N>
struct mat_times_vec {
    void operator()(const S *v, S *r) const {
        const S *m = v, *x = v + N * N;
        for (int row = 0; row < N; row++) {
            // Walks along a row, which in column-major storage means steps of N: for N = 3, row 1
            // uses m[1], m[4] and m[7].
            S sum = m[row] * x[0];
            for (int j = 1; j < N; j++) sum += m[N * j + row] * x[j];
            r[row] = sum;
        }
    }
};

template <typename S, int N>
struct vec_times_mat {
    void operator()(const S *v, S *r) const {
        const S *x = v, *m = v + N;
        // Treats x as a row vector. Each column of m is contiguous, so component c is a plain dot
        // product with the N values from m + N * c.
        for (int c = 0; c < N; c++) r[c] = dot_n<S, N>(x, m + N * c);
    }
};

template <typename S, int N>
struct mat_times_mat {
    void operator()(const S *v, S *r) const {
        const S *a = v, *b = v + N * N;
        for (int c = 0; c < N; c++)
            for (int row = 0; row < N; row++) {
                // Column c of the product is a times column c of b. For N = 3, c = 1 and row = 2,
                // the sum is a[2] * b[3] + a[5] * b[4] + a[8] * b[5], stored in r[5].
                S sum = a[row] * b[N * c];
                for (int j = 1; j < N; j++) sum += a[N * j + row] * b[N * c + j];
                r[N * c + row] = sum;
            }
    }
};

// The scalar is operand 1 (LEFT) or operand 2.
template <typename S, int C, bool LEFT>
struct scale {
    void operator()(const S *v, S *r) const {
        // For C = 9, a left scalar is v[0] with the matrix in v[1] to v[9]; a right scalar is v[9]
        // with the matrix in v[0] to v[8].
        const S s = LEFT ? v[0] : v[C];
        const S *m = LEFT ? v + 1 : v;
        for (int j = 0; j < C; j++) r[j] = LEFT ? s * m[j] : m[j] * s;
    }
};

// Has external linkage, unlike the other implementations here, so it can be called from outside.
// Errors raised by element_impl then still carry the name mathv.mat_mul.
int ko_mathv_mat_mul_impl(lua_State *L, ko_buffer_view *target) {
    // The row positions are the case numbers of the switch below. Shapes are known only by
    // component count, so a four-component operand counts as a vector; two scalars or two vectors
    // match no row.
    static const signature sigs[] = {{2, {1, 16}, 16}, {2, {1, 9}, 9},   {2, {3, 9}, 3},  {2, {4, 16}, 4},
                                     {2, {9, 1}, 9},   {2, {9, 3}, 3},   {2, {9, 9}, 9},  {2, {16, 1}, 16},
                                     {2, {16, 4}, 4},  {2, {16, 16}, 16}};
    return element_impl(L, target, "mathv.mat_mul", 2, SIGS(sigs),
                        [](int s, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
                            typedef decltype(tag) S;
                            switch (s) {
                                case 0: element_pass<S, 16>(n, ops, out, scale<S, 16, true>()); break;
                                case 1: element_pass<S, 9>(n, ops, out, scale<S, 9, true>()); break;
                                case 2: element_pass<S, 3>(n, ops, out, vec_times_mat<S, 3>()); break;
                                case 3: element_pass<S, 4>(n, ops, out, vec_times_mat<S, 4>()); break;
                                case 4: element_pass<S, 9>(n, ops, out, scale<S, 9, false>()); break;
                                case 5: element_pass<S, 3>(n, ops, out, mat_times_vec<S, 3>()); break;
                                case 6: element_pass<S, 9>(n, ops, out, mat_times_mat<S, 3>()); break;
                                case 7: element_pass<S, 16>(n, ops, out, scale<S, 16, false>()); break;
                                case 8: element_pass<S, 4>(n, ops, out, mat_times_vec<S, 4>()); break;
                                // Row 9, {16, 16}, the only index left.
                                default: element_pass<S, 16>(n, ops, out, mat_times_mat<S, 4>()); break;
                            }
                        });
}

static int mat_mul_impl(lua_State *L, ko_buffer_view *target) { return ko_mathv_mat_mul_impl(L, target); }

// GLM's own inverse (adjugate over the determinant), with no test for a singular matrix.
template <typename S, int N>
struct invert {
    void operator()(const S *v, S *r) const {
        // The packed qualifier keeps the matrix as N * N adjacent values of S, which the two
        // memcpy calls need. GLM stores columns in sequence like v does, so no transposing is
        // involved.
        glm::mat<N, N, S, glm::packed_highp> m;
        memcpy(&m[0][0], v, sizeof(S) * N * N);
        m = glm::inverse(m);
        memcpy(r, &m[0][0], sizeof(S) * N * N);
    }
};

static int inverse_impl(lua_State *L, ko_buffer_view *target) {
    static const signature sigs[] = {{1, {9}, 9}, {1, {16}, 16}};
    return element_impl(L, target, "mathv.inverse", 1, SIGS(sigs),
                        [](int s, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
                            typedef decltype(tag) S;
                            // The second template argument is the matrix side, while element_pass
                            // takes the component count: 3 goes with 9, and 4 with 16.
                            if (s == 0) element_pass<S, 9>(n, ops, out, invert<S, 3>());
                            else element_pass<S, 16>(n, ops, out, invert<S, 4>());
                        });
}

// ---- noise ----

// A one-component position x is the point (x, 0), its period r the period (r, 1).
template <typename S, int D>
static inline glm::vec<D, S, glm::packed_highp> point(const S *v) {
    glm::vec<D, S, glm::packed_highp> p;
    for (int i = 0; i < D; i++) p[i] = v[i];
    return p;
}

static int perlin_impl(lua_State *L, ko_buffer_view *target) {
    // Rows 0 to 3 are plain noise in one to four dimensions; rows 4 to 7 add a period with the
    // same component count as the position.
    static const signature sigs[] = {{1, {1}, 1},    {1, {2}, 1},    {1, {3}, 1},    {1, {4}, 1},
                                     {2, {1, 1}, 1}, {2, {2, 2}, 1}, {2, {3, 3}, 1}, {2, {4, 4}, 1}};
    return element_impl(
        L, target, "mathv.perlin", 2, SIGS(sigs),
        [](int s, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
            typedef decltype(tag) S;
            typedef glm::vec<2, S, glm::packed_highp> V2;
            switch (s) {
                case 0: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = glm::perlin(V2(v[0], 0)); }); break;
                case 1: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = glm::perlin(point<S, 2>(v)); }); break;
                case 2: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = glm::perlin(point<S, 3>(v)); }); break;
                case 3: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = glm::perlin(point<S, 4>(v)); }); break;
                case 4:
                    // The padded period is 1, not 0, because GLM reduces lattice coordinates
                    // modulo the period and a modulus of 0 would give NaN.
                    element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = glm::perlin(V2(v[0], 0), V2(v[1], 1)); });
                    break;
                case 5:
                    // The period follows the position in v, so it starts at v + 2 here, and at v +
                    // 3 and v + 4 in the larger cases.
                    element_pass<S, 1>(n, ops, out,
                                       [](const S *v, S *r) { r[0] = glm::perlin(point<S, 2>(v), point<S, 2>(v + 2)); });
                    break;
                case 6:
                    element_pass<S, 1>(n, ops, out,
                                       [](const S *v, S *r) { r[0] = glm::perlin(point<S, 3>(v), point<S, 3>(v + 3)); });
                    break;
                default:
                    element_pass<S, 1>(n, ops, out,
                                       [](const S *v, S *r) { r[0] = glm::perlin(point<S, 4>(v), point<S, 4>(v + 4)); });
                    break;
            }
        });
}

// Simplex noise is evaluated in single precision whatever the view's type.
template <int D, typename S>
static inline float simplex_at(const S *v) {
    glm::vec<D, float, glm::packed_highp> p;
    // Doubles are rounded here, so large coordinates lose detail: 16777217 becomes 16777216 and
    // both give the same noise value.
    for (int i = 0; i < D; i++) p[i] = (float)v[i];
    return glm::simplex(p);
}

static int simplex_impl(lua_State *L, ko_buffer_view *target) {
    static const signature sigs[] = {{1, {1}, 1}, {1, {2}, 1}, {1, {3}, 1}, {1, {4}, 1}};
    return element_impl(L, target, "mathv.simplex", 1, SIGS(sigs),
                        [](int s, auto tag, int n, const ko_mathv_operand *ops, const ko_mathv_output &out) {
                            typedef decltype(tag) S;
                            switch (s) {
                                case 0:
                                    element_pass<S, 1>(n, ops, out, [](const S *v, S *r) {
                                        // One-component input is sampled along the line y = 0 of
                                        // the two-dimensional noise, as in perlin. The float
                                        // result is converted to S on assignment.
                                        r[0] = glm::simplex(glm::vec2((float)v[0], 0.0f));
                                    });
                                    break;
                                case 1: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = simplex_at<2>(v); }); break;
                                case 2: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = simplex_at<3>(v); }); break;
                                default: element_pass<S, 1>(n, ops, out, [](const S *v, S *r) { r[0] = simplex_at<4>(v); }); break;
                            }
                        });
}

// The fourteen names listed from here on are the operations whose static _impl functions stand
// above.
KO_MATHV_ENTRIES(vec2)
KO_MATHV_ENTRIES(vec3)
KO_MATHV_ENTRIES(vec4)
KO_MATHV_ENTRIES(mat3)
KO_MATHV_ENTRIES(mat4)
KO_MATHV_ENTRIES(cross)
KO_MATHV_ENTRIES(dot)
KO_MATHV_ENTRIES(length)
KO_MATHV_ENTRIES(distance)
KO_MATHV_ENTRIES(normalize)
KO_MATHV_ENTRIES(mat_mul)
KO_MATHV_ENTRIES(inverse)
KO_MATHV_ENTRIES(perlin)
KO_MATHV_ENTRIES(simplex)
