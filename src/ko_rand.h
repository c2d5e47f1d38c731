// Seeded random generators: one TinyMT32 state (parameter words always zero) as the
// whole block of a userdata with metatable "rand". The default generator, seeded with
// 1 at start-up, lives in registry slot KO_DEFAULT_RAND_REF.
#pragma once
#include <cstdint>

#include "ko_lua.h"
#include "ko_tinymt.h"

struct ko_rand {
    tinymt32_t state;

    void init(uint32_t seed) { tinymt32_init(&state, seed); }
    double get_rand() { return tinymt32_generate_32double(&state); }
    float get_randf() { return tinymt32_generate_float(&state); }
};

static_assert(sizeof(ko_rand) == 28, "a generator is exactly the 28-byte TinyMT32 state");

// Reduces a Lua seed (number, numeric string, anything else 0) to 32 bits modulo 2^32.
uint32_t ko_rand_seed_from_number(double seed);
// Maps a draw x in [0, 1) onto the integers m..n (n >= m), computing the width in 64 bits.
double ko_rand_range(double x, int32_t m, int32_t n);

// The default generator; stays owned by the registry.
ko_rand *ko_get_default_rand(lua_State *L);
void ko_open_rand_module(lua_State *L);
