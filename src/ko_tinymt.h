// TinyMT32: a small-state Mersenne Twister variant (127-bit period), written from its
// published algorithm. The engine runs it with all three parameter words zero; other
// parameter sets are accepted so the implementation can be checked against published
// output vectors.
#pragma once
#include <cstdint>

struct tinymt32_t {
    uint32_t status[4];
    uint32_t mat1;
    uint32_t mat2;
    uint32_t tmat;
};

// Seeds the state; mat1, mat2 and tmat must already hold the parameters.
void tinymt32_init(tinymt32_t *random, uint32_t seed);
uint32_t tinymt32_generate_uint32(tinymt32_t *random);
// The next output divided by 2^32, in [0, 1).
double tinymt32_generate_32double(tinymt32_t *random);
// The top 24 bits of the next output divided by 2^24, in [0, 1).
float tinymt32_generate_float(tinymt32_t *random);
