// Transform nodes in a traversal: the matrix each gives its subtree, multiplied on
// the right of what encloses it, and the slot put back bit for bit afterwards.
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "ko_math.h"
#include "ko_transforms.h"
#include "node_fixture.h"

// Checks the matrices that transform nodes hand to their subtrees, by rendering small trees built
// in Lua and reading what probe nodes copied from a parameter slot. A render starts with the
// identity in the modelview and projection slots, so a probe sees just the product of the nodes
// above it. The expected values are worked out separately with glm; both sides store columns
// first, so element c * 4 + r is column c, row r. The last two tests need no engine and compare
// the matrix functions with products written out by hand.
typedef glm::dmat4 dmat4;

// An arbitrary enclosing matrix, so that a right-multiplication shows.
static const char *outer_lua = "math.mat4(1, 2, 0, 0, -1, 1, 0.5, 0, 0, 0.25, 2, 0, 3, -4, 5, 1)";
// The same sixteen numbers as outer_lua, column by column; change both together or every
// comparison against M fails.
static dmat4 outer() {
    return dmat4(1, 2, 0, 0, -1, 1, 0.5, 0, 0, 0.25, 2, 0, 3, -4, 5, 1);
}

struct TransformTest : NodeFixture {
    void SetUp() override {
        NodeFixture::SetUp();
        // These are Lua globals because each later chunk is compiled separately and could not see
        // locals of this one.
        run("vec2, vec3, mat4, quat = math.vec2, math.vec3, math.mat4, math.quat");
    }
    // Compares the slot seen by the first probe with this label, element by element. An eps of 0
    // asks for exact equality, for values that should be copied back and not recomputed. A missing
    // probe ends this helper alone; the calling test goes on.
    void expect_slot(const char *label, const dmat4 &expected, double eps, const std::string &what) {
        const probe_snapshot *s = snapshot(label);
        ASSERT_NE(s, nullptr) << what;
        EXPECT_EQ(s->slot_type, KO_PARAM_MAT4) << what;
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++)
                EXPECT_NEAR(s->slot[c * 4 + r], expected[c][r], eps) << what << " column " << c << " row " << r;
    }
};

static dmat4 quat_matrix(double x, double y, double z, double w) {
    // Not normalised, as the node uses it.
    dmat4 m(1.0);
    // Each of these lines fills one column. The formula is a pure rotation for a unit quaternion
    // only: (0, 2s, 0, c) with s = sin(a / 2) gives 1 - 8s² in the first place, where a unit axis
    // gives 1 - 2s².
    m[0] = glm::dvec4(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y), 0);
    m[1] = glm::dvec4(2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x), 0);
    m[2] = glm::dvec4(2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y), 0);
    return m;
}

TEST_F(TransformTest, EachKindMultipliesOnTheRightAndRestores) {
    double a = 0.7;
    dmat4 M = outer();
    dmat4 lookat = glm::lookAtRH(glm::dvec3(1, 2, 3), glm::dvec3(0, 0, -5), glm::dvec3(0, 1, 0));
    dmat4 billboard = M;
    // The upper 3x3 becomes the identity and column 3 stays, so the outer rotation, scale and
    // shear go but the position (3, -4, 5) remains.
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) billboard[c][r] = c == r ? 1 : 0;
    // Where z is left out, translate takes 0 and scale takes 1, so ko.scale(2) is (2, 2, 1). The
    // Lua quat has w first while quat_matrix has it last, hence the different order of 0.5, 0.1,
    // 0.2, 0.3.
    struct row {
        const char *node;
        dmat4 expected;
    } rows[] = {
        {"ko.translate(1, 2, 3)", M * glm::translate(dmat4(1.0), glm::dvec3(1, 2, 3))},
        {"ko.translate(vec2(1, 2))", M * glm::translate(dmat4(1.0), glm::dvec3(1, 2, 0))},
        {"ko.translate(1, 2)", M * glm::translate(dmat4(1.0), glm::dvec3(1, 2, 0))},
        {"ko.translate(vec3(-1, 0.5, 4))", M * glm::translate(dmat4(1.0), glm::dvec3(-1, 0.5, 4))},
        {"ko.scale(2)", M * glm::scale(dmat4(1.0), glm::dvec3(2, 2, 1))},
        {"ko.scale(2, 3)", M * glm::scale(dmat4(1.0), glm::dvec3(2, 3, 1))},
        {"ko.scale(vec2(2, 3))", M * glm::scale(dmat4(1.0), glm::dvec3(2, 3, 1))},
        {"ko.scale(2, 3, 4)", M * glm::scale(dmat4(1.0), glm::dvec3(2, 3, 4))},
        {"ko.rotate(0.7)", M * glm::rotate(dmat4(1.0), a, glm::dvec3(0, 0, 1))},
        {"ko.rotate(0.7, vec3(1, 0, 0))", M * glm::rotate(dmat4(1.0), a, glm::dvec3(1, 0, 0))},
        // the axis is used as given: a long axis scales as well as rotates
        {"ko.rotate(0.7, vec3(0, 2, 0))",
         M * quat_matrix(0, 2 * std::sin(a / 2), 0, std::cos(a / 2))},
        {"ko.rotate(quat(0.5, 0.1, 0.2, 0.3))", M * quat_matrix(0.1, 0.2, 0.3, 0.5)},
        {"ko.transform(mat4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 7, 8, 9, 1))",
         M * dmat4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 7, 8, 9, 1)},
        {"ko.billboard()", billboard},
        // a camera replaces the enclosing matrix
        {"ko.lookat(vec3(1, 2, 3), vec3(0, 0, -5), vec3(0, 1, 0))", lookat},
    };
    for (auto &r : rows) {
        // The node and 'after' are siblings under one group. 'in' is drawn inside the node's
        // subtree and 'after' once the node has returned, so one render shows both the edit and
        // its removal.
        std::string tree = std::string("return ko.transform(") + outer_lua + "):append(ko.group(" + r.node +
                           ":append(probe('in')), probe('after')))";
        render(build(tree));
        expect_slot("in", r.expected, 1e-12, r.node);
        // Exact on purpose: a node that undid its work by multiplying with an inverse would leave
        // rounding errors and fail here.
        expect_slot("after", M, 0, std::string(r.node) + ", sibling after it");
        // the render left "MV" exactly where do_render put it
        const double *mv = rs->param_name_slots[rs->modelview_param].value.numbers;
        // The indices divisible by 5 are 0, 5, 10 and 15, the diagonal of the identity.
        for (int i = 0; i < 16; i++) EXPECT_EQ(mv[i], (i % 5 == 0) ? 1.0 : 0.0) << r.node;
    }
    EXPECT_TRUE(fixture_log.empty());
}

TEST_F(TransformTest, NestedNodesApplyTheNearestToTheRootLast) {
    render(build("return ko.translate(10, 0, 0):append(ko.scale(2):append(ko.rotate(math.pi / 2):append(probe('p'))))"));
    const probe_snapshot *s = snapshot("p");
    ASSERT_NE(s, nullptr);
    // a vertex at (1, 0): rotated to (0, 1), scaled to (0, 2), moved to (10, 2)
    double x = s->slot[0] * 1 + s->slot[12];
    // The vertex has y and z 0 and w 1, so just columns 0 and 3 contribute; slot[1] and slot[13]
    // are their y entries.
    double y = s->slot[1] * 1 + s->slot[13];
    EXPECT_NEAR(x, 10, 1e-12);
    EXPECT_NEAR(y, 2, 1e-12);
}

TEST_F(TransformTest, ANamedSlotIsEditedInsteadOfTheModelView) {
    // A leading string names the slot to edit. Both probes sit under the same node and differ only
    // in the slot they read.
    render(build("return ko.translate('P', 0, 0, -5):append(ko.group(probe('mv'), probe('p', 'P')))"));
    expect_slot("mv", dmat4(1.0), 0, "MV untouched");
    // P starts as the fixture's identity projection, so the result is the bare translation and can
    // be compared exactly.
    expect_slot("p", glm::translate(dmat4(1.0), glm::dvec3(0, 0, -5)), 0, "P translated");
}

TEST_F(TransformTest, BillboardKeepsTheScaleWhenAskedAndAlwaysTheTranslation) {
    // M = translation (4, 5, 6) x uniform scale 3 x a rotation about z
    std::string tree =
        "return ko.translate(4, 5, 6):append(ko.scale(3, 3, 3):append(ko.rotate(0.5):append("
        "ko.group(ko.billboard(true):append(probe('kept')), ko.billboard(false):append(probe('unit'))))))";
    render(build(tree));
    // dmat4(3.0) puts 3 on the whole diagonal, and the next line sets the last column, with w back
    // at 1. The enclosing first column is 3 * (cos 0.5, sin 0.5, 0), of length 3: the rotation
    // goes and that length stays.
    dmat4 kept(3.0);
    kept[3] = glm::dvec4(4, 5, 6, 1);
    expect_slot("kept", kept, 1e-12, "preserve_scale");
    dmat4 unit(1.0);
    unit[3] = glm::dvec4(4, 5, 6, 1);
    expect_slot("unit", unit, 1e-12, "without preserve_scale");
}

TEST_F(TransformTest, ASlotWithoutAMatrixWarnsOnceAndTheNodeActsAsAGroup) {
    auto roots = build("return vec3_slot('MV', ko.translate(1, 2):append(probe('a'))), ko.scale('Q', 2):append(probe('b'))");
    // Two renders, so that a count of 1 in the log means the second did not warn again. Each
    // render clears the snapshots, so the draw counts below cover the second one alone.
    render(roots);
    render(roots);
    EXPECT_EQ(draws("a"), 1);
    EXPECT_EQ(draws("b"), 1);
    const probe_snapshot *a = snapshot("a");
    EXPECT_EQ(a->slot_type, KO_PARAM_VEC3);
    // Still the first number of the vec3: the ignored translate left the value alone and drew its
    // child all the same.
    EXPECT_EQ(a->slot[0], 1);
    EXPECT_EQ(log_count("WARNING: ignoring translate on vec3 'MV' (expecting a mat4)"), 1);
    EXPECT_EQ(log_count("WARNING: ignoring scale on uninitialized parameter 'Q' (expecting a mat4)"), 1);
    EXPECT_EQ(fixture_log.size(), 2u);
}

TEST_F(TransformTest, LookatGivesAnUnsetSlotAMatrixForItsSubtreeOnly) {
    render(build("return ko.lookat('V', vec3(0, 0, 5), vec3(0), vec3(0, 1, 0)):append(probe('in', 'V')),"
                 " probe('out', 'V')"));
    const probe_snapshot *in = snapshot("in");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->slot_type, KO_PARAM_MAT4);
    // Element 14 is the z of the translation: an eye at z = 5 looking at the origin moves the
    // world by -5.
    EXPECT_EQ(in->slot[14], -5);
    EXPECT_EQ(snapshot("out")->slot_type, KO_PARAM_UNSET);
    int v = -1;
    lua_pushliteral(L, "V");
    // The lookup reads the name from a Lua stack index, so the string is pushed first and popped
    // afterwards.
    v = ko_lookup_param_name(L, -1);
    lua_pop(L, 1);
    // The type has to be put back as well as the numbers, or later nodes would take V for a
    // matrix.
    EXPECT_EQ(rs->param_name_slots[v].value.type, KO_PARAM_UNSET);
}

TEST_F(TransformTest, PropertyChangesShowAtTheNextTraversal) {
    auto roots = build("t = ko.translate(1, 2); r = ko.rotate(0); return t:append(r:append(probe('p')))");
    // t and r were assigned without local in the build chunk, so this separate chunk can still
    // reach the nodes. The change comes after the tree is built and before it is rendered.
    run("t.position = vec3(7, 8, 9); r.angle = math.pi");
    render(roots);
    dmat4 expected = glm::translate(dmat4(1.0), glm::dvec3(7, 8, 9)) *
                     glm::rotate(dmat4(1.0), M_PI, glm::dvec3(0, 0, 1));
    expect_slot("p", expected, 1e-12, "after setting position and angle");
}

TEST(TransformMath, MatrixEditsMatchTheirDefinitions) {
    double m[16];
    for (int i = 0; i < 16; i++) m[i] = i + 1;
    double t[16];
    memcpy(t, m, sizeof(m));
    const double p[3] = {2, -1, 0.5};
    ko_translate_matrix(t, p);
    for (int r = 0; r < 4; r++) {
        // Multiplying by a translation on the right changes just the last column. For r = 0 it is
        // 1 * 2 - 5 + 9 * 0.5 + 13 = 14.5; these values are exact in binary, so plain equality
        // holds.
        EXPECT_EQ(t[12 + r], m[r] * 2 - m[4 + r] + m[8 + r] * 0.5 + m[12 + r]);
        EXPECT_EQ(t[r], m[r]);
    }
    double q[4];
    const double axis[3] = {0, 0, 3};
    ko_quat_from_angle_axis(1.0, axis, q);
    // The axis is not normalised: its length 3 carries over into the vector part, next to the sine
    // of half the angle.
    EXPECT_DOUBLE_EQ(q[2], 3 * std::sin(0.5));
    EXPECT_DOUBLE_EQ(q[3], std::cos(0.5));
    double angle, back[3];
    const double identity_q[4] = {0, 0, 0, 1};
    ko_angle_axis_from_quat(identity_q, &angle, back);
    EXPECT_EQ(angle, 0);
    // A zero rotation has no axis of its own, so the function has to choose one; z is expected.
    EXPECT_EQ(back[2], 1);
}

// 2D rotations (about z) take a shorter path; it must give what the full product gives.
TEST(TransformMath, RotationsAboutZMatchTheFullProduct) {
    double m[16];
    // Mixed signs and fractions (-0.5, 1.25, 2, -2.75 and so on) make a dropped term or a swapped
    // column show.
    for (int i = 0; i < 16; i++) m[i] = (i % 3 == 0 ? -1 : 1) * (i * 0.75 + 0.5);
    // The second axis is neither of unit length nor positive, so the short path may not assume
    // either.
    const double z[3] = {0, 0, 1}, z2[3] = {0, 0, -2.5};
    const double angles[] = {0.3, -1.2, 3.0, 100.0, 0};
    for (const double *axis : {z, z2}) {
        for (double a : angles) {
            double q[4];
            ko_quat_from_angle_axis(a, axis, q);
            ko_mat3 R = ko_mat3_from_quat(ko_load_value<ko_quat>(q));
            double t[16];
            memcpy(t, m, sizeof(m));
            ko_rotate_matrix(t, q);
            for (int c = 0; c < 4; c++)
                for (int r = 0; r < 4; r++) {
                    // Column c of the product is the first three columns of m weighted by column c
                    // of R; the fourth column is left as it was.
                    double want = c < 3 ? m[r] * R[c][0] + m[4 + r] * R[c][1] + m[8 + r] * R[c][2] : m[12 + r];
                    // Equality is exact because the terms a rotation about z can leave out are
                    // products with 0. With x = y = 0 in the quaternion, R[0][2], R[1][2], R[2][0]
                    // and R[2][1] are all 0 and R[2][2] is 1.
                    EXPECT_EQ(t[c * 4 + r], want) << "angle " << a << " axis z " << axis[2] << " at " << c << "," << r;
                }
        }
    }
}
