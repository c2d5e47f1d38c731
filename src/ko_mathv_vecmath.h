// Whole runs of sin, cos, tan, asin, acos, atan and log through a vector math library
// (SLEEF's 1.0-ulp AVX2 functions), where the build has it and the processor runs it.
#pragma once
#include <cstddef>
#include <cstdint>

enum ko_mathv_vfunc { KO_VF_SIN, KO_VF_COS, KO_VF_TAN, KO_VF_ASIN, KO_VF_ACOS, KO_VF_ATAN, KO_VF_LOG };

// True when the vector functions run here; chosen once, at load time.
bool ko_mathv_vec_available();
// out[i] = f(in[i]) for n packed values (in and out may be the same block, not
// otherwise overlapping); n not a multiple of the vector width is computed by padding,
// so every value comes out the same whatever its place.
void ko_mathv_vec_run(ko_mathv_vfunc f, const float *in, float *out, size_t n);
void ko_mathv_vec_run(ko_mathv_vfunc f, const double *in, double *out, size_t n);
