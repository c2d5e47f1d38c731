// The iOS host core over the recording fakes: time step, frames, audio, the window,
// rotation, the accelerometer, touches, the life cycle and the host contract.
#include <gtest/gtest.h>

#include <thread>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ios_fixture.h"
#include "ko_audio.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_ios.h"
#include "ko_window.h"

// Matches substrings, so an entry may carry more text around s. An EXPECT_FALSE on it is therefore
// strict: no entry may hold s anywhere.
static bool contains(const std::vector<std::string> &v, const std::string &s) {
    for (const std::string &e : v)
        if (e.find(s) != std::string::npos) return true;
    return false;
}

// ---- the time step as a pure function ----

struct step_run {
    std::vector<double> dts;
    // -1 never equals the size of dts, so by default no step fails.
    int fail_at = -1;  // the step (0-based) that fails
};

static bool record_step(void *ctx, double dt) {
    step_run *r = (step_run *)ctx;
    // The failing step is refused before it is recorded, so after a failure dts holds just the
    // steps that succeeded and its size equals fail_at.
    if ((int)r->dts.size() == r->fail_at) return false;
    r->dts.push_back(dt);
    return true;
}

TEST(IosTimeStep, Table) {
    // A fixed_dt of -1 selects the variable step, which runs once for the whole debt when that
    // reaches min. Two gaps of 2 ms make 4 ms, below 1/240 s (about 4.17 ms), so nothing runs; the
    // third makes 6 ms and one step takes it all.
    const double fixed = 1.0 / 60, min = 1.0 / 240, max = 1.0 / 15;
    struct row {
        const char *what;
        double fixed_dt;
        std::vector<double> gaps;     // seconds between frames
        std::vector<int> steps;       // steps run in each frame
        double last_dt;               // dt of the last step
        // Debt is time owed to the simulation, and a fixed step runs while it is above zero. 40 ms
        // falls to 23.3, then 6.7, then -10 ms, which is three steps. A following gap of 8 ms
        // leaves -2 ms, so that frame runs none.
        double debt;                  // debt after the last frame
        int fail_at;
    } rows[] = {
        {"40 ms at 1/60 pays three steps", fixed, {0.040}, {3}, fixed, 0.040 - 3 * fixed, -1},
        {"a gap below the step runs one and goes below zero", fixed, {0.010}, {1}, fixed, 0.010 - fixed, -1},
        {"the negative debt is paid first", fixed, {0.040, 0.008}, {3, 0}, fixed, 0.048 - 3 * fixed, -1},
        {"gaps below the minimum carry", -1, {0.002, 0.002, 0.002}, {0, 0, 1}, 0.006, 0, -1},
        {"a variable step takes the whole debt", -1, {0.020}, {1}, 0.020, 0, -1},
        {"a stall adds only the maximum", -1, {2.5}, {1}, max, 0, -1},
        {"a stall with a fixed step", 0.02, {2.5}, {4}, 0.02, max - 4 * 0.02, -1},
    };
    // A gap longer than max counts as max. With a 0.02 s step, a stall of 2.5 s adds 66.7 ms,
    // which takes four steps and leaves -13.3 ms, instead of the 125 steps the full gap would
    // need.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The clock is made anew for each row but kept across the gaps of one row, so that debt
        // carries from frame to frame.
        ko_ios_clock c = {0, 0, 0};
        ko_ios_step_config cfg = {min, max, r.fixed_dt};
        step_run run;
        double now = 0;
        for (size_t i = 0; i < r.gaps.size(); i++) {
            size_t before = run.dts.size();
            now += r.gaps[i];
            EXPECT_TRUE(ko_ios_time_step(&c, now, cfg, record_step, &run));
            EXPECT_EQ((int)(run.dts.size() - before), r.steps[i]) << "frame " << i;
            // t0 moves to now even in a frame that ran no step. The unpaid time lives in debt, and
            // would be counted twice if t0 stayed behind.
            EXPECT_EQ(c.t0, now);
        }
        // Stops here if no step ran, since back() on an empty vector is undefined.
        ASSERT_FALSE(run.dts.empty());
        EXPECT_NEAR(run.dts.back(), r.last_dt, 1e-12);
        EXPECT_NEAR(c.debt, r.debt, 1e-12);
    }
    // A failing step stops the loop at once and leaves t0 where it was.
    for (double fixed_dt : {fixed, -1.0}) {
        ko_ios_clock c = {0, 0.5, 0};
        ko_ios_step_config cfg = {min, max, fixed_dt};
        step_run run;
        // With a fixed step, the 50 ms gap needs several steps, so the second can fail after one
        // success. A variable step takes the gap in one go, so the first has to be the failing
        // one.
        run.fail_at = fixed_dt > 0 ? 1 : 0;
        EXPECT_FALSE(ko_ios_time_step(&c, 0.55, cfg, record_step, &run));
        EXPECT_EQ((int)run.dts.size(), run.fail_at);
        EXPECT_EQ(c.t0, 0.5);
    }
}

TEST(IosWindowSizes, Table) {
    struct row {
        double w, h, scale;
        // pw and ph are pixels, sw and sh the same size divided by the scale, all cut down to
        // whole numbers: 100.7 gives 100 pixels, and at scale 3 gives 33. A zero or NaN scale
        // zeroes just the scaled pair, and a NaN width leaves the height alone.
        int pw, ph, sw, sh;
    } rows[] = {
        {640, 960, 2, 640, 960, 320, 480},
        {100.7, 50.2, 3, 100, 50, 33, 16},
        {640, 960, 0, 640, 960, 0, 0},
        {0, 0, 2, 0, 0, 0, 0},
        {NAN, 10, 1, 0, 10, 0, 10},
        {10, 10, NAN, 10, 10, 0, 0},
    };
    for (const row &r : rows) {
        int pw, ph, sw, sh;
        ko_ios_window_sizes(r.w, r.h, r.scale, &pw, &ph, &sw, &sh);
        EXPECT_EQ(pw, r.pw);
        EXPECT_EQ(ph, r.ph);
        EXPECT_EQ(sw, r.sw) << r.w << "/" << r.scale;
        EXPECT_EQ(sh, r.sh);
    }
}

// The arguments are depth, then stencil. A result of 0 stands for neither, and the window test
// further down expects no format call in that case.
TEST(IosWindowFormats, DepthStencilAndSamples) {
    EXPECT_EQ(ko_ios_depth_stencil_format(true, true), 260);
    EXPECT_EQ(ko_ios_depth_stencil_format(true, false), 252);
    EXPECT_EQ(ko_ios_depth_stencil_format(false, true), 253);
    EXPECT_EQ(ko_ios_depth_stencil_format(false, false), 0);
    struct row {
        // The expected count is the highest supported one that does not exceed the request. Asking
        // for 3 with support up to 2 gives 2, and asking for 2 with support up to 16 stays at 2.
        int msaa, max, expected;
    } rows[] = {{8, 4, 4}, {4, 4, 4}, {3, 2, 2}, {8, 1, 1}, {2, 16, 2}};
    for (const row &r : rows) {
        int max = r.max;
        // The lambda captures nothing, so it can be passed as a plain function pointer. The limit
        // travels through ctx instead, as the address of the local max.
        auto supports = [](void *ctx, int n) { return n <= *(int *)ctx; };
        EXPECT_EQ(ko_ios_sample_count(r.msaa, supports, &max), r.expected) << r.msaa << " up to " << r.max;
    }
}

// ---- frames on the engine ----

static const char *stepping_main = R"(
steps = {}
syncs = 0
win = ko.window{width = 320, height = 480}
win.scene = ko.group()
win.scene:action(function()
    steps[#steps + 1] = ko.delta_time
    if fail_at and #steps == fail_at then error("step failed") end
end)
)";

// A file-level counter outlives a test, so a test that reads it sets it to zero first.
static int sync_count = 0;
static void count_sync(lua_State *) { sync_count++; }

TEST_F(IosHostTest, FirstFrameAfterLaunchAndRestartRunsNoStep) {
    launch(stepping_main);
    ASSERT_TRUE(ko_ios.running);
    // The first frame runs no step, but its 10 ms are not lost: they join the next 20 ms, and the
    // first step gets 30 ms.
    frame(10);
    EXPECT_EQ(number("#steps"), 0);
    EXPECT_EQ(flushes(), 1);  // drawn and presented all the same
    frame(20);
    ASSERT_EQ(number("#steps"), 1);
    // Measured from the end of the engine's creation, not from the first frame.
    EXPECT_NEAR(number("steps[1]"), 0.030, 1e-9);

    // The change is only noted here; the restart happens in the activation that follows. Both
    // calls are needed to get a second engine.
    ko_ios_icloud_changed();
    ko_ios_did_become_active();
    ASSERT_EQ(ko_ios.engines_made, 2);
    EXPECT_EQ(number("#steps"), 0);  // a new engine
    frame(10);
    EXPECT_EQ(number("#steps"), 0);
    // As after the launch, the first frame of the new engine keeps its time: 10 ms and 25 ms make
    // a step of 35 ms.
    frame(25);
    ASSERT_EQ(number("#steps"), 1);
    EXPECT_NEAR(number("steps[1]"), 0.035, 1e-9);
}

TEST_F(IosHostTest, FixedStepPaysThreeStepsFor40ms) {
    ko_conf_fixed_delta_time = 1.0 / 60;
    launch(stepping_main);
    // The first frame runs no step in any case, so it is spent with no time passing. The 40 ms
    // then arrive alone and the debt comes out as 40 - 50 = -10 ms.
    frame(0);
    frame(40);
    ASSERT_EQ(number("#steps"), 3);
    EXPECT_NEAR(number("steps[3]"), 1.0 / 60, 1e-12);
    EXPECT_NEAR(ko_ios.debt, 0.040 - 3.0 / 60, 1e-9);
    // -10 ms and 5 ms make -5 ms, still not above zero, so the count stays at 3.
    frame(5);  // pays the negative debt first
    EXPECT_EQ(number("#steps"), 3);
}

TEST_F(IosHostTest, FailedStepStopsStepsAndSyncsWhileFramesDraw) {
    sync_count = 0;
    ko_ios_sync_audio_graph = count_sync;
    // fail_at is a Lua global set ahead of the main script; the scene action reads it at each
    // step. The action appends to steps before raising the error, so the failing step is counted
    // too.
    launch(std::string("fail_at = 2\n") + stepping_main);
    frame(16);
    frame(16);
    frame(16);
    // Three frames give two entries: the first runs no step, the second succeeds and the third
    // fails.
    EXPECT_EQ(number("#steps"), 2);
    EXPECT_FALSE(ko_ios.running);
    EXPECT_EQ(sync_count, 2);
    int drawn = flushes();
    for (int i = 0; i < 3; i++) frame(16);
    EXPECT_EQ(number("#steps"), 2);
    EXPECT_EQ(sync_count, 2);
    EXPECT_EQ(flushes(), drawn + 3);
    // Each present has its own clear, so frames after the failure are still drawn in full, not
    // merely presented.
    EXPECT_EQ(gl_fake_calls("Clear").size(), (size_t)flushes());
    // Nor does an iCloud change restart a failed engine.
    ko_ios_icloud_changed();
    ko_ios_did_become_active();
    EXPECT_EQ(ko_ios.engines_made, 1);
}

TEST_F(IosHostTest, ViewAnimationsComeBackAtFrame60) {
    launch("");
    EXPECT_TRUE(contains(fake_ios.calls, "set_view_animations 0"));
    for (int i = 0; i < 61; i++) frame(16);
    // After 61 frames animations are still off; the 62nd turns them on. The counter then reads 61,
    // so it runs one behind the number of frames.
    EXPECT_FALSE(contains(fake_ios.calls, "set_view_animations 1"));
    frame(16);
    EXPECT_TRUE(contains(fake_ios.calls, "set_view_animations 1"));
    EXPECT_EQ(ko_ios.frame_count, 61);
}

// ---- audio ----

static int ramp_fills = 0;
// Float holds whole numbers exactly up to 16777216, far above what these tests reach, so samples
// can be compared for equality.
static float ramp_next = 0;
// A running ramp: channel 0 counts frames up, channel 1 down.
static void ramp_fill(ko_audio_bus *bus) {
    ramp_fills++;
    for (int k = 0; k < bus->num_samples; k++) {
        bus->channel_data[0][k] = ramp_next;
        bus->channel_data[1][k] = -ramp_next;
        ramp_next += 1;
    }
}

TEST_F(IosHostTest, AudioCallbacksFollowTheBlocksWithoutGapRepeatOrSkip) {
    ramp_fills = 0;
    ramp_next = 0;
    ko_ios_fill_audio_bus = ramp_fill;
    launch("");
    ASSERT_TRUE(ko_ios.audio_ready);
    float expected = 0;
    // The sizes are chosen against the 1024-frame block: less than one, exactly one but starting
    // inside another, several at once, a single frame, and one that ends inside a block.
    for (int frames : {256, 1024, 3000, 1, 767}) {
        // The filler value appears nowhere in the expected ramp, so a sample the callback left
        // unwritten shows up.
        std::vector<float> out((size_t)frames * 2, 99.0f);
        // The buffer size is in bytes, not in samples or frames.
        ko_ios_audio_buffer b = {out.data(), (uint32_t)(out.size() * sizeof(float))};
        EXPECT_EQ(ios_audio_callback(&b, 1), 0);
        for (int k = 0; k < frames; k++) {
            ASSERT_EQ(out[2 * k], expected) << "callback of " << frames << ", frame " << k;
            ASSERT_EQ(out[2 * k + 1], -expected);
            expected += 1;
        }
    }
    // 5048 frames: five 1024-frame blocks, each rendered once, the first at once.
    EXPECT_EQ(ramp_fills, 5);

    // A size that is not whole frames: the whole frames, then a silent tail.
    std::vector<unsigned char> raw(16 * 8 + 6, 0xAB);
    // 134 bytes are 16 frames of two floats and 6 bytes over. The fifth block still holds 5120 -
    // 5048 = 72 frames, so the ramp goes on without a new fill. The tail could hold one more
    // float, yet it must be silent because a frame needs both channels.
    ko_ios_audio_buffer b = {raw.data(), (uint32_t)raw.size()};
    ios_audio_callback(&b, 1);
    float first;
    // Copied out because the buffer is made of bytes, which should not be read through a float
    // pointer.
    memcpy(&first, raw.data(), 4);
    EXPECT_EQ(first, expected);
    for (size_t i = 16 * 8; i < raw.size(); i++) EXPECT_EQ(raw[i], 0) << i;
}

TEST_F(IosHostTest, PausedOrNotReadyAudioIsSilence) {
    // Starting at 1 keeps zero out of the ramp, so a zero sample can only mean silence.
    ramp_next = 1;
    ko_ios_fill_audio_bus = ramp_fill;
    launch("");
    std::vector<float> out(512, 5.0f);
    // Two buffers over the two halves of one array: silence has to reach each buffer passed in,
    // not just the first.
    ko_ios_audio_buffer bufs[2] = {{out.data(), 256 * sizeof(float)}, {out.data() + 256, 256 * sizeof(float)}};
    ko_ios_will_resign_active();
    ramp_fills = 0;
    ios_audio_callback(bufs, 2);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(ramp_fills, 0);

    relaunch_state();
    // The hook is set again so that the silence below comes from the failed setup and not from a
    // missing fill function.
    ko_ios_fill_audio_bus = ramp_fill;
    fake_ios.failing_audio_call = 4;  // the callback was never set
    launch("");
    EXPECT_FALSE(ko_ios.audio_ready);
    std::fill(out.begin(), out.end(), 5.0f);
    // The test calls the render callback directly, so it can be tried even though setting it on
    // the audio unit failed.
    ios_audio_callback(bufs, 2);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(ramp_fills, 0);
}

TEST_F(IosHostTest, AudioSetupStopsAtTheFailingCall) {
    // The position in this list is the number the fake compares with failing_audio_call, so the
    // order here must match both the fake and the messages below.
    const std::vector<std::string> order = {"audio_activate_session", "audio_find_component", "audio_create_instance",
                                            "audio_set_format", "audio_set_callback", "audio_initialize",
                                            "audio_start"};
    const char *messages[] = {
        "WARNING: unable to activate AVAudioSession", "WARNING: unable to find suitable audio component",
        "WARNING: failed to create audio instance",   "WARNING: unable to set audio format",
        "WARNING: unable to set audio callback",      "WARNING: unable to initialize audio unit",
        "WARNING: unable to start audio unit",
    };
    // -1 matches no call and gives the run in which everything succeeds.
    for (int failing = -1; failing < 7; failing++) {
        SCOPED_TRACE(failing);
        relaunch_state();
        fake_ios.failing_audio_call = failing;
        launch("");
        std::vector<std::string> audio = fake_ios_calls("audio_");
        ASSERT_FALSE(audio.empty());
        EXPECT_EQ(audio[0], "audio_set_ambient_category");
        // The failing call is itself recorded, so failure at 2 leaves three entries. The category
        // call comes before the numbered ones and adds one more, giving four.
        size_t made = failing < 0 ? 7 : (size_t)failing + 1;
        ASSERT_EQ(audio.size(), made + 1);
        // Only the start is compared, because the format entry also carries its numbers.
        for (size_t i = 0; i < made; i++) EXPECT_EQ(audio[i + 1].substr(0, order[i].size()), order[i]);
        int warnings = 0;
        for (const std::string &l : log())
            if (l.find("WARNING: ") == 0) warnings++;
        EXPECT_EQ(warnings, failing < 0 ? 0 : 1);
        if (failing >= 0) {
            EXPECT_TRUE(contains(log(), messages[failing]));
        }
        // Audio counts as ready once the callback is set, at index 4. A failure in initialize (5)
        // or start (6) therefore still leaves it true.
        EXPECT_EQ(ko_ios.audio_ready, failing < 0 || failing >= 5);
        // The hook runs once, last, whatever happened to audio.
        EXPECT_EQ(fake_ios.custom_init_calls, 1);
        EXPECT_EQ(fake_ios.calls.back(), "custom_init");
        EXPECT_EQ(fake_ios.custom_init_controller, &fake_root);
    }
    // This reads the last pass, which fails at the start call, after the format was set. The
    // fields agree with each other: two channels of 32 bits make 8 bytes a frame, and one frame a
    // packet makes 8 bytes a packet.
    EXPECT_TRUE(contains(fake_ios.calls, "audio_set_format 44100 6c70636d 9 8 1 8 2 32 0"));
}

// ---- the window ----

TEST_F(IosHostTest, WindowRequestReachesTheViewAndTheGraphicsLayer) {
    struct row {
        const char *settings;
        int format;    // 0: not set
        int samples;   // 0: not set
    } rows[] = {
        {"msaa_samples = 8, depth_buffer = true, stencil_buffer = true", 260, 4},
        {"msaa_samples = 1, stencil_buffer = true", 253, 0},
        {"msaa_samples = 2, depth_buffer = true", 252, 2},
        {"", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.settings);
        relaunch_state();
        // With at most 4 samples supported, the request for 8 in the first row has to come down to
        // 4.
        fake_ios.max_samples = 4;
        // The row with empty settings leaves a comma before the closing brace, which Lua allows in
        // a table constructor.
        launch(std::string("win = ko.window{highdpi = true, orientation = 'landscape', ") + r.settings + "}");
        ASSERT_TRUE(ko_ios.running);
        std::vector<std::string> f = fake_ios_calls("set_depth_stencil_format");
        std::vector<std::string> s = fake_ios_calls("set_sample_count");
        EXPECT_EQ(f.size(), r.format ? 1u : 0u);
        if (r.format) {
            EXPECT_EQ(f[0], "set_depth_stencil_format " + std::to_string(r.format));
        }
        // A request for one sample, or none, leaves the view's sample count untouched, so no call
        // may be recorded.
        EXPECT_EQ(s.size(), r.samples ? 1u : 0u);
        if (r.samples) {
            EXPECT_EQ(s[0], "set_sample_count " + std::to_string(r.samples));
        }
        EXPECT_TRUE(ko_metal_use_highdpi);
        EXPECT_EQ(ko_ios.orientation_setting, KO_LANDSCAPE);
        EXPECT_TRUE(ko_gl_is_initialized());
        EXPECT_EQ(ko_metal_ios_view, &fake_view);
    }
}

TEST_F(IosHostTest, OnlyOneWindowAndOnlyWithAView) {
    // pcall turns the refusal of the second window into a value, so the script goes on and the
    // text can be read from err.
    launch("win = ko.window{}\nok, err = pcall(ko.window, {})");
    EXPECT_EQ(text("err"), "unable to create native window");
    EXPECT_TRUE(contains(log(), "attempt to create two iOS windows"));

    relaunch_state();
    write("main.lua", "ok, err = pcall(ko.window, {})");
    // The two halves of the launch are called by hand here so that a null view can be passed.
    ko_ios_launch_begin();
    ko_ios_launch_end(nullptr, &fake_root);
    EXPECT_EQ(text("err"), "unable to create native window");
    EXPECT_TRUE(contains(log(), "ios_view not initialized!"));
    frame(16);  // no view: nothing to draw
    EXPECT_EQ(flushes(), 0);
}

// ---- rotation ----

TEST_F(IosHostTest, RotationTable) {
    struct row {
        int setting;
        bool pad;
        // The mask has the bit at the number of each accepted orientation: 2 + 4 = 6 for 1 and 2,
        // 8 + 16 = 24 for 3 and 4, and 30 for all four. The hybrid setting acts as landscape on a
        // pad and as portrait elsewhere.
        int mask, preferred;
        std::vector<int> accepted;
    } rows[] = {
        {KO_PORTRAIT, false, 6, 1, {1, 2}},
        {KO_LANDSCAPE, true, 24, 4, {3, 4}},
        {KO_ANY_ORIENTATION, false, 30, 1, {1, 2, 3, 4}},
        {KO_HYBRID_ORIENTATION, true, 24, 4, {3, 4}},
        {KO_HYBRID_ORIENTATION, false, 6, 1, {1, 2}},
    };
    for (const row &r : rows) {
        // Setting and device share one number in the trace, with the last digit 1 for a pad.
        SCOPED_TRACE(r.setting * 10 + r.pad);
        fake_ios.pad = r.pad;
        ko_ios.orientation_setting = r.setting;
        EXPECT_EQ(ko_ios_supported_orientation_mask(), r.mask);
        EXPECT_EQ(ko_ios_preferred_orientation(), r.preferred);
        for (int o = 1; o <= 4; o++) {
            bool want = std::find(r.accepted.begin(), r.accepted.end(), o) != r.accepted.end();
            EXPECT_EQ(ko_ios_should_autorotate(o), want) << o;
            if (want) {
                // Asking is not a pure query: an accepted orientation is stored, and a later lock
                // holds on to the one stored last.
                EXPECT_EQ(ko_ios.locked_orientation, o);
            }
        }
    }
}

TEST_F(IosHostTest, OrientationLocksOnceTheAccelerometerRanAndFramesPassed) {
    launch("win = ko.window{}");
    ASSERT_TRUE(ko_ios_should_autorotate(3));
    double x, y, z;
    // The lock needs an accelerometer sample as well as the frame count; one call is enough.
    ios_sample_accelerometer(&x, &y, &z);
    ko_ios.frame_count = 60;
    // This accepted answer also replaces 3 with 4 as the stored orientation. That is why, one
    // frame later, 4 is the one still allowed.
    EXPECT_TRUE(ko_ios_should_autorotate(4));  // not yet: 60 frames
    ko_ios.frame_count = 61;
    EXPECT_FALSE(ko_ios_should_autorotate(3));
    EXPECT_TRUE(ko_ios_should_autorotate(4));
    EXPECT_FALSE(ko_ios_should_autorotate(1));
    // Becoming active starts the count again.
    ko_ios_did_become_active();
    EXPECT_TRUE(ko_ios_should_autorotate(1));
}

// ---- accelerometer ----

TEST_F(IosHostTest, AccelerometerTable) {
    struct row {
        bool locked;
        int orientation;
        // The axes are turned to suit the locked orientation. From a reading of (0.1, 0.2), 2
        // negates both, 3 gives (-y, x) = (-0.2, 0.1) and 4 gives (y, -x) = (0.2, -0.1). Unlocked,
        // the reading passes as it is; an unknown orientation gives zeros. z is not changed.
        double x, y;
    } rows[] = {
        {false, 3, 0.1, 0.2}, {true, 1, 0.1, 0.2}, {true, 2, -0.1, -0.2},
        {true, 3, -0.2, 0.1}, {true, 4, 0.2, -0.1}, {true, 7, 0, 0},
    };
    launch("");
    for (const row &r : rows) {
        ko_ios.orientation_locked = r.locked;
        ko_ios.locked_orientation = r.orientation;
        // The outputs start at a value no row expects, so a result that was not written fails the
        // comparison.
        double x = 9, y = 9, z = 9;
        ios_sample_accelerometer(&x, &y, &z);
        EXPECT_DOUBLE_EQ(x, r.x) << r.locked << r.orientation;
        EXPECT_DOUBLE_EQ(y, r.y);
        EXPECT_DOUBLE_EQ(z, 0.3);
    }
    // One motion manager, the idle timer off from the first sample, updates started once.
    EXPECT_EQ(fake_ios_calls("create_motion_manager").size(), 1u);
    EXPECT_EQ(fake_ios_calls("set_idle_timer_disabled 1").size(), 1u);
    EXPECT_EQ(fake_ios_calls("start_accelerometer").size(), 1u);

    double x = 9, y = 9, z = 9;
    fake_ios.accel_data = false;
    ios_sample_accelerometer(&x, &y, &z);
    EXPECT_EQ(x + y + z, 0);
    // Put back to 9 so that the zeros of the previous case cannot pass for the result of this one.
    x = y = z = 9;
    fake_ios.accel_data = true;
    fake_ios.accel_available = false;
    ios_sample_accelerometer(&x, &y, &z);
    EXPECT_EQ(x + y + z, 0);
}

// ---- touches ----

static const char *touch_main = R"(
win = ko.window{width = 320, height = 480}
touches = {}
for _, phase in ipairs{"begin", "move", "end"} do
    local entry = "_touch_" .. phase
    local inner = ko[entry]
    ko[entry] = function(w, id, x, y, nx, ny, px, py, force)
        touches[#touches + 1] = phase .. " " .. force
        return inner(w, id, x, y, nx, ny, px, py, force)
    end
end
)";

TEST_F(IosHostTest, TouchesWithTheirForceUnlessSomethingIsPresented) {
    launch(touch_main);
    frame(16);
    // Each touch uses its own address as its identity, which stays the same across the phases
    // below.
    ko_ios_touch t[2] = {{&t[0], 10, 20, 0.25}, {&t[1], 30, 40, 0.5}};
    // Both touches begin, the first moves and ends, and the second is cancelled. A cancelled touch
    // reaches the script as an end, which is why two ends are expected.
    auto all = [&]() {
        ko_ios_touches(KO_IOS_TOUCH_BEGAN, t, 2);
        ko_ios_touches(KO_IOS_TOUCH_MOVED, t, 1);
        ko_ios_touches(KO_IOS_TOUCH_ENDED, t, 1);
        ko_ios_touches(KO_IOS_TOUCH_CANCELLED, t + 1, 1);
    };
    struct row {
        bool capable;
        // Measured force is used only when the device is capable and the capability is 2.
        // Otherwise a begin or move reports 1 and an end reports 0.
        int capability;
        const char *expected;
    } rows[] = {
        {false, 2, "begin 1,begin 1,move 1,end 0,end 0"},
        {true, 1, "begin 1,begin 1,move 1,end 0,end 0"},
        {true, 2, "begin 0.25,begin 0.5,move 0.25,end 0.25,end 0.5"},
    };
    for (const row &r : rows) {
        ko_ios.force_touch_capable = r.capable;
        fake_ios.force_capability = r.capability;
        run("touches = {}");
        all();
        EXPECT_EQ(text("table.concat(touches, ',')"), r.expected);
    }
    // The list is emptied once for two cases: something presented over the view, then no root
    // controller. It must stay empty through both.
    run("touches = {}");
    fake_ios.presenting = true;
    all();
    fake_ios.presenting = false;
    ko_ios.root_controller = nullptr;
    all();
    EXPECT_EQ(number("#touches"), 0);
}

// ---- life cycle ----

static const char *life_main = R"(
win = ko.window{width = 320, height = 480}
win.scene = ko.group()
steps, events = 0, {}
win.scene:action(function() steps = steps + 1 end)
local reset = ko._reset_window_event_data
ko._reset_window_event_data = function(w)
    events[#events + 1] = "reset " .. tostring(w == win)
    return reset(w)
end
ko._became_active = function() events[#events + 1] = "active" end
)";

TEST_F(IosHostTest, ResignPausesAndActiveResumes) {
    ramp_next = 1;
    ko_ios_fill_audio_bus = ramp_fill;
    launch(life_main);
    frame(16);
    frame(16);
    // Two frames give one step because the first frame after a launch runs none.
    ASSERT_EQ(number("steps"), 1);
    ko_ios_will_resign_active();
    int drawn = flushes();
    frame(16);
    frame(16);
    // Paused frames are still drawn, as the flush count shows, but they do not step the scene.
    EXPECT_EQ(number("steps"), 1);
    EXPECT_EQ(flushes(), drawn + 2);
    std::vector<float> out(64, 3.0f);
    ko_ios_audio_buffer b = {out.data(), 64 * sizeof(float)};
    ios_audio_callback(&b, 1);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    // Cleared so that the store synchronisation looked for below can only come from the
    // activation.
    fake_ios.calls.clear();
    ko_ios_did_become_active();
    // The window's event data is reset before the script hears that the app is active, so its
    // handler starts without stale input.
    EXPECT_EQ(text("table.concat(events, ',')"), "reset true,active");
    EXPECT_TRUE(contains(fake_ios.calls, "synchronize_stores"));
    EXPECT_FALSE(ko_ios.paused);
    frame(16);
    EXPECT_EQ(number("steps"), 2);
    ios_audio_callback(&b, 1);
    // The ramp starts at 1, so this sample also shows that the silent callback during the pause
    // consumed nothing.
    EXPECT_EQ(out[0], 1.0f);

    ko_pause_app();
    frame(16);
    EXPECT_EQ(number("steps"), 2);
    ko_resume_app();
    // Resuming through ko_resume_app resets the event data again but does not report an
    // activation, so "active" appears once.
    EXPECT_EQ(text("table.concat(events, ',')"), "reset true,active,reset true");
    frame(16);
    EXPECT_EQ(number("steps"), 3);
    fake_ios.calls.clear();
    ko_ios_did_enter_background();
    // The whole list is compared, so going to the background may make no other recorded call.
    EXPECT_EQ(fake_ios.calls, std::vector<std::string>{"synchronize_stores"});
}

// Holds the audio lock at the moment of a window's collection, when the engine is
// destroyed: the render callback must not run inside a graph being torn down.
static int gc_checks = 0, gc_locked = 0;
// Called from Lua while the old window is collected. It counts its calls as well as the locked
// ones, so that a finaliser that never ran cannot pass for success.
static int l_check_lock(lua_State *L) {
    gc_checks++;
    // The lock is recursive, so it is tried from another thread, as the callback would.
    bool held = false;
    std::thread other([&] {
        held = !ko_ios_audio_lock.try_lock();
        // A mutex has to be unlocked by the thread that locked it, so a successful try is undone
        // here and not after the join.
        if (!held) ko_ios_audio_lock.unlock();
    });
    // held is written by the other thread and may be read only after the join.
    other.join();
    if (held) gc_locked++;
    return 0;
}

TEST_F(IosHostTest, ICloudChangeRestartsAtTheNextActivationWithTheSameView) {
    launch(life_main);
    frame(16);
    frame(16);
    ko_window *first = ko_find_window((ko_native_window *)&fake_view);
    ASSERT_NE(first, nullptr);
    ko_ios_icloud_changed();
    frame(16);
    frame(16);
    EXPECT_EQ(ko_ios.engines_made, 1);  // not while active
    // Four frames less the first one: the noted change has not disturbed the running engine.
    EXPECT_EQ(number("steps"), 3);
    gc_checks = gc_locked = 0;
    // The function and the changed metatable belong to the old engine's Lua state and vanish with
    // it. The new window's finaliser is not wrapped, so exactly one check is expected.
    lua_register(L(), "check_lock", l_check_lock);
    run("local mt = getmetatable(win) local gc = mt.__gc "
        "mt.__gc = function(w) check_lock() return gc(w) end");
    ko_ios_will_resign_active();
    ko_ios_did_become_active();
    EXPECT_EQ(ko_ios.engines_made, 2);
    EXPECT_EQ(gc_checks, 1);
    EXPECT_EQ(gc_locked, 1);
    EXPECT_FALSE(ko_ios.reloading);
    EXPECT_FALSE(ko_ios.paused);
    EXPECT_TRUE(ko_ios.running);
    // The new engine ran the main module again and got the same view for its window.
    EXPECT_EQ(number("steps"), 0);
    EXPECT_EQ(text("events[1]"), "nil");  // a restart, not an activation
    ko_window *again = ko_find_window((ko_native_window *)&fake_view);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->native_win, (ko_native_window *)&fake_view);
    // The old window has left the registry; had it stayed, the new engine would be refused a
    // window on the same view.
    EXPECT_EQ(ko_window_count(), 1);
    EXPECT_TRUE(ko_gl_is_initialized());
    EXPECT_EQ(fake_ios_calls("audio_start").size(), 1u);  // audio is not set up again
    EXPECT_FALSE(contains(log(), "attempt to create two iOS windows"));
}

// The new engine is built under the lock too: its main module runs while the render
// callback is kept out (checked from another thread, at a service call it makes).
static bool (*real_review_available)(void *) = nullptr;
static int review_checks = 0, review_locked = 0;
// Checks the lock and then passes the question on to the saved function, so the script gets the
// usual answer.
static bool review_available_checking_lock(void *ctx) {
    review_checks++;
    bool held = false;
    std::thread other([&] {
        held = !ko_ios_audio_lock.try_lock();
        if (!held) ko_ios_audio_lock.unlock();
    });
    other.join();
    if (held) review_locked++;
    return real_review_available(ctx);
}

TEST_F(IosHostTest, ICloudRestartBuildsTheNewEngineUnderTheAudioLock) {
    // The review request sits in the main module, so it is made again when the new engine runs
    // that module. This makes it a point inside the build at which the lock can be tested.
    launch(std::string(life_main) + "\nko.ios_request_review()\n");
    frame(16);
    // Swapped in after the launch so that the first run of the main module is not counted.
    real_review_available = fake_ios_services.review_available;
    fake_ios_services.review_available = review_available_checking_lock;
    review_checks = review_locked = 0;
    ko_ios_icloud_changed();
    ko_ios_will_resign_active();
    ko_ios_did_become_active();
    // The service table is global and lasts beyond this test, so the original entry has to be put
    // back.
    fake_ios_services.review_available = real_review_available;
    EXPECT_EQ(ko_ios.engines_made, 2);
    EXPECT_EQ(review_checks, 1) << "the new main module ran";
    EXPECT_EQ(review_locked, 1);
    EXPECT_TRUE(ko_ios.running);
    // and the lock is given back afterwards
    bool held = false;
    std::thread other([&] {
        held = !ko_ios_audio_lock.try_lock();
        if (!held) ko_ios_audio_lock.unlock();
    });
    other.join();
    EXPECT_FALSE(held);
}

TEST_F(IosHostTest, ICloudChangeLeavesAFailedMainModuleAlone) {
    launch("win = ko.window{}\nerror('broken main')");
    EXPECT_FALSE(ko_ios.running);
    EXPECT_TRUE(contains(log(), "broken main"));
    frame(16);
    EXPECT_EQ(flushes(), 1);  // the window the script made is still drawn
    ko_ios_icloud_changed();
    ko_ios_did_become_active();
    EXPECT_EQ(ko_ios.engines_made, 1);
    // The change is used up even though nothing restarted, so it cannot trigger a restart at a
    // later activation.
    EXPECT_FALSE(ko_ios.icloud_changed);
}

TEST_F(IosHostTest, ReleaseTearsDownEngineGraphicsAndMotionManager) {
    launch("win = ko.window{}");
    double x, y, z;
    ios_sample_accelerometer(&x, &y, &z);
    ASSERT_NE(ko_get_global_lua_state(), nullptr);
    ko_ios_release();
    EXPECT_EQ(ko_get_global_lua_state(), nullptr);
    EXPECT_FALSE(ko_gl_is_initialized());
    EXPECT_EQ(fake_ios_calls("release_motion_manager").size(), 1u);
    frame(16);  // no engine: the frame only presents
}

// ---- the host contract ----

TEST_F(IosHostTest, ContractAnswers) {
    EXPECT_EQ(ko_get_global_lua_state(), nullptr);
    // Margins are cut to whole numbers, so 12.9 comes out as 12.
    fake_ios.insets[0] = 12.9;
    launch("win = ko.window{}");
    EXPECT_EQ(ko_get_global_lua_state(), L());
    char *base = ko_get_base_path();
    EXPECT_EQ(std::string(base), bundle + "/");
    // The path is allocated for the caller, who frees it with free; the same goes for the data
    // path, the resource and the error text below.
    free(base);
    char *data = ko_get_data_path();
    EXPECT_EQ(std::string(data), "/fake/Documents/");
    free(data);
    // With no documents directory the fake returns null, and the data path falls back to the
    // current directory.
    fake_ios.documents.clear();
    data = ko_get_data_path();
    EXPECT_EQ(std::string(data), "./");
    free(data);
    EXPECT_STREQ(ko_preferred_language(), "de");
    EXPECT_EQ(text("ko.app_data_dir"), "/fake/Documents/");
    EXPECT_EQ(text("ko.app_base_dir"), bundle + "/");

    // 3000000000 ticks times 125 / 3 are 125000000000 ns, or 125 s. The product before the
    // division needs more than 32 bits.
    fake_ios.ticks = 3000000000ull;
    fake_ios.numer = 125;
    fake_ios.denom = 3;
    EXPECT_DOUBLE_EQ(ko_get_current_time(), 125.0);

    int l, r, b, t;
    ko_get_native_window_safe_area_margin((ko_native_window *)&fake_view, &l, &r, &b, &t);
    EXPECT_EQ(l, 12);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(b, 34);
    EXPECT_EQ(t, 44);
    fake_ios.has_window = false;
    ko_get_native_window_safe_area_margin((ko_native_window *)&fake_view, &l, &r, &b, &t);
    // The variables still hold the margins read above, so zeros here show that they are
    // overwritten when the view has no window.
    EXPECT_EQ(l + r + b + t, 0);

    frame(16);
    int pw, ph, sw, sh;
    ko_get_native_window_size((ko_native_window *)&fake_view, &pw, &ph, &sw, &sh);
    EXPECT_EQ(pw, 640);
    EXPECT_EQ(ph, 960);
    EXPECT_EQ(sw, 320);
    EXPECT_EQ(sh, 480);
    // Any pointer that is not the app's view counts as an unknown window and gets zero sizes.
    ko_get_native_window_size((ko_native_window *)&fake_root, &pw, &ph, &sw, &sh);
    EXPECT_EQ(pw + ph + sw + sh, 0);
    EXPECT_FALSE(ko_set_native_window_size_and_mode((ko_native_window *)&fake_view, 10, 10, KO_WINDOWED));

    int len = 0;
    char *err = nullptr;
    char *res = ko_read_resource("main.lua", &len, &err);
    ASSERT_NE(res, nullptr);
    // The string is built from the returned length, so the check does not rely on a terminating
    // zero.
    EXPECT_EQ(std::string(res, len), "win = ko.window{}");
    EXPECT_EQ(err, nullptr);
    free(res);
    res = ko_read_resource("missing.lua", &len, &err);
    EXPECT_EQ(res, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("missing.lua"), std::string::npos);
    free(err);
}

TEST_F(IosHostTest, UnreadableDataPakLeavesNoEngine) {
    write("data.pak", "not a zip archive at all");
    launch("win = ko.window{}");
    EXPECT_EQ(ko_ios.engine, nullptr);
    EXPECT_TRUE(contains(log(), "unable to open file"));
    // The custom hook runs even when no engine could be made.
    EXPECT_EQ(fake_ios.custom_init_calls, 1);
    frame(16);
    frame(16);
    EXPECT_EQ(flushes(), 0);  // the graphics layer never came up: nothing to present
    ko_ios_touch t = {&t, 1, 1, 1};
    // With no engine there is nobody to receive the touch; the point is that the call returns.
    ko_ios_touches(KO_IOS_TOUCH_BEGAN, &t, 1);
}
