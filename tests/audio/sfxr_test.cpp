// The synthesiser driven directly and through ko._sfxr: envelope lengths and the
// buffer they give, wave types, the frequency limit, repeatability, the bounds on
// every preset's output, and the size and number checks.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio_fixture.h"
#include "ko_buffer.h"
#include "ko_sfxr.h"

static ko_sfxr_params base() {
    ko_sfxr_params p;
    memset(&p, 0, sizeof(p));
    p.base_freq = 0.3f;
    p.env_sustain = 0.3f;
    p.env_decay = 0.4f;
    p.lpf_freq = 1;
    return p;
}

struct Sound {
    float *s;
    int n;
    explicit Sound(const ko_sfxr_params &p) { s = ko_sfxr_synth(&p, &n); }
    ~Sound() { free(s); }
    int last_nonzero() const {
        for (int i = n; i-- > 0;)
            if (s[i] != 0) return i;
        return -1;
    }
};

TEST(Sfxr, BaseSettingsFollowTheEnvelope) {
    ko_sfxr_params p = base();
    int len[3];
    ko_sfxr_stage_lengths(&p, len);
    EXPECT_EQ(len[0], 0);
    EXPECT_EQ(len[1], 9000);
    EXPECT_EQ(len[2], 16000);
    Sound a(p);
    ASSERT_NE(a.s, nullptr);
    EXPECT_EQ(a.n, 32768);
    // The decay reaches 0 at its last sample, 1 + 9000 + 1 + 16000 samples in.
    EXPECT_EQ(a.last_nonzero(), 25000);
    for (int i = 0; i < 25000; i += 997) EXPECT_TRUE(std::isfinite(a.s[i]));
    EXPECT_NE(a.s[100], 0.0f);

    Sound b(p);
    EXPECT_EQ(memcmp(a.s, b.s, sizeof(float) * a.n), 0) << "a square sound repeats exactly";

    p.wave_type = 4;
    Sound silent(p);
    EXPECT_EQ(silent.n, 32768);
    EXPECT_EQ(silent.last_nonzero(), -1);
}

TEST(Sfxr, FrequencyLimitEndsTheSoundOnlyWhenAboveZero) {
    ko_sfxr_params p = base();
    p.freq_ramp = -0.5f;  // the period grows
    Sound unlimited(p);
    EXPECT_EQ(unlimited.n, 32768);
    p.freq_limit = 0.2f;
    Sound limited(p);
    EXPECT_EQ(limited.n, 8192);
    // ln(2439 / 1099) / ln(1.00125) samples to reach the limit's period.
    EXPECT_NEAR(limited.last_nonzero(), 638, 2);
}

TEST(Sfxr, ZeroLengthStagesAndWildParametersStayFiniteAndBounded) {
    struct Case {
        float attack, sustain, decay, punch, freq_ramp, lpf_freq, lpf_resonance;
    } cases[] = {
        {0.3f, 0.001f, 0.3f, 0.5f, 0, 1, 0},  // an empty sustain: 0 / 0 before
        {0.3f, 0.3f, 0.001f, 0, 0, 1, 0},     // an empty decay
        {0, 0.3f, 0.3f, 50, 0, 1, 0},          // punch far out of range: clamped
        {0, 0.2f, 0.2f, 0, 5, 0.5f, -30},     // a slide that runs away, a wild filter
    };
    for (const Case &c : cases) {
        ko_sfxr_params p = base();
        p.env_attack = c.attack, p.env_sustain = c.sustain, p.env_decay = c.decay, p.env_punch = c.punch;
        p.freq_ramp = c.freq_ramp, p.lpf_freq = c.lpf_freq, p.lpf_resonance = c.lpf_resonance;
        Sound s(p);
        ASSERT_NE(s.s, nullptr);
        bool any = false;
        for (int i = 0; i < s.n; i++) {
            ASSERT_TRUE(std::isfinite(s.s[i]) && s.s[i] >= -1 && s.s[i] <= 1) << c.sustain << " " << i;
            any = any || s.s[i] != 0;
        }
        EXPECT_TRUE(any);
    }
}

// all_bounded(audio_buffer): every sample finite and within [-1, 1].
static int l_all_bounded(lua_State *L) {
    ko_audio_buffer *ab = (ko_audio_buffer *)ko_check_metatable_id(L, KO_AUDIO_BUFFER_MT, 1);
    const float *s = (const float *)ab->buffer->data;
    int n = ab->buffer->size / 4;
    bool ok = n > 0;
    for (int i = 0; i < n && ok; i++) ok = std::isfinite(s[i]) && s[i] >= -1 && s[i] <= 1;
    lua_pushboolean(L, ok);
    return 1;
}

TEST_F(AudioTest, SfxrBuffersAndTheirChecks) {
    lua_register(L, "all_bounded", l_all_bounded);
    run("unpack = table.unpack or unpack; args = {0, 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.3, 0.4, 0, false, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}"
        " function with(i, v) local a = {unpack(args)}; a[i] = v; return a end"
        " b = ko._sfxr(unpack(args))");
    EXPECT_EQ(eval("b.channels .. ' ' .. b.sample_rate .. ' ' .. b.samples_per_channel .. ' ' .. b.length"),
              "1 44100 32768 " + eval("32768 / 44100"));
    struct Case {
        const char *code, *message;
    } cases[] = {
        {"ko._sfxr(unpack(with(3, 0 / 0)))", "sfxr: argument 3 must be a finite number"},
        {"ko._sfxr(unpack(with(25, -1 / 0)))", "sfxr: argument 25 must be a finite number"},
        {"ko._sfxr(unpack(with(1, 1 / 0)))", "sfxr: argument 1 must be a finite number"},
        {"ko._sfxr(unpack(with(13, 100)))", "sfxr: sound too long (1000009003 samples)"},
        {"ko._sfxr(0, 0.3)", "expecting at least 25 arguments"},
    };
    for (const Case &c : cases) {
        std::string err = error_of(c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " gave " << err;
    }
    // Non-numbers read as 0; the longest sound allowed still synthesises.
    EXPECT_EQ(eval("ko._sfxr(unpack(with(2, 'x'))).samples_per_channel"), "32768");
    // 500 seeds of every preset.
    EXPECT_EQ(eval("(function() for d = 0, 9 do for s = 0, 499 do"
                   " if not all_bounded(ko.sfxr_synth(s * 100 + d)) then return s * 100 + d end"
                   " end end return 'all' end)()"),
              "all");
}
