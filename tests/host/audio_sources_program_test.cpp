// The real program through SDL's disk driver: a synthesised seed played once, and an
// oscillator under a spectrum node kept playing through a frequency change while the
// script reads the peak; a capture node playing a known pattern from the input file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"

// Runs the real program on a small script and judges the sound it recorded. Each test writes
// main.lua into a fresh directory, calls play, then examines the returned samples, which are
// interleaved left and right. play sets the environment in the forked child only, and reads the
// recording after the child has exited, when the file is complete. Each script must close its own
// window, or the wait would not end. A death by signal is reported as 128 plus its number, so
// status 0 means a normal exit.
static std::vector<float> play(const std::string &dir, const std::string &in_raw, int *status) {
    std::string raw = dir + "/out.raw";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        // Other tests of this program leave their own settings behind.
        unsetenv("SDL_DISKAUDIOFILEIN");
        unsetenv("SDL_DISKAUDIODELAY");
        if (!in_raw.empty()) {
            setenv("SDL_DISKAUDIOFILEIN", in_raw.c_str(), 1);
            // SDL takes this as milliseconds per block. A block of 1024 frames at 44100 Hz lasts
            // about 23 ms, so 5 runs the devices faster than real time.
            setenv("SDL_DISKAUDIODELAY", "5", 1);
        }
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        char *argv[] = {(char *)KO_PROGRAM, nullptr};
        execv(KO_PROGRAM, argv);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::string bytes = host_read_file(raw);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST(AudioSourcesProgram, ASeedPlaysBoundedAndEndsInSilence) {
    std::string dir = host_temp_dir("korvan_seed_");
    host_write_file(dir + "/main.lua", R"(
local win = ko.window{}
win.scene = ko.group()
win.scene:action(ko.play(12345))
win.scene:action(function() if ko.frame_time > 1.5 then win:close() end end)
)");
    int status = -1;
    std::vector<float> s = play(dir, "", &status);
    ASSERT_EQ(status, 0);
    // More than one second of stereo, which also keeps the subtraction of the last 2048 samples
    // below from wrapping around.
    ASSERT_GT(s.size(), 2u * 44100);
    float peak = 0;
    for (float v : s) {
        ASSERT_TRUE(std::isfinite(v) && v >= -1 && v <= 1);
        peak = std::fmax(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.01f);
    for (size_t i = s.size() - 2 * 1024; i < s.size(); i++) ASSERT_EQ(s[i], 0.0f) << i;
}

TEST(AudioSourcesProgram, AToneUnderASpectrumStaysCleanAndPeaksAtItsBin) {
    std::string dir = host_temp_dir("korvan_tone_");
    // 512 bins over 22050 Hz are 43.06640625 Hz apart, so 861.328125 Hz is exactly 20 of them,
    // hence the expected peak. The second frequency is twice the first.
    host_write_file(dir + "/main.lua", R"(
local win = ko.window{}
local view = ko.buffer(512 * 4):view("float")
local osc = ko.oscillator(861.328125)
local spec = osc:gain(0.5):spectrum(512, view, 0)
win.scene = ko.group()
win.scene:action(ko.play(spec, true))
local changed = false
win.scene:action(function()
    if not changed and ko.frame_time > 0.5 then
        local m = 1
        for i = 1, 512 do if view[i] > view[m] then m = i end end
        local f = io.open("peak.txt", "w"); f:write(m); f:close()
        osc.freq = 1722.65625
        changed = true
    elseif ko.frame_time > 1 then
        win:close()
    end
end)
)");
    int status = -1;
    std::vector<float> s = play(dir, "", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(host_read_file(dir + "/peak.txt"), "20");
    size_t frames = s.size() / 2, start = 0;
    while (start < frames && s[2 * start] == 0) start++;
    ASSERT_LT(start + 2048, frames);
    // After the fade-in, no step between samples exceeds the higher tone's.
    double limit = 0.5 * 2 * M_PI * 1722.65625 / 44100 * 1.001;
    bool high = false;
    for (size_t f = start + 1024; f + 1 < frames; f++) {
        // Two silent frames in a row are required, since a sine may touch zero for a single frame.
        if (s[2 * f] == 0 && s[2 * f + 2] == 0) break;  // faded out at the close
        ASSERT_LT(std::fabs(s[2 * f + 2] - s[2 * f]), limit) << f;
        ASSERT_EQ(s[2 * f], s[2 * f + 1]) << f;
        // The limit is about 0.123 and the lower tone's steps reach only about 0.061, so a step
        // above 0.082 proves the higher tone. A jump in phase at the change could break the limit.
        high = high || std::fabs(s[2 * f + 2] - s[2 * f]) > limit / 1.5;
    }
    EXPECT_TRUE(high) << "the frequency change reached the output";
}

TEST(AudioSourcesProgram, CapturePlaysTheInputAfterTheFirstSilentBlocks) {
    std::string dir = host_temp_dir("korvan_capture_");
    std::vector<float> in(1024 * 2 * 64);
    // Values run from 1/4096 to 0.5: none is zero, so silence cannot match, and all are exact in
    // float, so == is sound below. Every block is alike, so it does not matter which one is
    // captured.
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)((i % 2048) + 1) / 4096.0f;
    host_write_file(dir + "/in.raw", std::string((const char *)in.data(), in.size() * sizeof(float)));
    host_write_file(dir + "/main.lua", R"(
local win = ko.window{}
win.scene = ko.group()
win.scene:action(ko.play(ko.capture_audio(), true))
-- Long enough for the capture thread to deliver on a loaded machine.
win.scene:action(function() if ko.frame_time > 3 then win:close() end end)
)");
    int status = -1;
    std::vector<float> s = play(dir, dir + "/in.raw", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(s.size(), 0u);
    EXPECT_EQ(s[0], 0.0f) << "the first blocks are silent";
    // Somewhere a whole block carries the pattern as it was captured.
    bool found = false;
    for (size_t b = 1; (b + 1) * 2048 <= s.size() && !found; b++) {
        found = true;
        for (size_t i = 0; i < 2048 && found; i++) found = s[b * 2048 + i] == (float)(i + 1) / 4096.0f;
    }
    EXPECT_TRUE(found);
}
