// Whole runs of the transcendental functions through a vector math library (SLEEF's
// 1.0-ulp AVX2 functions), where the build has it and the processor runs it.
#pragma once
#include <cstddef>
#include <cstdint>

enum ko_mathv_vfunc {
    KO_VF_SIN, KO_VF_COS, KO_VF_TAN, KO_VF_ASIN, KO_VF_ACOS, KO_VF_ATAN, KO_VF_LOG,
    // pow(x, 0.5) as the square root: runs on every machine, see ko_mathv_pow_half
    KO_VF_POW_HALF,
};
enum ko_mathv_vfunc2 { KO_VF_POW, KO_VF_ATAN2 };

// True when the vector functions run here; chosen once, at load time.
bool ko_mathv_vec_available();
// Turns the vector functions off (or back on where the processor has them), so the
// C library's scalar functions can be compared with them; returns the previous state.
bool ko_mathv_vec_enable(bool on);

// pow(x, 0.5) without pow: the correctly rounded square root, with pow's values where
// the square root's differ: pow(-0, 0.5) = +0 (the + 0 turns -0 into +0) and
// pow(-inf, 0.5) = +inf; negatives and NaN give NaN as both do.
static inline float ko_mathv_pow_half(float x) {
    return x == -__builtin_inff() ? __builtin_inff() : __builtin_sqrtf(x) + 0.0f;
}
static inline double ko_mathv_pow_half(double x) {
    return x == -__builtin_inf() ? __builtin_inf() : __builtin_sqrt(x) + 0.0;
}

// out[i] = f(in[i]) for n packed values (in and out may be the same block, not
// otherwise overlapping); n not a multiple of the vector width is computed by padding,
// so every value comes out the same whatever its place. Only when ko_mathv_vec_available,
// except KO_VF_POW_HALF, which any machine runs (with the same bits).
void ko_mathv_vec_run(ko_mathv_vfunc f, const float *in, float *out, size_t n);
void ko_mathv_vec_run(ko_mathv_vfunc f, const double *in, double *out, size_t n);
// out[i] = f(a[i], b[i]) alike; for pow, every value whose exponent is 0.5 takes
// ko_mathv_pow_half instead, so it does not matter how the exponent was given.
void ko_mathv_vec_run2(ko_mathv_vfunc2 f, const float *a, const float *b, float *out, size_t n);
void ko_mathv_vec_run2(ko_mathv_vfunc2 f, const double *a, const double *b, double *out, size_t n);
