// The audio graph between the two threads: syncs and fills in any order, the fades
// of added and removed children, the merge of the two child lists, pause states,
// cycles, mute, teardown and the bus pool.
#include "audio_fixture.h"

using Graph = AudioTest;

// Fade-out factor of frame k of a block of b frames over n frames.
static float fade_out(int k, int b, int n = 128) {
    // m counts frames since the fade began, as the fade fills the last n frames of the block. With
    // b = 512 and n = 128, frame 384 gives m = 0 and still 1.0, and frame 511 gives m = 127 and
    // 1/128, so the factor does not reach 0 inside the block.
    int m = k - (b - n);
    return m < 0 ? 1.0f : 1.0f - (float)m / (float)n;
}

// The two syncs in a row before the second block check that a sync with nothing new neither
// restarts a fade-in nor adds the track again: the second block must be exactly 1 from its first
// frame.
TEST_F(Graph, SyncsAndFillsInAnyOrderFadeInOnceThenPlayStraight) {
    run("t = ko.track(ones(100000)); root:add(t)");
    std::vector<float> before = fill();
    for (float v : before) ASSERT_EQ(v, 0.0f) << "nothing is live before a sync";
    sync();
    std::vector<float> first = fill();
    sync();
    sync();
    std::vector<float> second = fill();
    // A filled block is planar: the left channel is in the first half of the vector, the right
    // channel starts at index frames.
    for (int k = 0; k < frames; k++) {
        ASSERT_FLOAT_EQ(first[k], fade_in(k)) << k;
        ASSERT_FLOAT_EQ(first[frames + k], fade_in(k)) << "a mono buffer fills both channels, " << k;
        ASSERT_EQ(second[k], 1.0f) << k;
        ASSERT_EQ(second[frames + k], 1.0f) << k;
    }
}

// Follows one child through its live states: 1 while playing, 2 once a sync has seen the removal,
// 3 when a block has rendered the fade-out, then gone at the following sync. The audio side marks
// the child as done and the sync drops it, so a removal takes two syncs with a block between them.
TEST_F(Graph, RemovalFadesOutMarksDoneAndReleasesAtTheNextSync) {
    run("t = ko.track(ones(100000)); root:add(t)");
    sync();
    fill();
    run("root:remove(t)");
    EXPECT_EQ(eval("root.num_children"), "0") << "the script side changes at once";
    // The removal has reached the script's list but not the live one, so a block filled now would
    // still play the track at full level.
    EXPECT_EQ(live_states(ko_audio_ctx.root), (std::vector<int>{1}));
    sync();
    EXPECT_EQ(live_states(ko_audio_ctx.root), (std::vector<int>{2}));
    std::vector<float> out = fill();
    for (int k = 0; k < frames; k++) ASSERT_FLOAT_EQ(out[k], fade_out(k, frames)) << k;
    EXPECT_EQ(live_states(ko_audio_ctx.root), (std::vector<int>{3}));
    out = fill();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    sync();
    EXPECT_TRUE(live_states(ko_audio_ctx.root).empty());
}

// Script edits, each followed by a sync and, unless told otherwise, a block: the live
// states after the sync and the left channel at the block's first and last frames.
TEST_F(Graph, MergeOfScriptAndLiveLists) {
    // One edit and what it must lead to. first and last are read when block is true; with block
    // false they are placeholders, and the next step starts from the state the sync left.
    struct Step {
        const char *script;
        std::vector<int> states_after_sync;
        bool block;
        float first, last;
    };
    struct Case {
        const char *name;
        const char *setup;  // added, synced and played one block before the steps
        std::vector<Step> steps;
    };
    // A fade-out ends one step above silence: its last frame has m = 127, so the factor is 1 -
    // 127/128.
    const float out_end = 1.0f / 128;
    // Levels are sums over children playing ones. Removing one of two duplicates gives 1 + 1 at
    // the first frame and 1 + 1/128 at the last. A child re-added while still in state 2 finishes
    // its fade-out first; the next sync finds it done but listed, and sets it to 0, the state that
    // fades in. If a block has already rendered the fade-out, the sync after the re-adding goes
    // straight to 0.
    const std::vector<Case> cases = {
        {"identical lists after emptying and re-adding",
         "root:add(a); root:add(b)",
         {{"root:remove_all(); root:add(b); root:add(a)", {1, 1}, true, 2, 2}}},
        {"a duplicate plays twice as loud", "root:add(a); root:add(a)", {{"", {1, 1}, true, 2, 2}}},
        {"removing one of two duplicates fades one out",
         "root:add(a); root:add(a)",
         {{"root:remove(a)", {1, 2}, true, 2, 1 + out_end}}},
        {"removed and re-added with no block between the syncs: fades out, then comes back",
         "root:add(a)",
         {{"root:remove(a)", {2}, false, 0, 0},
          {"root:add(a)", {2}, true, 1, out_end},
          {"", {0}, true, 0, 1},
          {"", {1}, true, 1, 1}}},
        {"removed and re-added with a block between the syncs: back fading in",
         "root:add(a)",
         {{"root:remove(a)", {2}, true, 1, out_end}, {"root:add(a)", {0}, true, 0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // New tracks in each case keep play positions from carrying over, and 20000 frames outlast
        // the few blocks of a case.
        run("root:remove_all(); a = ko.track(ones(20000)); b = ko.track(ones(20000))");
        // Clearing the last case's children needs all three calls: the first sync starts their
        // fade-out, the block completes it and the second sync releases them. Without the block
        // they would stay in state 2 and mix into the next case.
        sync();
        fill();
        sync();
        ASSERT_TRUE(live_states(ko_audio_ctx.root).empty());
        run(c.setup);
        sync();
        fill();
        for (const Step &s : c.steps) {
            run(s.script);
            sync();
            EXPECT_EQ(live_states(ko_audio_ctx.root), s.states_after_sync) << s.script;
            if (!s.block) continue;
            std::vector<float> out = fill();
            EXPECT_FLOAT_EQ(out[0], s.first) << s.script;
            EXPECT_FLOAT_EQ(out[frames - 1], s.last) << s.script;
        }
    }
}

// A pause uses the same ramps as adding and removing, but keeps its state on the node itself, so
// the node stays in its parent's child list throughout.
TEST_F(Graph, PauseFadesOutStopsAndFadesBackIn) {
    run("n = ko.audio_node(); n:add(ko.track(ones(20000), true)); root:add(n)");
    sync();
    fill();
    ko_audio_node *n = node("n");
    struct Row {
        const char *script;
        int state_after_sync;
        int state_after_block;
        float first, last;
    };
    // The states seen here are 0 for running, 8 for a fade-out due, 16 for paused and 24 for a
    // fade-in due. A sync moves 0 to 8 or 16 to 24 when the script's flag has changed, and the
    // next block moves 8 to 16 or 24 to 0. In the last row the flag is back at its old value by
    // the sync, so no fade starts.
    const std::vector<Row> rows = {
        {"n.paused = true", 8, 16, 1, 1.0f / 128},
        {"", 16, 16, 0, 0},
        {"n.paused = false", 24, 0, 0, 1},
        {"", 0, 0, 1, 1},
        {"n.paused = true; n.paused = false", 0, 0, 1, 1},
    };
    for (const Row &r : rows) {
        run(r.script);
        sync();
        EXPECT_EQ(n->pause_state, r.state_after_sync) << r.script;
        std::vector<float> out = fill();
        EXPECT_EQ(n->pause_state, r.state_after_block) << r.script;
        EXPECT_FLOAT_EQ(out[0], r.first) << r.script;
        EXPECT_FLOAT_EQ(out[frames - 1], r.last) << r.script;
    }
    EXPECT_EQ(eval("n.paused"), "false");
    // Pausing again before the fade-in rendered turns the fade round.
    run("n.paused = true");
    sync();
    fill();
    run("n.paused = false");
    sync();
    run("n.paused = true");
    sync();
    // The node was at 24, with its fade-in due but not rendered, when the second pause was synced.
    // It goes to 8 and not back to 16.
    EXPECT_EQ(n->pause_state, 8);
}

// The root has no parent to fade it, so its own pause state must shape the final output. The block
// filled before the pause takes the track past its fade-in, which leaves the root's ramp as the
// only one in the checked frames.
TEST_F(Graph, PausingTheRootSilencesTheOutput) {
    run("root:add(ko.track(ones(20000), true))");
    sync();
    fill();
    run("root.paused = true");
    sync();
    std::vector<float> out = fill();
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[frames - 1], 1.0f / 128);
    out = fill();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    run("root.paused = false");
    sync();
    out = fill();
    for (int k = 0; k < frames; k++) ASSERT_FLOAT_EQ(out[k], fade_in(k)) << k;
}

// The first block holds the fade-ins of n and of its track, so the second is checked. If the inner
// n were rendered too, the sum would rise above 1.
TEST_F(Graph, ANodeInsideItselfIsSilentThere) {
    run("n = ko.audio_node(); n:add(n); n:add(ko.track(ones(20000), true)); root:add(n)");
    sync();
    fill();
    std::vector<float> out = fill();
    for (int k = 0; k < frames; k++) ASSERT_FLOAT_EQ(out[k], 1.0f) << "one copy, not a loop, " << k;
    EXPECT_EQ(eval("n.finished"), "false") << "the track does not finish; the cycle counts as finished";
    // With nothing but itself inside, m has no sound left to wait for. Asking for finished must
    // also return here rather than recurse without end.
    run("m = ko.audio_node(); m:add(m)");
    EXPECT_EQ(eval("m.finished"), "true");
}

// Child states must move on under mute, or a removed child would stay at 2 and not be released
// until the sound came back.
TEST_F(Graph, MuteLeavesTheBusSilentButAdvancesStates) {
    run("t = ko.track(ramp(20000)); root:add(t)");
    sync();
    fill();
    ko_audio_track_node *t = (ko_audio_track_node *)node("t");
    double pos = t->position;
    // One block moves the track by one buffer frame per output frame. This is the reference for
    // the check after the muted block.
    EXPECT_EQ(pos, frames);
    ko_conf_audio_mute = true;
    run("root:remove(t)");
    sync();
    std::vector<float> out = fill();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(live_states(ko_audio_ctx.root), (std::vector<int>{3}));
    EXPECT_EQ(t->position, pos) << "a track moves only when rendered";
    sync();
    EXPECT_TRUE(live_states(ko_audio_ctx.root).empty());
}

// The order matters: the track is live when the audio side is destroyed, and the teardown runs
// under the audio lock. A fill and a sync that come later must both return without touching the
// graph.
TEST_F(Graph, FillAfterTeardownLeavesTheBusAlone) {
    run("root:add(ko.track(ones(1000), true))");
    sync();
    ko_lock_audio();
    ko_destroy_audio();
    ko_unlock_audio();
    EXPECT_EQ(ko_audio_pool_blocks(), 0);
    // 7 is a value no fill would write here, so it shows that the bus was not even cleared; zeros
    // would have hidden that.
    std::vector<float> out(2 * frames, 7.0f);
    ko_audio_bus bus(2, frames, out.data());
    ko_fill_audio_bus(&bus);
    ko_sync_audio_graph(L);
    for (float v : out) ASSERT_EQ(v, 7.0f);
}

// The pool is shared by the whole process, so it is emptied first; blocks left by earlier tests
// would upset the counts.
TEST(AudioPool, RetakesZeroedBlocksAndEmptiesOnANewShape) {
    ko_destroy_audio();
    std::vector<float> host(2 * 1024);
    // This bus wraps the host's memory and lends its shape to the pooled ones. It takes no block
    // itself, which is why two are in use below and not three.
    ko_audio_bus like(2, 1024, host.data());
    float *first;
    {
        ko_audio_bus a(&like);
        ASSERT_TRUE(a.pooled);
        first = a.buffer;
        EXPECT_EQ(a.channel_data[1], a.buffer + 1024);
        // Dirties the block, so that the zeros found after it is taken again must come from the
        // pool's clearing.
        for (int k = 0; k < 2048; k++) a.buffer[k] = 3;
        ko_audio_bus b(&like);
        EXPECT_NE(b.buffer, first);
        EXPECT_EQ(ko_audio_pool_in_use(), 2);
    }
    EXPECT_EQ(ko_audio_pool_in_use(), 0);
    EXPECT_EQ(ko_audio_pool_blocks(), 2);
    {
        ko_audio_bus again(&like);
        // Both blocks went back when the scope closed, b's first and then a's, since locals are
        // destroyed in reverse order. The next bus of this shape gets a's block again, without a
        // new allocation.
        EXPECT_EQ(again.buffer, first);
        for (int k = 0; k < 2048; k++) ASSERT_EQ(again.buffer[k], 0.0f) << k;
    }
    std::vector<float> small(2 * 512);
    ko_audio_bus other(2, 512, small.data());
    {
        // The two blocks of 1024 frames are dropped when 512 is asked for, so the count falls from
        // 2 to 1 and does not rise to 3.
        ko_audio_bus c(&other);
        EXPECT_EQ(ko_audio_pool_blocks(), 1) << "a new block size starts a new pool";
    }
    ko_destroy_audio();
    EXPECT_EQ(ko_audio_pool_blocks(), 0);
}

// The input is left 1, -1 and right 0.5, 0.25; the output takes left and right in turn. Samples
// are scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383, 0.25 gives 8191.75 and
// so 8191. Full negative scale becomes -32767, not -32768.
TEST(AudioBus, InterleavingIn16Bits) {
    float planar[4] = {1.0f, -1.0f, 0.5f, 0.25f};
    int16_t out[4];
    ko_interleave_audio16(out, planar, 2, 2, 0, 2);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 16383);
    EXPECT_EQ(out[2], -32767);
    EXPECT_EQ(out[3], 8191);
}

TEST_F(Graph, ScriptInterfaceOfNodes) {
    run("a = ko.audio_node(); b = ko.audio_node(); n = ko.audio_node(); n:add(a):add(b):add(a)");
    EXPECT_EQ(eval("n.num_children"), "3");
    // An index outside 1 to num_children returns no value at all, which select('#') tells apart
    // from a returned nil.
    EXPECT_EQ(eval("select('#', n:child(0))"), "0");
    EXPECT_EQ(eval("select('#', n:child(4))"), "0");
    // The two entries for a lie side by side, so the list is a, a, b or b, a, a. The middle one is
    // a either way, whatever addresses the nodes got.
    EXPECT_EQ(eval("(n:child(1) == b or n:child(3) == b) and n:child(2) == a"), "true") << "kept in address order";
    run("seen = {}; for i, c in n:children() do seen[#seen + 1] = i end");
    EXPECT_EQ(eval("table.concat(seen, ',')"), "1,2,3");
    // Removing a node that is not a child raises no error and still returns the parent, so calls
    // can be chained.
    EXPECT_EQ(eval("n:remove(ko.audio_node()) == n"), "true");
    // One call takes away one of the two entries for a, so 3 becomes 2.
    run("n:remove(a)");
    EXPECT_EQ(eval("n.num_children"), "2");
    run("n:remove_all()");
    EXPECT_EQ(eval("n.num_children"), "0");
    EXPECT_EQ(eval("ko.root_audio_node() == root"), "true");
    EXPECT_EQ(eval("n.finished"), "true");
    EXPECT_NE(error_of("n:add(ko.buffer(4))").find("expecting a value of type 'audio_node' at position 2"),
              std::string::npos);
    EXPECT_NE(error_of("n:add()").find("expecting at least 2 arguments"), std::string::npos);
}

TEST_F(Graph, AliasesReachDownSingleChildChains) {
    // Covers the three forms: a lone name stands for the node itself, a table gives several names
    // with their values, and a key with a value gives one. top holds g and g holds t, so a lookup
    // on top goes down two levels.
    run("t = ko.track(ones(10)); t:alias('voice'); t:alias{level = 3, [5] = 'five', [6] = 'six'}; t:alias(7, 'seven')"
        " g = t:gain(0.5); top = g:lowpass_filter(1000, 0)");
    EXPECT_EQ(eval("top.voice == t"), "true");
    EXPECT_EQ(eval("top.level"), "3");
    EXPECT_EQ(eval("top['7']"), "seven");
    EXPECT_EQ(eval("top['5'] .. top['6']"), "fivesix") << "number keys are taken by their text";
    // g, one level down, does have a value property, but the search below the first node looks at
    // aliases alone.
    EXPECT_EQ(eval("top.value"), "nil") << "properties are not searched below the first node";
    run("two = ko.audio_node(); two:add(g):add(ko.audio_node())");
    EXPECT_EQ(eval("two.voice"), "nil") << "two children: no search";
    EXPECT_NE(error_of("t:alias('paused')").find("alias 'paused' is already used for something else"),
              std::string::npos);
    EXPECT_NE(error_of("t:alias{voice = 1}").find("alias 'voice' is already used for something else"),
              std::string::npos);
    EXPECT_NE(error_of("t:alias(true)").find("expecting a string or table at position 2"), std::string::npos);
    run("c = ko.audio_node(); c:add(c)");
    EXPECT_EQ(eval("c.anything"), "nil") << "a cycle ends the search";
}

TEST_F(Graph, NumberAliasesAreFoundByTheNumberAndByItsText) {
    run("t = ko.oscillator(440); t:alias(7, 'seven'); t:alias{[5] = 'five', [2.5] = 'half', [-1] = 'minus'}"
        " t:alias('9', 'nine'); top = t:gain(1):gain(0.5)");
    // The rows mix keys set as numbers with keys set as text and read both in both ways; 9 was set
    // as '9' and is found by the number too. The rows on top search through two gain nodes.
    const struct {
        const char *expr, *value;
    } rows[] = {
        {"t[7]", "seven"},      {"t['7']", "seven"},    {"t[5]", "five"},       {"t['5']", "five"},
        {"t[2.5]", "half"},     {"t['2.5']", "half"},   {"t[-1]", "minus"},     {"t[9]", "nine"},
        {"top[7]", "seven"},    {"top[2.5]", "half"},   {"top['9']", "nine"},   {"top[8]", "nil"},
        // the reference slots of the field tables stay out of reach
        {"top[1]", "nil"},      {"top[2]", "nil"},      {"t[1]", "nil"},
    };
    for (const auto &r : rows) EXPECT_EQ(eval(r.expr), r.value) << r.expr;
    // A number and its text count as one name when an alias is set as well: 7 was set as a number,
    // and '5' clashes with the number 5.
    EXPECT_NE(error_of("t:alias(7, 'again')").find("alias '7' is already used for something else"), std::string::npos);
    EXPECT_NE(error_of("t:alias('5', 'again')").find("alias '5' is already used for something else"),
              std::string::npos);
}

// A sync publishes the time of the blocks filled since the sync before it, so the figure falls
// back to 0 when no block came between.
TEST_F(Graph, RenderTimeIsPublishedAtEachSyncWhileTimingsAreOn) {
    run("root:add(ko.track(ones(20000), true))");
    sync();
    fill();
    sync();
    EXPECT_EQ(ko_last_frame_audio_time, 0.0) << "not measured before timings are asked for";
    run("ko.enable_perf_timings()");
    for (int i = 0; i < 4; i++) fill();
    sync();
    EXPECT_GT(ko_last_frame_audio_time, 0.0);
    EXPECT_EQ(eval("ko.last_frame_audio_time() > 0"), "true");
    sync();
    EXPECT_EQ(ko_last_frame_audio_time, 0.0) << "no block since the last sync";
    // The flag is global and outlives the test; left on, it would break the zero expected above
    // when the tests are repeated in one process.
    ko_record_perf_timings = false;
}
