// Oscillator and spectrum nodes in the audio harness: the tone against a sine taken in
// double precision, its glide and its time across pauses and long runs; the spectrum's
// checks, its once-per-sync analysis, its levels and what it publishes.
#include <climits>
#include <cmath>

#include "audio_fixture.h"
#include "ko_buffer.h"

// Drives oscillator and spectrum nodes from Lua snippets and checks the blocks they produce
// against values worked out in C++. A script change takes effect at the next sync(), and a fill()
// moves time on by one block, so the tests count fills to know the absolute time of a sample.
// fill() returns the left channel's frames followed by the right channel's. A spectrum analyses
// during a fill, and the sync after it writes the levels into the script's view, so reading a
// result takes sync, fill, sync.
static const double two_pi = 2 * M_PI;

struct SourcesTest : AudioTest {
    // The pointer is good only while the global still refers to that node, so it has to be fetched
    // again after a script assigns a new one.
    ko_spectrum_node *spectrum(const std::string &global) {
        lua_getglobal(L, global.c_str());
        auto *n = (ko_spectrum_node *)ko_check_metatable_id_no_err(L, KO_SPECTRUM_NODE_MT, -1);
        lua_pop(L, 1);
        return n;
    }
    double num(const std::string &expr) { return std::stod(eval(expr)); }
};

TEST_F(SourcesTest, OscillatorIsASineOfAbsoluteTimeOnEveryChannel) {
    run("osc = ko.oscillator(440); root:add(osc)");
    // Just over one second: with 256 frames, 44100 / 256 gives 172, and 173 blocks hold 44288
    // frames.
    int blocks = 44100 / frames + 1;
    for (int b = 0; b < blocks; b++) {
        sync();
        std::vector<float> out = fill();
        for (int k = 0; k < frames; k++) {
            // Time comes from the absolute frame number instead of a running sum, so the reference
            // gathers no rounding error of its own.
            double t = (double)(b * frames + k) / 44100;
            double want = std::sin(two_pi * 440 * t) * (b == 0 ? fade_in(k) : 1.0f);
            ASSERT_NEAR(out[k], want, 1e-6) << "left, block " << b << " frame " << k;
            ASSERT_NEAR(out[frames + k], want, 1e-6) << "right, block " << b << " frame " << k;
        }
    }
}

TEST_F(SourcesTest, FrequencyChangeGlidesAcrossOneBlockWithoutAJump) {
    run("osc = ko.oscillator(440); root:add(osc)");
    sync();
    fill();
    double acc = two_pi * 440 * frames / 44100;  // the reference phase after block 0
    // Block 1 starts at this same phase, so the first step compared below is about zero unless the
    // tone jumps at the block edge.
    float prev = std::sin(acc);
    run("osc.freq = 660");
    EXPECT_EQ(eval("osc.freq"), "660");
    for (int b = 1; b < 20; b++) {
        sync();
        std::vector<float> out = left(fill());
        for (int k = 0; k < frames; k++) {
            // The frequency climbs linearly through block 1 only: 440 at its first frame, 550
            // halfway, 660 from the start of block 2.
            double f = b == 1 ? 440 + 220.0 * k / frames : 660;
            ASSERT_NEAR(out[k], std::sin(acc), 1e-5) << "block " << b << " frame " << k;
            // A sine changes by no more than its phase step, which at 660 Hz is about 0.094 per
            // frame; a larger difference means a jump in phase.
            ASSERT_LT(std::fabs(out[k] - prev), two_pi * 660 / 44100) << "block " << b << " frame " << k;
            prev = out[k];
            // Advanced after the comparison, because f is the frequency that carries the phase
            // from frame k to k + 1.
            acc += two_pi * f / 44100;
        }
    }
}

TEST_F(SourcesTest, TenMinutesOfCommittedBlocksKeepTheToneInTime) {
    frames = 4096;
    run("osc = ko.oscillator(440, 0.5); root:add(osc)");
    sync();
    fill();
    // Muted blocks are committed without rendering: the tone keeps time.
    ko_conf_audio_mute = true;
    // Rounds down: 26460000 / 4096 gives 6459 blocks, a fraction of a second short of ten minutes.
    int64_t blocks = 600LL * 44100 / frames;
    // Starts at 1 because block 0 is already filled; the block rendered afterwards therefore has
    // index blocks.
    for (int64_t b = 1; b < blocks; b++) fill();
    ko_conf_audio_mute = false;
    std::vector<float> out = left(fill());
    for (int k = 0; k < frames; k++) {
        double t = (double)(blocks * frames + k) / 44100;
        ASSERT_NEAR(out[k], std::sin(0.5 + std::fmod(two_pi * 440 * t, two_pi)), 1e-5) << k;
    }
}

TEST_F(SourcesTest, PauseAndResumeKeepThePhaseInTime) {
    run("osc = ko.oscillator(440); root:add(osc)");
    sync();
    fill();
    run("osc.paused = true");
    sync();
    // Blocks 1 to 4 are dropped so that a fade-out cannot reach the block tested for silence,
    // which is block 5.
    for (int b = 1; b < 5; b++) fill();
    std::vector<float> silent = left(fill());
    for (float v : silent) ASSERT_EQ(v, 0.0f);
    run("osc.paused = false");
    sync();
    fill();  // fading in
    std::vector<float> out = left(fill());
    // Seven blocks lie behind this one: the first, the four dropped, the silent one and the one
    // fading in. The paused blocks count as elapsed time.
    for (int k = 0; k < frames; k++)
        ASSERT_NEAR(out[k], std::sin(two_pi * 440 * (double)(7 * frames + k) / 44100), 1e-6) << k;
}

TEST_F(SourcesTest, OscillatorArgumentsAndProperties) {
    struct Case {
        const char *code, *message;
    } cases[] = {
        {"ko.oscillator()", "expecting at least 1 argument"},
        {"ko.oscillator(0 / 0)", "freq must be a finite number"},
        {"ko.oscillator(440, 1 / 0)", "phase must be a finite number"},
        {"ko.oscillator(440).freq = -1 / 0", "freq must be a finite number"},
        {"ko.oscillator(440).phase = 0 / 0", "phase must be a finite number"},
    };
    for (const Case &c : cases) {
        std::string err = error_of(c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " gave " << err;
    }
    run("o = ko.oscillator(220, 1.5); o.phase = 2; c = ko.capture_audio()");
    EXPECT_EQ(eval("ko.type(o) .. ' ' .. o.freq .. ' ' .. o.phase .. ' ' .. tostring(o.finished)"),
              "oscillator 220 2 false");
    EXPECT_EQ(eval("ko.type(c) .. ' ' .. tostring(c.finished) .. ' ' .. c.num_children"), "capture false 0");
}

TEST_F(SourcesTest, SpectrumConstructorChecksInOrder) {
    ko_conf_audio_buffer_size = 1024;
    // In Lua 0 / 0 is NaN. The 63 * 4 byte buffer is one float short of 64 bins, and 48 passes the
    // minimum so that only the power of 2 rule can reject it.
    struct Case {
        const char *code, *message;
    } cases[] = {
        {"n:spectrum(16, ko.buffer(4096):view('float'))", "number of frequency bins must be at least 32"},
        {"n:spectrum(1024, ko.buffer(4096):view('float'))", "too many frequency bins (max 512)"},
        {"n:spectrum(48, ko.buffer(4096):view('float'))", "frequency bins must be a power of 2"},
        {"n:spectrum(64, ko.buffer(63 * 4):view('float'))", "array must have at least 64 elements"},
        {"n:spectrum(64, ko.buffer(4096):view('ubyte'))", "array must have type float"},
        {"n:spectrum(64, ko.buffer(4096):view('vec2'))", "array must have 1 component of type float"},
        {"n:spectrum(64, {})", "expecting a value of type 'view' at position 3"},
        {"n:spectrum(64, ko.buffer(4096):view('float'), 0 / 0)", "smoothing must be a finite number"},
    };
    run("n = ko.audio_node()");
    for (const Case &c : cases) {
        std::string err = error_of(c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " gave " << err;
    }
    EXPECT_EQ(error_of("s = n:spectrum(512, ko.buffer(4096):view('float'))"), "");
    // The default smoothing is 0.9 held as a float, hence the long digits when Lua prints it as a
    // double.
    EXPECT_EQ(eval("ko.type(s) .. ' ' .. s.smoothing .. ' ' .. tostring(s:child(1) == n)"), "spectrum 0.89999997615814 true");
    // Half of this buffer size would be 2048, yet the limit reported is 1024, so the bin count has
    // a ceiling of its own.
    ko_conf_audio_buffer_size = 4096;
    EXPECT_NE(error_of("n:spectrum(2048, ko.buffer(8192):view('float'))").find("too many frequency bins (max 1024)"),
              std::string::npos);
    // Above 1 the bins would diverge: clamped by the constructor as by the property.
    run("s = n:spectrum(64, ko.buffer(4096):view('float'), 2); s2 = n:spectrum(64, ko.buffer(4096):view('float'), -1)");
    EXPECT_EQ(eval("s.smoothing .. ' ' .. s2.smoothing"), "1 0");
    run("s.smoothing = 0.25");
    EXPECT_EQ(eval("s.smoothing"), "0.25");
    run("s.smoothing = 7");
    EXPECT_EQ(eval("s.smoothing"), "1");
    ko_conf_audio_buffer_size = 1024;
}

// A sine at the centre of bin 20 of a 1024-point transform.
static const char *bin20 = "861.328125";

TEST_F(SourcesTest, SpectrumPeaksAtTheSineBinAndFallsBySmoothingAfterItStops) {
    // 512 bins need a transform of 1024 frames, so each block here is exactly one analysis.
    frames = 1024;
    run(std::string("view = ko.buffer(512 * 4):view('float')"
                    " quiet = ko.buffer(512 * 4):view('float')"
                    " g = ko.oscillator(") + bin20 + "):gain(1)"
                    " spec = g:spectrum(512, view, 0)"
                    " root:add(spec); root:add(ko.audio_node():spectrum(512, quiet))");
    sync();
    fill();  // faded in
    sync();
    fill();
    sync();
    // Both channels summed: amplitude 2, times the window's mean 0.42, halved by the transform.
    double level = 20 * std::log10(0.42);
    EXPECT_NEAR(num("view[20]"), level, 1e-3);
    EXPECT_EQ(eval("(function() local m = 1 for i = 1, 512 do if view[i] > view[m] then m = i end end return m end)()"),
              "20");
    EXPECT_LT(num("view[30]"), level - 60);
    // Silence reads as -1000 in every bin; on failure the result is the index of the first bin
    // that differs.
    EXPECT_EQ(eval("(function() for i = 1, 512 do if quiet[i] ~= -1000 then return i end end return 'all' end)()"),
              "all");

    run("spec.smoothing = 0.9; g.value = 0");
    sync();
    fill();  // the gain ramps to 0
    sync();
    double prev = num("view[20]");
    for (int i = 0; i < 5; i++) {
        // Silence adds nothing, so each analysis only multiplies the bin by 0.9, a fall of about
        // 0.92 dB. The sync must follow the fill for the view to show it.
        fill();
        sync();
        double now = num("view[20]");
        EXPECT_NEAR(now - prev, 20 * std::log10(0.9), 1e-3) << i;
        prev = now;
    }
}

TEST_F(SourcesTest, SpectrumAnalysesOncePerSyncInPiecesOfItsSize) {
    // A steady tone, with the fade-in block analysed and published first.
    for (int block : {1024, 4096}) {
        frames = block;
        run(std::string("spec = ko.oscillator(") + bin20 + "):spectrum(512, ko.buffer(2048):view('float'), 0.5)"
                                                             " root:remove_all(); root:add(spec)");
        ko_spectrum_node *s = spectrum("spec");
        sync();
        fill();
        sync();
        // Clears what the fade-in block left in the smoothed bins, so the formula below can start
        // from 0.
        for (float &b : s->bins) b = 0;
        fill();
        float once = s->bins[20];
        fill();
        EXPECT_EQ(s->bins[20], once) << "one analysis per sync";
        // m * (1 - s^pieces) from 0, with m = 0.42.
        double pieces = block / 1024;
        // One piece gives 0.42 * 0.5 = 0.21; the four pieces of a 4096-frame block give 0.42 * (1
        // - 1/16) = 0.39375.
        EXPECT_NEAR(once, 0.42 * (1 - std::pow(0.5, pieces)), 1e-4) << block;
        sync();
        fill();
        EXPECT_NE(s->bins[20], once) << "analysed again after the sync";
    }
}

TEST_F(SourcesTest, SpectrumWarnsOnceAboutBlockSizes) {
    struct Case {
        int frames;
        const char *warning;
    } cases[] = {
        {256, "WARNING: fft size > audio buffer size, ignoring"},
        {1536, "WARNING: audio buffer size not divisible by fft size, ignoring"},
    };
    for (const Case &c : cases) {
        // Without this the second case could find its once-only warning already spent, and the
        // cleared lines keep the count to this case.
        ko_reset_log_cache();
        log_lines().clear();
        frames = c.frames;
        run(std::string("view = ko.buffer(2048):view('float')"
                        " spec = ko.oscillator(") + bin20 + "):spectrum(512, view)"
                                                            " root:remove_all(); root:add(spec)");
        // Several rounds give the warning the chance to repeat.
        for (int i = 0; i < 3; i++) {
            sync();
            fill();
        }
        sync();
        int n = 0;
        for (auto &l : log_lines()) n += l.find(c.warning) != std::string::npos;
        EXPECT_EQ(n, 1) << c.warning;
        EXPECT_EQ(spectrum("spec")->bins[20], 0.0f) << "no analysis";
        EXPECT_EQ(eval("view[20]"), "-1000");
    }
}

TEST_F(SourcesTest, SpectrumResultsWidenTheBufferDirtyRange) {
    frames = 1024;
    // Every other float from byte 8: the last value written ends at 8 + 63 * 8 + 4.
    run("buf = ko.buffer(1024); spec = ko.audio_node():spectrum(64, buf:view('float', 8, 8, 64)); root:add(spec)");
    lua_getglobal(L, "buf");
    ko_buffer *b = (ko_buffer *)ko_check_metatable_id_no_err(L, KO_BUFFER_MT, -1);
    lua_pop(L, 1);
    ASSERT_NE(b, nullptr);
    sync();
    fill();
    // An empty range, so that after the sync it holds exactly what the published results added.
    b->dirty_start = INT_MAX;
    b->dirty_end = 0;
    sync();
    EXPECT_EQ(b->dirty_start, 8);
    EXPECT_EQ(b->dirty_end, 8 + 63 * 8 + 4);
    // Float 3 sits at byte 8 and receives the first bin; float 4 lies in the gap of the stride and
    // must stay untouched.
    EXPECT_EQ(eval("buf:view('float')[3] .. ' ' .. buf:view('float')[4]"), "-1000 0");
}
