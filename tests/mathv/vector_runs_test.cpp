// pow, atan2 and normalize over whole runs: within 1 ulp of the correctly rounded value,
// the special values as the C library gives them, pow(x, 0.5) as the correctly rounded
// square root, and the same bits whatever the layout, the run's length, the place of a
// value in it, and whether the vector functions run or the C library's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "../views/engine_fixture.h"
#include "ko_mathv_vecmath.h"
#include "ko_view.h"

namespace {

template <typename S>
const char *type_name() {
    return sizeof(S) == 4 ? "float" : "double";
}

// Distance in representable values; equal NaNs are 0 apart.
template <typename S>
int64_t ulps(S a, S b) {
    if (std::isnan(a) && std::isnan(b)) return 0;
    if (std::isnan(a) || std::isnan(b)) return INT64_MAX;
    if (a == b) return std::signbit(a) == std::signbit(b) ? 0 : 1;
    typedef typename std::conditional<sizeof(S) == 4, int32_t, int64_t>::type I;
    I ia, ib;
    memcpy(&ia, &a, sizeof(S));
    memcpy(&ib, &b, sizeof(S));
    int64_t la = ia < 0 ? (int64_t)std::numeric_limits<I>::min() - ia : ia;
    int64_t lb = ib < 0 ? (int64_t)std::numeric_limits<I>::min() - ib : ib;
    return la > lb ? la - lb : lb - la;
}

// The same bits, or both NaN.
template <typename S>
bool same(S a, S b) {
    return (std::isnan(a) && std::isnan(b)) || memcmp(&a, &b, sizeof(S)) == 0;
}

// The correctly rounded value, from the next wider precision.
float rounded_pow(float x, float y) { return (float)pow((double)x, (double)y); }
double rounded_pow(double x, double y) { return (double)powl(x, y); }
float rounded_atan2(float y, float x) { return (float)atan2((double)y, (double)x); }
double rounded_atan2(double y, double x) { return (double)atan2l(y, x); }
float libm_pow(float x, float y) { return powf(x, y); }
double libm_pow(double x, double y) { return pow(x, y); }
float libm_atan2(float y, float x) { return atan2f(y, x); }
double libm_atan2(double y, double x) { return atan2(y, x); }

// r is the correctly rounded square root of x > 0: r - h <= sqrt(x) <= r + h for the
// half-distances h to r's neighbours, squared exactly in 128-bit integers (in quarters
// of r's ulp, as the neighbour below a power of two is half as far).
bool is_rounded_root(double x, double r) {
    int ex, er;
    uint64_t mx = (uint64_t)ldexp(frexp(x, &ex), 53), mr = (uint64_t)ldexp(frexp(r, &er), 53);
    int shift = ex + 57 - 2 * er;
    if (shift < 0 || shift > 73) return false;
    typedef unsigned __int128 u128;
    u128 lo = mr == (1ull << 52) ? 4 * mr - 1 : 4 * mr - 2, hi = 4 * mr + 2, xs = (u128)mx << shift;
    return lo * lo <= xs && xs <= hi * hi;
}
bool is_rounded_root(float x, float r) { return r == (float)sqrt((double)x); }  // 53 >= 2 * 24 + 2 bits

// Turns the vector functions off for one scope (or leaves them as they are).
struct vector_state {
    bool was;
    explicit vector_state(bool on) : was(ko_mathv_vec_enable(on)) {}
    ~vector_state() { ko_mathv_vec_enable(was); }
};

}  // namespace

class MathvRuns : public EngineTest {
  protected:
    // Global `name` becomes a view of vals, packed or with `spacing` values per element.
    template <typename S>
    void put(const char *name, const std::vector<S> &vals, int spacing = 1) {
        size_t n = vals.size();
        ASSERT_EQ(run(std::string(name) + " = ko.buffer(" + std::to_string(n * sizeof(S) * spacing) + "):view('" +
                      type_name<S>() + "', 0, " + std::to_string(sizeof(S) * spacing) + "):slice(1, " +
                      std::to_string(n) + ")"),
                  "");
        lua_getglobal(L, name);
        ko_buffer_view *v = ko_check_buffer_view(L, -1);
        ASSERT_EQ((size_t)v->size, n);
        for (size_t k = 0; k < n; k++) memcpy(v->buffer->data + v->offset + k * v->stride, &vals[k], sizeof(S));
        lua_pop(L, 1);
    }
    // The components of every element of global `name`, in order.
    template <typename S>
    std::vector<S> get(const char *name) {
        lua_getglobal(L, name);
        ko_buffer_view *v = ko_check_buffer_view(L, -1);
        std::vector<S> out;
        for (int k = 0; k < v->size; k++)
            for (int j = 0; j < v->components; j++) {
                S s;
                memcpy(&s, v->buffer->data + v->offset + (size_t)k * v->stride + j * sizeof(S), sizeof(S));
                out.push_back(s);
            }
        lua_pop(L, 1);
        return out;
    }

    // f over x and y packed, strided, and into a strided target: the same bits, each
    // within 1 ulp of the rounded value; without the vector functions, the C library's.
    template <typename S>
    void check_run(const char *f, const std::vector<S> &x, const std::vector<S> &y, S (*rounded)(S, S),
                   S (*libm)(S, S), bool vector) {
        put("X", x);
        put("Y", y);
        put("XS", x, 3);
        put("YS", y, 3);
        put("T", std::vector<S>(x.size()), 2);
        ASSERT_EQ(run(std::string("R = mathv.") + f + "(X, Y) RS = mathv." + f + "(XS, YS) T:" + f + "(XS, Y)"), "");
        std::vector<S> r = get<S>("R"), rs = get<S>("RS"), t = get<S>("T");
        ASSERT_EQ(r.size(), x.size());
        for (size_t k = 0; k < x.size(); k++) {
            SCOPED_TRACE(std::string(f) + " " + type_name<S>() + (vector ? "" : " without vectors") +
                         " x = " + std::to_string(x[k]) + " y = " + std::to_string(y[k]));
            ASSERT_TRUE(same(r[k], rs[k]) && same(r[k], t[k]));
            EXPECT_LE(ulps(r[k], rounded(x[k], y[k])), 1);
            bool half = f[0] == 'p' && y[k] == S(0.5);
            if (!vector && !half) {
                EXPECT_TRUE(same(r[k], libm(x[k], y[k])));
            }
        }
    }

    template <typename S>
    void within_one_ulp(bool vector) {
        vector_state vs(vector);
        std::mt19937_64 rng(38);
        std::uniform_real_distribution<double> u(0, 1);
        const int n = 4001;
        std::vector<S> x(n), y(n);
        for (int k = 0; k < n; k++) {
            x[k] = (S)exp(log(1e-3) + u(rng) * log(1e6));
            y[k] = (S)(u(rng) * 24 - 12);
            if (k % 7 == 0) y[k] = S(0.5);
            if (k % 11 == 0) {  // negative bases take integer exponents
                x[k] = -x[k];
                y[k] = std::round(y[k]);
            }
        }
        check_run<S>("pow", x, y, rounded_pow, libm_pow, vector);
        for (int k = 0; k < n; k++) {
            x[k] = (S)((u(rng) * 2 - 1) * pow(10.0, u(rng) * 12 - 6));
            y[k] = (S)((u(rng) * 2 - 1) * pow(10.0, u(rng) * 12 - 6));
        }
        check_run<S>("atan2", y, x, rounded_atan2, libm_atan2, vector);
    }

    // Every pair of special values, each as the C library gives it where the result is
    // NaN, infinite or zero, else within 1 ulp of the rounded value.
    template <typename S>
    void special_values(bool vector) {
        vector_state vs(vector);
        const double inf = INFINITY, nan = NAN;
        const double g[] = {0,    -0.0, 1,     -1,     inf,    -inf,   nan,     -nan,   0.5,    -0.5,
                            2,    -2,   3,     -3,     1.5,    -1.5,   1e-310,  -1e-310, 1e-40, -1e-40,
                            3e38, -3e38, 1e300, -1e300, 0.999999, 1.000001, 1025, -1025,   4e9,   2147483649.0};
        std::vector<S> x, y;
        for (double a : g)
            for (double b : g) x.push_back((S)a), y.push_back((S)b);
        for (const char *f : {"pow", "atan2"}) {
            put("X", x);
            put("Y", y);
            put("XS", x, 2);
            put("YS", y, 2);
            ASSERT_EQ(run(std::string("R = mathv.") + f + "(X, Y) RS = mathv." + f + "(XS, YS)"), "");
            std::vector<S> r = get<S>("R"), rs = get<S>("RS");
            bool pw = f[0] == 'p';
            for (size_t k = 0; k < x.size(); k++) {
                SCOPED_TRACE(std::string(f) + " " + type_name<S>() + (vector ? "" : " without vectors") + " (" +
                             std::to_string(x[k]) + ", " + std::to_string(y[k]) + ")");
                S lib = pw ? libm_pow(x[k], y[k]) : libm_atan2(x[k], y[k]);
                S rounded = pw ? rounded_pow(x[k], y[k]) : rounded_atan2(x[k], y[k]);
                EXPECT_TRUE(same(r[k], rs[k]));
                if (std::isnan(lib) || std::isinf(lib) || lib == 0)
                    EXPECT_TRUE(same(r[k], lib)) << r[k] << " against " << lib;
                else
                    EXPECT_LE(ulps(r[k], rounded), 1) << r[k] << " against " << rounded;
            }
        }
    }

    // pow(x, 0.5) for an edge table and random bit patterns, the exponent given as a
    // number, as a view of 0.5 and as a view where every other exponent is 0.5: the same
    // bits with the vector functions and without, the C library's pow for NaN, negatives,
    // zeros and infinities, and the correctly rounded root for every other value.
    template <typename S>
    void square_root_path() {
        typedef typename std::conditional<sizeof(S) == 4, uint32_t, uint64_t>::type U;
        const S inf = std::numeric_limits<S>::infinity();
        std::vector<S> x = {0,
                            -S(0),
                            inf,
                            -inf,
                            std::numeric_limits<S>::quiet_NaN(),
                            -std::numeric_limits<S>::quiet_NaN(),
                            -1,
                            -std::numeric_limits<S>::denorm_min(),
                            std::numeric_limits<S>::denorm_min(),
                            std::numeric_limits<S>::min(),
                            std::numeric_limits<S>::min() * (1 - std::numeric_limits<S>::epsilon()),
                            std::numeric_limits<S>::max(),
                            -std::numeric_limits<S>::max(),
                            1,
                            2,
                            4,
                            0.25,
                            3};
        std::mt19937_64 rng(5);
        while (x.size() < 100003) {
            U bits = (U)rng();
            S s;
            memcpy(&s, &bits, sizeof(S));
            x.push_back(s);
        }
        std::vector<S> halves(x.size(), S(0.5)), mixed(x.size());
        for (size_t k = 0; k < x.size(); k++) mixed[k] = k % 2 ? S(0.5) : S(2);
        put("X", x);
        put("H", halves);
        put("M", mixed);
        put("XS", x, 3);
        std::vector<S> runs[2][4];
        for (int v = 0; v < 2; v++) {
            vector_state vs(v == 1);
            ASSERT_EQ(run("A = mathv.pow(X, 0.5) B = mathv.pow(X, H) C = mathv.pow(X, M) D = mathv.pow(XS, 0.5)"), "");
            runs[v][0] = get<S>("A"), runs[v][1] = get<S>("B"), runs[v][2] = get<S>("C"), runs[v][3] = get<S>("D");
        }
        const std::vector<S> &r = runs[0][0];
        for (size_t k = 0; k < x.size(); k++) {
            SCOPED_TRACE(std::string(type_name<S>()) + " pow(" + std::to_string(x[k]) + ", 0.5)");
            for (int v = 0; v < 2; v++) {
                ASSERT_TRUE(same(runs[v][0][k], r[k]) && same(runs[v][1][k], r[k]) && same(runs[v][3][k], r[k]));
                if (k % 2) {
                    ASSERT_TRUE(same(runs[v][2][k], r[k]));
                }
            }
            S lib = libm_pow(x[k], S(0.5));
            if (std::isnan(x[k]) || x[k] < 0 || x[k] == 0 || std::isinf(x[k])) {
                EXPECT_TRUE(same(r[k], lib)) << r[k] << " against " << lib;
                EXPECT_FALSE(std::signbit(r[k]) && !std::isnan(r[k]));
            } else {
                EXPECT_TRUE(is_rounded_root(x[k], r[k])) << r[k];
                EXPECT_LE(ulps(r[k], lib), 1);
            }
        }
    }

    // Every length from 1 to 19, packed, strided, with a number exponent, into a
    // strided target and in place: the bits of the same values in the longest run.
    template <typename S>
    void tails_and_layouts(bool vector) {
        vector_state vs(vector);
        const int n = 19;
        std::vector<S> x(n), y(n, S(1.7));
        for (int k = 0; k < n; k++) x[k] = S(0.3) + S(k) * S(0.77) - (k % 3 == 0 ? S(9) : S(0));
        for (const char *f : {"pow", "atan2"}) {
            std::vector<S> xs = x;
            if (f[0] == 'p')
                for (S &s : xs) s = std::fabs(s);
            put("X", xs);
            put("Y", y);
            put("XS", xs, 3);
            ASSERT_EQ(run(std::string("F = mathv.") + f + "(X, Y)"), "");
            std::vector<S> full = get<S>("F");
            for (int len = 1; len <= n; len++) {
                SCOPED_TRACE(std::string(f) + " " + type_name<S>() + (vector ? "" : " without vectors") +
                             " length " + std::to_string(len));
                std::string l = std::to_string(len);
                ASSERT_EQ(run("local x, y, xs = X:slice(1, " + l + "), Y:slice(1, " + l + "), XS:slice(1, " + l +
                              ") A = mathv." + f + "(x, y) B = mathv." + f + "(xs, 1.7) C = mathv." + f +
                              "(x, 1.7) T = ko.buffer(" + l + " * 32):view('" + type_name<S>() +
                              "', 0, 32):slice(1, " + l + ") T:" + f + "(xs, y) W = mathv." + f +
                              "(x, 0) W:set(x) W:" + f + "(W, y)"),
                          "");
                for (const char *g : {"A", "B", "C", "T", "W"}) {
                    std::vector<S> r = get<S>(g);
                    ASSERT_EQ(r.size(), (size_t)len) << g;
                    for (int k = 0; k < len; k++) EXPECT_TRUE(same(r[k], full[k])) << g << " at " << k;
                }
            }
        }
    }

    // Writes vals over the components of global view `name`, element after element.
    template <typename S>
    void fill(const char *name, const std::vector<S> &vals) {
        lua_getglobal(L, name);
        ko_buffer_view *v = ko_check_buffer_view(L, -1);
        ASSERT_EQ((size_t)v->size * v->components, vals.size());
        for (size_t i = 0; i < vals.size(); i++)
            memcpy(v->buffer->data + v->offset + (i / v->components) * v->stride + (i % v->components) * sizeof(S),
                   &vals[i], sizeof(S));
        lua_pop(L, 1);
    }

    // normalize of packed views (the vector run) and strided ones (the element pass), new
    // and in place, over lengths around the block and vector widths, with zero, tiny,
    // huge and NaN vectors: the same bits as 1 / sqrt(x * x + y * y + ...) times each
    // component.
    template <typename S, int N>
    void normalize_case() {
        std::mt19937_64 rng(N);
        std::uniform_real_distribution<double> u(-3, 3);
        const std::string vt = std::string(sizeof(S) == 4 ? "" : "d") + "vec" + std::to_string(N);
        const int size = N * (int)sizeof(S);
        for (int count : {1, 7, 8, 9, 255, 256, 257, 1000}) {
            SCOPED_TRACE(vt + " count " + std::to_string(count));
            std::vector<S> v((size_t)count * N);
            for (size_t i = 0; i < v.size(); i++) v[i] = (S)u(rng);
            for (int k = 0; k < count; k += 5) {
                int kind = k / 5 % 5;
                for (int i = 0; i < N; i++) {
                    S &s = v[(size_t)k * N + i];
                    if (kind == 0) s = 0;
                    if (kind == 1) s *= sizeof(S) == 4 ? S(1e-30) : S(1e-200);
                    if (kind == 2) s *= sizeof(S) == 4 ? S(1e30) : S(1e200);
                    if (kind == 3 && i == N - 1) s = std::numeric_limits<S>::quiet_NaN();
                }
            }
            const std::string c = std::to_string(count);
            ASSERT_EQ(run("P = ko.buffer(" + c + " * " + std::to_string(size) + "):view('" + vt + "') S = ko.buffer(" +
                          c + " * " + std::to_string(size + 8) + "):view('" + vt + "', 0, " +
                          std::to_string(size + 8) + ")"),
                      "");
            fill("P", v);
            fill("S", v);
            ASSERT_EQ(run("R = mathv.normalize(P) RS = mathv.normalize(S) W = mathv.normalize(P) W:set(P) "
                          "W:normalize(W) S:normalize(S)"),
                      "");
            std::vector<S> r = get<S>("R"), rs = get<S>("RS"), w = get<S>("W"), ws = get<S>("S");
            ASSERT_EQ(r.size(), v.size());
            for (int k = 0; k < count; k++) {
                const S *x = &v[(size_t)k * N];
                S d = x[0] * x[0];
                for (int i = 1; i < N; i++) d += x[i] * x[i];
                S inv = S(1) / std::sqrt(d);
                for (int i = 0; i < N; i++) {
                    size_t at = (size_t)k * N + i;
                    S e = x[i] * inv;
                    EXPECT_EQ(memcmp(&r[at], &e, sizeof(S)), 0) << "packed " << k << "." << i << ": " << r[at]
                                                                << " against " << e;
                    EXPECT_EQ(memcmp(&rs[at], &e, sizeof(S)), 0) << "strided " << k << "." << i;
                    EXPECT_EQ(memcmp(&w[at], &e, sizeof(S)), 0) << "packed in place " << k << "." << i;
                    EXPECT_EQ(memcmp(&ws[at], &e, sizeof(S)), 0) << "strided in place " << k << "." << i;
                }
            }
        }
    }
};

TEST_F(MathvRuns, PowAndAtan2WithinOneUlpOfTheRoundedValue) {
    for (bool vector : {true, false}) {
        within_one_ulp<float>(vector);
        within_one_ulp<double>(vector);
    }
}

TEST_F(MathvRuns, SpecialValuesAsTheCLibraryGivesThem) {
    for (bool vector : {true, false}) {
        special_values<float>(vector);
        special_values<double>(vector);
    }
}

TEST_F(MathvRuns, PowOfOneHalfIsTheCorrectlyRoundedRoot) {
    square_root_path<float>();
    square_root_path<double>();
}

TEST_F(MathvRuns, EveryLengthAndLayoutGivesTheSameBits) {
    for (bool vector : {true, false}) {
        tails_and_layouts<float>(vector);
        tails_and_layouts<double>(vector);
    }
}

// A target one value ahead of its operand, in one buffer: each result is written before
// the next value is read, as the element order has it, so every value is pow of the
// result before it.
TEST_F(MathvRuns, AnOverlappingTargetRunsInElementOrder) {
    for (bool vector : {true, false}) {
        vector_state vs(vector);
        ASSERT_EQ(run("local n = 40 V = ko.buffer(4 * n):view('float') V:set(1.25) local y = "
                      "ko.buffer(4 * (n - 1)):view('float') y:set(1.1) V:slice(2, n - 1):pow(V:slice(1, n - 1), y) "
                      "local e = ko.buffer(4):view('float') e:set(1.25) E = {} for i = 1, n do E[i] = e[1] "
                      "e:pow(e, 1.1) end"),
                  "");
        std::vector<float> v = get<float>("V");
        lua_getglobal(L, "E");
        for (int i = 0; i < 40; i++) {
            lua_rawgeti(L, -1, i + 1);
            EXPECT_EQ(v[i], (float)lua_tonumber(L, -1)) << i;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
}

TEST_F(MathvRuns, NormalizeOfPackedViewsAsTheElementPass) {
    normalize_case<float, 2>();
    normalize_case<float, 3>();
    normalize_case<float, 4>();
    normalize_case<double, 2>();
    normalize_case<double, 3>();
    normalize_case<double, 4>();
}
