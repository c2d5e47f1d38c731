// A sheet and module written by the real pack command, loaded with require and drawn
// on the offscreen driver by the Lua test runner.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test_host.h"

namespace {

// Packs an image and one glyph with the real program, then lets the Lua test runner load and draw
// the result. Each step is a child process started in one temporary directory, so the files of one
// step are found by the next under their bare names. A step passes on its exit code, and its
// combined output is read back to explain a failure.
std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Runs a program in dir; both streams go to the returned text.
int run_in(const std::string &dir, const std::vector<std::string> &args, std::string *output,
           const char *video = nullptr) {
    std::string out_path = dir + "/.output";
    std::vector<char *> argv;
    // The pointers borrow from args, which outlives the call; execvp needs the null at the end.
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Only the child gets here, so it leaves with _exit, which does not flush output buffers
        // copied from the parent.
        if (o < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(o, 2);
        // Set in the child, so the test process keeps its own environment.
        if (video) setenv("SDL_VIDEODRIVER", video, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *output = slurp(out_path);
    // A child killed by a signal gives 128 plus its number, as in a shell: signal 9 becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(PackedAtlas, LoadsAndDraws) {
    std::string dir = ko_test_make_temp_dir("korvan_packed_");
    std::string out;
    ASSERT_EQ(run_in(dir, {"dpkg", "-L", "fonts-dejavu-core"}, &out), 0) << out;
    std::string font;
    std::istringstream lines(out);
    // The suffix has 15 characters including the slash, so only a file with exactly that name
    // matches.
    for (std::string l; std::getline(lines, l);)
        if (l.size() > 15 && l.compare(l.size() - 15, 15, "/DejaVuSans.ttf") == 0) font = l;
    ASSERT_FALSE(font.empty()) << "fonts-dejavu-core is not installed";
    ASSERT_EQ(run_in(dir, {"python3", KO_SOURCE_DIR "/tests/pack/pack_tool.py", "image", "player.png", "4", "4", "color:200,100,50,255"}, &out), 0) << out;
    ASSERT_EQ(run_in(dir, {KO_PROGRAM, "pack", "-png", "atlas.png", "-lua", "atlas.lua", "-minfilter", "nearest",
                           "-magfilter", "nearest", "player.png", font + "@16:0x2588-0x2588"},
                     &out),
              0)
        << out;
    // The runner takes the script's directory as the project, so the script is copied next to the
    // atlas for require to find it.
    std::string script = slurp(KO_TEST_DIR "/packed_draw.lua");
    ASSERT_FALSE(script.empty());
    FILE *f = fopen((dir + "/packed_draw.lua").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    int status = run_in(dir, {KO_LUA_TEST, "--gl", dir + "/packed_draw.lua"}, &out, "offscreen");
    EXPECT_EQ(status, 0) << out;
    // The count is checked as well as the exit code, since a run with no tests would also exit
    // with 0.
    EXPECT_NE(out.find("1 passed, 0 failed"), std::string::npos) << out;
}
