// The real program on tiny projects: the shutdown lines of the graphics call log and
// the exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"

// Runs the built program in child processes on small projects and judges it from outside, by exit
// status, output files, graphics log and memory use. run_program() forks, sends the error output
// to a file in the project directory, waits for the end and returns both results. The two example
// tests fork for themselves, because they need the standard output and a different working
// directory, and one of them watches the child while it runs. A forked child leaves through exec
// or _exit(127), so it never returns into the test runner.
struct program_run {
    int status;
    std::string err;
};

static program_run run_program(const std::string &dir, const std::vector<std::string> &args) {
    // These pointers borrow the text of args, which stays alive until the exec. The array is built
    // before the fork, so the child has little left to do.
    std::vector<char *> argv;
    argv.push_back((char *)KO_PROGRAM);
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    // execv finds the end of the arguments by this null.
    argv.push_back(nullptr);
    std::string err_path = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // runner. The status 127 marks a failed set-up, as in a shell.
        if (e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(e, 2);
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // A sanitizer build's program must end cleanly with the leak checker on.
        setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
        execv(KO_PROGRAM, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives 128 plus its number, for example 139 for signal 11, so a
    // crash cannot pass for an expected 0 or 1. The error file is read after the wait, when it is
    // complete.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), host_read_file(err_path)};
}

// Keeps the lines that begin with "// ", in their order and with repeats.
static std::vector<std::string> comment_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text. pos then becomes size + 1,
        // and the loop ends.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.rfind("// ", 0) == 0) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

TEST(Program, GlLogWritesTheShutdownInOrder) {
    std::string dir = host_temp_dir("korvan_prog_");
    // The first window is the main one. Closing it ends the run while the second is still open, so
    // the shutdown has one window of both kinds to destroy.
    host_write_file(dir + "/main.lua", "local a = ko.window{}\nlocal b = ko.window{}\na:close()\n");
    program_run r = run_program(dir, {"-gllog"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = comment_lines(host_read_file(dir + "/korvan_gllog.txt"));
    const std::vector<std::string> order = {
        "// close audio",       "// destroy engine", "// destroy non-main window", "// destroy main window",
        "// quit sdl",          "// destroy gl",     "// free audio buffer",       "// free expanded args",
        "// exit",
    };
    // Other comment lines are dropped but repeats are kept, so a step that is missing, doubled or
    // out of place makes the comparison fail.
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
        // A script error gives 1 only when no window has been opened. After that it is reported,
        // and the run still ends with 0.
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
        // A new directory for each case keeps its main.lua and error file apart from those of the
        // others.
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
        // The script and the example are given as relative paths below, so the child must start in
        // the source directory.
        if (o < 0 || chdir(KO_SOURCE_DIR) != 0) _exit(127);
        dup2(o, 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        setenv("KO_RUN_SECONDS", "3", 1);  // start-up must be over before the interrupt
        unsetenv("SDL_AUDIODRIVER");
        setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        // The first "sh" is the file to look up, the second is its argv[0]. The cast is needed
        // because a bare nullptr has no pointer type of its own in a variable argument list.
        execlp("sh", "sh", "tools/run-example.sh", KO_PROGRAM, "examples/hello", (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The exit status has a meaning only after a normal end, so a death by signal must fail here
    // first.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the quit request ends the game normally";
    std::string out = host_read_file(out_path);
    EXPECT_NE(out.find("Hello from Korvan"), std::string::npos) << out;
    EXPECT_NE(out.find("Window of 640 x 360 pixels"), std::string::npos) << out;
    EXPECT_NE(out.find("Stopping after 3 seconds."), std::string::npos) << "the example closes its own window" << out;
}

// Linux gives the value in kB after the label. The 6 skips "VmRSS:", and strtol passes over the
// blanks. A process that has ended but is not yet waited for has no such line, which gives -1.
static long resident_kb(pid_t pid) {
    std::string status = host_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// The monotonic clock does not jump when the system time is set, so differences between two calls
// are real durations.
static double seconds_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Without a display every frame must still reach the driver: a drawing scene keeps
// its memory flat over many frames, and the run ends soon after its quit request.
// A memory bound, not a speed test.
TEST(Program, HeadlessFramesKeepMemoryFlat) {
    std::string dir = host_temp_dir("korvan_flat_");
    std::string out_path = dir + "/.stdout";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || chdir(KO_SOURCE_DIR "/examples/hello") != 0) _exit(127);
        dup2(o, 1);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("KO_EXAMPLE_SECONDS", "9", 1);
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        // A sanitizer build holds freed blocks back in a quarantine of up to 256 MB,
        // which would read as growth here.
        setenv("ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64", 1);
        execl(KO_PROGRAM, KO_PROGRAM, (char *)nullptr);
        _exit(127);
    }
    // Sample until the quit request shows on the output (or the run ends).
    double start = seconds_now(), quit_at = -1;
    long after_start = -1, highest = -1;
    int st = 0;
    bool ended = false;
    // The bound of 60 seconds turns a hanging program into a failed test instead of a blocked one.
    while (!ended && seconds_now() - start < 60) {
        usleep(50 * 1000);
        double t = seconds_now() - start;
        long rss = resident_kb(pid);
        // The baseline is the first sample from two seconds on, when start-up has had time to load
        // its data. A sample of -1 leaves it unset, and the next round tries again.
        if (t >= 2 && after_start < 0) after_start = rss;
        // Sampling stops once the quit request is seen, so memory used during the shutdown does
        // not count. The baseline sample is included, so highest is never below it.
        if (after_start >= 0 && quit_at < 0) highest = std::max(highest, rss);
        if (quit_at < 0 && host_read_file(out_path).find("Stopping after") != std::string::npos) quit_at = t;
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended,
        // which also collects it.
        ended = waitpid(pid, &st, WNOHANG) == pid;
    }
    if (!ended) {
        // The second wait collects the killed child, so that no zombie is left before the ASSERT
        // returns from the test.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    double end = seconds_now() - start;
    ASSERT_TRUE(ended) << "the run never ended";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Without a seen quit request the time difference at the end would be measured from -1 and
    // mean nothing.
    ASSERT_GT(quit_at, 0) << host_read_file(out_path);
    ASSERT_GT(after_start, 0);
    // The samples are in kB, so the limit is 20 MB above the baseline.
    EXPECT_LT(highest - after_start, 20 * 1024) << "resident memory grew from " << after_start << " kB to " << highest
                                                << " kB after start-up";
    EXPECT_LT(end - quit_at, 5.0) << "the run took " << end - quit_at << " s to end after its quit request";
}
