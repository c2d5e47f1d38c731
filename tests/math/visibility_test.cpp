// The frustum tests that culling nodes call every frame, driven directly.
#include <gtest/gtest.h>

#include <cmath>

#include "ko_math.h"

TEST(SphereVisible, IdentityEdges) {
    ko_mat4 I(1.0);
    struct {
        ko_vec3 c;
        double r;
        bool visible;
    } cases[] = {
        {{0, 0, 0}, 0, true},    {{2, 0, 0}, 0.5, false}, {{2, 0, 0}, 1, true},
        {{-2, 0, 0}, 0.99, false}, {{0, 2, 0}, 1, true},   {{0, -2, 0}, 1, true},
        {{0, 0, 2}, 1, true},    {{0, 0, -2}, 0.999, false}, {{1, 1, 1}, 0, true},
    };
    for (auto &c : cases) EXPECT_EQ(ko_sphere_visible(I, c.c, c.r), c.visible) << c.c.x << c.c.y << c.c.z;
}

TEST(SphereVisible, PlanesAreNormalised) {
    // Scaling the whole matrix scales every plane; normalised distances stay the same.
    ko_mat4 S(5.0);
    EXPECT_FALSE(ko_sphere_visible(S, ko_vec3(2, 0, 0), 0.5));
    EXPECT_TRUE(ko_sphere_visible(S, ko_vec3(2, 0, 0), 1.0));
    // A perspective frustum: its right plane through z = -10 is x = 10 with normal (-1, 0, -1)/sqrt 2.
    ko_mat4 P = ko_perspective(M_PI / 2, 1, 1, 100);
    double d = 2 / std::sqrt(2.0);
    EXPECT_TRUE(ko_sphere_visible(P, ko_vec3(12, 0, -10), d + 1e-9));
    EXPECT_FALSE(ko_sphere_visible(P, ko_vec3(12, 0, -10), d - 1e-9));
}

TEST(BoxVisible, IdentityEdges) {
    ko_mat4 I(1.0);
    struct {
        ko_vec3 lo, hi;
        bool visible;
    } cases[] = {
        {{-1, -1, -1}, {1, 1, 1}, true},
        {{1.5, 0, 0}, {2, 1, 1}, false},
        {{1, 0, 0}, {2, 1, 1}, true},
        {{2, 1, 1}, {1, 0, 0}, true},
        {{1 + 1e-9, 0, 0}, {2, 1, 1}, true},  // single precision makes min x exactly 1
        {{1 + 1e-6, 0, 0}, {2, 1, 1}, false},
        {{-2, 0, 0}, {-1 - 1e-6, 1, 1}, false},
        {{0, 0, -3}, {1, 1, -1.5}, false},
        {{0.9, 0.9, -0.5}, {1.9, 1.9, 0.5}, true},  // around a corner, no single plane rejects it
    };
    for (auto &c : cases) EXPECT_EQ(ko_box_visible(I, c.lo, c.hi), c.visible) << c.lo.x << " " << c.hi.x;
}

TEST(BoxVisible, MatrixKeepsDoublePrecision) {
    // The matrix is not rounded: a translation of 1e-9 moves the plane test off the boundary.
    ko_mat4 T(1.0);
    T[3][0] = 1e-9;
    EXPECT_FALSE(ko_box_visible(T, ko_vec3(1, 0, 0), ko_vec3(2, 1, 1)));
    T[3][0] = -1e-9;
    EXPECT_TRUE(ko_box_visible(T, ko_vec3(1, 0, 0), ko_vec3(2, 1, 1)));
}
