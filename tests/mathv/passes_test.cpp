// The pass templates driven directly: flat and element passes give the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ko_mathv_core.h"

namespace {

struct op_fma3 {
    static inline float apply(float a, float b, float c) { return a * b - c; }
};

// A float operand of n elements with c components at the given stride, filled from seed.
static ko_mathv_operand walked(std::vector<uint8_t> &store, uint32_t n, uint32_t c, uint32_t stride, float seed) {
    store.assign((size_t)n * stride + 4, 0);
    for (uint32_t k = 0; k < n; k++)
        for (uint32_t j = 0; j < c; j++) {
            float f = seed + (float)(k * 7 + j) * 0.37f;
            memcpy(store.data() + 1 + (size_t)k * stride + j * 4, &f, 4);  // odd offset on purpose
        }
    ko_mathv_operand op;
    memset(&op, 0, sizeof(op));
    op.type_id = KO_VIEW_MT;
    op.base = KO_FLOAT;
    op.size = n;
    op.data = store.data() + 1;
    op.stride = stride;
    op.components = c;
    return op;
}

static std::vector<float> floats_of(const uint8_t *p, uint32_t n, uint32_t c, uint32_t stride) {
    std::vector<float> out;
    for (uint32_t k = 0; k < n; k++)
        for (uint32_t j = 0; j < c; j++) {
            float f;
            memcpy(&f, p + (size_t)k * stride + j * 4, 4);
            out.push_back(f);
        }
    return out;
}

TEST(MathvPasses, ThreeOperandsAgreePackedAndStrided) {
    const uint32_t n = 37, c = 3;
    std::vector<uint8_t> pa, pb, pc, sa, sb, sc;
    ko_mathv_operand packed[3] = {walked(pa, n, c, 12, 1), walked(pb, n, c, 12, -2), walked(pc, n, c, 12, 5)};
    ko_mathv_operand strided[3] = {walked(sa, n, c, 32, 1), walked(sb, n, c, 32, -2), walked(sc, n, c, 32, 5)};
    std::vector<uint8_t> flat_out(n * 12 + 1), elem_out(n * 32 + 1);
    ko_mathv_output fo = {flat_out.data() + 1, 12, n, c, true};
    ko_mathv_output eo = {elem_out.data() + 1, 32, n, c, false};
    ko_mathv_component_pass3<float, float, op_fma3>(packed, fo);
    ko_mathv_component_pass3<float, float, op_fma3>(strided, eo);
    std::vector<float> f = floats_of(fo.data, n, c, 12), e = floats_of(eo.data, n, c, 32);
    ASSERT_EQ(f.size(), e.size());
    EXPECT_EQ(memcmp(f.data(), e.data(), f.size() * 4), 0);
    float a0 = 1, b0 = -2, c0 = 5;
    EXPECT_EQ(f[0], a0 * b0 - c0);

    // A one-component constant broadcast through the element pass.
    ko_mathv_operand mixed[3] = {packed[0], packed[1], packed[2]};
    memset(&mixed[2], 0, sizeof(mixed[2]));
    mixed[2].type_id = LUA_TNUMBER;
    mixed[2].base = KO_FLOAT;
    mixed[2].size = 1;
    mixed[2].components = 1;
    float k = 0.5f;
    memcpy(mixed[2].scratch, &k, 4);
    mixed[2].data = (uint8_t *)mixed[2].scratch;
    ko_mathv_component_pass3<float, float, op_fma3>(mixed, fo);
    std::vector<float> m = floats_of(fo.data, n, c, 12), pa_f = floats_of(packed[0].data, n, c, 12),
                       pb_f = floats_of(packed[1].data, n, c, 12);
    for (size_t i = 0; i < m.size(); i++) EXPECT_EQ(m[i], pa_f[i] * pb_f[i] - 0.5f) << i;
}

}  // namespace
