// Float noise views against direct single-precision GLM calls on the same points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/noise.hpp>

#include "../views/engine_fixture.h"
#include "ko_view.h"

// Scripts run the noise functions over views, and the tests recompute each element with GLM from
// the positions read back out of those views. Reading them back matters because the stored values,
// not the Lua numbers, are what the noise functions saw. Comparisons are exact, so a view function
// has to give the very value of the single-precision call, including where its operand or result
// is double.
typedef EngineTest MathvNoiseGlm;

namespace {

// The floats of the float view a global names, in element order.
std::vector<float> floats_of(lua_State *L, const char *global) {
    lua_getglobal(L, global);
    ko_buffer_view *v = ko_check_buffer_view(L, -1);
    std::vector<float> out;
    // The view stays on the stack while p is in use and is popped after the last read.
    const uint8_t *p = v->buffer->data + v->offset;
    for (int k = 0; k < v->size; k++)
        for (int j = 0; j < v->components; j++) {
            float f;
            // Elements are stride bytes apart, but the components inside one are adjacent floats.
            memcpy(&f, p + (size_t)k * v->stride + j * 4, 4);
            out.push_back(f);
        }
    lua_pop(L, 1);
    return out;
}

// D must be the component count of the view p came from; element k then starts at k * D, so for D
// = 3 element 2 is values 6 to 8.
template <int D>
glm::vec<D, float> point_at(const std::vector<float> &p, int k) {
    glm::vec<D, float> v;
    for (int i = 0; i < D; i++) v[i] = p[(size_t)k * D + i];
    return v;
}

}  // namespace

TEST_F(MathvNoiseGlm, FloatViewsEqualSinglePrecisionGlm) {
    const char *types[] = {"float", "vec2", "vec3", "vec4"};
    for (int d = 1; d <= 4; d++) {
        SCOPED_TRACE(types[d - 1]);
        // positions over several lattice cells, periods of 1 to 6, both in float views
        std::string code = std::string("local n = 50 P = ko.buffer(n * 4 * ") + std::to_string(d) + "):view('" +
                           types[d - 1] + "') R = ko.buffer(n * 4 * " + std::to_string(d) + "):view('" +
                           types[d - 1] + "') local p, r = {}, {} for i = 1, n * " + std::to_string(d) +
                           " do p[i] = math.sin(i * 12.9898) * 9.5 r[i] = 1 + i % 6 end P:set(p) R:set(r) "
                           "PLAIN = mathv.perlin(P) PERIODIC = mathv.perlin(P, R) SIMPLEX = mathv.simplex(P)";
        ASSERT_EQ(run(code), "");
        std::vector<float> p = floats_of(L, "P"), r = floats_of(L, "R");
        std::vector<float> plain = floats_of(L, "PLAIN"), periodic = floats_of(L, "PERIODIC"),
                           simplex = floats_of(L, "SIMPLEX");
        ASSERT_EQ(plain.size(), 50u);
        for (int k = 0; k < 50; k++) {
            float want_plain, want_periodic, want_simplex;
            // The vector size is a template argument, so the loop variable d has to be turned into
            // a constant by a case for each dimension.
            switch (d) {
                case 1: {
                    // One-dimensional noise is expected to be the two-dimensional noise along y =
                    // 0. The y period is 1 because GLM takes the lattice position modulo the
                    // period, and a period of 0 would give NaN.
                    glm::vec2 q(p[k], 0.0f), rep(r[k], 1.0f);
                    want_plain = glm::perlin(q);
                    want_periodic = glm::perlin(q, rep);
                    want_simplex = glm::simplex(q);
                    break;
                }
                case 2:
                    want_plain = glm::perlin(point_at<2>(p, k));
                    want_periodic = glm::perlin(point_at<2>(p, k), point_at<2>(r, k));
                    want_simplex = glm::simplex(point_at<2>(p, k));
                    break;
                case 3:
                    want_plain = glm::perlin(point_at<3>(p, k));
                    want_periodic = glm::perlin(point_at<3>(p, k), point_at<3>(r, k));
                    want_simplex = glm::simplex(point_at<3>(p, k));
                    break;
                default:
                    want_plain = glm::perlin(point_at<4>(p, k));
                    want_periodic = glm::perlin(point_at<4>(p, k), point_at<4>(r, k));
                    want_simplex = glm::simplex(point_at<4>(p, k));
                    break;
            }
            // There is no tolerance: a sum done in another order or in double precision could
            // already differ in the last bit.
            EXPECT_EQ(plain[k], want_plain) << "element " << k;
            EXPECT_EQ(periodic[k], want_periodic) << "element " << k;
            EXPECT_EQ(simplex[k], want_simplex) << "element " << k;
        }
    }
}

TEST_F(MathvNoiseGlm, DoubleSimplexIsTheFloatNoiseWidened) {
    ASSERT_EQ(run("D = ko.buffer(8 * 3 * 20):view('dvec3') local p = {} for i = 1, 60 do p[i] = math.cos(i * 7.1) * 5.3 "
                  "end D:set(p) S = mathv.simplex(D)"),
              "");
    lua_getglobal(L, "D");
    ko_buffer_view *d = ko_check_buffer_view(L, -1);
    lua_getglobal(L, "S");
    ko_buffer_view *s = ko_check_buffer_view(L, -1);
    // Checked before the loop, which copies eight bytes per result.
    ASSERT_EQ(s->type, KO_DOUBLE);
    for (int k = 0; k < 20; k++) {
        double pos[3], got;
        memcpy(pos, d->buffer->data + d->offset + (size_t)k * d->stride, sizeof(pos));
        memcpy(&got, s->buffer->data + s->offset + (size_t)k * s->stride, sizeof(got));
        // The coordinates are narrowed before the noise is computed, not after. Widening the float
        // result to double is exact, so equality also shows that no double-precision digits were
        // added.
        float want = glm::simplex(glm::vec3((float)pos[0], (float)pos[1], (float)pos[2]));
        EXPECT_EQ(got, (double)want) << "element " << k;
    }
    lua_pop(L, 2);
}
