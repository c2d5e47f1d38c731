// The real program playing sound through SDL's disk driver, which records exactly what
// the callback made: interleaved float32 stereo in blocks of 1024 frames. The script
// adds a looping stereo track under a gain, turns the gain down, removes it, and
// closes its window; the recording must show each step in its own block.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"

static const char *const main_lua = R"(
local win = ko.window{}
local b = ko.buffer(2 * 4 * 1000)
local v = b:view("float")
for k = 1, 1000 do v[k] = 0.5; v[1000 + k] = 0.25 end
local g = ko.track(ko.audio_buffer(b, 2, 44100), true):gain(1)
-- Scheduled every step while `playing`, as the playback script expects.
local playing = true
-- One step a frame, far enough apart for the device to play several blocks between.
local steps = {
    function() g.value = 0.5 end,
    function() playing = false end,
    function() win:close() end,
}
local last = 0
win.scene = ko.group()
win.scene:action(function() if playing then ko.schedule_audio(g) end end)
win.scene:action(function()
    if steps[1] and ko.frame_time >= last + 0.3 then
        last = ko.frame_time
        table.remove(steps, 1)()
    end
end)
)";

static std::vector<float> play(const std::string &dir, const std::vector<std::string> &args, int *status) {
    std::string raw = dir + "/out.raw";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        // Left behind by other tests of this program: the real-time pace is part of the test.
        unsetenv("SDL_DISKAUDIODELAY");
        unsetenv("SDL_DISKAUDIOFILEIN");
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char *> argv;
        argv.push_back((char *)KO_PROGRAM);
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(KO_PROGRAM, argv.data());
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

// Left and right of frame f.
static float L(const std::vector<float> &s, size_t f) { return s[2 * f]; }
static float R(const std::vector<float> &s, size_t f) { return s[2 * f + 1]; }

// The first frame at or after `from` whose left sample differs from `level`.
static size_t first_change(const std::vector<float> &s, size_t from, float level) {
    size_t n = s.size() / 2;
    for (size_t f = from; f < n; f++)
        if (std::fabs(L(s, f) - level) > 1e-6f) return f;
    return n;
}

TEST(AudioProgram, PlaysFadesRampsAndRemovesInWholeBlocks) {
    std::string dir = host_temp_dir("korvan_play_");
    host_write_file(dir + "/main.lua", main_lua);
    int status = -1;
    std::vector<float> s = play(dir, {}, &status);
    ASSERT_EQ(status, 0);
    const size_t B = 1024;
    size_t frames = s.size() / 2;
    ASSERT_EQ(s.size() % (2 * B), 0u) << "whole stereo blocks of 1024 frames";

    // Both the gain and the track are new: two fade-ins, one over the other.
    size_t start = first_change(s, 0, 0.0f);
    ASSERT_LT(start, frames);
    size_t b0 = start / B * B;
    ASSERT_EQ(start, b0 + 1) << "frame 0 of a fade-in is silent";
    for (size_t k = 0; k < 128; k++) {
        float f = (float)k / 128;
        ASSERT_NEAR(L(s, b0 + k), 0.5f * f * f, 1e-6) << k;
        ASSERT_NEAR(R(s, b0 + k), 0.25f * f * f, 1e-6) << k;
    }
    // Steady until the gain moves from 1 to 0.5 over the first 128 frames of a block.
    size_t ramp = first_change(s, b0 + 128, 0.5f);
    ASSERT_LT(ramp, frames);
    size_t b1 = ramp / B * B;
    ASSERT_GT(b1, b0);
    for (size_t k = 0; k < B; k++) {
        float g = k < 128 ? 1 - 0.5f * k / 128 : 0.5f;
        ASSERT_NEAR(L(s, b1 + k), 0.5f * g, 1e-6) << k;
        ASSERT_NEAR(R(s, b1 + k), 0.25f * g, 1e-6) << k;
    }
    // The removal fades the last 128 frames of a block out; silence follows to the end.
    size_t fade = first_change(s, b1 + 128, 0.25f);
    ASSERT_LT(fade, frames);
    size_t b2 = fade / B * B;
    ASSERT_GT(b2, b1);
    for (size_t m = 0; m < 128; m++) ASSERT_NEAR(L(s, b2 + B - 128 + m), 0.25f * (1 - m / 128.0f), 1e-6) << m;
    for (size_t f = b2 + B; f < frames; f++) ASSERT_EQ(L(s, f), 0.0f) << f;
    ASSERT_LT(b2 + B, frames) << "the recording goes on past the removal";
}

TEST(AudioProgram, MuteRecordsOnlyZeros) {
    std::string dir = host_temp_dir("korvan_mute_");
    host_write_file(dir + "/main.lua", main_lua);
    int status = -1;
    std::vector<float> s = play(dir, {"-mute"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(s.size(), 0u);
    for (float v : s) ASSERT_EQ(v, 0.0f);
}
