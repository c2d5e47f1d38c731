// What the export tests that run the installed program share: the install tree made
// once per test program with cmake --install, runs of programs with their output
// captured, and files and projects in fresh directories.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ko_test_host.h"

// Gives the tests a way to set files up, run a program and look at the result. run_in forks, sends
// the child's stdout and stderr to files in a new directory, waits, and reads them back with slurp
// into a run_result. The install tree is built lazily: the first call of prefix, also through
// program or bin_dir, runs the install, and later calls in the process share that tree with
// whatever tests have changed in it.
struct run_result {
    std::string out, err;
    int status;
};

inline std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<unreadable " + path + ">";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline void make_parents(const std::string &path) {
    // Starting at 1 skips a leading slash: for a/b/c.txt it makes a, then a/b. Errors are ignored,
    // since existing parents are normal.
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++) mkdir(path.substr(0, p).c_str(), 0755);
}

inline void spit(const std::string &path, const std::string &data, mode_t mode = 0644) {
    make_parents(path);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // The umask limits the mode fopen gives a new file, so chmod sets the exact bits.
    chmod(path.c_str(), mode);
}

inline bool exists(const std::string &path) {
    struct stat st;
    // lstat also finds a link whose target is gone.
    return lstat(path.c_str(), &st) == 0;
}

// Runs a program (looked up on PATH) in dir; extra_env: NAME=value settings.
inline run_result run_in(const std::string &dir, const std::vector<std::string> &args,
                         const std::vector<std::string> &extra_env = {}) {
    std::string io = ko_test_make_temp_dir("ko_export_io_");
    std::string out_path = io + "/stdout", err_path = io + "/stderr";
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    std::vector<std::string> env = extra_env;
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        setenv("XDG_DATA_HOME", io.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Set after the defaults, so a test's SDL_VIDEODRIVER=offscreen replaces dummy, and before
        // execvp, so a PATH given here steers the lookup. putenv keeps pointers into env.
        for (std::string &s : env) putenv((char *)s.c_str());
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    // A program killed by signal 9 gives 137; 127 also means the child failed before or at exec.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// ---- the install tree ----

inline const std::string &prefix() {
    static std::string p;
    if (p.empty()) {
        p = ko_test_make_temp_dir("ko_export_prefix_");
        run_result r = run_in(".", {KO_CMAKE_COMMAND, "--install", KO_BINARY_DIR, "--prefix", p});
        if (r.status != 0) {
            fprintf(stderr, "cmake --install failed: %s%s\n", r.out.c_str(), r.err.c_str());
            abort();
        }
    }
    return p;
}

inline std::string program() { return prefix() + "/bin/korvan"; }

inline std::string bin_dir(const std::string &platform, const std::string &vm = KO_LUA_VM_NAME) {
    return prefix() + "/share/korvan/builds/" + platform + "/" + vm + "/release/bin";
}

inline void remove_tree(const std::string &path) { run_in("/", {"rm", "-rf", path}); }

inline std::string project(const std::map<std::string, std::string> &files) {
    std::string dir = ko_test_make_temp_dir("ko_export_proj_");
    for (const auto &f : files) spit(dir + "/" + f.first, f.second);
    return dir;
}

