// Ogg Vorbis files: whole-file loading with its resampling and channel choice, and
// streams decoded block by block, checked against the decoder's own output of the
// same file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include "audio_fixture.h"
#include "ko_buffer.h"

using Files = AudioTest;

// Returns the file's raw bytes, or an empty string when it can't be opened. Nothing fails here, so
// a missing file only shows in the checks on what was decoded from it.
static std::string fixture(const std::string &name) {
    std::string path = std::string(KO_TEST_DIR) + "/data/" + name, out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// The whole file as 16-bit interleaved frames.
struct Decoded16 {
    // When the decoder can't open the data, channels and rate stay 0, frames is negative and
    // samples is empty. The tests therefore check channels or frames before they index samples.
    int channels = 0, rate = 0, frames = 0;
    std::vector<short> samples;
};
static Decoded16 decode16(const std::string &name) {
    std::string bytes = fixture(name);
    Decoded16 d;
    short *out = nullptr;
    d.frames = stb_vorbis_decode_memory((const unsigned char *)bytes.data(), (int)bytes.size(), &d.channels, &d.rate,
                                        &out);
    // The count is per channel, so the copy takes frames * channels values: 1000 stereo frames
    // give 2000 shorts. The decoder allocates `out` with malloc, and the caller has to free it.
    if (d.frames > 0) d.samples.assign(out, out + (size_t)d.frames * d.channels);
    free(out);
    return d;
}

// The whole file as float frames of `channels` channels, as the stream pulls them.
static std::vector<std::vector<float>> decode_float(const std::string &name, int channels) {
    // The decoder reads these bytes in place and keeps no copy, so they must outlive `v`.
    std::string bytes = fixture(name);
    stb_vorbis *v = stb_vorbis_open_memory((const unsigned char *)bytes.data(), (int)bytes.size(), nullptr, nullptr);
    std::vector<std::vector<float>> out(channels);
    if (!v) return out;
    // There are only two scratch arrays, so `channels` must be 1 or 2.
    std::vector<float> a(4096), b(4096);
    float *ptrs[2] = {a.data(), b.data()};
    int n;
    // Each call gives at most 4096 frames per channel, and 0 at the end of the stream. The pieces
    // are appended per channel, so out[c] is one continuous run.
    while ((n = stb_vorbis_get_samples_float(v, channels, ptrs, 4096)) > 0)
        for (int c = 0; c < channels; c++) out[c].insert(out[c].end(), ptrs[c], ptrs[c] + n);
    stb_vorbis_close(v);
    return out;
}

// Channel c of an audio buffer held in global `name`.
static std::vector<float> channel(AudioTest *t, lua_State *L, const std::string &name, int c) {
    lua_getglobal(L, name.c_str());
    ko_audio_buffer *ab = (ko_audio_buffer *)ko_check_metatable_id_no_err(L, KO_AUDIO_BUFFER_MT, -1);
    // Popping is fine before the pointer is used, because the global still refers to the buffer
    // and keeps it from being collected.
    lua_pop(L, 1);
    if (!ab) return {};
    int F = ab->frames();
    // Samples are stored one whole channel after another: with F = 1000, channel 1 starts at float
    // 1000. `c` is not checked here, so callers must pass a channel the buffer has.
    const float *s = (const float *)ab->buffer->data + (size_t)c * F;
    return std::vector<float>(s, s + F);
}

TEST_F(Files, LoadingAtTheOutputRateScalesTheDecodedSamples) {
    run("s = ko.load_audio('stereo_44100.ogg')");
    Decoded16 d = decode16("stereo_44100.ogg");
    ASSERT_EQ(d.channels, 2);
    EXPECT_EQ(eval("s.channels .. ' ' .. s.sample_rate .. ' ' .. s.samples_per_channel"),
              "2 44100 " + std::to_string(d.frames));
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
    // The comparison below is exact, so it has to multiply by this float as the loader does;
    // dividing by 32767 could differ in the last bit.
    const float q = 1.0f / 32767.0f;
    for (int c = 0; c < 2; c++) {
        std::vector<float> ch = channel(this, L, "s", c);
        ASSERT_EQ((int)ch.size(), d.frames);
        for (int k = 0; k < d.frames; k++) ASSERT_EQ(ch[k], d.samples[(size_t)k * 2 + c] * q) << c << " " << k;
    }
    // The tones are where they were written: 0.5 on the left, 0.25 on the right.
    float l = 0, r = 0;
    std::vector<float> L0 = channel(this, L, "s", 0), R0 = channel(this, L, "s", 1);
    // Takes the peak of each channel away from the start of the file. The wide tolerance below
    // leaves room for the lossy encoding.
    for (int k = 2000; k < 20000; k++) l = std::max(l, std::fabs(L0[k])), r = std::max(r, std::fabs(R0[k]));
    EXPECT_NEAR(l, 0.5f, 0.05f);
    EXPECT_NEAR(r, 0.25f, 0.05f);
}

TEST_F(Files, ResamplingDoublesTheFramesWithMidpointsBetween) {
    run("m = ko.load_audio('mono_22050.ogg')");
    EXPECT_TRUE(logged("WARNING: resampling buffer 'mono_22050.ogg' from 22050Hz to 44100Hz"));
    Decoded16 d = decode16("mono_22050.ogg");
    ASSERT_EQ(d.channels, 1);
    std::vector<float> ch = channel(this, L, "m", 0);
    // The ratio is 22050 / 44100 = 0.5 decoded frames per output frame, so N frames become 2N.
    ASSERT_EQ((int)ch.size(), 2 * d.frames);
    const float q = 1.0f / 32767.0f;
    // Stops two short of the end: with N decoded frames the last j is 2N - 3, which blends frames
    // N - 2 and N - 1. Going on to j = 2N - 1 would read frame N, past the end.
    for (int j = 0; j + 2 < (int)ch.size(); j++) {
        float a = d.samples[j / 2] * q;
        if (j % 2 == 0) {
            ASSERT_EQ(ch[j], a) << j;
        } else {
            // An odd j lies halfway between two decoded frames: j = 5 blends frames 2 and 3.
            float b = d.samples[j / 2 + 1] * q;
            ASSERT_FLOAT_EQ(ch[j], (float)(a + ((double)b - a) * 0.5)) << j;
        }
    }
    EXPECT_EQ(ch[ch.size() - 1], 0.0f) << "frames past the last pair stay 0";
}

TEST_F(Files, ChannelsBeyondTheOutputAreDropped) {
    run("six = ko.load_audio('six_channels.ogg')");
    EXPECT_EQ(eval("six.channels"), "2");
    Decoded16 d = decode16("six_channels.ogg");
    ASSERT_EQ(d.channels, 6);
    std::vector<float> second = channel(this, L, "six", 1);
    ASSERT_EQ((int)second.size(), d.frames);
    // The decoder's frames are interleaved by six, so the second channel of frame 10 is at index
    // 61.
    for (int k = 0; k < d.frames; k++) ASSERT_EQ(second[k], d.samples[(size_t)k * 6 + 1] * (1.0f / 32767.0f)) << k;
    // The output settings are read at load time, so this affects only the loads that follow.
    ko_conf_audio_channels = 1;
    run("mono = ko.load_audio('stereo_44100.ogg')");
    EXPECT_EQ(eval("mono.channels"), "1");
    ko_conf_audio_sample_rate = 48000;
    // Drops earlier messages, so the warning checked below comes from the next load.
    log_lines().clear();
    run("up = ko.load_audio('stereo_44100.ogg')");
    int frames44 = decode16("stereo_44100.ogg").frames;
    // The length is rounded down: 1000 frames at 44100 Hz would give 1088 at 48000 Hz, from
    // 1088.4.
    EXPECT_EQ(eval("up.samples_per_channel"), std::to_string((int)floor(frames44 * 48000.0 / 44100.0)));
    EXPECT_TRUE(logged("WARNING: resampling buffer 'stereo_44100.ogg' from 44100Hz to 48000Hz"));
}

TEST_F(Files, BadFilesRaiseAndMissingOnesGiveNil) {
    struct Row {
        const char *code, *message;
    };
    // Loading refuses 'headers_only.ogg', yet a stream of the same file can be created, as a later
    // test does. A single frame at 48000 Hz would also leave nothing to load at 44100 Hz, since
    // 0.92 rounds down to 0.
    const std::vector<Row> rows = {
        {"ko.load_audio('random.bin')", "error loading audio 'random.bin'"},
        {"ko.load_audio('truncated.ogg')", "error loading audio 'truncated.ogg'"},
        {"ko.load_audio('headers_only.ogg')", "error loading audio 'headers_only.ogg'"},
        {"ko.load_audio('one_frame_48000.ogg')", "error loading audio 'one_frame_48000.ogg'"},
        {"ko.load_audio('bad_comments.ogg')", "error loading audio 'bad_comments.ogg'"},
        {"ko.load_audio('cut_comments.ogg')", "error loading audio 'cut_comments.ogg'"},
        {"ko.stream(ko.load_buffer('bad_comments.ogg'))", "buffer 'bad_comments.ogg' is not valid ogg vorbis data"},
        {"ko.stream(ko.load_buffer('random.bin'))", "buffer 'random.bin' is not valid ogg vorbis data"},
        {"ko.stream(ko.load_buffer('truncated.ogg'))", "buffer 'truncated.ogg' is not valid ogg vorbis data"},
        {"ko.stream(ko.buffer(0))", "buffer 'anonymous buffer' is not valid ogg vorbis data"},
        {"ko.stream(ones(4))", "expecting a value of type 'buffer' at position 1"},
        {"ko.stream(ko.load_buffer('stereo_44100.ogg'), true, 0/0)", "playback_speed must be a finite number"},
    };
    for (const Row &r : rows) {
        std::string err = error_of(r.code);
        EXPECT_NE(err.find(r.message), std::string::npos) << r.code << " -> " << err;
    }
    EXPECT_EQ(eval("ko.load_audio('no such file.ogg')"), "nil");
}

struct Streams : AudioTest {
    void SetUp() override {
        AudioTest::SetUp();
        // The block length, in frames per channel. The tests rely on it being longer than the 128
        // frames they skip while a new node fades in.
        frames = 1024;
    }
};

TEST_F(Streams, ALoopAcrossBlockBoundariesEqualsTheWholeFileRepeated) {
    std::vector<std::vector<float>> whole = decode_float("stereo_44100.ogg", 2);
    size_t F = whole[0].size();
    // Also guards the `% F` below against a file that failed to decode.
    ASSERT_GT(F, 20000u);
    run("s = ko.stream(ko.load_buffer('stereo_44100.ogg'), true); root:add(s)");
    sync();
    std::vector<float> first = fill();
    size_t played = 0;
    for (int k = 128; k < frames; k++) ASSERT_EQ(first[k], whole[0][k]) << k;
    played = frames;
    // Through the end of the file and on into the second time round, past a block
    // boundary that is not the file's.
    while (played < 2 * F + 3 * frames) {
        std::vector<float> out = fill();
        // A block holds all left frames, then all right ones. The modulo wraps inside a block: if
        // F were 22050, the block starting at 21504 would return to file frame 0 at k = 546.
        for (int c = 0; c < 2; c++)
            for (int k = 0; k < frames; k++)
                ASSERT_EQ(out[(size_t)c * frames + k], whole[c][(played + k) % F]) << c << " " << played + k;
        played += frames;
    }
    sync();
    EXPECT_EQ(eval("s.finished"), "false");
}

TEST_F(Streams, TheEndIsFollowedBySilenceAndFinished) {
    std::vector<std::vector<float>> whole = decode_float("stereo_44100.ogg", 2);
    size_t F = whole[0].size();
    run("s = ko.stream(ko.load_buffer('stereo_44100.ogg')); root:add(s)");
    sync();
    size_t played = 0;
    // Plays only blocks that fit wholly in the file, so the next one contains the end, or is all
    // silence if F is a multiple of the block length.
    while (played + frames <= F) {
        fill();
        played += frames;
    }
    std::vector<float> out = fill();
    for (int k = 0; k < frames; k++) {
        float expect = played + k < F ? whole[0][played + k] : 0.0f;
        ASSERT_EQ(out[k], expect) << played + k;
    }
    // The end has been rendered, but the script sees `finished` change only after the next sync.
    EXPECT_EQ(eval("s.finished"), "false");
    sync();
    EXPECT_EQ(eval("s.finished"), "true");
    out = fill();
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(Streams, TwoPathsDecodeTwoPiecesInOneBlock) {
    std::vector<std::vector<float>> whole = decode_float("stereo_44100.ogg", 2);
    // Both links lead to one stream with one decoder, so each block pulls two consecutive pieces
    // and adds them together.
    run("s = ko.stream(ko.load_buffer('stereo_44100.ogg')); root:add(s):add(s)");
    sync();
    fill();  // pieces 0 and 1, faded in
    std::vector<float> out = fill();
    // The first block used up frames 0 to 2047, so k = 0 here is the sum of frames 2048 and 3072.
    for (int k = 0; k < frames; k++) ASSERT_FLOAT_EQ(out[k], whole[0][2 * frames + k] + whole[0][3 * frames + k]) << k;
}

TEST_F(Streams, MonoFillsBothChannelsAndAnotherRateIsResampled) {
    std::vector<std::vector<float>> whole = decode_float("mono_22050.ogg", 1);
    run("m = ko.stream(ko.load_buffer('mono_22050.ogg')); root:add(m)");
    EXPECT_TRUE(logged("WARNING: buffer 'mono_22050.ogg' has sample rate of 22050Hz, but will play at 44100Hz"));
    sync();
    fill();
    std::vector<float> out = fill();
    for (int k = 0; k < frames; k++) {
        // Output frame j reads the stream at j / 2, between two decoded frames.
        int j = frames + k;
        // For k = 1, j is 1025, which lies halfway between decoded frames 512 and 513. The sum is
        // done in double and then narrowed, because the comparison is exact.
        float a = whole[0][j / 2], b = whole[0][j / 2 + 1];
        ASSERT_EQ(out[k], (float)(a + ((double)b - a) * (j % 2 ? 0.5 : 0.0))) << k;
        ASSERT_EQ(out[frames + k], out[k]) << k;
    }
}

TEST_F(Streams, AHeaderOnlyLoopAndFreedBytesEndTheStream) {
    // Both streams loop, so neither would finish by reaching its end. The first has no audio to go
    // back to, and must end instead of restarting forever.
    run("h = ko.stream(ko.load_buffer('headers_only.ogg'), true); root:add(h)"
        " b = ko.load_buffer('stereo_44100.ogg'); s = ko.stream(b, true); root:add(s)");
    sync();
    fill();
    // The bytes go away while the stream is still attached and partly played; the next block must
    // be silent.
    run("b:free()");
    std::vector<float> out = fill();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    sync();
    EXPECT_EQ(eval("h.finished"), "true");
    EXPECT_EQ(eval("s.finished"), "true");
}
