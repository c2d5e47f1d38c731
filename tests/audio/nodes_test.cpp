// Gain and filter nodes over tracks, and tracks themselves: ramps, the filters'
// responses, endings, loops, speed and rate changes, resets and freed bytes.
#include <cmath>

#include "audio_fixture.h"

using Nodes = AudioTest;

// Plays one block so that every node added so far is past its fade-in.
#define SETTLE() \
    do {         \
        sync();  \
        fill();  \
    } while (0)

TEST_F(Nodes, GainRampsToANewValueOverTheFirstFrames) {
    run("g = ko.track(ones(20000), true):gain(1); root:add(g)");
    SETTLE();
    run("g.value = 0");
    EXPECT_EQ(eval("g.value"), "0");
    sync();
    std::vector<float> out = fill();
    for (int k = 0; k < frames; k++) ASSERT_FLOAT_EQ(out[k], k < 128 ? 1 - k / 128.0f : 0.0f) << k;
    out = fill();
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// A looping sine of the given frequency, amplitude 1, as the filter's input.
static const char *sine_source =
    "function sine(freq) return ko.track(samples(44100, function(k) return math.sin(2 * math.pi * freq * k / 44100) "
    "end), true) end";

TEST_F(Nodes, EdgeCutoffsPassOrSilenceExactly) {
    run(sine_source);
    // Each chain is new with a new track, so its second block plays the same frames.
    auto play = [&](const std::string &chain) {
        run("root:remove_all(); root:add(" + chain + ")");
        sync();
        fill();
        sync();
        return fill();
    };
    std::vector<float> plain = play("sine(440)");
    std::vector<float> lp = play("sine(440):lowpass_filter(22050, 3)");
    std::vector<float> hp = play("sine(440):highpass_filter(22050, 3)");
    std::vector<float> lp0 = play("sine(440):lowpass_filter(0, 0)");
    for (int k = 0; k < 2 * frames; k++) {
        ASSERT_EQ(lp[k], plain[k]) << "the identity, bit for bit, " << k;
        ASSERT_EQ(hp[k], 0.0f) << k;
        ASSERT_EQ(lp0[k], 0.0f) << k;
    }
    EXPECT_NE(plain[frames / 2], 0.0f);
}

TEST_F(Nodes, ResponseAtTheCutoffAndToDirectCurrent) {
    run(sine_source);
    struct Row {
        const char *node;
        float level, tolerance;
    };
    const std::vector<Row> rows = {
        {"sine(1000):lowpass_filter(1000, 0)", 0.7071f, 0.01f},
        {"sine(1000):highpass_filter(1000, 0)", 0.7071f, 0.01f},
        {"ko.track(ones(20000), true):lowpass_filter(1000, 0)", 1.0f, 0.001f},
        {"ko.track(ones(20000), true):highpass_filter(1000, 0)", 0.0f, 0.001f},
        {"sine(100):lowpass_filter(2000, 0)", 1.0f, 0.01f},
        {"sine(10000):lowpass_filter(500, 0)", 0.0f, 0.01f},
    };
    for (const Row &r : rows) {
        run(std::string("root:remove_all(); f = ") + r.node + "; root:add(f)");
        sync();
        for (int b = 0; b < 40; b++) fill();  // about a quarter second to settle
        float peak = 0;
        for (int b = 0; b < 20; b++) {
            std::vector<float> out = fill();
            for (int k = 0; k < frames; k++) peak = std::max(peak, std::fabs(out[k]));
        }
        EXPECT_NEAR(peak, r.level, r.tolerance) << r.node;
    }
}

TEST_F(Nodes, FilterPropertiesClampAndRejectNonFiniteValues) {
    run("f = ko.audio_node():lowpass_filter(800, 3); h = ko.audio_node():highpass_filter(800, 3)");
    struct Row {
        const char *assign, *read, *value;
    };
    const std::vector<Row> rows = {
        {"f.cutoff = 0", "f.cutoff", "1"},         {"f.cutoff = 1e9", "f.cutoff", "22050"},
        {"h.cutoff = -3", "h.cutoff", "1"},        {"f.resonance = -5", "f.resonance", "0"},
        {"h.resonance = 5000", "h.resonance", "1000"}, {"f.cutoff = 440", "f.cutoff", "440"},
    };
    for (const Row &r : rows) {
        run(r.assign);
        EXPECT_EQ(eval(r.read), r.value) << r.assign;
    }
    struct Bad {
        const char *code, *message;
    };
    const std::vector<Bad> bad = {
        {"f.cutoff = 0/0", "cutoff must be a finite number"},
        {"f.resonance = math.huge", "resonance must be a finite number"},
        {"ko.audio_node():highpass_filter(1/0, 1)", "cutoff must be a finite number"},
        {"ko.audio_node():gain(0/0)", "value must be a finite number"},
        {"g = ko.audio_node():gain(1); g.value = -1/0", "value must be a finite number"},
        {"ko.audio_node():lowpass_filter(100)", "expecting at least 3 arguments"},
        {"ko.audio_node().gain(ko.buffer(4), 1)", "expecting a value of type 'audio_node' at position 1"},
    };
    for (const Bad &b : bad) EXPECT_NE(error_of(b.code).find(b.message), std::string::npos) << b.code;
    run("n = ko.audio_node().gain(nil, 0.5)");
    EXPECT_EQ(eval("n.num_children"), "0");
}

TEST_F(Nodes, AFilterRingsOutAfterItsInputStops) {
    // The impulse lies past the fade-in of the track's first block.
    run("f = samples(256, function(k) return k == 200 and 1 or 0 end)");
    run("t = ko.track(f); root:add(t:lowpass_filter(300, 20))");
    sync();
    fill();
    std::vector<float> later = fill();
    float energy = 0;
    for (int k = 0; k < frames; k++) energy += later[k] * later[k];
    EXPECT_GT(energy, 0.0f) << "the memory keeps ringing";
    for (int b = 0; b < 400; b++) later = fill();
    float tail = 0;
    for (int k = 0; k < frames; k++) tail = std::max(tail, std::fabs(later[k]));
    EXPECT_LT(tail, 1e-3f) << "and dies away";
}

TEST_F(Nodes, ANodeOnTwoPathsRendersTheSameSamplesOnEach) {
    run(sine_source);
    // The reference is one copy on one path; the shared node is reached twice. Fades
    // act on what a node gave, so both runs' node states move alike.
    run("root:remove_all(); one = sine(3000):lowpass_filter(1000, 6):gain(0.5); root:add(one)");
    SETTLE();
    fill();
    std::vector<float> ref = fill();
    run("root:remove_all(); shared = sine(3000):lowpass_filter(1000, 6):gain(0.5)"
        " p1 = ko.audio_node(); p2 = ko.audio_node(); p1:add(shared); p2:add(shared); root:add(p1):add(p2)");
    SETTLE();
    fill();
    std::vector<float> twice = fill();
    for (int k = 0; k < frames; k++) ASSERT_FLOAT_EQ(twice[k], 2 * ref[k]) << k;
}
