// Ogg Vorbis files made here with oggenc from our own tones: files of many channels,
// chained files and a stream of another rate, loaded and streamed, measured (level,
// frequency, length) and compared with oggdec's decoding of the same file.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include "audio_fixture.h"
#include "ko_buffer.h"

namespace {

std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

void spit(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Runs a program from an argument vector, its output thrown away; true when it exits 0.
bool run_tool(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Channel c of a test signal: a sine of 220 * (c + 1) Hz at amplitude 0.3 - 0.02 c.
double tone_freq(int c) { return 220.0 * (c + 1); }
double tone_level(int c) { return 0.3 - 0.02 * c; }

// Encodes `frames` frames of the tones (or of f) as 16-bit raw input, with a serial
// number of its own; the file's name.
std::string encode(const std::string &dir, const std::string &name, int channels, int rate, int frames, int serial,
                   double (*f)(int k, int c, int rate) = nullptr) {
    std::string raw;
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < channels; c++) {
            double v = f ? f(k, c, rate) : tone_level(c) * sin(2 * M_PI * tone_freq(c) * k / rate);
            int16_t s = (int16_t)lrint(std::max(-1.0, std::min(1.0, v)) * 32767);
            raw.append((const char *)&s, 2);
        }
    spit(dir + "/in.raw", raw);
    std::string out = dir + "/" + name;
    if (!run_tool({"oggenc", "-Q", "-r", "-B", "16", "-C", std::to_string(channels), "-R", std::to_string(rate), "-q",
                   "4", "-s", std::to_string(serial), "-o", out, dir + "/in.raw"}))
        return "";
    return name;
}

// oggdec's decoding: 16-bit frames in the stream's own channel order.
std::vector<int16_t> oggdec(const std::string &path) {
    std::string raw_path = path + ".raw";
    std::vector<int16_t> out;
    if (!run_tool({"oggdec", "-Q", "-R", "-o", raw_path, path})) return out;
    std::string raw = slurp(raw_path);
    out.resize(raw.size() / 2);
    memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

// Peak level and frequency (from zero crossings) of frames [from, to) of x.
struct Measure {
    double level, freq;
};
Measure measure(const std::vector<float> &x, size_t from, size_t to, int rate) {
    Measure m = {0, 0};
    int crossings = 0;
    for (size_t k = from; k < to && k < x.size(); k++) {
        m.level = std::max(m.level, (double)std::fabs(x[k]));
        if (k > from && (x[k - 1] < 0) != (x[k] < 0)) crossings++;
    }
    m.freq = crossings / 2.0 * rate / (double)(to - from);
    return m;
}

}  // namespace

struct Encoded : AudioTest {
    std::string dir;
    void SetUp() override {
        AudioTest::SetUp();
        dir = ko_test_make_temp_dir("ko_audio_encoded_");
        ko_test_host_set_project_dir(dir);
        frames = 1024;
    }
    // Channel c of the audio buffer in global `name`.
    std::vector<float> channel(const std::string &name, int c) {
        lua_getglobal(L, name.c_str());
        ko_audio_buffer *ab = (ko_audio_buffer *)ko_check_metatable_id_no_err(L, KO_AUDIO_BUFFER_MT, -1);
        lua_pop(L, 1);
        if (!ab || c >= ab->num_channels) return {};
        const float *s = (const float *)ab->buffer->data + (size_t)c * ab->frames();
        return std::vector<float>(s, s + ab->frames());
    }
    // Plays global `name` (a node already under the root) until it finishes or `most`
    // blocks have gone by; the two output channels, every frame of every block.
    std::vector<std::vector<float>> play(const std::string &name, int most) {
        std::vector<std::vector<float>> out(2);
        sync();
        for (int b = 0; b < most && eval(name + ".finished") == "false"; b++) {
            std::vector<float> block = fill();
            for (int c = 0; c < 2; c++) out[c].insert(out[c].end(), block.begin() + c * frames, block.begin() + (c + 1) * frames);
            sync();
        }
        return out;
    }
};

TEST_F(Encoded, ManyChannelsDecodeAsOggdecDoesAtTheirLevels) {
    for (int channels : {3, 5, 6, 7, 8}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const int rate = 44100, F = 22050;
        std::string name = encode(dir, "multi.ogg", channels, rate, F, 100 + channels);
        ASSERT_FALSE(name.empty()) << "oggenc failed";
        std::string bytes = slurp(dir + "/" + name);
        int ch = 0, r = 0;
        short *ours = nullptr;
        int n = stb_vorbis_decode_memory((const unsigned char *)bytes.data(), (int)bytes.size(), &ch, &r, &ours);
        std::vector<int16_t> theirs = oggdec(dir + "/" + name);
        ASSERT_EQ(ch, channels);
        ASSERT_EQ((size_t)n * ch, theirs.size());
        int worst = 0;
        for (size_t i = 0; i < theirs.size(); i++) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
        free(ours);
        EXPECT_LE(worst, 1) << "largest difference from oggdec, in 16-bit steps";

        // Loaded: the first two channels (oggenc keeps raw input in its order) at the
        // level and pitch of the tones they carry.
        run("m = ko.load_audio('multi.ogg')");
        std::vector<float> first = channel("m", 0), second = channel("m", 1);
        ASSERT_EQ((int)first.size(), F);
        Measure a = measure(first, 2000, F - 2000, rate), b = measure(second, 2000, F - 2000, rate);
        EXPECT_NEAR(a.level, tone_level(0), 0.03);
        EXPECT_NEAR(a.freq, tone_freq(0), 5);
        EXPECT_NEAR(b.level, tone_level(1), 0.03);
        EXPECT_NEAR(b.freq, tone_freq(1), 5);

        // Streamed: the same two channels, within [-1, 1].
        run("root:remove_all() s = ko.stream(ko.load_buffer('multi.ogg')) root:add(s)");
        std::vector<std::vector<float>> out = play("s", 100);
        ASSERT_GE(out[0].size(), (size_t)F);
        a = measure(out[0], 2000, F - 2000, rate);
        b = measure(out[1], 2000, F - 2000, rate);
        EXPECT_NEAR(a.level, tone_level(0), 0.03);
        EXPECT_NEAR(a.freq, tone_freq(0), 5);
        EXPECT_NEAR(b.level, tone_level(1), 0.03);
        EXPECT_NEAR(b.freq, tone_freq(1), 5);
        for (int c = 0; c < 2; c++)
            for (float x : out[c]) ASSERT_LE(std::fabs(x), 1.0f);
        run("root:remove_all()");
    }
}

// The second link of the chains: other tones, so each link is told by its pitch.
static double other_tones(int k, int c, int rate) { return 0.25 * sin(2 * M_PI * (550.0 + 330 * c) * k / rate); }

TEST_F(Encoded, ChainedFilesPlayEveryLinkOfTheSameShape) {
    const int rate = 44100, F = 44100;
    std::string a = slurp(dir + "/" + encode(dir, "a.ogg", 2, rate, F, 1)),
                b = slurp(dir + "/" + encode(dir, "b.ogg", 2, rate, F, 2, other_tones)),
                mono = slurp(dir + "/" + encode(dir, "m.ogg", 1, 22050, 11025, 3));
    ASSERT_FALSE(a.empty() || b.empty() || mono.empty()) << "oggenc failed";
    spit(dir + "/chain.ogg", a + b);
    spit(dir + "/mixed.ogg", a + mono + b);

    run("c = ko.load_audio('chain.ogg')");
    EXPECT_EQ(eval("c.samples_per_channel"), std::to_string(2 * F));
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
    std::vector<float> left = channel("c", 0);
    EXPECT_NEAR(measure(left, 2000, F - 2000, rate).freq, 220, 5);
    EXPECT_NEAR(measure(left, F + 2000, 2 * F - 2000, rate).freq, 550, 5);

    // A link of other channels and rate is left out, said once with the file's name.
    for (int i = 0; i < 2; i++) run("x = ko.load_audio('mixed.ogg')");
    EXPECT_EQ(eval("x.samples_per_channel"), std::to_string(2 * F));
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0],
              "WARNING: 'mixed.ogg' chains 1 Ogg streams of other channels or sample rate, which are not played");
    log_lines().clear();
    run("ko.stream(ko.load_buffer('mixed.ogg'))");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("buffer 'mixed.ogg' chains 1 Ogg streams"), std::string::npos) << log_lines()[0];

    // Streamed: every frame of both links, as loading gives them (16-bit steps
    // apart), then silence; looping goes back to the first link.
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        run(std::string("root:remove_all() s = ko.stream(ko.load_buffer('chain.ogg'), ") + (loop ? "true" : "false") +
            ") root:add(s)");
        std::vector<std::vector<float>> out = play("s", (2 * F + 10000) / frames);
        ASSERT_GT(out[0].size(), (size_t)2 * F + (loop ? frames : 0));
        for (int c = 0; c < 2; c++) {
            std::vector<float> loaded = channel("c", c);
            for (size_t k = 128; k < out[c].size(); k++) {
                float expect = k < (size_t)2 * F ? loaded[k] : loop ? loaded[k - 2 * F] : 0.0f;
                ASSERT_NEAR(out[c][k], expect, 2.0f / 32767) << c << " " << k;
            }
        }
        EXPECT_EQ(eval("s.finished"), loop ? "false" : "true");
    }
}

TEST_F(Encoded, AStreamOfAnotherRateKeepsItsPitchAndLength) {
    struct Row {
        int file_rate, output_rate;
    };
    for (const Row &r : {Row{22050, 44100}, Row{48000, 44100}, Row{44100, 22050}}) {
        SCOPED_TRACE(std::to_string(r.file_rate) + " Hz played at " + std::to_string(r.output_rate) + " Hz");
        ko_conf_audio_sample_rate = r.output_rate;
        const int F = r.file_rate;  // one second
        ASSERT_FALSE(encode(dir, "rate.ogg", 1, r.file_rate, F, 7).empty()) << "oggenc failed";
        run("root:remove_all() s = ko.stream(ko.load_buffer('rate.ogg')) root:add(s) l = ko.load_audio('rate.ogg')");
        std::vector<std::vector<float>> out = play("s", 3 * r.output_rate / frames);
        std::vector<float> loaded = channel("l", 0);
        // It finished within the block after one second of output.
        EXPECT_EQ(eval("s.finished"), "true");
        size_t last = 0;
        for (size_t k = 0; k < out[0].size(); k++)
            if (out[0][k] != 0) last = k;
        EXPECT_NEAR((double)last, r.output_rate, 5);
        Measure m = measure(out[0], r.output_rate / 10, r.output_rate * 9 / 10, r.output_rate);
        EXPECT_NEAR(m.freq, tone_freq(0), 3);
        EXPECT_NEAR(m.level, tone_level(0), 0.03);
        // Frame for frame what loading resamples, in both channels (the stream is
        // mono), and nothing after. (Loading may stop a frame short: it sizes its
        // buffer as frames / ratio rounded down, in binary.)
        ASSERT_NEAR((double)loaded.size(), r.output_rate, 2);
        ASSERT_GT(out[0].size(), loaded.size());
        for (size_t k = 128; k < out[0].size(); k++) {
            if (k < loaded.size()) {
                ASSERT_NEAR(out[0][k], loaded[k], 2.0f / 32767) << k;
            } else if (k > loaded.size()) {
                ASSERT_EQ(out[0][k], 0.0f) << k;
            }
            ASSERT_EQ(out[1][k], out[0][k]) << k;
        }
    }
}

// A full-scale square wave: decoded, it overshoots at every edge.
static double square(int k, int, int rate) { return (k * 2 * 300 / rate) % 2 ? -1.0 : 1.0; }

TEST_F(Encoded, StreamSamplesAreClampedToFullScale) {
    ASSERT_FALSE(encode(dir, "square.ogg", 1, 44100, 22050, 9, square).empty()) << "oggenc failed";
    std::string bytes = slurp(dir + "/square.ogg");
    stb_vorbis *v = stb_vorbis_open_memory((const unsigned char *)bytes.data(), (int)bytes.size(), nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    std::vector<float> whole(30000);
    float *ptr[1] = {whole.data()};
    whole.resize(stb_vorbis_get_samples_float(v, 1, ptr, (int)whole.size()));
    stb_vorbis_close(v);
    float peak = 0;
    for (float x : whole) peak = std::max(peak, std::fabs(x));
    ASSERT_GT(peak, 1.05f) << "the decoded wave should overshoot";
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz output");
        ko_conf_audio_sample_rate = rate;
        run("root:remove_all() s = ko.stream(ko.load_buffer('square.ogg')) root:add(s)");
        std::vector<std::vector<float>> out = play("s", 40);
        float top = 0;
        for (float x : out[0]) top = std::max(top, std::fabs(x));
        EXPECT_EQ(top, 1.0f);
        if (rate == 44100) {
            for (size_t k = 128; k < whole.size(); k++)
                ASSERT_EQ(out[0][k], std::min(1.0f, std::max(-1.0f, whole[k]))) << k;
        }
    }
}

// The Ogg page checksum (polynomial 0x04c11db7, no reflection), for pages edited here.
static uint32_t ogg_crc(const unsigned char *d, size_t n) {
    uint32_t crc = 0;
    for (size_t k = 0; k < n; k++) {
        crc ^= (uint32_t)d[k] << 24;
        for (int b = 0; b < 8; b++) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The file with the frame count of its last page (the granule position) moved by delta.
static std::string with_last_granule_moved(std::string bytes, int64_t delta) {
    size_t last = bytes.rfind("OggS");
    if (last == std::string::npos || last + 27 > bytes.size()) return bytes;
    unsigned char *d = (unsigned char *)&bytes[last];
    uint64_t g = 0;
    for (int b = 7; b >= 0; b--) g = g << 8 | d[6 + b];
    g += delta;
    for (int b = 0; b < 8; b++) d[6 + b] = (unsigned char)(g >> (8 * b));
    memset(d + 22, 0, 4);
    uint32_t crc = ogg_crc(d, bytes.size() - last);
    for (int b = 0; b < 4; b++) d[22 + b] = (unsigned char)(crc >> (8 * b));
    return bytes;
}

// Loading resamples while it decodes; the result is the linear resampling of the
// decoded 16-bit frames, bit for bit, whatever the frames the file declares.
TEST_F(Encoded, LoadingResamplesTheDecodedFramesExactly) {
    struct Row {
        const char *what;
        int channels, rate, frames, output_rate;
        int64_t granule_delta;  // a file that says it holds more (or fewer) frames
        bool chained;
    };
    const std::vector<Row> rows = {
        {"stereo 48 kHz to 44.1", 2, 48000, 96000, 44100, 0, false},
        {"mono 22.05 kHz to 48", 1, 22050, 30000, 48000, 0, false},
        {"six channels to stereo", 6, 44100, 20000, 48000, 0, false},
        {"stereo halved", 2, 44100, 30000, 22050, 0, false},
        {"stereo 8 kHz to 44.1", 2, 8000, 9000, 44100, 0, false},
        {"declares more frames", 2, 48000, 50000, 44100, 20000, false},
        {"declares fewer frames", 2, 48000, 50000, 44100, -20000, false},
        {"two links", 2, 48000, 30000, 44100, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = encode(dir, "r.ogg", r.channels, r.rate, r.frames, 11);
        ASSERT_FALSE(name.empty()) << "oggenc failed";
        std::string bytes = with_last_granule_moved(slurp(dir + "/r.ogg"), r.granule_delta);
        // What each link decodes to, one after the other.
        std::vector<short> decoded;
        int ch = 0, rate = 0;
        for (int link = 0; link < (r.chained ? 2 : 1); link++) {
            short *o = nullptr;
            int n = stb_vorbis_decode_memory((const unsigned char *)bytes.data(), (int)bytes.size(), &ch, &rate, &o);
            ASSERT_GT(n, 0);
            decoded.insert(decoded.end(), o, o + (size_t)n * ch);
            free(o);
        }
        if (r.chained) bytes += bytes;
        int frames = (int)(decoded.size() / ch);
        if (r.granule_delta) {
            ASSERT_NE(frames, r.frames + r.granule_delta) << "the file should not hold what it says";
        }

        ko_decoded_audio d;
        bool resampled = false;
        ASSERT_EQ(ko_decode_audio_file((const uint8_t *)bytes.data(), (int)bytes.size(), r.output_rate, 2, &d, &resampled),
                  KO_DECODE_OK);
        EXPECT_TRUE(resampled);
        int kept = std::min(ch, 2);
        double ratio = (double)rate / r.output_rate;
        int M = (int)floor(frames / ratio);
        ASSERT_EQ(d.channels, kept);
        ASSERT_EQ(d.frames, M);
        std::vector<float> expect((size_t)M * kept, 0.0f);
        const float q = 1.0f / 32767.0f;
        double p = 0;
        for (int j = 0;;) {
            int i = (int)p;
            if (i + 1 >= frames) break;
            for (int c = 0; c < kept; c++) {
                float a = decoded[(size_t)i * ch + c] * q, b = decoded[(size_t)(i + 1) * ch + c] * q;
                expect[(size_t)c * M + j] = (float)(a + ((double)b - a) * (p - i));
            }
            p += ratio;
            if (p >= frames || ++j >= M) break;
        }
        for (size_t k = 0; k < expect.size(); k++) ASSERT_EQ(d.samples[k], expect[k]) << k;
        free(d.samples);
    }
}
