#include "ko_tinymt.h"

static const int SH0 = 1;
static const int SH1 = 10;
static const int SH8 = 8;
static const uint32_t MASK = UINT32_C(0x7fffffff);
static const int MIN_LOOP = 8;
static const int PRE_LOOP = 8;

// All-ones when the low bit of v is set, else zero (the reference's -(int32_t)(v & 1)).
static inline uint32_t low_bit_mask(uint32_t v) { return (uint32_t)0 - (v & 1u); }

static inline void next_state(tinymt32_t *r) {
    uint32_t y = r->status[3];
    uint32_t x = (r->status[0] & MASK) ^ r->status[1] ^ r->status[2];
    x ^= x << SH0;
    y ^= (y >> SH0) ^ x;
    r->status[0] = r->status[1];
    r->status[1] = r->status[2];
    r->status[2] = x ^ (y << SH1);
    r->status[3] = y;
    r->status[1] ^= low_bit_mask(y) & r->mat1;
    r->status[2] ^= low_bit_mask(y) & r->mat2;
}

// Tempering adds (not xors) the shifted word, as the reference generator does.
static inline uint32_t temper(const tinymt32_t *r) {
    uint32_t t0 = r->status[3];
    uint32_t t1 = r->status[0] + (r->status[2] >> SH8);
    t0 ^= t1;
    t0 ^= low_bit_mask(t1) & r->tmat;
    return t0;
}

void tinymt32_init(tinymt32_t *r, uint32_t seed) {
    r->status[0] = seed;
    r->status[1] = r->mat1;
    r->status[2] = r->mat2;
    r->status[3] = r->tmat;
    for (int i = 1; i < MIN_LOOP; i++) {
        uint32_t prev = r->status[(i - 1) & 3];
        r->status[i & 3] ^= (uint32_t)i + UINT32_C(1812433253) * (prev ^ (prev >> 30));
    }
    // An all-zero state (ignoring the top bit of word 0) would stay zero forever.
    if ((r->status[0] & MASK) == 0 && r->status[1] == 0 && r->status[2] == 0 && r->status[3] == 0) {
        r->status[0] = 'T';
        r->status[1] = 'I';
        r->status[2] = 'N';
        r->status[3] = 'Y';
    }
    for (int i = 0; i < PRE_LOOP; i++) next_state(r);
}

uint32_t tinymt32_generate_uint32(tinymt32_t *r) {
    next_state(r);
    return temper(r);
}

double tinymt32_generate_32double(tinymt32_t *r) {
    next_state(r);
    return temper(r) * (1.0 / 4294967296.0);
}

float tinymt32_generate_float(tinymt32_t *r) {
    next_state(r);
    return (float)(temper(r) >> 8) * (1.0f / 16777216.0f);
}
