// Blend, depth-test and stencil-test nodes in a traversal: the active records their
// subtrees see, put back for what follows, and the graphics calls a draw then makes.
#include "ko_blending.h"
#include "node_fixture.h"

// Builds small node trees in Lua with named probes in them, then checks which blend, depth and
// stencil records were active where each probe was drawn. render() runs the traversal and
// snapshot() returns what a probe saw, so a snapshot belongs to the latest render. Probes inside a
// state node show the record it sets, and probes placed after it show that the earlier record is
// back. One test compares the graphics calls themselves, because a record can be right while a
// needless call is still sent.
struct StateNodeTest : NodeFixture {};

// Field by field: the records have padding.
static bool same_blend(const ko_blend_state &a, const ko_blend_state &b) {
    // A field added to the record must be added here too, or a difference in it goes unnoticed.
    // The colour is an array, so its bytes are compared.
    return a.enabled == b.enabled && a.equation_rgb == b.equation_rgb && a.equation_alpha == b.equation_alpha &&
           a.sfactor_rgb == b.sfactor_rgb && a.dfactor_rgb == b.dfactor_rgb && a.sfactor_alpha == b.sfactor_alpha &&
           a.dfactor_alpha == b.dfactor_alpha && memcmp(a.constant_color, b.constant_color, sizeof(a.constant_color)) == 0;
}

static bool same_stencil(const ko_stencil_test_state &a, const ko_stencil_test_state &b) {
    return a.enabled == b.enabled && a.ref == b.ref && a.read_mask == b.read_mask && a.write_mask == b.write_mask &&
           a.func_front == b.func_front && a.op_fail_front == b.op_fail_front && a.op_zfail_front == b.op_zfail_front &&
           a.op_zpass_front == b.op_zpass_front && a.func_back == b.func_back && a.op_fail_back == b.op_fail_back &&
           a.op_zfail_back == b.op_zfail_back && a.op_zpass_back == b.op_zpass_back;
}

TEST_F(StateNodeTest, EveryBlendModeNameGivesItsRecord) {
    // The order must match the values of ko_blend_mode, since the loop index is cast to that type.
    const char *names[] = {"off", "alpha", "premult", "add", "subtract", "add_alpha", "subtract_alpha", "multiply",
                           "invert"};
    for (int mode = 0; mode < 9; mode++) {
        render(build(std::string("return ko.group(ko.blend('") + names[mode] + "'):append(probe('in')), probe('out'))"));
        ko_blend_state expected;
        // The expected record comes from set_mode itself, so this checks that a name leads to its
        // mode, not the factors behind the mode.
        expected.set_mode((ko_blend_mode)mode);
        const probe_snapshot *in = snapshot("in");
        ASSERT_NE(in, nullptr) << names[mode];
        EXPECT_TRUE(same_blend(in->blend, expected)) << names[mode];
        // A default record, which is what a probe outside any blend node must see.
        ko_blend_state fresh;
        EXPECT_TRUE(same_blend(snapshot("out")->blend, fresh)) << names[mode] << " restored";
    }
}

TEST_F(StateNodeTest, AnInnerNodeReplacesTheOuterOneForItsSubtreeOnly) {
    render(build(
        "return ko.blend('off'):append(ko.group(ko.blend('premult'):append(probe('inner')), probe('sibling')))"));
    EXPECT_TRUE(snapshot("inner")->blend.enabled);
    EXPECT_EQ(snapshot("inner")->blend.sfactor_rgb, KO_BLEND_SFACTOR_ONE);
    // Both 'off' and the default leave blending disabled, so this alone cannot tell which one came
    // back. The stencil half can, through the outer node's ref of 9.
    EXPECT_FALSE(snapshot("sibling")->blend.enabled);

    render(build("return ko.stencil_test{enabled = true, ref = 9}:append(ko.group("
                 "ko.stencil_test{write_mask = 1}:append(probe('inner')), probe('sibling')))"));
    // the inner record does not combine with the outer one
    EXPECT_FALSE(snapshot("inner")->stencil.enabled);
    // The inner node gives no ref, so it falls back to 0 instead of inheriting 9.
    EXPECT_EQ(snapshot("inner")->stencil.ref, 0);
    EXPECT_EQ(snapshot("inner")->stencil.write_mask, 1u);
    EXPECT_TRUE(snapshot("sibling")->stencil.enabled);
    EXPECT_EQ(snapshot("sibling")->stencil.ref, 9);
}

TEST_F(StateNodeTest, DepthTestRecords) {
    // enabled depends on the function alone: only 'always' turns the test off. mask is true when
    // the argument is left out, but an explicit nil counts as false, and 1 counts as true.
    struct row {
        const char *node;
        bool enabled, mask;
        ko_depth_func func;
    } rows[] = {
        {"ko.depth_test('always', false)", false, false, KO_DEPTH_FUNC_ALWAYS},
        {"ko.depth_test('always')", false, true, KO_DEPTH_FUNC_ALWAYS},
        {"ko.depth_test('less')", true, true, KO_DEPTH_FUNC_LESS},
        {"ko.depth_test('less', nil)", true, false, KO_DEPTH_FUNC_LESS},
        {"ko.depth_test('gequal', 1)", true, true, KO_DEPTH_FUNC_GEQUAL},
        {"ko.depth_test('never', false)", true, false, KO_DEPTH_FUNC_NEVER},
    };
    for (auto &r : rows) {
        render(build(std::string("return ko.group(") + r.node + ":append(probe('in')), probe('out'))"));
        const probe_snapshot *in = snapshot("in");
        EXPECT_EQ(in->depth.enabled, r.enabled) << r.node;
        EXPECT_EQ(in->depth.mask, r.mask) << r.node;
        EXPECT_EQ(in->depth.func, r.func) << r.node;
        // what do_render set for a target with a depth buffer
        const probe_snapshot *out = snapshot("out");
        EXPECT_TRUE(out->depth.enabled && out->depth.mask && out->depth.func == KO_DEPTH_FUNC_LESS) << r.node;
    }
}

TEST_F(StateNodeTest, StencilSettingsReachTheRecord) {
    // The six operations all differ, as do the two functions and the two masks, so a value stored
    // in the wrong field shows up.
    render(build(
        "return ko.stencil_test{enabled = true, ref = 3, read_mask = 15, write_mask = 240, func_front = 'equal',"
        " func_back = 'notequal', op_fail_front = 'zero', op_zfail_front = 'replace', op_zpass_front = 'incr',"
        " op_fail_back = 'decr', op_zfail_back = 'invert', op_zpass_back = 'incr_wrap'}:append(probe('in')),"
        " ko.stencil_test{}:append(probe('defaults'))"));
    const ko_stencil_test_state &s = snapshot("in")->stencil;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.ref, 3);
    EXPECT_EQ(s.read_mask, 15u);
    EXPECT_EQ(s.write_mask, 240u);
    EXPECT_EQ(s.func_front, KO_STENCIL_FUNC_EQUAL);
    EXPECT_EQ(s.func_back, KO_STENCIL_FUNC_NOTEQUAL);
    EXPECT_EQ(s.op_fail_front, KO_STENCIL_OP_ZERO);
    EXPECT_EQ(s.op_zfail_front, KO_STENCIL_OP_REPLACE);
    EXPECT_EQ(s.op_zpass_front, KO_STENCIL_OP_INCR);
    EXPECT_EQ(s.op_fail_back, KO_STENCIL_OP_DECR);
    EXPECT_EQ(s.op_zfail_back, KO_STENCIL_OP_INVERT);
    EXPECT_EQ(s.op_zpass_back, KO_STENCIL_OP_INCR_WRAP);
    ko_stencil_test_state fresh;
    EXPECT_TRUE(same_stencil(snapshot("defaults")->stencil, fresh));
}

TEST_F(StateNodeTest, ADrawSendsOnlyWhatTheNodesChanged) {
    // Each sibling changes one kind of state, so the next draw has to undo it as well as apply its
    // own.
    auto roots = build(
        "return ko.group(probe('plain'),"
        " ko.blend('add'):append(probe('add')),"
        " ko.depth_test('greater', false):append(probe('depth')),"
        " ko.stencil_test{enabled = true, ref = 1, func_front = 'equal', func_back = 'equal',"
        "   op_zpass_front = 'replace'}:append(probe('stencil')),"
        " ko.stencil_test{write_mask = 15}:append(probe('mask')),"
        " probe('after'))");
    // A draw's calls are listed after its name. Leaving a node sends nothing by itself: the next
    // draw sends the difference, so 'depth' also turns off the blending 'add' left on. 'plain'
    // sends nothing because the state already matches.
    lines expected = {
        "draw plain",
        "draw add", "blend 1", "blend_func 1 1 1 1",
        "draw depth", "depth_mask 0", "depth_func 6", "blend 0",
        "draw stencil", "depth_mask 1", "depth_func 4", "stencil_test 1", "stencil_func 1 255 2 2",
        "stencil_op front 0 0 2",
        "draw mask", "stencil_test 0", "stencil_func 0 255 1 1", "stencil_op front 0 0 0", "stencil_mask 15",
        "draw after", "stencil_mask 255",
    };
    // The whole list is compared in order, so a redundant call fails the test just as a missing
    // one does.
    EXPECT_EQ(calls_from_first_draw(roots), expected);
}

TEST_F(StateNodeTest, PropertyChangesShowAtTheNextTraversal) {
    // The three nodes are nested, so a single probe sees all their records at once.
    auto roots = build("b = ko.blend('add'); d = ko.depth_test('less'); s = ko.stencil_test{}"
                       " return b:append(d:append(s:append(probe('p'))))");
    // The nodes are changed after they are built and before the first render. The 1 is accepted as
    // true, and 300 checks that ref is not cut to 8 bits.
    run("b.mode = 'multiply'; d.func = 'always'; d.mask = false; s.enabled = 1; s.ref = 300; s.func_back = 'less'");
    render(roots);
    const probe_snapshot *p = snapshot("p");
    EXPECT_EQ(p->blend.sfactor_rgb, KO_BLEND_SFACTOR_DST_COLOR);
    // The node began as 'less', which enables the test; assigning 'always' must update enabled
    // along with the function.
    EXPECT_FALSE(p->depth.enabled);
    EXPECT_FALSE(p->depth.mask);
    EXPECT_TRUE(p->stencil.enabled);
    EXPECT_EQ(p->stencil.ref, 300);
    EXPECT_EQ(p->stencil.func_back, KO_STENCIL_FUNC_LESS);
}
