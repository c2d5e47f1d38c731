// Culling nodes in a traversal: face-culling records, and subtrees drawn or skipped
// by bounding spheres and boxes against P x MV.
#include <glm/gtc/matrix_transform.hpp>

#include "ko_culling.h"
#include "ko_math.h"
#include "node_fixture.h"

struct CullingTest : NodeFixture {
    void SetUp() override {
        NodeFixture::SetUp();
        run("vec3 = math.vec3");
        // A camera at the origin looking down -z: 90 degrees, square, near 1, far 100.
        // At z = -10 the view volume spans x and y from -10 to 10.
        glm::dmat4 p = glm::perspective(glm::radians(90.0), 1.0, 1.0, 100.0);
        memcpy(projection, &p[0][0], sizeof(projection));
    }
    // Renders the chain with a probe under its deepest first node.
    int draws_of(const std::string &chain) {
        render(build("local n = " + chain + "; local leaf = n; while leaf.num_children > 0 do leaf = leaf:child(1) end;"
                     " leaf:append(probe('p')); return n"));
        return draws("p");
    }
};

TEST_F(CullingTest, SpheresAndBoxesInsideStraddlingAndOutside) {
    struct row {
        const char *node;
        int draws;
    } rows[] = {
        {"ko.cull_sphere(1, vec3(0, 0, -10))", 1},
        {"ko.cull_sphere(1, vec3(10.5, 0, -10))", 1},   // straddles the right plane
        {"ko.cull_sphere(1, vec3(-10, 10, -10))", 1},   // on an edge
        {"ko.cull_sphere(1, vec3(13, 0, -10))", 0},     // wholly right of it
        {"ko.cull_sphere(1, vec3(0, -14, -10))", 0},    // wholly below
        {"ko.cull_sphere(0.5, vec3(0, 0, 2))", 0},      // behind the near plane
        {"ko.cull_sphere(2, vec3(0, 0, 0))", 1},        // through the near plane
        {"ko.cull_sphere(5, vec3(0, 0, -103))", 1},     // through the far plane
        {"ko.cull_sphere(1, vec3(0, 0, -110))", 0},     // beyond it
        {"ko.cull_sphere(3)", 1},                       // around the camera
        {"ko.cull_box(vec3(-1, -1, -11), vec3(1, 1, -9))", 1},
        {"ko.cull_box(vec3(9, -1, -11), vec3(12, 1, -9))", 1},
        {"ko.cull_box(vec3(12, -1, -11), vec3(14, 1, -9))", 0},
        {"ko.cull_box(vec3(-1, 11, -11), vec3(1, 13, -9))", 0},
        {"ko.cull_box(vec3(-1, -1, 1), vec3(1, 1, 3))", 0},
        {"ko.cull_box(vec3(-1, -1, -200), vec3(1, 1, -50))", 1},
        // a box bigger than the view in every direction is visible
        {"ko.cull_box(vec3(-1000), vec3(1000))", 1},
        // the model-view matters: moved into view, moved out of it
        {"ko.translate(0, 0, -10):append(ko.cull_sphere(1))", 1},
        {"ko.translate(30, 0, -10):append(ko.cull_sphere(1))", 0},
        {"ko.translate(0, 0, -10):append(ko.cull_box(vec3(-1), vec3(1)))", 1},
        {"ko.translate(0, 30, -10):append(ko.cull_box(vec3(-1), vec3(1)))", 0},
    };
    for (auto &r : rows) EXPECT_EQ(draws_of(r.node), r.draws) << r.node;
    EXPECT_TRUE(fixture_log.empty());
}

TEST_F(CullingTest, NamesChooseTheMatrices) {
    // moved behind the camera by the model-view
    EXPECT_EQ(draws_of("ko.translate(0, 0, 20):append(ko.cull_sphere(1, vec3(0, 0, -10)))"), 0);
    // only "P": the model-view translation is not applied
    EXPECT_EQ(draws_of("ko.translate(0, 0, 20):append(ko.cull_sphere('P', 1, vec3(0, 0, -10)))"), 1);
    // the explicit defaults are the defaults
    EXPECT_EQ(draws_of("ko.translate(0, 0, 20):append(ko.cull_sphere('P', 'MV', 2, vec3(0, 0, -10)))"), 0);
    EXPECT_EQ(draws_of("ko.cull_sphere('P', 'MV', 2, vec3(0, 0, -10))"), 1);
    // a further name multiplies on the right: "W" holds a translation by +50 in x
    std::string w = "ko.lookat('W', vec3(-50, 0, 0), vec3(-50, 0, -1), vec3(0, 1, 0))";
    EXPECT_EQ(draws_of(w + ":append(ko.cull_sphere('P', 'MV', 'W', 1, vec3(0, 0, -10)))"), 0);
    EXPECT_EQ(draws_of(w + ":append(ko.cull_sphere('P', 'MV', 'W', 1, vec3(-50, 0, -10)))"), 1);
    EXPECT_EQ(draws_of(w + ":append(ko.cull_box('P', 'W', vec3(-51, -1, -11), vec3(-49, 1, -9)))"), 1);
    EXPECT_EQ(draws_of(w + ":append(ko.cull_box('P', 'W', vec3(-1, -1, -11), vec3(1, 1, -9)))"), 0);
    EXPECT_TRUE(fixture_log.empty());
}

TEST_F(CullingTest, ASlotWithoutAMatrixCullsAndWarnsOnce) {
    auto roots = build("return ko.group(ko.cull_sphere('Q', 1):append(probe('s')), ko.cull_box('P', 'R', vec3(-1),"
                       " vec3(1)):append(probe('b')), probe('after'))");
    for (int i = 0; i < 3; i++) {
        render(roots);
        EXPECT_EQ(draws("s"), 0);
        EXPECT_EQ(draws("b"), 0);
        EXPECT_EQ(draws("after"), 1);
    }
    EXPECT_EQ(log_count("WARNING: matrix 'Q' is not a mat4 in cull_sphere node (node will be culled)"), 1);
    EXPECT_EQ(log_count("WARNING: matrix 'R' is not a mat4 in cull_box node (node will be culled)"), 1);
    EXPECT_EQ(fixture_log.size(), 2u);
}

TEST_F(CullingTest, CullFaceRecordsAndCalls) {
    // the side is sent even for a disabled record
    auto roots = build("return ko.group(ko.cull_face('front'):append(probe('front')), probe('plain'))");
    EXPECT_EQ(calls_from_first_draw(roots),
              (lines{"draw front", "cull_face 1", "cull_side 0", "draw plain", "cull_face 0", "cull_side 1"}));
    struct row {
        const char *face;
        bool enabled;
        ko_cull_face_side side;
    } rows[] = {
        {"front", true, KO_CULL_FACE_FRONT}, {"ccw", true, KO_CULL_FACE_FRONT}, {"back", true, KO_CULL_FACE_BACK},
        {"cw", true, KO_CULL_FACE_BACK},     {"none", false, KO_CULL_FACE_BACK},
    };
    for (auto &r : rows) {
        // inside a culling parent, so that "none" has something to switch off
        render(build(std::string("return ko.cull_face('cw'):append(ko.group(ko.cull_face('") + r.face +
                     "'):append(probe('in')), probe('sibling')))"));
        EXPECT_EQ(snapshot("in")->cull.enabled, r.enabled) << r.face;
        EXPECT_EQ(snapshot("in")->cull.side, r.side) << r.face;
        EXPECT_TRUE(snapshot("sibling")->cull.enabled) << r.face;
    }
    EXPECT_FALSE(rs->active_cull_face.enabled);
}

TEST(CullMatrix, IsTheProductOfTheSlotsInOrder) {
    ko_render_state rs;
    ko_program_param_name_slot slots[3];
    rs.param_name_slots = slots;
    rs.param_name_slots_capacity = 3;
    glm::dmat4 a = glm::translate(glm::dmat4(1.0), glm::dvec3(1, 2, 3));
    glm::dmat4 b = glm::scale(glm::dmat4(1.0), glm::dvec3(2, 3, 4));
    slots[0].value.type = KO_PARAM_MAT4;
    memcpy(slots[0].value.numbers, &a[0][0], sizeof(double) * 16);
    slots[1].value.type = KO_PARAM_MAT4;
    memcpy(slots[1].value.numbers, &b[0][0], sizeof(double) * 16);
    slots[2].value.type = KO_PARAM_VEC4;
    int32_t params[] = {0, 1};
    double m[16];
    int bad = -1;
    ASSERT_TRUE(ko_cull_matrix(&rs, params, 2, m, &bad));
    glm::dmat4 ab = a * b;
    for (int i = 0; i < 16; i++) EXPECT_EQ(m[i], (&ab[0][0])[i]);
    int32_t with_bad[] = {1, 2, 0};
    EXPECT_FALSE(ko_cull_matrix(&rs, with_bad, 3, m, &bad));
    EXPECT_EQ(bad, 2);
    rs.param_name_slots = nullptr;
}
