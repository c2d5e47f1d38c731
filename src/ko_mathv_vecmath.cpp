// Vector math for the transcendental functions: SLEEF's AVX2 and FMA kernels, called
// only after the processor was found to have both. Elsewhere the callers keep the C
// library's scalar functions.
#include "ko_mathv_vecmath.h"

#include <cstring>

#if defined(KO_HAVE_SLEEF) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

// sleef.h declares its AVX2 kernels only to code compiled for AVX2, which this file is
// not (it must run anywhere until the check below): their entry points, as the library
// exports them.
extern "C" {
__m256 Sleef_sinf8_u10avx2(__m256);
__m256 Sleef_cosf8_u10avx2(__m256);
__m256 Sleef_tanf8_u10avx2(__m256);
__m256 Sleef_asinf8_u10avx2(__m256);
__m256 Sleef_acosf8_u10avx2(__m256);
__m256 Sleef_atanf8_u10avx2(__m256);
__m256 Sleef_logf8_u10avx2(__m256);
__m256d Sleef_sind4_u10avx2(__m256d);
__m256d Sleef_cosd4_u10avx2(__m256d);
__m256d Sleef_tand4_u10avx2(__m256d);
__m256d Sleef_asind4_u10avx2(__m256d);
__m256d Sleef_acosd4_u10avx2(__m256d);
__m256d Sleef_atand4_u10avx2(__m256d);
__m256d Sleef_logd4_u10avx2(__m256d);
}

static bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
static const bool have_avx2 = detect_avx2();

bool ko_mathv_vec_available() { return have_avx2; }

typedef __m256 (*vf8)(__m256);
typedef __m256d (*vd4)(__m256d);

static vf8 float_kernel(ko_mathv_vfunc f) {
    switch (f) {
    case KO_VF_SIN: return Sleef_sinf8_u10avx2;
    case KO_VF_COS: return Sleef_cosf8_u10avx2;
    case KO_VF_TAN: return Sleef_tanf8_u10avx2;
    case KO_VF_ASIN: return Sleef_asinf8_u10avx2;
    case KO_VF_ACOS: return Sleef_acosf8_u10avx2;
    case KO_VF_ATAN: return Sleef_atanf8_u10avx2;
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
    default: return Sleef_logd4_u10avx2;
    }
}

__attribute__((target("avx2,fma"))) void ko_mathv_vec_run(ko_mathv_vfunc f, const float *in, float *out, size_t n) {
    vf8 k = float_kernel(f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, k(_mm256_loadu_ps(in + i)));
    if (i < n) {
        float t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(t, in + i, (n - i) * sizeof(float));
        _mm256_storeu_ps(t, k(_mm256_loadu_ps(t)));
        memcpy(out + i, t, (n - i) * sizeof(float));
    }
}

__attribute__((target("avx2,fma"))) void ko_mathv_vec_run(ko_mathv_vfunc f, const double *in, double *out,
                                                          size_t n) {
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

#else

bool ko_mathv_vec_available() { return false; }
void ko_mathv_vec_run(ko_mathv_vfunc, const float *, float *, size_t) {}
void ko_mathv_vec_run(ko_mathv_vfunc, const double *, double *, size_t) {}

#endif
