// The real program on tiny projects: the shutdown lines of the graphics call log and
// the exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"

struct program_run {
    int status;
    std::string err;
};

static program_run run_program(const std::string &dir, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back((char *)KO_PROGRAM);
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    std::string err_path = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(e, 2);
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        // The program unloads the GL driver at exit, which the leak checker would
        // report as lost; the in-process host tests check the same paths for leaks.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execv(KO_PROGRAM, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), host_read_file(err_path)};
}

static std::vector<std::string> comment_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.rfind("// ", 0) == 0) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

TEST(Program, GlLogWritesTheShutdownInOrder) {
    std::string dir = host_temp_dir("korvan_prog_");
    host_write_file(dir + "/main.lua", "local a = ko.window{}\nlocal b = ko.window{}\na:close()\n");
    program_run r = run_program(dir, {"-gllog"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = comment_lines(host_read_file(dir + "/korvan_gllog.txt"));
    const std::vector<std::string> order = {
        "// close audio",       "// destroy engine", "// destroy non-main window", "// destroy main window",
        "// quit sdl",          "// destroy gl",     "// free audio buffer",       "// free expanded args",
        "// exit",
    };
    std::vector<std::string> seen;
    for (const std::string &l : got)
        if (std::find(order.begin(), order.end(), l) != order.end()) seen.push_back(l);
    EXPECT_EQ(seen, order);
    // The main window was marked before the first frame, which therefore drew nothing.
    EXPECT_EQ(host_read_file(dir + "/korvan_gllog.txt").find("END FRAME"), std::string::npos);
}

TEST(Program, ExitStatuses) {
    const struct {
        const char *what;
        const char *main_lua;
        int status;
        const char *stderr_has;
    } cases[] = {
        {"no window, no error: ends at once", "print('done')\n", 0, ""},
        {"fails before a window", "error('early failure')\n", 1, "early failure"},
        {"fails after opening a window: runs on", "local w = ko.window{}\nw:close()\nerror('late failure')\n", 0,
         "late failure"},
        {"closing the main window", "local w = ko.window{}\nw:close()\n", 0, ""},
        {"a window that cannot be made", "ko.window{msaa_samples = -1}\n", 1, "msaa_samples can't be negative"},
    };
    for (const auto &c : cases) {
        std::string dir = host_temp_dir("korvan_prog_");
        host_write_file(dir + "/main.lua", c.main_lua);
        program_run r = run_program(dir, {});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << c.what << "\n" << r.err;
    }
}

// The run command opens the example game; without a display it quits by itself.
TEST(Program, ExampleRunsAndQuitsWithoutADisplay) {
    std::string dir = host_temp_dir("korvan_example_");
    std::string out_path = dir + "/.stdout";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || chdir(KO_SOURCE_DIR) != 0) _exit(127);
        dup2(o, 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        setenv("KO_RUN_SECONDS", "3", 1);  // start-up must be over before the interrupt
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        execlp("sh", "sh", "tools/run-example.sh", KO_PROGRAM, "examples/hello", (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the quit request ends the game normally";
    std::string out = host_read_file(out_path);
    EXPECT_NE(out.find("Hello from Korvan"), std::string::npos) << out;
    EXPECT_NE(out.find("Window of 640 x 360 pixels"), std::string::npos) << out;
    EXPECT_NE(out.find("Stopping after 3 seconds."), std::string::npos) << "the example closes its own window" << out;
}
