// Tracks over audio buffers: endings and loops inside a block, speed ramps and
// interpolation, channel mapping, resets, freed bytes and the audio buffer checks.
#include <cmath>

#include "audio_fixture.h"
#include "ko_buffer.h"

// Plays tracks over generated sample buffers and compares each output frame with the sample that
// should be heard there. Many buffers store the frame number as the sample value, so an output
// value also tells the read position. block() does a sync and then a fill, which lets script
// changes take effect and returns the left channel; a bare fill() goes on without a sync or keeps
// both channels. The first block of a newly added track carries a fade, so tests either account
// for it or discard that block. Tests that need longer blocks raise frames before rendering.
struct Tracks : AudioTest {
    void SetUp() override {
        AudioTest::SetUp();
        frames = 16;  // shorter than a fade: the first block fades in over all 16 frames
    }
    // Left channel of the next block after a sync.
    std::vector<float> block() {
        sync();
        return left(fill());
    }
};

// Rises from 0 at frame 0 to (n - 1) / n at the last frame: in a 16-frame block, frame 8 plays at
// half level.
static float short_fade(int k, int n) { return (float)k / (float)n; }

TEST_F(Tracks, EndInsideABlockThenSilenceAndFinishedAfterTheNextSync) {
    // Samples run from 1 to 10, so none is silent by itself and a zero after frame 9 can only mean
    // the end.
    run("t = ko.track(samples(10, function(k) return k + 1 end)); root:add(t)");
    std::vector<float> out = block();
    for (int k = 0; k < 16; k++) ASSERT_FLOAT_EQ(out[k], k < 10 ? (k + 1) * short_fade(k, 16) : 0.0f) << k;
    // The end was reached during the fill, but the script sees it only after a sync.
    EXPECT_EQ(eval("t.finished"), "false");
    sync();
    EXPECT_EQ(eval("t.finished"), "true");
    EXPECT_EQ(eval("root.finished"), "true");
    out = left(fill());
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(Tracks, ALoopWrapsInsideTheBlockAndGoesOnFromThere) {
    run("t = ko.track(samples(10, function(k) return k end), true); root:add(t)");
    std::vector<float> first = block();
    // No sync in between: the wrapped position has to carry over from one fill to the next.
    std::vector<float> second = left(fill());
    for (int k = 0; k < 16; k++) {
        ASSERT_FLOAT_EQ(first[k], (k % 10) * short_fade(k, 16)) << k;
        // Sixteen frames over a 10-frame loop stop at position 6, so this block plays 6, 7, 8, 9
        // and then 0 again at k = 4.
        ASSERT_FLOAT_EQ(second[k], (float)((6 + k) % 10)) << k;
    }
    EXPECT_EQ(eval("t.finished"), "false");
}

TEST_F(Tracks, ASecondPathInTheEndingBlockRendersTheSame) {
    run("t = ko.track(samples(10, function(k) return 1 end)); a = ko.audio_node(); b = ko.audio_node()"
        " a:add(t); b:add(t); root:add(a):add(b)");
    ko_conf_audio_interpolate_samples = 1;  // no fades to speak of: frame 0 only
    std::vector<float> out = block();
    // Both paths add the same 1.0. If the first path moved or ended the track for the second, the
    // sum would not be 2 up to the end.
    for (int k = 1; k < 16; k++) ASSERT_FLOAT_EQ(out[k], k < 10 ? 2.0f : 0.0f) << k;
}

TEST_F(Tracks, SpeedRampsDownToZeroAndHoldsThePosition) {
    frames = 256;
    run("t = ko.track(ramp(20000)); root:add(t)");
    block();
    run("t.playback_speed = 0");
    EXPECT_EQ(eval("t.playback_speed"), "0");
    std::vector<float> out = block();
    // One block at speed 1 has already been played, so the slowdown starts at frame 256.
    double p = 256;
    for (int k = 0; k < 256; k++) {
        ASSERT_NEAR(out[k], p, 1e-3) << k;
        // The speed falls linearly to 0 over 128 frames, 0.5 at frame 64. The steps add up to
        // 64.5, so the track comes to rest at 320.5.
        double w = k < 128 ? 1 - k / 128.0 : 0;
        p += w;
    }
    ko_audio_track_node *t = (ko_audio_track_node *)node("t");
    EXPECT_NEAR(t->position, p, 1e-9);
    out = block();
    // In the block of the slowdown the held frame still sounds; from the next block on, a stopped
    // track gives silence.
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_NEAR(t->position, p, 1e-9) << "the position stays";
    run("t.playback_speed = -2");
    block();
    EXPECT_NEAR(t->position, p, 1e-9) << "a negative speed never moves backwards";
}

TEST_F(Tracks, SpeedAndRateMismatchInterpolate) {
    frames = 256;
    struct Row {
        const char *track;
        double step;
    };
    // The step is speed times buffer rate over 44100, such as 1.5 * 22050 / 44100 = 0.75.
    const std::vector<Row> rows = {
        {"ko.track(ramp(20000), false, 2)", 2},
        {"ko.track(samples(20000, function(k) return k end, 22050))", 0.5},
        {"ko.track(samples(20000, function(k) return k end, 22050), false, 1.5)", 0.75},
    };
    for (const Row &r : rows) {
        run(std::string("root:remove_all(); t = ") + r.track + "; root:add(t)");
        block();
        std::vector<float> out = block();
        // The first block used up 256 steps. In the last row frame 1 reads position 192.75, a
        // blend of samples 192 and 193, which on a ramp is the position itself.
        for (int k = 0; k < 256; k++) ASSERT_NEAR(out[k], (256 + k) * r.step, 1e-3) << r.track << " " << k;
    }
}

TEST_F(Tracks, ChannelsMapOntoTheOutput) {
    // Values are constant within a channel, so any frame after the fade identifies the channel,
    // wherever the track stands.
    frames = 256;
    // Channel c of frame k holds 10 * c + 1.
    run("stereo = ko.track(samples(1000, function(k, c) return 10 * c + 1 end, 44100, 2), true)"
        " three = ko.track(samples(1000, function(k, c) return 10 * c + 1 end, 44100, 3), true)");
    run("root:add(stereo)");
    block();
    // Uses fill() directly, since block() would discard the right channel.
    std::vector<float> out = fill();
    EXPECT_EQ(out[5], 1.0f);
    EXPECT_EQ(out[frames + 5], 11.0f);
    run("root:remove_all(); root:add(three)");
    block();
    out = block();
    EXPECT_EQ(out[5], 1.0f);
    out = fill();
    EXPECT_EQ(out[frames + 5], 11.0f) << "the third channel is dropped";
    std::vector<float> mono = fill(1);
    // One output channel takes the first source channel alone; an average of 1, 11 and 21 would
    // give 11.
    EXPECT_EQ(mono[5], 1.0f);
}

TEST_F(Tracks, ResetTakesEffectAtTheNextSyncWithinTheBuffer) {
    frames = 256;
    run("t = ko.track(ramp(44100)); root:add(t)");
    block();
    block();
    // The time is in seconds and the buffer lasts one second, so 1000 is cut to the last frame,
    // 44099.
    run("t:reset(1000)");
    std::vector<float> out = block();
    EXPECT_EQ(out[0], 44099.0f) << "the last frame";
    EXPECT_EQ(out[1], 0.0f);
    sync();
    EXPECT_EQ(eval("t.finished"), "true");
    run("t:reset()");
    out = block();
    // The value is exact, so a reset brings no new fade with it.
    EXPECT_EQ(out[10], 10.0f) << "a reset plays a finished track again";
    EXPECT_EQ(eval("t.finished"), "false");
    ko_audio_track_node *t = (ko_audio_track_node *)node("t");
    // Negative and NaN times go to the start, while 0.5 gives 0.5 * 44100 = 22050.
    for (const char *time : {"-5", "0/0", "0.5"}) {
        run(std::string("t:reset(") + time + ")");
        // Only a sync, because a fill would move the position before it is read.
        sync();
        EXPECT_EQ(t->position, std::string(time) == "0.5" ? 22050.0 : 0.0) << time;
    }
}

TEST_F(Tracks, FreedBytesPlaySilenceAndTheTrackStaysPut) {
    frames = 256;
    run("b = ko.buffer(4 * 20000); b:view('float'):set(1); t = ko.track(ko.audio_buffer(b, 1, 44100), true)"
        " root:add(t)");
    block();
    ko_audio_track_node *t = (ko_audio_track_node *)node("t");
    double pos = t->position;
    run("b:free()");
    // Silence has to begin with the very first frame: there are no bytes left to fade out from.
    std::vector<float> out = block();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(t->position, pos);
    // Pool runs release their buffers' bytes; a loaded sound is not one of them.
    run("ko.buffer_pool(function()"
        "  local pb = ko.buffer(4 * 20000); pb:view('float'):set(0.5)"
        "  pooled = ko.track(ko.audio_buffer(pb, 1, 44100), true)"
        "  loaded = ko.track(ko.load_audio('stereo_44100.ogg'), true)"
        " end)"
        " root:remove_all(); root:add(pooled)");
    block();
    // The pool run ended before the track was added, so its samples are already gone, though the
    // track and audio buffer objects still exist.
    out = block();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    run("root:remove_all(); root:add(loaded)");
    block();
    out = block();
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    // The file's samples are not known here, so a clear peak is enough to show that its bytes
    // outlived the pool run.
    EXPECT_GT(peak, 0.1f);
}

TEST_F(Tracks, AudioBufferChecksAndProperties) {
    // The function's name in an argument error differs between the VMs.
    struct Row {
        const char *code, *argument, *message;
    };
    // 40 bytes are 10 floats: they do not divide among 3 channels, and with 11 channels they do
    // not fill a single frame.
    const std::vector<Row> rows = {
        {"ko.audio_buffer(ko.buffer(40), 3, 44100)", "bad argument #2", "(buffer has invalid size for that many channels)"},
        {"ko.audio_buffer(ko.buffer(40), 11, 44100)", "bad argument #2", "(not enough data for that many channels)"},
        {"ko.audio_buffer(ko.buffer(40), 0, 44100)", "bad argument #2", "(channels must be a positive integer)"},
        {"ko.audio_buffer(ko.buffer(40), 'x', 44100)", "", "channels must be a positive integer"},
        {"ko.audio_buffer(ko.buffer(40), 2, 0)", "bad argument #3", "(sample rate must be a positive integer)"},
        {"ko.audio_buffer(ko.buffer(40), 2)", "", "expecting at least 3 arguments"},
        {"ko.track(ko.buffer(4))", "", "expecting a value of type 'audio_buffer' at position 1"},
        {"ko.track(ones(4), true, 0/0)", "", "playback_speed must be a finite number"},
        {"ko.track(ones(4), true, 1, 1/0)", "", "volume must be a finite number"},
        {"ko.track(ones(4)).volume = 0/0", "", "volume must be a finite number"},
        {"ko.track(ones(4)).playback_speed = -1/0", "", "playback_speed must be a finite number"},
        {"ones(4).channels = 3", "", "attempt to index"},
    };
    for (const Row &r : rows) {
        std::string err = error_of(r.code);
        EXPECT_NE(err.find(r.message), std::string::npos) << r.code << " -> " << err;
        EXPECT_NE(err.find(r.argument), std::string::npos) << r.code << " -> " << err;
    }
    run("ab = ko.audio_buffer(ko.buffer(42), 2, 10)");
    // 42 bytes hold 5 whole stereo frames of 8 bytes with 2 bytes left over; at rate 10 they last
    // 0.5 seconds.
    EXPECT_EQ(eval("ab.samples_per_channel"), "5");
    EXPECT_EQ(eval("ab.length"), "0.5");
    EXPECT_EQ(eval("ab.channels .. ' ' .. ab.sample_rate"), "2 10");
    EXPECT_EQ(eval("ab.buffer.size or #ab.buffer"), "42");
    run("t = ko.track(ab, true, 0.5, 0.25)");
    // Both values are exact in binary, so they print unchanged even after being stored as floats.
    EXPECT_EQ(eval("t.playback_speed .. ' ' .. t.volume"), "0.5 0.25");
}

// The frame-by-frame rule of the interpolating path at a steady speed and volume
// (read at p, blend frames i and i + 1, or the last and the first when looping; step
// speed x rate ratio), block after block, against what the track plays, bit for bit:
// runs of frames are blended at once where that gives the same positions.
TEST_F(Tracks, SteadyInterpolationBlendsAsFrameByFrame) {
    frames = 256;
    struct Row {
        float speed, volume;
        int rate, F;
        bool loop;
        double start;  // seconds, through reset
    };
    // The 7-frame loop at speed 3.7 wraps about every second frame. The row with speed 1 still
    // interpolates, because its rate differs from the output's.
    const std::vector<Row> rows = {
        {1.3f, 1.0f, 44100, 5000, true, 0},       {0.5f, 0.7f, 44100, 1000, true, 0},
        {2.5f, 1.0f, 44100, 3000, false, 0},      {1.0594631f, 1.0f, 22050, 4000, true, 0.01},
        {1.3f, 0.9f, 48000, 6000, true, 0},       {3.7f, 1.0f, 44100, 7, true, 0},
        {1.3f, 1.0f, 44100, 9000, true, 0.0123},  {1.0f, 1.0f, 32000, 2000, false, 0.02},
        {0.25f, 0.5f, 44100, 300, false, 0.005},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("speed " + std::to_string(r.speed) + ", " + std::to_string(r.rate) + " Hz, " +
                     std::to_string(r.F) + " frames" + (r.loop ? ", looping" : "") + ", from " +
                     std::to_string(r.start) + " s");
        char code[512];
        // %.9g writes enough digits for a float to come back from text unchanged, which the exact
        // comparison depends on.
        snprintf(code, sizeof(code),
                 "root:remove_all() t = ko.track(samples(%d, function(k) return math.sin(k * 0.37) * 0.8 end, %d),"
                 " %s, %.9g, %.9g) root:add(t)",
                 r.F, r.rate, r.loop ? "true" : "false", r.speed, r.volume);
        run(code);
        block();  // faded in
        run("t:reset(" + std::to_string(r.start) + ")");
        lua_getglobal(L, "t");
        ko_audio_track_node *t = (ko_audio_track_node *)ko_check_metatable_id_no_err(L, KO_TRACK_NODE_MT, -1);
        lua_pop(L, 1);
        ASSERT_NE(t, nullptr);
        // Reads the stored floats instead of computing the sine again, so both sides blend
        // identical samples.
        const float *s = (const float *)t->buffer->buffer->data;
        // Kept as a float on purpose: a double ratio would round differently and shift the
        // positions.
        float ratio = (float)r.rate / 44100.0f;
        double p = std::min((double)(r.F - 1), r.start * r.rate);
        bool ended = false;
        // 40 blocks are 10240 frames, enough for every looping row to wrap and for the others to
        // end.
        for (int b = 0; b < 40; b++) {
            sync();
            std::vector<float> out = fill();
            std::vector<float> expect(frames, 0.0f);
            for (int k = 0; k < frames && !ended; k++) {
                int i = (int)p, i2 = i + 1;
                // The last frame has no successor. A loop blends it with frame 0; otherwise the
                // track ends here without sounding it.
                if (i2 >= r.F) {
                    if (!r.loop) {
                        ended = true;
                        break;
                    }
                    i2 = 0;
                }
                // The difference is taken in double and rounded to float before the volume is
                // applied; another grouping could change the last bit.
                expect[k] = r.volume * (float)(s[i] + ((double)s[i2] - s[i]) * (p - i));
                p += (double)r.speed * ratio;
                if (p >= r.F) {
                    if (!r.loop) {
                        ended = true;
                        break;
                    }
                    // Keeps the overshoot: with 7 frames, position 7.4 goes on at 0.4.
                    p = fmod(p, r.F);
                }
            }
            for (int k = 0; k < frames; k++) {
                ASSERT_EQ(out[k], expect[k]) << "block " << b << ", frame " << k;
                ASSERT_EQ(out[frames + k], expect[k]) << "block " << b << ", frame " << k;
            }
        }
        EXPECT_EQ(ended, !r.loop) << "the rows that do not loop reach their end";
    }
}
