// Vector math for the transcendental functions: SLEEF's AVX2 and FMA kernels, called
// only after the processor was found to have both. Elsewhere the callers keep the C
// library's scalar functions.
#include "ko_mathv_vecmath.h"

#include <cstring>

// Views are only byte-aligned: values are copied in and out.
template <typename S>
static void pow_half_scalar(const S *in, S *out, size_t n) {
    // Each value is read into x before anything is written, so in and out may be the same block.
    // Going through memcpy keeps an address that is not a multiple of sizeof(S) legal, which a
    // plain dereference would not.
    for (size_t i = 0; i < n; i++) {
        S x;
        memcpy(&x, in + i, sizeof(S));
        x = ko_mathv_pow_half(x);
        memcpy(out + i, &x, sizeof(S));
    }
}

#if defined(KO_HAVE_SLEEF) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

// sleef.h declares its AVX2 kernels only to code compiled for AVX2, which this file is
// not (it must run anywhere until the check below): their entry points, as the library
// exports them. Marked as AVX2 code, so that calls passing vectors to them agree on how.
#define KO_SLEEF_AVX2 __attribute__((target("avx2,fma")))
extern "C" {
// These prototypes are written by hand, so the compiler cannot check them against the library: the
// f8 names take and return eight floats in a __m256, the d4 names four doubles in a __m256d.
KO_SLEEF_AVX2 __m256 Sleef_sinf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_cosf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_tanf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_asinf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_acosf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_atanf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_logf8_u10avx2(__m256);
KO_SLEEF_AVX2 __m256 Sleef_powf8_u10avx2(__m256, __m256);
KO_SLEEF_AVX2 __m256 Sleef_atan2f8_u10avx2(__m256, __m256);
KO_SLEEF_AVX2 __m256d Sleef_sind4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_cosd4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_tand4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_asind4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_acosd4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_atand4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_logd4_u10avx2(__m256d);
KO_SLEEF_AVX2 __m256d Sleef_powd4_u10avx2(__m256d, __m256d);
KO_SLEEF_AVX2 __m256d Sleef_atan2d4_u10avx2(__m256d, __m256d);
}

// Runs during static initialisation, when the processor data behind __builtin_cpu_supports may not
// be filled in yet, hence the explicit init first. Both features are required because the code
// below is compiled for the two together.
static bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
// Must stay above use_avx2: variables of one source file are initialised in order of definition,
// and use_avx2 copies this value.
static const bool have_avx2 = detect_avx2();
static bool use_avx2 = have_avx2;

bool ko_mathv_vec_available() { return use_avx2; }

// Switching on where the processor lacks the features leaves the flag false. A caller restores the
// earlier state by passing the returned value back. The flag is a plain bool, so switch it while
// no other thread is computing.
bool ko_mathv_vec_enable(bool on) {
    bool was = use_avx2;
    use_avx2 = on && have_avx2;
    return was;
}

// These pointer types carry no target attribute, so calls through them belong in functions marked
// for AVX2, as run_f8 and run_d4 are; otherwise the two sides could disagree on how a vector is
// passed.
typedef __m256 (*vf8)(__m256);
typedef __m256d (*vd4)(__m256d);

// The vector form of ko_mathv_pow_half, lane for lane the same operations.
__attribute__((target("avx2,fma"))) static inline __m256 pow_half8(__m256 x) {
    __m256 inf = _mm256_set1_ps(__builtin_inff());
    __m256 r = _mm256_add_ps(_mm256_sqrt_ps(x), _mm256_setzero_ps());
    // The square root of -inf is NaN, so lanes equal to -inf (built as 0 - inf) are replaced by
    // +inf. The comparison is ordered: a NaN lane does not match and stays NaN, and a lane holding
    // 4 keeps its 2.
    return _mm256_blendv_ps(r, inf, _mm256_cmp_ps(x, _mm256_sub_ps(_mm256_setzero_ps(), inf), _CMP_EQ_OQ));
}
__attribute__((target("avx2,fma"))) static inline __m256d pow_half4(__m256d x) {
    __m256d inf = _mm256_set1_pd(__builtin_inf());
    __m256d r = _mm256_add_pd(_mm256_sqrt_pd(x), _mm256_setzero_pd());
    return _mm256_blendv_pd(r, inf, _mm256_cmp_pd(x, _mm256_sub_pd(_mm256_setzero_pd(), inf), _CMP_EQ_OQ));
}
// Plain functions of the vf8 and vd4 shape, so that the kernel selectors can return their address;
// pow8 and pow4 use the inline forms directly.
__attribute__((target("avx2,fma"))) static __m256 pow_half_f8(__m256 x) { return pow_half8(x); }
__attribute__((target("avx2,fma"))) static __m256d pow_half_d4(__m256d x) { return pow_half4(x); }

// KO_VF_LOG arrives through the default branch, so a new enumerator without its own case here and
// in double_kernel would silently compute the logarithm.
static vf8 float_kernel(ko_mathv_vfunc f) {
    switch (f) {
    case KO_VF_SIN: return Sleef_sinf8_u10avx2;
    case KO_VF_COS: return Sleef_cosf8_u10avx2;
    case KO_VF_TAN: return Sleef_tanf8_u10avx2;
    case KO_VF_ASIN: return Sleef_asinf8_u10avx2;
    case KO_VF_ACOS: return Sleef_acosf8_u10avx2;
    case KO_VF_ATAN: return Sleef_atanf8_u10avx2;
    case KO_VF_POW_HALF: return pow_half_f8;
    default: return Sleef_logf8_u10avx2;
    }
}

static vd4 double_kernel(ko_mathv_vfunc f) {
    switch (f) {
    case KO_VF_SIN: return Sleef_sind4_u10avx2;
    case KO_VF_COS: return Sleef_cosd4_u10avx2;
    case KO_VF_TAN: return Sleef_tand4_u10avx2;
    case KO_VF_ASIN: return Sleef_asind4_u10avx2;
    case KO_VF_ACOS: return Sleef_acosd4_u10avx2;
    case KO_VF_ATAN: return Sleef_atand4_u10avx2;
    case KO_VF_POW_HALF: return pow_half_d4;
    default: return Sleef_logd4_u10avx2;
    }
}

// Full groups of eight run straight from memory, the rest through a padded buffer. With n = 11 the
// loop handles values 0 to 7, then i = 8 and three values share a vector with five zeros.
__attribute__((target("avx2,fma"))) static void run_f8(ko_mathv_vfunc f, const float *in, float *out, size_t n) {
    vf8 k = float_kernel(f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, k(_mm256_loadu_ps(in + i)));
    if (i < n) {
        // The zeros give the spare lanes a defined input; their results, such as -inf for the
        // logarithm, are dropped because just n - i values are copied back. Nothing past the end
        // of in or out is touched.
        float t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(t, in + i, (n - i) * sizeof(float));
        _mm256_storeu_ps(t, k(_mm256_loadu_ps(t)));
        memcpy(out + i, t, (n - i) * sizeof(float));
    }
}

// Same scheme as run_f8 with four lanes: n = 6 makes one full vector and a tail of two values.
__attribute__((target("avx2,fma"))) static void run_d4(ko_mathv_vfunc f, const double *in, double *out, size_t n) {
    vd4 k = double_kernel(f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, k(_mm256_loadu_pd(in + i)));
    if (i < n) {
        double t[4] = {0, 0, 0, 0};
        memcpy(t, in + i, (n - i) * sizeof(double));
        _mm256_storeu_pd(t, k(_mm256_loadu_pd(t)));
        memcpy(out + i, t, (n - i) * sizeof(double));
    }
}

// With the vector code off, any function but KO_VF_POW_HALF returns with out unwritten, so the
// caller has to choose its scalar path beforehand.
void ko_mathv_vec_run(ko_mathv_vfunc f, const float *in, float *out, size_t n) {
    if (use_avx2) run_f8(f, in, out, n);
    else if (f == KO_VF_POW_HALF) pow_half_scalar(in, out, n);
}

void ko_mathv_vec_run(ko_mathv_vfunc f, const double *in, double *out, size_t n) {
    if (use_avx2) run_d4(f, in, out, n);
    else if (f == KO_VF_POW_HALF) pow_half_scalar(in, out, n);
}

// Eight values of pow: the vectors whose exponents are all 0.5 skip pow altogether.
__attribute__((target("avx2,fma"))) static inline __m256 pow8(__m256 x, __m256 y) {
    __m256 half = _mm256_cmp_ps(y, _mm256_set1_ps(0.5f), _CMP_EQ_OQ);
    // One bit per lane, lane 0 lowest: exponents {0.5, 2, 2, 2, 2, 2, 2, 2} give m = 1, and 0xff
    // means that every exponent is 0.5.
    int m = _mm256_movemask_ps(half);
    if (m == 0xff) return pow_half8(x);
    __m256 r = Sleef_powf8_u10avx2(x, y);
    // In a mixed vector both results are computed and the 0.5 lanes take the square root, so a
    // value does not depend on its neighbours' exponents.
    return m ? _mm256_blendv_ps(r, pow_half8(x), half) : r;
}
__attribute__((target("avx2,fma"))) static inline __m256d pow4(__m256d x, __m256d y) {
    __m256d half = _mm256_cmp_pd(y, _mm256_set1_pd(0.5), _CMP_EQ_OQ);
    int m = _mm256_movemask_pd(half);
    // Four lanes of doubles, so the full mask is 0xf.
    if (m == 0xf) return pow_half4(x);
    __m256d r = Sleef_powd4_u10avx2(x, y);
    return m ? _mm256_blendv_pd(r, pow_half4(x), half) : r;
}

// POW is fixed at compile time, so the choice between pow and atan2 costs no test inside the loop.
template <bool POW>
__attribute__((target("avx2,fma"))) static void run2_f8(const float *a, const float *b, float *out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
        // x and y are just the first and second argument: for atan2 the first one, from a, is the
        // ordinate, as in C's atan2(y, x).
        _mm256_storeu_ps(out + i, POW ? pow8(x, y) : Sleef_atan2f8_u10avx2(x, y));
    }
    if (i < n) {
        float s[8] = {0, 0, 0, 0, 0, 0, 0, 0}, t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(s, a + i, (n - i) * sizeof(float));
        memcpy(t, b + i, (n - i) * sizeof(float));
        __m256 x = _mm256_loadu_ps(s), y = _mm256_loadu_ps(t);
        // s is reused for the results, since both inputs are already loaded into x and y.
        _mm256_storeu_ps(s, POW ? pow8(x, y) : Sleef_atan2f8_u10avx2(x, y));
        memcpy(out + i, s, (n - i) * sizeof(float));
    }
}

template <bool POW>
__attribute__((target("avx2,fma"))) static void run2_d4(const double *a, const double *b, double *out, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d x = _mm256_loadu_pd(a + i), y = _mm256_loadu_pd(b + i);
        _mm256_storeu_pd(out + i, POW ? pow4(x, y) : Sleef_atan2d4_u10avx2(x, y));
    }
    if (i < n) {
        double s[4] = {0, 0, 0, 0}, t[4] = {0, 0, 0, 0};
        memcpy(s, a + i, (n - i) * sizeof(double));
        memcpy(t, b + i, (n - i) * sizeof(double));
        __m256d x = _mm256_loadu_pd(s), y = _mm256_loadu_pd(t);
        _mm256_storeu_pd(s, POW ? pow4(x, y) : Sleef_atan2d4_u10avx2(x, y));
        memcpy(out + i, s, (n - i) * sizeof(double));
    }
}

// Unlike ko_mathv_vec_run, this does not test use_avx2: the caller must have found
// ko_mathv_vec_available true, or the processor may meet instructions it does not have.
void ko_mathv_vec_run2(ko_mathv_vfunc2 f, const float *a, const float *b, float *out, size_t n) {
    if (f == KO_VF_POW) run2_f8<true>(a, b, out, n);
    else run2_f8<false>(a, b, out, n);
}

void ko_mathv_vec_run2(ko_mathv_vfunc2 f, const double *a, const double *b, double *out, size_t n) {
    if (f == KO_VF_POW) run2_d4<true>(a, b, out, n);
    else run2_d4<false>(a, b, out, n);
}

#else

// In a build without the kernels the switch has nothing to turn on, so both functions report false
// whatever was asked.
bool ko_mathv_vec_available() { return false; }
bool ko_mathv_vec_enable(bool) { return false; }
void ko_mathv_vec_run(ko_mathv_vfunc f, const float *in, float *out, size_t n) {
    if (f == KO_VF_POW_HALF) pow_half_scalar(in, out, n);
}
void ko_mathv_vec_run(ko_mathv_vfunc f, const double *in, double *out, size_t n) {
    if (f == KO_VF_POW_HALF) pow_half_scalar(in, out, n);
}
// Leaves out untouched; callers that ask ko_mathv_vec_available first do not get here.
void ko_mathv_vec_run2(ko_mathv_vfunc2, const float *, const float *, float *, size_t) {}
void ko_mathv_vec_run2(ko_mathv_vfunc2, const double *, const double *, double *, size_t) {}

#endif
