// ko_ios_sim as a separate process: the core on a real engine with the fakes,
// driven by events on its command line, printing what the scripts print.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Runs ko_ios_sim as a child process on a temporary project directory and compares its exit
// status, stdout and stderr with fixed text. A test fills the directory through project() and
// passes it with the events to sim(), which hands the argument list to run_argv(). That forks,
// captures both streams in files inside the same directory and reads them back with slurp(). An
// unreadable file comes back as an empty string, so a missing capture looks like no output.
static std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Project directories are removed when the test program ends.
static std::vector<std::string> made_dirs;
// Declared after made_dirs, so it is destroyed before the list it walks. The error_code overload
// of remove_all keeps a failed removal from throwing out of a destructor.
static struct remove_made_dirs {
    ~remove_made_dirs() {
        std::error_code ec;
        for (const std::string &d : made_dirs) std::filesystem::remove_all(d, ec);
    }
} remover;

static std::string project(const std::map<std::string, std::string> &files) {
    // mkdtemp() overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/korvan_ios_sim_XXXXXX";
    std::string dir = mkdtemp(templ);
    made_dirs.push_back(dir);
    for (auto &f : files) {
        FILE *out = fopen((dir + "/" + f.first).c_str(), "wb");
        fwrite(f.second.data(), 1, f.second.size(), out);
        fclose(out);
    }
    return dir;
}

struct sim_result {
    std::string out, err;
    int status;
};

static sim_result run_argv(const std::vector<std::string> &args, const std::string &dir) {
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    // These pointers lead into the strings of args, which stay alive until execv(); the closing
    // null marks the end of the list.
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        // execv() does not search PATH, so the first argument has to be a path to the program.
        execv(argv[0], argv.data());
        // _exit() skips static destructors. A plain exit() here would run remover in the child and
        // delete directories the parent still uses.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, as in a shell: SIGABRT, 6,
    // becomes 134.
    return {slurp(out_path), slurp(err_path), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

static sim_result sim(const std::string &dir, const std::vector<std::string> &events) {
    std::vector<std::string> args = {KO_IOS_SIM, dir};
    args.insert(args.end(), events.begin(), events.end());
    return run_argv(args, dir);
}

static const char *game = R"(
print("main " .. ko.platform)
local win = ko.window{width = 320, height = 480}
win.scene = ko.group()
local n = 0
win.scene:action(function()
    n = n + 1
    print(string.format("step %d %.3f", n, ko.delta_time))
end)
function ko._became_active() print("became active") end
)";

TEST(IosSim, FramesLifeCycleAndRestart) {
    std::string dir = project({{"main.lua", game}});
    // Frame arguments are milliseconds. The undrawn step of the first frame is added to the
    // second, 16 + 16 = 32; the two paused frames join the one after "active", 16 + 16 + 16 = 48;
    // after the restart 16 + 20 gives 36.
    sim_result r = sim(dir, {"frame:16", "frame:16", "frame:20", "resign", "frame:16", "frame:16", "active",
                             "frame:16", "icloud", "frame:16", "active", "frame:16", "frame:20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "main ios\n"
              "step 1 0.032\n"  // the first frame only draws
              "step 2 0.020\n"
              "became active\n"
              "step 3 0.048\n"  // the paused frames are paid after the pause
              "step 4 0.016\n"  // the change waits for the next activation
              "main ios\n"
              "restart\n"
              "step 1 0.036\n");
}

TEST(IosSim, ConfLuaFromTheBundle) {
    std::string dir = project({{"main.lua", game}, {"conf.lua", "title = 'sim'\n"}});
    // The first frame again only draws, so the single step gets 5 + 40 = 45 ms.
    sim_result r = sim(dir, {"frame:5", "frame:40"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main ios\nstep 1 0.045\n");
    // A configuration that fails leaves no engine: frames only present.
    dir = project({{"main.lua", game}, {"conf.lua", "error('bad conf')\n"}});
    r = sim(dir, {"frame:5", "frame:40"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("bad conf"), std::string::npos) << r.err;
}

TEST(IosSim, BundleWithDataPak) {
    // The directory starts empty, so the main.lua that prints can only come from data.pak.
    std::string dir = project({});
    std::string code = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                       "z.writestr('main.lua', sys.argv[2])\nz.close()\n";
    sim_result z = run_argv({"/usr/bin/python3", "-c", code, dir + "/data.pak", game}, dir);
    ASSERT_EQ(z.status, 0) << z.err;
    sim_result r = sim(dir, {"frame:16", "frame:16"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main ios\nstep 1 0.032\n");
}

TEST(IosSim, BrokenDataPakOnlyPresents) {
    // A loose main.lua lies beside the broken archive, and the empty output expected below shows
    // it is not run as a fallback.
    std::string dir = project({{"data.pak", "PK broken"}, {"main.lua", game}});
    sim_result r = sim(dir, {"frame:16", "frame:16", "icloud", "active", "frame:16"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unable to open file"), std::string::npos) << r.err;
}

TEST(IosSim, UnknownEventIsAUsageError) {
    std::string dir = project({{"main.lua", "print('x')"}});
    sim_result r = sim(dir, {"frame:abc"});
    // Status 2 tells a rejected event from a failed start, which run_argv() reports as 127.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: ko_ios_sim"), std::string::npos);
    r = sim(dir, {"jump"});
    EXPECT_EQ(r.status, 2);
}
