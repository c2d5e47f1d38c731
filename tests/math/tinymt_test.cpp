// TinyMT32 against published output vectors, and the generator's pure helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "ko_rand.h"
#include "ko_tinymt.h"

// Compares the TinyMT32 functions with fixed outputs, then checks the ko_rand layer over them:
// seeding, number forms, range mapping and the generator each engine keeps. Parameters are set
// before tinymt32_init(), because seeding mixes them into the state. Each generated number
// advances the state, so expected values are listed in call order. The first outputs for seed 1
// with zero parameters return as constants in the KoRand tests.
TEST(TinyMT32, PublishedParameterSetSeed1) {
    tinymt32_t r = {};
    r.mat1 = 0x8f7011eeu;
    r.mat2 = 0xfc78ff1fu;
    r.tmat = 0x3793fdffu;
    tinymt32_init(&r, 1);
    const uint32_t expected[] = {2545341989u, 981918433u, 3715302833u, 2387538352u, 3591001365u};
    for (uint32_t e : expected) EXPECT_EQ(tinymt32_generate_uint32(&r), e);
}

TEST(TinyMT32, ZeroParametersSeed1) {
    tinymt32_t r = {};
    tinymt32_init(&r, 1);
    const uint32_t expected[] = {1604930872u, 1643955479u, 1857048859u, 192927567u};
    for (uint32_t e : expected) EXPECT_EQ(tinymt32_generate_uint32(&r), e);
}

TEST(TinyMT32, DoubleAndFloatFormsOfTheSameOutputs) {
    // Three generators with one seed run in step, one for each number form, so a form that
    // consumed more than one output would soon disagree.
    tinymt32_t a = {}, b = {}, c = {};
    tinymt32_init(&a, 12345);
    tinymt32_init(&b, 12345);
    tinymt32_init(&c, 12345);
    for (int i = 0; i < 1000; i++) {
        uint32_t u = tinymt32_generate_uint32(&a);
        double d = tinymt32_generate_32double(&b);
        float f = tinymt32_generate_float(&c);
        ASSERT_EQ(d, u / 4294967296.0);
        // A float holds 24 significant bits, so just the top 24 of the output are used. Rounding
        // all 32 could turn the largest output into 1.0, while 16777215 / 16777216 stays below it.
        ASSERT_EQ(f, (float)(u >> 8) * (1.0f / 16777216.0f));
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        ASSERT_LT(f, 1.0f);
    }
}

TEST(TinyMT32, ParametersEnterTheSequence) {
    tinymt32_t zero = {}, other = {};
    other.tmat = 0x3793fdffu;
    tinymt32_init(&zero, 7);
    tinymt32_init(&other, 7);
    bool differs = false;
    for (int i = 0; i < 8; i++) differs |= tinymt32_generate_uint32(&zero) != tinymt32_generate_uint32(&other);
    EXPECT_TRUE(differs);
}

TEST(KoRand, RecordIsTheBareState) {
    ko_rand r = {};
    r.init(1);
    EXPECT_EQ(r.state.mat1, 0u);
    EXPECT_EQ(r.state.mat2, 0u);
    EXPECT_EQ(r.state.tmat, 0u);
    EXPECT_EQ(r.get_rand(), 1604930872u / 4294967296.0);
    // The second output of the sequence, as get_rand() has already used the first.
    EXPECT_EQ(r.get_randf(), (float)(1643955479u >> 8) / 16777216.0f);
}

// The fraction is cut towards zero before the reduction: -7.9 becomes -7, and 4294967296 - 7 =
// 4294967289.
TEST(KoRand, SeedReductionModulo2To32) {
    struct {
        double in;
        uint32_t out;
    } cases[] = {
        {0, 0},
        {1, 1},
        {7.9, 7},
        {-0.5, 0},
        {-1, 4294967295u},
        {-7.9, 4294967289u},
        {4294967295.0, 4294967295u},
        {4294967296.0, 0},
        {4294967301.0, 5},
        {1099511627779.0, 3},  // 2^40 + 3
        {-4294967296.0, 0},
        {-4294967297.0, 4294967295u},
        {1e300, 0},  // a multiple of 2^32, as is every double from 2^85 up
        {-1e300, 0},
        {4503599627370497.0, 1},  // 2^52 + 1
    };
    for (auto &c : cases) EXPECT_EQ(ko_rand_seed_from_number(c.in), c.out) << c.in;
}

TEST(KoRand, RangeMapping) {
    EXPECT_EQ(ko_rand_range(0.0, 1, 6), 1);
    EXPECT_EQ(ko_rand_range(0.999999, 1, 6), 6);
    // Both ends are included, so there are six values: 0.5 * 6 = 3, and -3 + 3 = 0.
    EXPECT_EQ(ko_rand_range(0.5, -3, 2), 0);
    EXPECT_EQ(ko_rand_range(0.9999999999, 5, 5), 5);
    // the full 32-bit width does not overflow
    EXPECT_EQ(ko_rand_range(0.0, INT32_MIN, INT32_MAX), (double)INT32_MIN);
    EXPECT_EQ(ko_rand_range(4294967295.0 / 4294967296.0, INT32_MIN, INT32_MAX), (double)INT32_MAX);
}

// The default generator lives in registry slot 28 of every engine, seeded with 1.
#include "ko_engine.h"
#include "ko_test_host.h"

// Wrapped in a C function so that the type error is raised inside lua_pcall(); outside a protected
// call it would end the program.
static int call_default_rand(lua_State *L) {
    lua_pushnumber(L, ko_get_default_rand(L)->get_rand());
    return 1;
}

TEST(KoRand, DefaultGeneratorInTheRegistry) {
    ko_test_host_set_project_dir(KO_TEST_DIR);
    ko_engine *engine = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(engine, nullptr);
    lua_State *L = engine->L;
    int top = lua_gettop(L);
    ko_rand *r = ko_get_default_rand(L);
    EXPECT_EQ(lua_gettop(L), top) << "the generator stays owned by the registry";
    EXPECT_EQ(r->get_rand(), 1604930872u / 4294967296.0);
    EXPECT_EQ(ko_get_default_rand(L), r);
    // a damaged slot raises the standard type error
    lua_newtable(L);
    // lua_rawseti() pops the table, which replaces the generator in its slot.
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_DEFAULT_RAND_REF);
    lua_pushcfunction(L, call_default_rand);
    ASSERT_NE(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("expecting a value of type 'rand'"), std::string::npos)
        << lua_tostring(L, -1);
    lua_pop(L, 1);
    ko_destroy_engine(engine);
}
