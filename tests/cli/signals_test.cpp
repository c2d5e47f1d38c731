// The real program and the quit signals: the first asks the frame loop to end, a
// second one (or one reaching a frame stuck for seconds) ends a script that never
// returns to the loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko_test_host.h"

// Starts the program on small scripts, sends it signals at known moments and checks how the
// process ends. Each row of the table goes through the same steps: write main.lua to a new
// directory, spawn the child, wait until its output file contains "ready", signal it once or
// twice, then read its wait status. Waiting is done by polling with limits, so a child that hangs
// fails its row and does not block the whole run. A child that outlives a limit for good is killed
// and reaped.
static std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The program started on dir/main.lua; its output goes to dir/.stdout and dir/.stderr.
static pid_t spawn(const std::string &dir, const char *video_driver) {
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr", xdg = dir + "/.xdg";
    mkdir(xdg.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A child that cannot be set up leaves with _exit, so it does not go on running the test
        // program's code as a second copy.
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        setenv("SDL_VIDEODRIVER", video_driver, 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // The default disposition, whatever the test runner left.
        signal(SIGINT, SIG_DFL);
        // A signal that is ignored stays ignored across execv, so without this reset a setting
        // inherited from the runner would carry over into the program.
        signal(SIGTERM, SIG_DFL);
        char *argv[] = {(char *)KO_PROGRAM, nullptr};
        execv(KO_PROGRAM, argv);
        _exit(127);
    }
    // A failed fork returns -1 from here, which the caller checks.
    return pid;
}

// Polls until the child has ended (true, with its wait status) or the time is up.
static bool ended_within(pid_t pid, int ms, int *status) {
    for (int waited = 0; waited <= ms; waited += 10) {
        // With WNOHANG the call returns 0 while the child is running. Once it returns the pid, the
        // child has been reaped and its status is stored, so a later waitpid would find nothing.
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        usleep(10000);
    }
    return false;
}

static bool printed_ready(const std::string &dir) {
    for (int waited = 0; waited < 30000; waited += 10) {
        // A file that does not exist yet reads as an empty string and simply counts as not ready.
        // The limit is about 30 seconds.
        if (slurp(dir + "/.stdout").find("ready") != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// The flush is needed because output to a file is buffered and the endless loop never gives it
// another chance to be written.
static const char *stuck_in_main = "io.write('ready\\n') io.flush()\nwhile true do end\n";
// Here the script gets stuck inside a frame: main.lua returns normally, and the action called by
// the frame loop never does.
static const char *stuck_in_action =
    "local win = ko.window{width = 64, height = 64}\n"
    "local root = ko.group()\n"
    "root:action(function() io.write('ready\\n') io.flush() while true do end end)\n"
    "win.scene = root\n";
// The action returns at once, so the loop keeps running and can notice the request to quit.
static const char *running_game =
    "local win = ko.window{width = 64, height = 64}\n"
    "local root = ko.group()\n"
    "root:action(function() io.write('ready\\n') io.flush() end)\n"
    "win.scene = root\n";

TEST(Signals, TheFirstQuitsTheLoopASecondEndsAStuckScript) {
    // Rows whose script opens a window use the offscreen driver, the others dummy. A wait of 3600
    // ms makes the script count as stuck before the first signal arrives, so those rows need no
    // second one.
    const struct {
        const char *what, *main_lua, *video;
        int sig;
        int wait_before_ms;  // after "ready", before the first signal
        bool second;         // a second signal is needed
        int exited;          // exit status, or -1 when ended by the signal
    } rows[] = {
        {"endless loop in main.lua, SIGTERM", stuck_in_main, "dummy", SIGTERM, 0, true, -1},
        {"endless loop in main.lua, SIGINT", stuck_in_main, "dummy", SIGINT, 0, true, -1},
        {"endless loop in an action, SIGTERM", stuck_in_action, "offscreen", SIGTERM, 0, true, -1},
        {"endless loop in an action, SIGINT", stuck_in_action, "offscreen", SIGINT, 0, true, -1},
        {"a frame stuck for seconds ends on the first", stuck_in_action, "offscreen", SIGTERM, 3600, false, -1},
        {"main.lua stuck for seconds ends on the first", stuck_in_main, "dummy", SIGINT, 3600, false, -1},
        {"a running game quits on the first", running_game, "offscreen", SIGTERM, 0, false, 0},
        {"a running game quits on the first SIGINT", running_game, "offscreen", SIGINT, 0, false, 0},
    };
    for (const auto &r : rows) {
        std::string dir = ko_test_make_temp_dir("korvan_signals_");
        FILE *f = fopen((dir + "/main.lua").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(r.main_lua, f);
        fclose(f);
        pid_t pid = spawn(dir, r.video);
        ASSERT_GT(pid, 0);
        int status = 0;
        if (!printed_ready(dir)) {
            // FAIL leaves the test at once, so the child is killed and reaped first.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << r.what << ": never ready\n" << slurp(dir + "/.stderr");
        }
        if (r.wait_before_ms) usleep(r.wait_before_ms * 1000);
        kill(pid, r.sig);
        if (r.second) {
            // The child must survive the first signal for 300 ms. If it ended here, that signal
            // would have done more than ask.
            EXPECT_FALSE(ended_within(pid, 300, &status)) << r.what << ": the first signal only asks to quit";
            kill(pid, r.sig);
        }
        bool ended = ended_within(pid, 20000, &status);
        // SIGKILL cannot be caught, so the wait that follows is sure to end, and status holds a
        // real value for the checks below.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << r.what;
        if (r.exited < 0) {
            // The process has to die by the very signal that was sent. Exiting with an error code
            // of its own would not pass.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.sig) << r.what << ": status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == r.exited) << r.what << ": status " << status;
        }
    }
}
