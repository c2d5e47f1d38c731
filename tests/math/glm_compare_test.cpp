// Operators and math functions, run through Lua, against the same computations done
// with GLM directly (and, where GLM's formula differs, against the engine's own).
#define GLM_ENABLE_EXPERIMENTAL
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/noise.hpp>
#include <glm/gtx/euler_angles.hpp>

#include "ko_engine.h"
#include "ko_math.h"
#include "ko_test_host.h"

namespace {

// Gives each test its own engine, with operands stored as Lua globals under the names of the C++
// constants below the class. A check can then write the same expression twice, once as Lua text
// and once in C++. expect_value() joins the two: eval() runs the text and copies out the
// components, which are compared one by one with the C++ result.
class MathVsGlm : public ::testing::Test {
  protected:
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;

    void SetUp() override {
        ko_test_host_set_project_dir(KO_TEST_DIR);
        engine = ko_init_engine(true, 0, nullptr);
        // A fatal failure in SetUp() makes gtest skip the test body, so no test runs with a null
        // engine.
        ASSERT_NE(engine, nullptr);
        L = engine->L;
        // These numbers repeat the constants below the class and must change together with them,
        // or the comparisons fail for reasons that have nothing to do with the operators.
        run("V2 = math.vec2(0.3, -1.7) "
            "V3 = math.vec3(1.25, -0.5, 2.75) "
            "V4 = math.vec4(-0.75, 1.5, 0.125, 3) "
            "M2 = math.mat2(1.5, -2, 0.25, 3) "
            "M3 = math.mat3(2, 0.5, -1, 0.25, 3, 0.75, -0.5, 1, 1.5) "
            "M4 = math.mat4(1, 0.5, 0, 0.25, -0.5, 2, 0.75, 0, 0.125, -1, 1.5, 0.5, 3, -2, 1, 1) "
            "B2 = math.mat2(0.5, 1, -1, 2) "
            "B3 = math.mat3(1, 2, 0, -1, 0.5, 1, 0, 1, 3) "
            "B4 = math.mat4(2, 0, 1, 0, 0, 1, 0, 0.5, -1, 0, 1, 0, 0.25, 2, 0, 3) "
            "Q = math.quat(0.8, 0.1, -0.4, 0.3) "
            "P = math.quat(0.2, 0.9, 0.3, -0.2)");
    }
    void TearDown() override { ko_destroy_engine(engine); }

    // The assertions return only from this helper. A calling test goes on after a failed chunk,
    // though it is already marked as failed.
    void run(const std::string &code) {
        ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0) << lua_tostring(L, -1);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
    }

    // Components of the value an expression gives, with its type checked.
    std::vector<double> eval(const std::string &expr, int type) {
        // The "return " prefix turns a bare expression into a chunk that yields its value.
        std::string code = "return " + expr;
        EXPECT_EQ(luaL_loadstring(L, code.c_str()), 0) << expr;
        if (lua_pcall(L, 0, 1, 0) != 0) {
            // The empty vector returned after an error then fails the size check in
            // expect_value(), so no component is read.
            ADD_FAILURE() << expr << ": " << lua_tostring(L, -1);
            lua_pop(L, 1);
            return {};
        }
        EXPECT_EQ(ko_get_type(L, -1), type) << expr;
        std::vector<double> out;
        // The count comes from the type actually returned, not the expected one, so a mismatch
        // reported above still reads only as many components as the value has.
        int n = ko_value_components(ko_get_type(L, -1));
        const double *p = (const double *)lua_touserdata(L, -1);
        // The components are copied out before the pop, since Lua may collect the userdata once
        // nothing refers to it.
        for (int i = 0; i < n; i++) out.push_back(p[i]);
        lua_pop(L, 1);
        return out;
    }

    // Like eval() for plain numbers. An error adds a failure before NAN is returned, so even a
    // check that expects NaN cannot hide it.
    double number(const std::string &expr) {
        std::string code = "return " + expr;
        EXPECT_EQ(luaL_loadstring(L, code.c_str()), 0) << expr;
        if (lua_pcall(L, 0, 1, 0) != 0) {
            ADD_FAILURE() << expr << ": " << lua_tostring(L, -1);
            lua_pop(L, 1);
            return NAN;
        }
        // lua_tonumber() gives 0 for a value that is not convertible to a number, so an expected 0
        // alone would not prove the type.
        double d = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return d;
    }

    // Reads the expected value as a row of doubles, so T must consist of nothing else and use the
    // same component order as the Lua value. A ko_mat3, for example, gives 72 / 8 = 9 components.
    // Callers convert GLM results to the ko_ types for that reason.
    template <typename T>
    void expect_value(const std::string &expr, int type, const T &expected, double eps = 0) {
        std::vector<double> got = eval(expr, type);
        const double *e = (const double *)&expected;
        size_t n = sizeof(T) / sizeof(double);
        ASSERT_EQ(got.size(), n) << expr;
        for (size_t i = 0; i < n; i++) {
            // An eps of 0 asks for exact equality, which is the default; a tolerance is for
            // results where the two sides may round differently. With exact equality 0 and -0
            // match, and NaN matches nothing.
            if (eps == 0) EXPECT_EQ(got[i], e[i]) << expr << " component " << i;
            else EXPECT_NEAR(got[i], e[i], eps) << expr << " component " << i;
        }
    }
};

const ko_vec2 V2(0.3, -1.7);
const ko_vec3 V3(1.25, -0.5, 2.75);
const ko_vec4 V4(-0.75, 1.5, 0.125, 3);
const ko_mat2 M2(1.5, -2, 0.25, 3);
// GLM fills matrices column by column, so the first column here is (2, 0.5, -1).
const ko_mat3 M3(2, 0.5, -1, 0.25, 3, 0.75, -0.5, 1, 1.5);
const ko_mat4 M4(1, 0.5, 0, 0.25, -0.5, 2, 0.75, 0, 0.125, -1, 1.5, 0.5, 3, -2, 1, 1);
const ko_mat2 B2(0.5, 1, -1, 2);
const ko_mat3 B3(1, 2, 0, -1, 0.5, 1, 0, 1, 3);
const ko_mat4 B4(2, 0, 1, 0, 0, 1, 0, 0.5, -1, 0, 1, 0, 0.25, 2, 0, 3);
const ko_quat Q(0.8, 0.1, -0.4, 0.3);  // GLM's constructor takes w first too
const ko_quat P(0.2, 0.9, 0.3, -0.2);

TEST_F(MathVsGlm, VectorMatrixProducts) {
    // A vector on the left is a row, so each result is its dot product with a column: 0.3 * 1.5 +
    // 1.7 * 2 = 3.85 and 0.3 * 0.25 - 1.7 * 3 = -5.025. With the matrix first the result is about
    // (0.025, -5.7), so swapped operands would show.
    expect_value("V2 * M2", KO_VEC2_MT, ko_vec2(V2 * M2));
    expect_value("M2 * V2", KO_VEC2_MT, ko_vec2(M2 * V2));
    expect_value("V3 * M3", KO_VEC3_MT, ko_vec3(V3 * M3));
    expect_value("M3 * V3", KO_VEC3_MT, ko_vec3(M3 * V3));
    expect_value("V4 * M4", KO_VEC4_MT, ko_vec4(V4 * M4));
    expect_value("M4 * V4", KO_VEC4_MT, ko_vec4(M4 * V4));
    expect_value("M2 * B2", KO_MAT2_MT, ko_mat2(M2 * B2));
    expect_value("M3 * B3", KO_MAT3_MT, ko_mat3(M3 * B3));
    expect_value("M4 * B4", KO_MAT4_MT, ko_mat4(M4 * B4));
    // Matrix products depend on the order, so the pair is checked both ways round.
    expect_value("B4 * M4", KO_MAT4_MT, ko_mat4(B4 * M4));
}

TEST_F(MathVsGlm, DivisionByMatrices) {
    // Dividing by a matrix means multiplying by its inverse from the right.
    expect_value("V3 / M3", KO_VEC3_MT, ko_vec3(V3 / M3));
    expect_value("V4 / M4", KO_VEC4_MT, ko_vec4(V4 / M4));
    expect_value("M3 / B3", KO_MAT3_MT, ko_mat3(M3 / B3));
    expect_value("M4 / B4", KO_MAT4_MT, ko_mat4(M4 / B4));
    // mat2 divides by the determinant, where GLM multiplies by its reciprocal
    expect_value("V2 / M2", KO_VEC2_MT, ko_vec2(V2 / M2), 1e-15);
    expect_value("M2 / B2", KO_MAT2_MT, ko_mat2(M2 / B2), 1e-15);
    // The same quotient again, now without a tolerance, against the engine's own inverse. The
    // determinant of M2 is 1.5 * 3 + 2 * 0.25 = 5, and dividing by 5 can differ in the last bit
    // from multiplying by a rounded 0.2.
    expect_value("V2 / M2", KO_VEC2_MT, ko_vec2(V2 * ko_mat2_inverse(M2)));
}

TEST_F(MathVsGlm, ScalarAndComponentForms) {
    expect_value("2.5 * M3", KO_MAT3_MT, ko_mat3(2.5 * M3));
    expect_value("M4 / 3", KO_MAT4_MT, ko_mat4(M4 / 3.0));
    // A scalar over a matrix divides component by component and does not invert: 3 / M2 is (2,
    // -1.5, 12, 1).
    expect_value("3 / M2", KO_MAT2_MT, ko_mat2(3.0 / M2));
    // The scalar is subtracted from all nine components, not just from the diagonal.
    expect_value("M3 - 1", KO_MAT3_MT, ko_mat3(M3 - 1.0));
    expect_value("1 - M3", KO_MAT3_MT, ko_mat3(1.0 - M3));
    expect_value("M4 + B4", KO_MAT4_MT, ko_mat4(M4 + B4));
    expect_value("-M4", KO_MAT4_MT, ko_mat4(-M4));
    // Two vectors multiply component by component, giving (0.5625, 2.25, 0.015625, 9) and not a
    // dot product.
    expect_value("V4 * V4", KO_VEC4_MT, ko_vec4(V4 * V4));
    // The swizzle gives (2.75, 1.25, -0.5), so the last two quotients are -0.5 / 1.25 = -0.4 and
    // 2.75 / -0.5 = -5.5.
    expect_value("V3 / V3.zxy", KO_VEC3_MT, ko_vec3(V3 / ko_vec3(V3.z, V3.x, V3.y)));
    expect_value("0.5 - V2", KO_VEC2_MT, ko_vec2(0.5 - V2));
    expect_value("V4 / 4", KO_VEC4_MT, ko_vec4(V4 / 4.0));
}

TEST_F(MathVsGlm, QuaternionProductsAndRotations) {
    // Quaternion products depend on the order too, so both are checked. Q is not a unit
    // quaternion, its squared length being 0.9, so a hidden normalisation would change the result.
    expect_value("Q * P", KO_QUAT_MT, ko_quat(Q * P));
    expect_value("P * Q", KO_QUAT_MT, ko_quat(P * Q));
    expect_value("Q * V3", KO_VEC3_MT, ko_vec3(Q * V3));
    // With the vector on the left GLM rotates by the inverse quaternion.
    expect_value("V3 * Q", KO_VEC3_MT, ko_vec3(V3 * Q));
    // Only x, y and z are rotated; w passes through unchanged.
    expect_value("Q * V4", KO_VEC4_MT, ko_vec4(Q * V4));
    expect_value("V4 * Q", KO_VEC4_MT, ko_vec4(V4 * Q));
    // A vec2 is rotated as a vec3 with z = 0, and the z of the result is dropped.
    ko_vec3 r2 = Q * ko_vec3(V2, 0);
    expect_value("Q * V2", KO_VEC2_MT, ko_vec2(r2.x, r2.y));
    expect_value("2 * Q", KO_QUAT_MT, ko_quat(2.0 * Q));
    // The inverse is the conjugate divided by the squared length, so w becomes 0.8 / 0.9. The
    // conjugate alone would be right only for unit quaternions.
    expect_value("math.inverse(Q)", KO_QUAT_MT, ko_quat(glm::inverse(Q)));
}

TEST_F(MathVsGlm, QuaternionConversions) {
    expect_value("math.mat3(Q)", KO_MAT3_MT, ko_mat3(glm::mat3_cast(Q)));
    expect_value("math.mat4(P)", KO_MAT4_MT, ko_mat4(glm::mat4_cast(P)));
    ko_quat u = glm::normalize(Q);
    // std::to_string() keeps six decimals, so U is only close to u.
    run("U = math.quat(" + std::to_string(u.w) + "," + std::to_string(u.x) + "," + std::to_string(u.y) + "," +
        std::to_string(u.z) + ")");
    // The rounded value is read back from Lua, so both sides of the exact comparisons below start
    // from the same bits. The vector from eval() lives until the end of this statement, long
    // enough for the load.
    ko_quat uu = ko_load_value<ko_quat>((const double *)&eval("U", KO_QUAT_MT)[0]);
    expect_value("math.quat(math.mat3(U))", KO_QUAT_MT, ko_quat(glm::quat_cast(glm::mat3_cast(uu))));
    expect_value("math.quat(math.mat4(U))", KO_QUAT_MT, ko_quat(glm::quat_cast(glm::mat4_cast(uu))));
    // M3 is no rotation, so this compares the bare formula. The trace of 6.5 makes w the largest
    // part, sqrt(7.5) / 2, or about 1.369.
    expect_value("math.quat(M3)", KO_QUAT_MT, ko_quat(glm::quat_cast(M3)));
    expect_value("math.quat(0.3, -1.1, 2.2)", KO_QUAT_MT, ko_quat(ko_vec3(0.3, -1.1, 2.2)));
    // An angle and an axis: half the angle, 0.45, goes into the cosine and sine, and the axis is
    // used at its given length.
    expect_value("math.quat(0.9, V3)", KO_QUAT_MT, ko_quat(std::cos(0.45), V3 * std::sin(0.45)));
}

TEST_F(MathVsGlm, QuaternionFieldsUseTheirOwnFormulas) {
    // GLM special-cases these; the engine's values follow the plain formulas.
    ko_quat q = glm::normalize(Q);
    // Stored straight into a userdata, because a trip through decimal text could lose bits that
    // the exact comparisons below need.
    ko_store_value((double *)lua_newuserdata(L, sizeof(ko_quat)), q);
    ko_set_metatable(L, nullptr, KO_QUAT_MT);
    lua_setglobal(L, "N");
    EXPECT_EQ(number("N.angle"), 2 * std::acos(q.w));
    EXPECT_EQ(number("N.pitch"), std::atan2(2 * (q.y * q.z + q.w * q.x), q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z));
    EXPECT_EQ(number("N.yaw"), std::asin(-2 * (q.x * q.z - q.w * q.y)));
    EXPECT_EQ(number("N.roll"), glm::roll(q));
    // Where GLM picks another formula for the same quantity, only a tolerance is possible.
    EXPECT_NEAR(number("N.angle"), glm::angle(q), 1e-12);
    ko_vec3 axis = glm::axis(q);
    expect_value("N.axis", KO_VEC3_MT, axis, 1e-12);
    // pitch of a quaternion whose atan2 arguments are both zero: plain atan2(0, 0) = 0
    EXPECT_EQ(number("math.quat(0, 1, 0, 0).pitch"), std::atan2(0.0, -0.0 + 0.0 - 1.0 + 0.0));
    // yaw is not clamped
    EXPECT_TRUE(std::isnan(number("math.quat(1, 0, 1, 0).yaw")));
    // two-vector quaternion: normalised (cross, 1 + dot)
    ko_vec3 a(1, 2, 3), b(-2, 0.5, 1);
    // The cross product is (0.5, -7, 4.5) and the dot product 2, so w is 3 and the length
    // sqrt(78.5). The two input vectors are not normalised first.
    ko_vec3 c = glm::cross(a, b);
    double w = 1 + glm::dot(a, b);
    double len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z + w * w);
    expect_value("math.quat(math.vec3(1, 2, 3), math.vec3(-2, 0.5, 1))", KO_QUAT_MT,
                 ko_quat(w / len, c.x / len, c.y / len, c.z / len));
}

TEST_F(MathVsGlm, Projections) {
    // The RH_NO names fix a right-handed view and a depth range of -1 to 1, whatever defaults GLM
    // is configured with.
    expect_value("math.perspective(1.1, 1.5, 0.1, 50)", KO_MAT4_MT, ko_mat4(glm::perspectiveRH_NO(1.1, 1.5, 0.1, 50.0)));
    // Without near and far planes the matrix just negates z.
    expect_value("math.ortho(-2, 3, -1, 4)", KO_MAT4_MT, ko_mat4(glm::ortho(-2.0, 3.0, -1.0, 4.0)));
    expect_value("math.ortho(-2, 3, -1, 4, 0.5, 20)", KO_MAT4_MT,
                 ko_mat4(glm::orthoRH_NO(-2.0, 3.0, -1.0, 4.0, 0.5, 20.0)));
    // GLM indexes column first, so these entries add a share of z to x and y. A point at z = -1
    // moves by 0.7 along the direction 0.4, about (0.645, 0.273). The shear stands on the right of
    // the product and so acts before the projection.
    ko_mat4 shear(1.0);
    shear[2][0] = -0.7 * std::cos(0.4);
    shear[2][1] = -0.7 * std::sin(0.4);
    expect_value("math.oblique(0.4, 0.7, -2, 3, -1, 4, 0.5, 20)", KO_MAT4_MT,
                 ko_mat4(glm::orthoRH_NO(-2.0, 3.0, -1.0, 4.0, 0.5, 20.0) * shear));
    expect_value("math.lookat(math.vec3(1, 2, 3), math.vec3(-1, 0.5, 0), math.vec3(0, 1, 0))", KO_MAT4_MT,
                 ko_mat4(glm::lookAtRH(ko_vec3(1, 2, 3), ko_vec3(-1, 0.5, 0), ko_vec3(0, 1, 0))));
}

TEST_F(MathVsGlm, RotationsAndTransforms) {
    // The axis is deliberately not of unit length, because glm::rotate() normalises it and the Lua
    // functions must agree.
    ko_vec3 axis(1, -2, 0.5);
    ko_mat4 r = glm::rotate(ko_mat4(1.0), 0.9, axis);
    expect_value("math.rotate4(0.9, math.vec3(1, -2, 0.5))", KO_MAT4_MT, r, 1e-15);
    expect_value("math.rotate3(0.9, math.vec3(1, -2, 0.5))", KO_MAT3_MT, ko_mat3(r), 1e-15);
    // Without an axis the rotation is about z.
    expect_value("math.rotate4(0.9)", KO_MAT4_MT, ko_mat4(glm::rotate(ko_mat4(1.0), 0.9, ko_vec3(0, 0, 1))));
    // The Lua vector holds the angles in x, y, z order, while eulerAngleYXZ() takes y first. That
    // is why 0.3 and -1.2 change places.
    expect_value("math.euleryxz4(math.vec3(0.3, -1.2, 2.1))", KO_MAT4_MT,
                 ko_mat4(glm::eulerAngleYXZ(-1.2, 0.3, 2.1)));
    expect_value("math.euleryxz3(math.vec3(0.3, -1.2, 2.1))", KO_MAT3_MT,
                 ko_mat3(glm::eulerAngleYXZ(-1.2, 0.3, 2.1)));
    expect_value("math.translate4(1, -2, 3)", KO_MAT4_MT, ko_mat4(glm::translate(ko_mat4(1.0), ko_vec3(1, -2, 3))));
    expect_value("math.scale4(2, 3, 4)", KO_MAT4_MT, ko_mat4(glm::scale(ko_mat4(1.0), ko_vec3(2, 3, 4))));
    expect_value("math.inverse(M3)", KO_MAT3_MT, ko_mat3(glm::inverse(M3)));
    expect_value("math.inverse(M4)", KO_MAT4_MT, ko_mat4(glm::inverse(M4)));
    // Only the mat2 inverse needs a tolerance, for the division by the determinant described
    // above.
    expect_value("math.inverse(M2)", KO_MAT2_MT, ko_mat2(glm::inverse(M2)), 1e-15);
}

TEST_F(MathVsGlm, VectorFunctions) {
    // The tolerances here leave room for sums and square roots that round differently in the last
    // bit.
    EXPECT_NEAR(number("math.length(V4)"), glm::length(V4), 1e-15);
    EXPECT_NEAR(number("math.distance(V3, V3.yzx)"), glm::distance(V3, ko_vec3(V3.y, V3.z, V3.x)), 1e-15);
    EXPECT_NEAR(number("math.dot(V4, V4.wzyx)"), glm::dot(V4, ko_vec4(V4.w, V4.z, V4.y, V4.x)), 1e-15);
    expect_value("math.cross(V3, V3.zxy)", KO_VEC3_MT, ko_vec3(glm::cross(V3, ko_vec3(V3.z, V3.x, V3.y))));
    expect_value("math.normalize(V4)", KO_VEC4_MT, ko_vec4(glm::normalize(V4)), 1e-15);
    ko_vec3 n = glm::normalize(ko_vec3(0.2, 1, -0.3));
    run("NN = math.normalize(math.vec3(0.2, 1, -0.3))");
    // NN is read back from Lua so that GLM gets exactly the normal used in the Lua expressions
    // below.
    ko_vec3 nn = ko_load_value<ko_vec3>(eval("NN", KO_VEC3_MT).data());
    EXPECT_NEAR(nn.y, n.y, 1e-15);
    expect_value("math.reflect(V3, NN)", KO_VEC3_MT, ko_vec3(glm::reflect(V3, nn)), 1e-14);
    ko_vec3 i = glm::normalize(V3);
    run("I = math.normalize(V3)");
    ko_vec3 ii = ko_load_value<ko_vec3>(eval("I", KO_VEC3_MT).data());
    // With a ratio of 0.66 the term under the root is at least 1 - 0.66 * 0.66 = 0.5644, so this
    // is a real refraction and not the zero vector of total reflection.
    expect_value("math.refract(I, NN, 0.66)", KO_VEC3_MT, ko_vec3(glm::refract(ii, nn, 0.66)), 1e-14);
    (void)i;
    // The dot product of NN and V3 is negative, so the normal comes back unflipped.
    expect_value("math.faceforward(NN, V3, NN)", KO_VEC3_MT, ko_vec3(glm::faceforward(nn, V3, nn)));
    // The fraction is taken from the floor, so it is not negative: -0.75 * 3.3 = -2.475 gives
    // 0.525.
    expect_value("math.fract(V4 * 3.3)", KO_VEC4_MT, ko_vec4(glm::fract(V4 * 3.3)));
    expect_value("math.mix(V3, V3.zyx, 0.3)", KO_VEC3_MT, ko_vec3(glm::mix(V3, ko_vec3(V3.z, V3.y, V3.x), 0.3)),
                 1e-15);
    // Both limits take effect: the result is (-0.5, 1, 0.125, 1).
    expect_value("math.clamp(V4, -0.5, 1)", KO_VEC4_MT, ko_vec4(glm::clamp(V4, -0.5, 1.0)));
}

TEST_F(MathVsGlm, QuaternionInterpolation) {
    ko_quat a = glm::normalize(Q), b = glm::normalize(P);
    // Both ends are stored as raw doubles, so Lua interpolates between the same bits as GLM.
    ko_store_value((double *)lua_newuserdata(L, sizeof(ko_quat)), a);
    ko_set_metatable(L, nullptr, KO_QUAT_MT);
    lua_setglobal(L, "A");
    ko_store_value((double *)lua_newuserdata(L, sizeof(ko_quat)), b);
    ko_set_metatable(L, nullptr, KO_QUAT_MT);
    lua_setglobal(L, "B");
    // Six decimals are enough for each of these steps to read back as the same double.
    for (double t : {0.0, 0.25, 0.5, 0.8, 1.0}) {
        std::string ts = std::to_string(t);
        // glm::slerp() takes the shorter arc and glm::mix() does not. The dot product of Q and P
        // is 0.07, which is positive, so here both follow the same arc.
        expect_value("math.slerp(A, B, " + ts + ")", KO_QUAT_MT, ko_quat(glm::slerp(a, b, t)), 1e-15);
        expect_value("math.mix(A, B, " + ts + ")", KO_QUAT_MT, ko_quat(glm::mix(a, b, t)), 1e-15);
        // Close to GLM but exactly equal to the engine's own function, which the Lua call must
        // match bit for bit.
        expect_value("math.slerp(A, B, " + ts + ")", KO_QUAT_MT, ko_quat_slerp(a, b, t));
    }
    // Equal ends make the sine of the angle between them zero, so dividing by it would fail; the
    // result must still be the end itself.
    expect_value("math.slerp(A, A, 0.3)", KO_QUAT_MT, a, 1e-15);
    // the nearly-equal branch interpolates as a + (b - a) t, unnormalised
    ko_quat c = a;
    c.x += 1e-17;
    ko_store_value((double *)lua_newuserdata(L, sizeof(ko_quat)), ko_quat(1, 0, 0, 0));
    ko_set_metatable(L, nullptr, KO_QUAT_MT);
    lua_setglobal(L, "ONE");
    // Halfway the x part is 0.5e-9 and w stays exactly 1.
    expect_value("math.slerp(ONE, math.quat(1, 1e-9, 0, 0), 0.5)", KO_QUAT_MT, ko_quat(1, 0.5e-9, 0, 0));
    expect_value("math.mix(ONE, math.quat(1, 1e-9, 0, 0), 0.25)", KO_QUAT_MT, ko_quat(1, 0.25e-9, 0, 0));
    (void)c;
}

TEST_F(MathVsGlm, NoiseEqualsGlm) {
    // The points mix signs, sizes and whole numbers. Classic Perlin noise is zero at whole-number
    // points such as (7, 7, 7, 7), so that row cannot show much on its own.
    const double pts[][4] = {
        {0.5, 0, 0, 0}, {1.3, -2.7, 0.4, 5.5}, {-10.25, 3.125, -0.75, 2}, {123.456, 78.9, -0.001, 0.3},
        {0.1, 0.2, 0.3, 0.4}, {7, 7, 7, 7},
    };
    for (const auto &p : pts) {
        char buf[512];
        // Seventeen significant digits bring a double back unchanged from text, so Lua and GLM get
        // the same input.
        snprintf(buf, sizeof(buf), "%.17g", p[0]);
        std::string x = buf;
        snprintf(buf, sizeof(buf), "math.vec2(%.17g, %.17g)", p[0], p[1]);
        std::string v2 = buf;
        snprintf(buf, sizeof(buf), "math.vec3(%.17g, %.17g, %.17g)", p[0], p[1], p[2]);
        std::string v3 = buf;
        snprintf(buf, sizeof(buf), "math.vec4(%.17g, %.17g, %.17g, %.17g)", p[0], p[1], p[2], p[3]);
        std::string v4 = buf;
        // simplex: single precision throughout
        EXPECT_EQ(number("math.simplex(" + x + ")"), (double)glm::simplex(glm::vec2((float)p[0], 0.f)));
        EXPECT_EQ(number("math.simplex(" + v2 + ")"), (double)glm::simplex(glm::vec2((float)p[0], (float)p[1])));
        EXPECT_EQ(number("math.simplex(" + v3 + ")"),
                  (double)glm::simplex(glm::vec3((float)p[0], (float)p[1], (float)p[2])));
        EXPECT_EQ(number("math.simplex(" + v4 + ")"),
                  (double)glm::simplex(glm::vec4((float)p[0], (float)p[1], (float)p[2], (float)p[3])));
        // perlin: double precision, plain and periodic
        EXPECT_EQ(number("math.perlin(" + x + ")"), glm::perlin(glm::dvec2(p[0], 0)));
        EXPECT_EQ(number("math.perlin(" + v2 + ")"), glm::perlin(glm::dvec2(p[0], p[1])));
        EXPECT_EQ(number("math.perlin(" + v3 + ")"), glm::perlin(glm::dvec3(p[0], p[1], p[2])));
        EXPECT_EQ(number("math.perlin(" + v4 + ")"), glm::perlin(glm::dvec4(p[0], p[1], p[2], p[3])));
        // The missing second coordinate gets a period of 1 beside the given period of 3.
        EXPECT_EQ(number("math.perlin(" + x + ", 3)"), glm::perlin(glm::dvec2(p[0], 0), glm::dvec2(3, 1)));
        EXPECT_EQ(number("math.perlin(" + v2 + ", math.vec2(4, 5))"),
                  glm::perlin(glm::dvec2(p[0], p[1]), glm::dvec2(4, 5)));
        EXPECT_EQ(number("math.perlin(" + v3 + ", math.vec3(4, 5, 6))"),
                  glm::perlin(glm::dvec3(p[0], p[1], p[2]), glm::dvec3(4, 5, 6)));
        EXPECT_EQ(number("math.perlin(" + v4 + ", math.vec4(2, 3, 4, 5))"),
                  glm::perlin(glm::dvec4(p[0], p[1], p[2], p[3]), glm::dvec4(2, 3, 4, 5)));
    }
    // noise is not trivially zero at these points
    EXPECT_NE(number("math.simplex(math.vec3(1.3, -2.7, 0.4))"), 0);
    EXPECT_NE(number("math.perlin(math.vec3(1.3, -2.7, 0.4))"), 0);
}

TEST_F(MathVsGlm, ViewOperandHandsOverToVectorisedMath) {
    // The value operator passes its stack to the entry point untouched: what comes back
    // (a view, or an error naming the entry point) is vectorised math's own answer.
    run("FV = ko.buffer(48):view('float', 0, 4, 3)");
    const char *exprs[][2] = {{"V3 + FV", "mathv.add"}, {"V3 - FV", "mathv.sub"}, {"V3 * FV", "mathv.mul"},
                              {"V3 / FV", "mathv.div"}, {"M4 * FV", "mathv.mul"}, {"M3 * FV", "mathv.mul"}};
    for (auto &e : exprs) {
        std::string code = std::string("return ") + e[0];
        ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0);
        // Both outcomes are accepted. An error has to name the entry point paired with the
        // expression, which shows that the operator reached it; a success has to be a view.
        if (lua_pcall(L, 0, 1, 0) != 0) {
            EXPECT_NE(std::string(lua_tostring(L, -1)).find(e[1]), std::string::npos) << lua_tostring(L, -1);
        } else {
            EXPECT_EQ(ko_get_type(L, -1), KO_VIEW_MT) << e[0];
        }
        // One value is on the stack either way, the result or the error message.
        lua_pop(L, 1);
    }
}

}  // namespace
