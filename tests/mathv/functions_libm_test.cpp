// The transcendental functions of float and double views on packed views (flat pass) and
// strided ones: within 1 ulp of the correctly rounded value (the vector library's 1.0-ulp
// bound, which the C library's functions also meet), taken from the next wider precision.
// atan2 likewise (see also vector_runs_test.cpp, with pow).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "../views/engine_fixture.h"
#include "ko_mathv_vecmath.h"
#include "ko_view.h"

// Lua snippets build the operand views and leave operands and results in globals; read_view copies
// these into C++ vectors, and ulps measures each result against a reference computed here. The
// reference starts from the operand as read back from the view, so rounding a number to float when
// it is stored does not count as an error of the function. The globals link script and checks, so
// each run is asserted to succeed before they are read.
typedef EngineTest MathvLibm;

namespace {

// Distance in representable values; equal NaNs are 0 apart.
template <typename S>
int64_t ulps(S a, S b) {
    if (std::isnan(a) && std::isnan(b)) return 0;
    // A NaN on one side alone gives the largest distance, so it fails every bound.
    if (std::isnan(a) || std::isnan(b)) return INT64_MAX;
    if (a == b) return 0;
    typedef typename std::conditional<sizeof(S) == 4, int32_t, int64_t>::type I;
    I ia, ib;
    memcpy(&ia, &a, sizeof(S));
    memcpy(&ib, &b, sizeof(S));
    // map the sign-magnitude bit patterns onto one ordered line
    int64_t la = ia < 0 ? (int64_t)std::numeric_limits<I>::min() - ia : ia;
    // For float, -0.0 is the minimum integer and maps to 0, the smallest negative value maps to -1
    // and the smallest positive one to 1, so those two are 2 apart and crossing zero counts like
    // any other step.
    int64_t lb = ib < 0 ? (int64_t)std::numeric_limits<I>::min() - ib : ib;
    return la > lb ? la - lb : lb - la;
}

struct libm_case {
    const char *name;
    double lo, hi;  // inputs drawn from [lo, hi]
    // The pointer type selects the double overload where the C++ library also has float and long
    // double ones.
    double (*f)(double);            // float results: the double function, rounded to float
    long double (*d)(long double);  // double results: the long double one, rounded
};

float f_atan2(float y, float x) { return (float)atan2((double)y, (double)x); }

}  // namespace

// S must match the view's element type, and the view must have one component, because one S is
// copied per element.
template <typename S>
static std::vector<S> read_view(lua_State *L, const char *global) {
    lua_getglobal(L, global);
    ko_buffer_view *v = ko_check_buffer_view(L, -1);
    std::vector<S> out((size_t)v->size);
    for (int k = 0; k < v->size; k++) memcpy(&out[k], v->buffer->data + v->offset + (size_t)k * v->stride, sizeof(S));
    lua_pop(L, 1);
    return out;
}

TEST_F(MathvLibm, TranscendentalsWithinOneUlpOfTheRoundedValue) {
    const libm_case cases[] = {
        {"sin", -40, 40, sin, sinl},   {"cos", -40, 40, cos, cosl},     {"tan", -3, 3, tan, tanl},
        {"asin", -1, 1, asin, asinl},  {"acos", -1, 1, acos, acosl},    {"atan", -50, 50, atan, atanl},
        {"log", 1e-6, 1e6, log, logl},
    };
    const char *layouts[] = {"packed", "strided"};
    for (bool vector : {true, false}) {
        // The enable call returns the previous state, and the destructor puts it back even when a
        // failed ASSERT leaves the test early.
        struct restore {
            bool was;
            ~restore() { ko_mathv_vec_enable(was); }
        } state = {ko_mathv_vec_enable(vector)};  // off: the C library's functions
        for (const libm_case &c : cases) {
            for (const char *type : {"float", "double"}) {
                for (const char *layout : layouts) {
                    SCOPED_TRACE(std::string(c.name) + " " + type + " " + layout +
                                 (vector ? "" : " without vectors"));
                    bool strided = layout[0] == 's';
                    // The buffer has room for 3n values, so stride 3 spans it with n elements,
                    // while the packed view has 3n and needs the slice to come down to n. The
                    // bounds go through to_string, which prints six decimals: 1e-6 survives as
                    // 0.000001, but a smaller bound would become 0.
                    std::string code = std::string("local n = 3001 local t = '") + type +
                                       "' local esize = t == 'float' and 4 or 8 "
                                       "X = ko.buffer(n * esize * 3):view(t, 0, esize * " +
                                       (strided ? "3" : "1") +
                                       ") X = X:slice(1, n) local x = {} for i = 1, n do x[i] = " +
                                       std::to_string(c.lo) + " + (" + std::to_string(c.hi - c.lo) +
                                       ") * (i - 1) / (n - 1) end X:set(x) R = mathv." + c.name + "(X)";
                    ASSERT_EQ(run(code), "");
                    if (type[0] == 'f') {
                        std::vector<float> x = read_view<float>(L, "X"), r = read_view<float>(L, "R");
                        ASSERT_EQ(x.size(), 3001u);
                        for (size_t k = 0; k < x.size(); k++)
                            EXPECT_LE(ulps(r[k], (float)c.f(x[k])), 1) << "x = " << x[k];
                    } else {
                        std::vector<double> x = read_view<double>(L, "X"), r = read_view<double>(L, "R");
                        ASSERT_EQ(x.size(), 3001u);
                        for (size_t k = 0; k < x.size(); k++)
                            EXPECT_LE(ulps(r[k], (double)c.d((long double)x[k])), 1) << "x = " << x[k];
                    }
                }
            }
        }
    }
}

TEST_F(MathvLibm, Atan2WithinOneUlpOfTheRoundedValue) {
    // The two frequencies differ, so the signs of y and x vary independently and the points fall
    // in all four quadrants.
    ASSERT_EQ(run("local n = 200 Y = ko.buffer(n * 4):view('float') X = ko.buffer(n * 4):view('float') "
                  "YD = ko.buffer(n * 8):view('double') XD = ko.buffer(n * 8):view('double') "
                  "local y, x = {}, {} for i = 1, n do y[i] = math.sin(i * 1.7) * 5 x[i] = math.cos(i * 0.9) * 3 end "
                  "Y:set(y) X:set(x) YD:set(y) XD:set(x) R = mathv.atan2(Y, X) RD = mathv.atan2(YD, XD)"),
              "");
    std::vector<float> y = read_view<float>(L, "Y"), x = read_view<float>(L, "X"), r = read_view<float>(L, "R");
    std::vector<double> yd = read_view<double>(L, "YD"), xd = read_view<double>(L, "XD"),
                        rd = read_view<double>(L, "RD");
    for (size_t k = 0; k < y.size(); k++) {
        EXPECT_LE(ulps(r[k], f_atan2(y[k], x[k])), 1) << k;
        EXPECT_LE(ulps(rd[k], (double)atan2l(yd[k], xd[k])), 1) << k;
    }
}
