// The traversal against a recording stand-in of the graphics calls: do_render's
// reset and clears, records sent only where they change, render passes, the
// parameter slots, cycles and deep trees, and the render state across restarts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gl_recorder.h"
#include "ko_actions.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_renderer.h"
#include "ko_scene.h"
#include "ko_stack.h"
#include "ko_test_host.h"

// Filled through the log sink while a test runs. SetUp empties it, so a test that counts warnings
// sees only those logged since its own setup, or since its own clear().
static std::vector<std::string> log_lines;
static void sink(const char *line) { log_lines.push_back(line); }

// Stands in for a draw node: in the passes it may draw in, it records itself and
// pushes the state a draw would push.
struct probe_node : ko_scene_node {
    std::string label;
    void render(ko_render_state *rs) override {
        // pass is the single bit of the walk under way and pass_mask the bits allowed at this
        // place in the tree. Below ko.pass(2) the mask is 2, so in pass 1 the test 1 & 2 gives 0
        // and the probe stays silent.
        if (!(rs->pass & rs->pass_mask)) return;
        char buf[64];
        snprintf(buf, sizeof(buf), "draw %s pass %u", label.c_str(), rs->pass);
        // The note must come before update_state: the calls a draw causes then follow its own
        // "draw" line, and draws_of can take the first such line as the end of the render's reset.
        gl_recorder_note(buf);
        rs->update_state();
    }
};

// Stands in for the state nodes: changes active records around its children.
struct state_node : ko_scene_node {
    // In these four fields -1 means "leave the record alone". Zero cannot serve for that, because
    // it is a real setting: blending off, culling off, or a stencil mask that writes nothing.
    int blend_mode = -1;
    int cull = -1;  // 0 off, 1 front, 2 back
    int viewport_w = -1;
    int stencil_write_mask = -1;
    void render(ko_render_state *rs) override {
        // Copies of the active records as the parent left them. They are put back after the
        // children, so a sibling drawn later does not inherit this node's changes.
        ko_blend_state blend = rs->active_blend;
        ko_cull_face_state cf = rs->active_cull_face;
        ko_viewport_state vp = rs->active_viewport;
        ko_stencil_test_state st = rs->active_stencil_test;
        if (blend_mode >= 0) rs->active_blend.set_mode((ko_blend_mode)blend_mode);
        if (cull >= 0) rs->active_cull_face.set(cull != 0, cull == 1 ? KO_CULL_FACE_FRONT : KO_CULL_FACE_BACK);
        // Only the width is replaced; position and height come from the copy. With viewport_w = 30
        // inside a 0 0 100 50 viewport the next draw sends "viewport 0 0 30 50".
        if (viewport_w >= 0) rs->active_viewport.set(vp.x, vp.y, viewport_w, vp.height);
        if (stencil_write_mask >= 0) rs->active_stencil_test.write_mask = (uint32_t)stencil_write_mask;
        // The active records were written directly, so the render state is told before any child
        // can draw and call update_state. The restore below needs the same call for the same
        // reason.
        rs->fixed_state_changed();
        render_children(rs);
        // Restoring touches the active record and sends nothing. The graphics call waits for the
        // next draw: after state{blend = 1} ends, "blend 0" appears only behind "draw e", and
        // would not appear at all if no draw followed.
        rs->active_blend.restore(&blend);
        rs->active_cull_face.restore(&cf);
        rs->active_viewport.restore(&vp);
        rs->active_stencil_test.restore(&st);
        rs->fixed_state_changed();
    }
};

// Counts its renders and draws its children like any node.
struct counter_node : ko_scene_node {
    int count = 0;
    void render(ko_render_state *rs) override {
        // Counted before the children are drawn, so in a cycle each return to this node adds one,
        // even a visit whose children are then held back by the recursion limit.
        count++;
        render_children(rs);
    }
};

static int l_probe(lua_State *L) {
    // The object gets the ordinary scene node metatable, so Lua code can pass it to ko.group,
    // append and the other node functions. It is left on the Lua stack and becomes the return
    // value.
    probe_node *p = ko_new_object<probe_node>(L, KO_SCENE_NODE_MT);
    p->label = luaL_checkstring(L, 1);
    return 1;
}

static int l_state(lua_State *L) {
    state_node *s = ko_new_object<state_node>(L, KO_SCENE_NODE_MT);
    luaL_checktype(L, 1, LUA_TTABLE);
    // The four values are read one after another and stay on the stack, each tested at index -1,
    // until the common lua_pop(L, 4) brings the new node back to the top.
    lua_getfield(L, 1, "blend");
    if (!lua_isnil(L, -1)) s->blend_mode = (int)lua_tointeger(L, -1);
    lua_getfield(L, 1, "cull");
    if (!lua_isnil(L, -1)) s->cull = (int)lua_tointeger(L, -1);
    lua_getfield(L, 1, "viewport_w");
    if (!lua_isnil(L, -1)) s->viewport_w = (int)lua_tointeger(L, -1);
    lua_getfield(L, 1, "stencil_write_mask");
    if (!lua_isnil(L, -1)) s->stencil_write_mask = (int)lua_tointeger(L, -1);
    lua_pop(L, 4);
    // The array part of the table holds the children, in drawing order. The walk ends at the first
    // nil, so children after a gap would not be added.
    for (int i = 1;; i++) {
        lua_rawgeti(L, 1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // append_child takes the child both as a stack position and as a pointer, so the child has
        // to stay on the stack until the call is done. A value that is not a scene node raises a
        // Lua error in the check.
        s->append_child(L, -1, (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, -1));
        lua_pop(L, 1);
    }
    return 1;
}

static int l_counter(lua_State *L) {
    ko_new_object<counter_node>(L, KO_SCENE_NODE_MT);
    return 1;
}

static const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The scales 2, 3, -1 and the offsets 0.5 and 0.25 differ from one another, and the offsets sit in
// elements 12 and 13, so a copy that was transposed or had elements swapped would fail the memcmp
// in the slot tests.
static const double ortho[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, -1, 0, 0.5, 0.25, 0, 1};

struct RenderTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    ko_render_state *rs = nullptr;

    // The log cache is reset because a repeated warning is logged just once; without it a warning
    // from an earlier test could swallow the one this test waits for. start() has to run before
    // the lines below, since it sets rs.
    void SetUp() override {
        log_lines.clear();
        ko_reset_log_cache();
        ko_set_log_sink(sink);
        start();
        gl_recorder_install();
        // The one render state outlives engines, so earlier tests leave their bound copies.
        ko_render_state fresh;
        // Culling and blending are the two records put back by hand because do_render's opening
        // calls do not include them; viewport, colour mask, depth and stencil are sent at the
        // start of a render anyway. With bound and active equal, the first draw has nothing to
        // send.
        rs->bound_cull_face = rs->active_cull_face = fresh.bound_cull_face;
        rs->bound_blend = rs->active_blend = fresh.bound_blend;
        rs->fixed_state_changed();
        rs->num_enabled_vaas = 0;
    }
    void TearDown() override {
        // e is null when no engine came up, in setup or in a restart. The sink is taken away after
        // the engine, so messages logged while it shuts down still land in log_lines.
        if (e) ko_destroy_engine(e);
        ko_set_log_sink(nullptr);
    }
    void start() {
        // Used for the first engine and again by restart(). Each engine has its own Lua state, so
        // L must be read anew and the three test constructors registered again.
        e = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        rs = ko_global_render_state;
        ASSERT_NE(rs, nullptr);
        lua_register(L, "probe", l_probe);
        lua_register(L, "state", l_state);
        lua_register(L, "counter", l_counter);
    }
    void restart() {
        // The old Lua state goes with the engine, so node pointers returned by earlier build()
        // calls must not be used after this. The render state is a different matter: it stays.
        ko_destroy_engine(e);
        e = nullptr;
        start();
    }
    // Runs a chunk returning nodes and keeps them in the global `roots`.
    std::vector<ko_scene_node *> build(const char *code) {
        // Wrapping the chunk in a function inside a table constructor catches any number of return
        // values: "return a, c" gives roots[1] = a and roots[2] = c. The global table also keeps
        // the nodes from being collected while the tests hold bare pointers; the next build()
        // replaces it and releases them.
        std::string chunk = std::string("roots = {(function() ") + code + " end)()}";
        EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
        std::vector<ko_scene_node *> out;
        lua_getglobal(L, "roots");
        for (int i = 1;; i++) {
            lua_rawgeti(L, -1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            // lua_touserdata does not check the type and gives null for anything but userdata, so
            // a chunk may return nothing but nodes.
            out.push_back((ko_scene_node *)lua_touserdata(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
    // The default viewport covers the whole 100 x 50 target, which leads do_render to a single
    // clear with the scissor test off. The expected call lists repeat these default numbers, so
    // changing one here changes those lists too.
    void render(std::vector<ko_scene_node *> roots, int vx = 0, int vy = 0, int vw = 100, int vh = 50,
                double r = 0.25, double g = 0.5, double b = 0.75, double a = 1, bool depth = true,
                int stencil = 7, int tw = 100, int th = 50) {
        // Framebuffer 0 is passed here and produces no bind_framebuffer line, whereas the direct
        // call with 9 further down does. The flag after it asks for the clear.
        rs->do_render(roots.data(), (int)roots.size(), 0, true, r, g, b, a, stencil, vx, vy, vw, vh, tw, th, ortho,
                      depth);
    }
    // The calls recorded by fn, without the reset at the start of every render.
    std::vector<std::string> draws_of(std::vector<ko_scene_node *> roots) {
        gl_recorder_clear();
        render(roots);
        std::vector<std::string> out;
        bool started = false;
        for (auto &c : gl_recorder_lines()) {
            // Copying starts with the first "draw" line, which is itself included, and stops
            // before "use_program 0", the closing call of a render. Both the reset and the end are
            // cut off, and what remains are the draws with the calls they caused.
            if (c.rfind("draw ", 0) == 0) started = true;
            if (c == "use_program 0") break;
            if (started) out.push_back(c);
        }
        return out;
    }
    // Only the draws themselves.
    std::vector<std::string> passes_of(std::vector<ko_scene_node *> roots) {
        gl_recorder_clear();
        render(roots);
        std::vector<std::string> out;
        // The state calls between the draws are dropped, so the tests on passes, cycles and deep
        // trees depend on order and pass number alone.
        for (auto &c : gl_recorder_lines())
            if (c.rfind("draw ", 0) == 0) out.push_back(c);
        return out;
    }
};

typedef std::vector<std::string> lines;

// ---- do_render ----

TEST_F(RenderTest, WholeTargetViewportResetsStateAndClearsOnce) {
    // The order of the list matters: glClear obeys the scissor test and the colour, depth and
    // stencil write masks, so a mask or scissor left by an earlier draw would spoil the clear. All
    // of them are opened first, and the clear comes after.
    gl_recorder_clear();
    render({});
    lines expected = {
        "viewport 0 0 100 50",
        "color_mask 1 1 1 1",
        "depth_test 1",
        "depth_mask 1",
        "depth_func 4",
        "stencil_test 0",
        "stencil_func 0 255 1 1",
        "stencil_op back 0 0 0",
        "stencil_op front 0 0 0",
        "stencil_mask 255",
        "scissor_test 0",
        "clear_color 0.25 0.5 0.75 1",
        "clear_stencil 7",
        "clear 1 1 1",
        "use_program 0",
    };
    EXPECT_EQ(gl_recorder_lines(), expected);
}

// A viewport smaller than the target leaves a border. The whole target is first cleared to black
// with the scissor off, then the scissor is narrowed to the viewport, and a second clear fills
// just that area with the caller's colour if it is not black.
TEST_F(RenderTest, LetterboxClears) {
    struct row {
        double r, g, b, a;
        lines expected_after_masks;
    };
    // A black clear colour needs no second clear, but the stencil must still be
    // cleared to the caller's value rather than whatever was set before.
    row rows[] = {
        {0, 0, 0, 1,
         {"scissor_test 0", "clear_color 0 0 0 1", "clear_stencil 3", "clear 1 1 1", "scissor_test 1",
          "scissor 10 5 80 40", "use_program 0"}},
        {1, 0, 0, 1,
         {"scissor_test 0", "clear_color 0 0 0 1", "clear_stencil 3", "clear 1 1 1", "scissor_test 1",
          "scissor 10 5 80 40", "clear_color 1 0 0 1", "clear_stencil 3", "clear 1 1 1", "use_program 0"}},
    };
    for (auto &r : rows) {
        gl_recorder_clear();
        rs->do_render(nullptr, 0, 0, true, r.r, r.g, r.b, r.a, 3, 10, 5, 80, 40, 100, 50, ortho, true);
        lines calls = gl_recorder_lines();
        // Ten calls, from "viewport" to "stencil_mask", come before the part compared here. The
        // assertion stops the test before calls.begin() + 10 could point past the end of a shorter
        // list.
        ASSERT_GE(calls.size(), 10u);
        EXPECT_EQ(calls[0], "viewport 10 5 80 40");
        lines tail(calls.begin() + 10, calls.end());
        EXPECT_EQ(tail, r.expected_after_masks) << "clear colour " << r.r;
    }
}

TEST_F(RenderTest, NoDepthBufferAndNoClear) {
    gl_recorder_clear();
    // Framebuffer 9 is bound before anything else. Without a depth buffer the test and writes are
    // turned off and the function becomes "always pass"; without the clear flag there are no clear
    // lines, though the scissor is still switched off.
    rs->do_render(nullptr, 0, 9, false, 1, 1, 1, 1, 0, 0, 0, 64, 64, 64, 64, ortho, false);
    lines expected = {
        "bind_framebuffer 9", "viewport 0 0 64 64", "color_mask 1 1 1 1", "depth_test 0", "depth_mask 0",
        "depth_func 1", "stencil_test 0", "stencil_func 0 255 1 1", "stencil_op back 0 0 0",
        "stencil_op front 0 0 0", "stencil_mask 255", "scissor_test 0", "use_program 0",
    };
    EXPECT_EQ(gl_recorder_lines(), expected);
    EXPECT_EQ(rs->bound_depth_test.func, KO_DEPTH_FUNC_ALWAYS);
}

TEST_F(RenderTest, AfterRenderNoProgramIsCurrentAndTheCounterAdvances) {
    int before = rs->render_count;
    // Pretends that some program was left current, so the zero checked afterwards can only come
    // from the render itself.
    rs->bound_program_id = 42;
    render(build("return probe('a')"));
    EXPECT_EQ(rs->bound_program_id, 0u);
    EXPECT_EQ(rs->active_program, nullptr);
    EXPECT_EQ(rs->render_count, before + 1);
    EXPECT_EQ(gl_recorder_lines().back(), "use_program 0");
}

TEST_F(RenderTest, NullAndHiddenRootsDrawNothing) {
    auto roots = build("local h = probe('h'); h.hidden = true; return h, probe('v')");
    // The null pointer goes in front, so the test also shows that it is skipped and does not end
    // the walk over the roots.
    roots.insert(roots.begin(), nullptr);
    EXPECT_EQ(passes_of(roots), (lines{"draw v pass 1"}));
}

// ---- records sent only where they change ----

TEST_F(RenderTest, RecordsAreSentOnlyWhereTheyChange) {
    // Two draws under one state, then one under a blend node, then one outside it.
    auto roots = build(
        "return ko.group(probe('a'), probe('b'), state{blend = 1, probe('c'), probe('d')}, probe('e'))");
    lines got = draws_of(roots);
    lines expected = {
        // do_render left the bound copies equal to the wanted state: nothing to send
        "draw a pass 1",
        "draw b pass 1",
        // alpha blending: only what differs from the defaults (the factors equal
        // the alpha mode's already, the constant colour too)
        "draw c pass 1",
        "blend 1",
        "draw d pass 1",
        "draw e pass 1",
        "blend 0",
    };
    EXPECT_EQ(got, expected);
}

// While blending is off, differing factors are held back and the bound copy keeps those last sent.
// That is why "off" after "add" costs just the flag, and "add2" can switch blending on again
// without a blend_func call.
TEST_F(RenderTest, BlendFactorsOfADisabledRecordWaitUntilItIsEnabled) {
    auto roots = build(
        "return ko.group(state{blend = 3, probe('add')}, probe('off'), state{blend = 3, probe('add2')},"
        " state{blend = 2, probe('premult')})");
    lines expected = {
        "draw add pass 1", "blend 1", "blend_func 1 1 1 1",
        "draw off pass 1", "blend 0",
        // the factors were sent with the last enable and still stand
        "draw add2 pass 1", "blend 1",
        "draw premult pass 1", "blend_func 1 7 1 7",
    };
    EXPECT_EQ(draws_of(roots), expected);

    // A disabled record with other factors sends nothing but the flag; forced, all.
    render({});
    gl_recorder_clear();
    // The premultiplied draw left the bound record enabled, and a render without draws sends no
    // blend calls. The flag therefore still differs here, which is the one call expected.
    rs->active_blend.set_mode(KO_BLEND_MODE_OFF);
    rs->active_blend.sfactor_rgb = KO_BLEND_SFACTOR_ZERO;
    rs->active_blend.bind(rs, false);
    EXPECT_EQ(gl_recorder_lines(), (lines{"blend 0"}));
    gl_recorder_clear();
    // Forcing sends all four calls although the record is disabled and its flag already matches.
    // In "blend_func 0 7 6 7" the first pair is the colour factors, with the source just set to
    // zero, and the second pair the alpha factors, still at their mode's values.
    rs->active_blend.bind(rs, true);
    EXPECT_EQ(gl_recorder_lines(), (lines{"blend 0", "blend_equation 0 0", "blend_func 0 7 6 7", "blend_color 1 1 1 1"}));
    gl_recorder_clear();
    rs->active_blend.bind(rs, false);
    EXPECT_TRUE(gl_recorder_lines().empty());
}

TEST_F(RenderTest, OtherRecordsSendOnlyTheirChangedParts) {
    // A draw's calls undo the previous node and apply its own in one step: "mask" turns culling
    // off and sets its stencil mask together. Culling sends no side there, because the back side
    // left by the node before equals the default.
    auto roots = build(
        "return ko.group(state{cull = 1, probe('front')}, state{cull = 2, probe('back')},"
        " state{stencil_write_mask = 15, probe('mask')}, state{viewport_w = 30, probe('narrow')}, probe('plain'))");
    lines expected = {
        "draw front pass 1", "cull_face 1", "cull_side 0",
        "draw back pass 1", "cull_side 1",
        "draw mask pass 1", "stencil_mask 15", "cull_face 0",
        "draw narrow pass 1", "viewport 0 0 30 50", "stencil_mask 255",
        "draw plain pass 1", "viewport 0 0 100 50",
    };
    EXPECT_EQ(draws_of(roots), expected);
}

TEST_F(RenderTest, BlendModesFillBothChannelGroups) {
    struct row {
        ko_blend_mode mode;
        bool enabled;
        ko_blend_equation eq;
        ko_blend_sfactor s;
        ko_blend_dfactor d;
    } rows[] = {
        {KO_BLEND_MODE_OFF, false, KO_BLEND_ADD, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA},
        {KO_BLEND_MODE_ALPHA, true, KO_BLEND_ADD, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA},
        {KO_BLEND_MODE_PREMULT, true, KO_BLEND_ADD, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA},
        {KO_BLEND_MODE_ADD, true, KO_BLEND_ADD, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE},
        {KO_BLEND_MODE_SUBTRACT, true, KO_BLEND_REVERSE_SUBTRACT, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE},
        {KO_BLEND_MODE_ADD_ALPHA, true, KO_BLEND_ADD, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE},
        {KO_BLEND_MODE_SUBTRACT_ALPHA, true, KO_BLEND_REVERSE_SUBTRACT, KO_BLEND_SFACTOR_SRC_ALPHA,
         KO_BLEND_DFACTOR_ONE},
        {KO_BLEND_MODE_MULTIPLY, true, KO_BLEND_ADD, KO_BLEND_SFACTOR_DST_COLOR, KO_BLEND_DFACTOR_ZERO},
        {KO_BLEND_MODE_INVERT, true, KO_BLEND_SUBTRACT, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE},
    };
    for (auto &r : rows) {
        ko_blend_state b;
        // The starting values differ from what the OFF row expects in every field, so set_mode
        // cannot pass that row by leaving one untouched: the flag is on, the equations subtract,
        // the factors are zero and so is the constant colour.
        b.set(true, KO_BLEND_SUBTRACT, KO_BLEND_SUBTRACT, KO_BLEND_SFACTOR_ZERO, KO_BLEND_DFACTOR_ZERO,
              KO_BLEND_SFACTOR_ZERO, KO_BLEND_DFACTOR_ZERO, 0, 0, 0, 0);
        b.set_mode(r.mode);
        EXPECT_EQ(b.enabled, r.enabled) << r.mode;
        EXPECT_EQ(b.equation_rgb, r.eq) << r.mode;
        EXPECT_EQ(b.equation_alpha, r.eq) << r.mode;
        EXPECT_EQ(b.sfactor_rgb, r.s) << r.mode;
        EXPECT_EQ(b.sfactor_alpha, r.s) << r.mode;
        EXPECT_EQ(b.dfactor_rgb, r.d) << r.mode;
        EXPECT_EQ(b.dfactor_alpha, r.d) << r.mode;
        for (float c : b.constant_color) EXPECT_EQ(c, 1.0f) << r.mode;
    }
    ko_blend_state b;
    b.set_mode(KO_BLEND_MODE_ADD);
    ko_blend_state before = b;
    // The value 9 matches no row of the table above. Such a mode must leave the whole record as it
    // was and not fall back to one of the known ones.
    b.set_mode((ko_blend_mode)9);
    EXPECT_EQ(memcmp(&before, &b, sizeof(b)), 0);
}

TEST_F(RenderTest, NanBlendColourNeverCountsAsADifference) {
    render({});
    // The blend record has to be enabled and bound first, because the colour of a disabled record
    // is not sent and the test would then prove nothing.
    rs->active_blend.set_mode(KO_BLEND_MODE_ALPHA);
    rs->active_blend.bind(rs, false);
    gl_recorder_clear();
    rs->active_blend.constant_color[1] = NAN;
    rs->active_blend.bind(rs, false);
    EXPECT_TRUE(gl_recorder_lines().empty());
    // NaN is unequal to everything, itself included, so a plain inequality test would resend the
    // colour at every bind. Here it sends nothing, and the bound copy must still hold 1: had the
    // NaN been stored there, 0.5 would not count as a change either.
    rs->active_blend.constant_color[1] = 0.5f;
    rs->active_blend.bind(rs, false);
    EXPECT_EQ(gl_recorder_lines(), (lines{"blend_color 1 0.5 1 1"}));
}

// ---- passes ----

TEST_F(RenderTest, PassFilters) {
    // Pass number n becomes bit (n - 1) modulo 32: 3 gives 4, 31 gives 1073741824, 33 wraps round
    // to 1 and 0 to the top bit, 2147483648. A root is walked once per requested bit in rising
    // order, whatever the order in the tree, so "two" is drawn before "three". Probes outside a
    // filter draw in pass 1.
    struct row {
        const char *tree;
        lines draws;
    } rows[] = {
        {"return ko.group(probe('a'), probe('b'))", {"draw a pass 1", "draw b pass 1"}},
        {"return ko.group(probe('out'), ko.pass(2):append(probe('in')))", {"draw out pass 1", "draw in pass 2"}},
        {"return ko.group(probe('out'), ko.pass(1, 3):append(probe('in')))",
         {"draw out pass 1", "draw in pass 1", "draw in pass 4"}},
        {"return ko.group(ko.pass(3):append(probe('three')), ko.pass(2):append(probe('two')))",
         {"draw two pass 2", "draw three pass 4"}},
        {"return ko.group(ko.pass(33):append(probe('p33')), probe('x'))", {"draw p33 pass 1", "draw x pass 1"}},
        {"return ko.group(ko.pass(0):append(probe('last')), ko.pass(31):append(probe('p31')))",
         {"draw p31 pass 1073741824", "draw last pass 2147483648"}},
        {"local f = ko.pass(2):append(probe('hidden')); f.hidden = true; return ko.group(probe('a'), f)",
         {"draw a pass 1"}},
        {"local g = ko.group(ko.pass(2):append(probe('x'))); g.hidden = true; return ko.group(g, probe('a'))",
         {"draw a pass 1"}},
        // a filter inside a filter that skips the current pass asks for nothing then
        {"return ko.pass(2):append(ko.pass(2, 3):append(probe('n')))", {"draw n pass 2"}},
        // scene and overlay each start again at pass 1
        {"return ko.pass(2):append(probe('scene')), ko.group(probe('overlay'), ko.pass(2):append(probe('o2')))",
         {"draw scene pass 2", "draw overlay pass 1", "draw o2 pass 2"}},
    };
    for (auto &r : rows) EXPECT_EQ(passes_of(build(r.tree)), r.draws) << r.tree;
    // Both are back at 1 after the last tree, so a later render does not start with a filter's
    // mask still in force.
    EXPECT_EQ(rs->pass, 1u);
    EXPECT_EQ(rs->pass_mask, 1u);
}

TEST_F(RenderTest, PassArguments) {
    // A failed chunk leaves its message on top of the Lua stack, where it is read and then popped
    // so that the next check finds its own message.
    EXPECT_NE(luaL_dostring(L, "ko.pass()"), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("expecting at least 1 argument"), std::string::npos);
    lua_pop(L, 1);
    EXPECT_NE(luaL_dostring(L, "ko.pass('x')"), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("number expected"), std::string::npos);
    lua_pop(L, 1);
    auto nodes = build("return ko.pass(1, 2, 33, 0)");
    // 1 and 33 share bit 0, 2 gives bit 1 and 0 gives bit 31: 0x1 | 0x2 | 0x80000000 makes
    // 0x80000003. Naming the same pass twice is harmless.
    EXPECT_EQ(((ko_pass_filter_node *)nodes[0])->passes, 0x80000003u);
    // the pass filter inherits every node method and carries no tag
    EXPECT_EQ(luaL_dostring(L, "local f = ko.pass(1); f:append(ko.group()); assert(f.num_children == 1);"
                               "assert(f('group') == f:child(1))"),
              0)
        << lua_tostring(L, -1);
}

// ---- parameter slots ----

TEST_F(RenderTest, ProjectionAndModelViewSlotsAreResetEveryRender) {
    EXPECT_EQ(rs->modelview_param, 1);
    EXPECT_EQ(rs->projection_param, 2);
    EXPECT_STREQ(rs->param_name_slots[1].name, "MV");
    EXPECT_STREQ(rs->param_name_slots[2].name, "P");
    // One slot gets a wrong type and the other a wrong number, so the render has to write both
    // type and value again. MV must come back as the identity and P as the matrix passed to
    // do_render.
    rs->param_name_slots[1].value.type = KO_PARAM_FLOAT;
    rs->param_name_slots[2].value.numbers[0] = 99;
    render({});
    EXPECT_EQ(rs->param_name_slots[1].value.type, KO_PARAM_MAT4);
    EXPECT_EQ(rs->param_name_slots[2].value.type, KO_PARAM_MAT4);
    EXPECT_EQ(memcmp(rs->param_name_slots[1].value.numbers, identity, sizeof(identity)), 0);
    EXPECT_EQ(memcmp(rs->param_name_slots[2].value.numbers, ortho, sizeof(ortho)), 0);
}

TEST_F(RenderTest, InterningGrowsTheSlotsAndKeepsValues) {
    EXPECT_EQ(rs->param_name_slots_capacity, 32);
    // MV and P hold slots 1 and 2, so new names start at 3. Capacity 32 means the indices 0 to 31:
    // these 29 names fill it exactly, and "name32" is the first to need the array doubled to 64.
    for (int i = 3; i <= 31; i++) {
        lua_pushfstring(L, "name%d", i);
        EXPECT_EQ(ko_lookup_param_name(L, -1), i);
        lua_pop(L, 1);
    }
    EXPECT_EQ(rs->param_name_slots_capacity, 32);
    rs->param_name_slots[31].value.type = KO_PARAM_FLOAT;
    rs->param_name_slots[31].value.numbers[0] = 2.5;
    lua_pushstring(L, "name32");
    EXPECT_EQ(ko_lookup_param_name(L, -1), 32);
    lua_pop(L, 1);
    EXPECT_EQ(rs->param_name_slots_capacity, 64);
    EXPECT_EQ(rs->param_name_slots[31].value.type, KO_PARAM_FLOAT);
    EXPECT_EQ(rs->param_name_slots[31].value.numbers[0], 2.5);
    EXPECT_STREQ(rs->param_name_slots[31].name, "name31");
    EXPECT_STREQ(rs->param_name_slots[32].name, "name32");
    // The slots added by growing must start out unset and without a name, or a lookup could take
    // leftover memory for a value.
    EXPECT_EQ(rs->param_name_slots[33].value.type, KO_PARAM_UNSET);
    EXPECT_EQ(rs->param_name_slots[33].name, nullptr);
    // the same name again gives the same slot
    lua_pushstring(L, "name7");
    EXPECT_EQ(ko_lookup_param_name(L, -1), 7);
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(RenderTest, RenderStateStaysAcrossARestartWithFreshNames) {
    ko_render_state *before = rs;
    render(build("return ko.group(state{cull = 1, probe('x')})"));
    int count = rs->render_count;
    // An arbitrary count, planted to show that the restart keeps it. Resetting it would make the
    // render state disagree with the attribute arrays that are really enabled in the graphics
    // context.
    rs->num_enabled_vaas = 3;
    lua_pushstring(L, "extra");
    // "extra" takes slot 3 in the old engine. After the restart "other" gets 3 again, which shows
    // that numbering begins afresh and slot numbers must not be kept across engines.
    ko_lookup_param_name(L, -1);
    lua_pop(L, 1);
    restart();
    EXPECT_EQ(rs, before);
    // the bound copies still describe the graphics context, which has not changed
    EXPECT_TRUE(rs->bound_cull_face.enabled);
    EXPECT_EQ(rs->bound_cull_face.side, KO_CULL_FACE_FRONT);
    EXPECT_EQ(rs->num_enabled_vaas, 3);
    EXPECT_EQ(rs->render_count, count);
    // the names of the old Lua state are gone
    EXPECT_EQ(rs->param_name_slots_capacity, 32);
    EXPECT_EQ(rs->modelview_param, 1);
    EXPECT_EQ(rs->projection_param, 2);
    EXPECT_EQ(rs->param_name_slots[3].name, nullptr);
    lua_pushstring(L, "other");
    EXPECT_EQ(ko_lookup_param_name(L, -1), 3);
    lua_pop(L, 1);
    // so the next draw after the restart only sends what changed
    gl_recorder_clear();
    // The bound copy still says front culling on, while the wanted state is off with the back
    // side, so both calls go out. Unlike blend factors, the side is sent even though culling is
    // disabled.
    EXPECT_EQ(draws_of(build("return probe('after')")), (lines{"draw after pass 1", "cull_face 0", "cull_side 1"}));
}

TEST_F(RenderTest, EnableVaasOnlyAtTheEdge) {
    gl_recorder_clear();
    rs->num_enabled_vaas = 0;
    // Arrays 0 up to the wanted count are kept enabled. Going from 0 to 2 turns on arrays 0 and 1,
    // asking for 2 again sends nothing, and going down to 1 turns off array 1 alone.
    rs->enable_vaas(2);
    rs->enable_vaas(2);
    rs->enable_vaas(1);
    EXPECT_EQ(gl_recorder_lines(), (lines{"attribute_array 0 1", "attribute_array 1 1", "attribute_array 1 0"}));
    EXPECT_EQ(rs->num_enabled_vaas, 1);
}

// ---- cycles, recursion limits, wrap nodes, deep trees ----

TEST_F(RenderTest, RecursionLimitEndsCycles) {
    // "a ^ a" appends a below its own leaf c and so makes a cycle. The default limit of 8 allows
    // eight returns after the first visit, 9 in all; 0 allows the first visit only, and -1 keeps
    // even that from drawing its children. Pausing the node has no effect on drawing.
    struct row {
        const char *setup;  // a is a group around counter c; the chunk may change them
        int renders_of_c;
    } rows[] = {
        {"", 1},
        {"local _ = a ^ a", 9},
        {"local _ = a ^ a; a.recursion_limit = 0", 1},
        {"local _ = a ^ a; a.recursion_limit = -1", 0},
        {"local _ = a ^ a; a.hidden = false; a.paused = true", 9},
    };
    for (auto &r : rows) {
        std::string code = std::string("local c = counter(); local a = ko.group(c)\n") + r.setup + "\nreturn a, c";
        auto nodes = build(code.c_str());
        ASSERT_EQ(nodes.size(), 2u);
        render({nodes[0]});
        EXPECT_EQ(((counter_node *)nodes[1])->count, r.renders_of_c) << r.setup;
        // The limit must read the same after the render as before, or a node in a cycle would draw
        // fewer rounds in each frame.
        EXPECT_EQ(nodes[0]->recursion_limit, strstr(r.setup, "= 0") ? 0 : strstr(r.setup, "-1") ? -1 : 8);
    }
    // a node that is its own child
    auto self = build("local c = counter(); local _ = c ^ c; return c");
    render({self[0]});
    // One more than in the rows above, because the limit holds back a node's children and not its
    // own render: the first visit counts 1, and the limit of 8 then lets the children be drawn 9
    // times.
    EXPECT_EQ(((counter_node *)self[0])->count, 10);
}

TEST_F(RenderTest, WrapNodeDrawsItsChildrenWhereTheWrappedTreeEnds) {
    // A probe does not call render_children, so the empty group is the one end of the tree where
    // the wrap's child comes in. "inner" therefore appears once, between the other two.
    auto roots = build(
        "local t = ko.group(probe('first'), ko.group(), probe('last'))"
        " local w = ko.wrap(t):append(probe('inner'))"
        " return w");
    EXPECT_EQ(passes_of(roots), (lines{"draw first pass 1", "draw inner pass 1", "draw last pass 1"}));
    EXPECT_FALSE(((ko_wrap_node *)roots[0])->in_wrap);
}

TEST_F(RenderTest, VeryDeepTreeLogsAWarningInsteadOfOverflowing) {
    auto nodes = build(
        "local top = ko.group(); local n = top"
        " for i = 1, 50000 do local c = ko.group(); n:append(c); n = c end"
        " n:append(probe('bottom'))"
        " return top, probe('beside')");
    log_lines.clear();
    // Giving up on the deep root must not end the render: the second root is still drawn. The
    // limit checked below has to be restored on this early way out as well.
    EXPECT_EQ(passes_of(nodes), (lines{"draw beside pass 1"}));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find("WARNING: scene graph too deep"), std::string::npos) << log_lines[0];
    EXPECT_EQ(nodes[0]->recursion_limit, 8);
    // a tree just within the limit draws
    auto ok = build(
        "local top = ko.group(); local n = top"
        " for i = 1, 9000 do local c = ko.group(); n:append(c); n = c end"
        " n:append(probe('deep'))"
        " return top");
    EXPECT_EQ(passes_of(ok), (lines{"draw deep pass 1"}));
}

// Runs fn on a thread whose whole stack is the given size: 1 MB is a default Windows
// main thread, where the engine's frames run.
static void *run_function(void *fn) {
    (*(std::function<void()> *)fn)();
    return nullptr;
}
static void on_stack_of(size_t bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run_function, &fn), 0);
    // Waiting here also makes it possible for fn to use the engine, the Lua state and the caller's
    // locals without a lock: the calling thread does nothing until fn is done.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

static int too_deep_lines() {
    int n = 0;
    for (auto &l : log_lines) n += l.find("scene graph too deep") != std::string::npos;
    return n;
}

TEST_F(RenderTest, StackBoundsOfThisThreadAreKnown) {
    const char *low;
    size_t size;
    ASSERT_TRUE(ko_thread_stack_bounds(&low, &size));
    // The address of a local variable lies inside the running thread's stack, which gives a known
    // point to check the reported bounds against.
    char here;
    EXPECT_GT(&here, low);
    EXPECT_LT(&here, low + size);
    const char *floor = ko_stack_floor();
    // Stacks grow downwards here, so the floor is the lowest address a recursion may reach. It
    // must leave at least the reserve free above the low end and still lie below the current
    // frame.
    EXPECT_GE(floor, low + KO_STACK_RESERVE);
    EXPECT_LT(floor, &here);
    on_stack_of(256 * 1024, [&] {
        const char *l;
        size_t n;
        ASSERT_TRUE(ko_thread_stack_bounds(&l, &n));
        EXPECT_GE(n, 256u * 1024);
        EXPECT_LE(n, 300u * 1024);
        // half of a small stack is kept free
        EXPECT_EQ(ko_stack_floor(), l + n / 2);
    });
}

// A chain of 50,000 nodes of each kind is deeper than any stack of 1 MB holds, whatever
// a level's frame costs. Drawn there, each stops with one warning (over two frames),
// the sibling after the chain still draws, and every record and slot the chain's
// nodes changed is back as it was.
TEST_F(RenderTest, DeepChainsOfEveryKindStopWithAWarningOnASmallStack) {
    // The program and the texture are kept in globals because the bind and use_program rows name
    // them, and 50,000 nodes of a kind then share one object.
    ASSERT_EQ(luaL_dostring(L,
                            "prog = ko.program('attribute vec2 pos; void main() { gl_Position = vec4(pos, 0.0, 1.0); }',"
                            "                  'void main() { gl_FragColor = vec4(1.0); }')"
                            " tex = ko.texture2d(2)"),
              0)
        << lua_tostring(L, -1);
    struct row {
        const char *kind;
        const char *make;  // an expression giving a new node of the kind
    } rows[] = {
        {"group", "ko.group()"},
        {"translate", "ko.translate(1, 2)"},
        {"rotate", "ko.rotate(0.5)"},
        {"scale", "ko.scale(2)"},
        {"transform", "ko.transform(mat4(1))"},
        {"billboard", "ko.billboard()"},
        {"lookat", "ko.lookat(vec3(0, 0, 1), vec3(0), vec3(0, 1, 0))"},
        {"bind", "ko.bind{color = vec4(1, 0, 0, 1), MV = mat4(2), tex = tex}"},
        {"use_program", "ko.use_program(prog)"},
        {"read_uniform", "ko.read_uniform('MV')"},
        {"blend", "ko.blend('add')"},
        {"depth_test", "ko.depth_test('less')"},
        {"stencil_test", "ko.stencil_test{enabled = true, ref = 1}"},
        {"cull_face", "ko.cull_face('back')"},
        {"cull_sphere", "ko.cull_sphere(1e9)"},
        {"cull_box", "ko.cull_box(vec3(-1e9), vec3(1e9))"},
        {"viewport", "ko.viewport(0, 0, 10, 10)"},
        {"color_mask", "ko.color_mask(true, false, true, false)"},
        {"pass", "ko.pass(1)"},
        {"wrap", nullptr},
    };
    for (auto &r : rows) {
        std::string code;
        // make() runs the expression anew for each level, so the chain consists of separate nodes
        // and is no cycle that the recursion limit could end first. "bottom" hangs at the far end
        // and must not be reached.
        if (r.make) {
            code = std::string("local function make() return ") + r.make +
                   " end local top = make(); local n = top"
                   " for i = 1, 50000 do local c = make(); n:append(c); n = c end"
                   " n:append(probe('bottom'))"
                   " return ko.group(top, probe('beside'))";
        } else {
            // Wraps of wraps: each draws the one inside it.
            code =
                "local w = ko.wrap(ko.group(probe('bottom')))"
                " for i = 1, 50000 do w = ko.wrap(w) end"
                " return ko.group(w, probe('beside'))";
        }
        auto roots = build(code.c_str());
        ASSERT_EQ(roots.size(), 1u) << r.kind;
        // An empty render first puts do_render's own settings, such as the viewport, into the
        // active records. The copy taken below then differs from the later state only by what the
        // chain failed to put back.
        render({});
        log_lines.clear();
        // Warnings are logged once until this reset, so without it only the first kind in the
        // table would produce the line that each row expects.
        ko_reset_log_cache();
        ko_render_state before = *rs;
        lines first, second;
        // Two renders in a row show that the second frame stops in the same place without logging
        // again, and that the first left nothing behind that would keep "beside" from drawing.
        on_stack_of(1024 * 1024, [&] {
            first = passes_of(roots);
            second = passes_of(roots);
        });
        EXPECT_EQ(first, (lines{"draw beside pass 1"})) << r.kind;
        EXPECT_EQ(second, (lines{"draw beside pass 1"})) << r.kind;
        EXPECT_EQ(too_deep_lines(), 1) << r.kind;
        // The transform nodes and the bind row change this slot on the way down. When the walk
        // breaks off, each level must still put its old value back, which ends at the identity
        // do_render started with.
        const ko_program_param_value &mv = rs->param_name_slots[rs->modelview_param].value;
        EXPECT_EQ(mv.type, KO_PARAM_MAT4) << r.kind;
        EXPECT_EQ(memcmp(mv.numbers, identity, sizeof(identity)), 0) << r.kind;
        EXPECT_EQ(rs->next_texture_unit, before.next_texture_unit) << r.kind;
        EXPECT_EQ(rs->active_program, before.active_program) << r.kind;
        EXPECT_EQ(rs->pass_mask, 1u) << r.kind;
        // the fields the chains' state nodes set (padding bytes are no part of a record)
        EXPECT_EQ(rs->active_blend.enabled, before.active_blend.enabled) << r.kind;
        EXPECT_EQ(rs->active_blend.sfactor_rgb, before.active_blend.sfactor_rgb) << r.kind;
        EXPECT_EQ(rs->active_blend.dfactor_rgb, before.active_blend.dfactor_rgb) << r.kind;
        EXPECT_EQ(rs->active_stencil_test.enabled, before.active_stencil_test.enabled) << r.kind;
        EXPECT_EQ(rs->active_stencil_test.ref, before.active_stencil_test.ref) << r.kind;
        EXPECT_EQ(rs->active_depth_test.func, before.active_depth_test.func) << r.kind;
        EXPECT_EQ(rs->active_cull_face.enabled, before.active_cull_face.enabled) << r.kind;
        EXPECT_EQ(rs->active_color_mask.green, before.active_color_mask.green) << r.kind;
        EXPECT_EQ(rs->active_viewport.width, before.active_viewport.width) << r.kind;
        EXPECT_EQ(rs->active_viewport.height, before.active_viewport.height) << r.kind;
        EXPECT_EQ(roots[0]->recursion_limit, 8) << r.kind;
        // Releases the chain before the next 50,000 nodes are built. The pointers in this round's
        // roots are dead from here on, so this has to be the last step of the loop.
        ASSERT_EQ(luaL_dostring(L, "roots = nil; collectgarbage(); collectgarbage()"), 0);
    }
}

// The other walks over a scene recurse per level too: the tag searches, the chain and
// wrap, removal by tag and the action collection stop with their error or warning.
TEST_F(RenderTest, DeepTreesStopEveryWalkOnASmallStack) {
    // The first level branches, so the chain takes its general path.
    ASSERT_EQ(luaL_dostring(L,
                            "top = ko.group(ko.group()); local n = top"
                            " top._actions = {'top'}"
                            " for i = 1, 50000 do local c = ko.group(); n:append(c); n = c end"
                            " bottom = n"),
              0)
        << lua_tostring(L, -1);
    struct row {
        const char *call;
    } rows[] = {
        {"return top('no_such_tag')"},
        {"return top:all('no_such_tag')"},
        {"return top ^ ko.group()"},
        {"return top:remove('no_such_tag')"},
        {"return ko.wrap(top)"},
        {"return ko._node_add_actions(top)"},
    };
    for (auto &r : rows) {
        std::string err;
        on_stack_of(1024 * 1024, [&] {
            // The message is copied into err before the stack is cleared, since the text belongs
            // to Lua and may be collected once it is no longer on the stack.
            if (luaL_dostring(L, r.call) != 0) err = lua_tostring(L, -1);
            lua_settop(L, 0);
        });
        EXPECT_NE(err.find("scene graph too deep"), std::string::npos) << r.call << ": " << err;
        // The chain operator would have appended its group at the ends of the tree. bottom is such
        // an end, so a child there would mean that the failed call had already changed part of the
        // scene.
        EXPECT_EQ(luaL_dostring(L, "assert(bottom.num_children == 0, 'the chain changed nothing')"), 0)
            << r.call << ": " << lua_tostring(L, -1);
        lua_settop(L, 0);
    }
    // The frame's action step warns once and hands over what it reached.
    log_lines.clear();
    ko_reset_log_cache();
    lua_getglobal(L, "top");
    ko_scene_node *top = (ko_scene_node *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    // Replaces the function that runs the actions with one that stores how many it was given.
    // first and last are both included, hence the + 1; top is the only node with an action list,
    // so 1 is expected.
    ASSERT_EQ(luaL_dostring(L, "function ko._execute_actions(list, first, last) handed = last - first + 1 end"), 0);
    on_stack_of(1024 * 1024, [&] {
        // Two complete frames, each with its steps in the order pre, execute, post, to show that
        // the warning is not repeated in the second.
        for (int i = 0; i < 2; i++) {
            ko_pre_frame(L, 0.1);
            ko_execute_node_actions(L, top);
            ko_post_frame(L);
        }
    });
    EXPECT_EQ(too_deep_lines(), 1);
    ASSERT_EQ(luaL_dostring(L, "assert(handed == 1, handed)"), 0) << lua_tostring(L, -1);
    // no visit mark was left behind anywhere on the path
    ASSERT_EQ(luaL_dostring(L, "local t = bottom:tag('b'); assert(top('group') == top)"), 0) << lua_tostring(L, -1);
}

// ---- tags and arrays ----

TEST_F(RenderTest, BuiltInTagIdsAreTheSameInEveryEngine) {
    // The second round runs on a new engine. The built-in tags must again have the ids 1 to 19,
    // and the first new name must again get 20 even though the engine before had already given out
    // that number.
    for (int round = 0; round < 2; round++) {
        const unsigned short ids[] = {KO_TAG_GROUP,        KO_TAG_BIND,        KO_TAG_USE_PROGRAM, KO_TAG_TRANSLATE,
                                      KO_TAG_ROTATE,       KO_TAG_SCALE,       KO_TAG_TRANSFORM,   KO_TAG_BILLBOARD,
                                      KO_TAG_LOOKAT,       KO_TAG_BLEND,       KO_TAG_DRAW,        KO_TAG_VIEWPORT,
                                      KO_TAG_COLOR_MASK,   KO_TAG_CULL_FACE,   KO_TAG_DEPTH_TEST,  KO_TAG_STENCIL_TEST,
                                      KO_TAG_CULL_SPHERE,  KO_TAG_CULL_BOX,    KO_TAG_READ_UNIFORM};
        for (int i = 0; i < 19; i++) EXPECT_EQ(ids[i], i + 1);
        ASSERT_EQ(luaL_dostring(L, "ko.group():tag('fresh_name')"), 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, KO_TAG_TABLE_REF);
        lua_getfield(L, -1, "fresh_name");
        EXPECT_EQ(lua_tointeger(L, -1), 20);
        // The table is now at -2 because the value of "fresh_name" lies above it. The lua_pop(L,
        // 3) then removes both values and the table.
        lua_getfield(L, -2, "read_uniform");
        EXPECT_EQ(lua_tointeger(L, -1), 19);
        lua_pop(L, 3);
        auto g = build("return ko.group()");
        ASSERT_EQ(g[0]->tags.size, 1);
        EXPECT_EQ(g[0]->tags.items[0], KO_TAG_GROUP);
        restart();
    }
}

TEST_F(RenderTest, TooManyTags) {
    // Tag ids end at 65535 and the built-in ones use 1 to 19, so this loop hands out all that are
    // left. After that a known name still works, but searching for an unknown one fails too,
    // because the search would need an id for it.
    const char *code =
        "for i = 20, 65535 do ko.group():tag('t' .. i) end"
        " local ok, err = pcall(function() ko.group():tag('one_too_many') end)"
        " assert(not ok and err:find('too many tags (max 65535)', 1, true), err)"
        " local n = ko.group():tag('t65535')"
        " assert(n('t65535') == n)"
        " ok, err = pcall(function() return n('never_seen') end)"
        " assert(not ok and err:find('too many tags', 1, true))";
    EXPECT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1);
}

TEST_F(RenderTest, ChildrenArrayGrowsInlineThenByDoubling) {
    auto n = build("return ko.group()")[0];
    EXPECT_EQ(n->children.items, nullptr);
    EXPECT_EQ(n->children.capacity, 0);
    ASSERT_EQ(luaL_dostring(L, "roots[1]:append(ko.group())"), 0);
    // The first child is stored inside the node itself and needs no Lua storage, hence LUA_NOREF.
    // From the second child on the array lives in an object held by a registry reference, and its
    // capacity goes from 2 to 4 with the third.
    EXPECT_EQ(n->children.items, &n->children.inline_item);
    EXPECT_EQ(n->children.capacity, 1);
    EXPECT_EQ(n->children.storage_ref, LUA_NOREF);
    ASSERT_EQ(luaL_dostring(L, "roots[1]:append(ko.group())"), 0);
    EXPECT_EQ(n->children.capacity, 2);
    EXPECT_NE(n->children.storage_ref, LUA_NOREF);
    int ref = n->children.storage_ref;
    ASSERT_EQ(luaL_dostring(L, "roots[1]:append(ko.group()); collectgarbage(); collectgarbage()"), 0);
    EXPECT_EQ(n->children.capacity, 4);
    // Growing puts the larger storage under the same reference, so no registry entry is left
    // behind for the old one.
    EXPECT_EQ(n->children.storage_ref, ref);
    EXPECT_EQ(n->children.size, 3);
    // the storage survives collection: every child is still reachable
    ASSERT_EQ(luaL_dostring(L, "for i = 1, 3 do assert(roots[1]:child(i).num_children == 0) end"), 0)
        << lua_tostring(L, -1);
}
