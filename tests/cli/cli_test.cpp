// The real program, run from argument vectors in fresh directories: its standard
// output, standard error and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ko_test_host.h"

// Starts the built program as a child process for each case and compares everything it leaves
// behind. A test describes a project as a map from relative path to content, project writes it
// into a new temporary directory, and run forks, executes the program there and collects this
// result once the child has ended. Output goes through files in that directory and not through
// pipes, so a child that prints a lot cannot block. Most tests are tables of arguments and
// expected text, worked through in a loop.
struct run_result {
    std::string out, err;
    int status;
};

// A file that cannot be opened yields a marker text instead of a test failure. The function also
// runs during static initialization, before any test is active, and the marker then shows up in
// the comparison that uses it.
static std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<unreadable " + path + ">";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

static void spit(const std::string &path, const std::string &data) {
    size_t slash = path.rfind('/');
    // A path without a slash, or with its only slash at the start, has no parent to create.
    if (slash != std::string::npos && slash > 0) {
        // Parents first, one level at a time.
        std::string dir = path.substr(0, slash);
        // Starting at index 1 skips the leading slash of an absolute path. For "/tmp/k/games/pong"
        // the loop makes "/tmp", "/tmp/k" and "/tmp/k/games", and the call after it makes the last
        // level. Errors are ignored because the upper levels normally exist already.
        for (size_t p = 1; (p = dir.find('/', p)) != std::string::npos; p++) mkdir(dir.substr(0, p).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
    }
    FILE *f = fopen(path.c_str(), "wb");
    // ASSERT_NE needs a function returning void. It leaves just this function, so the calling test
    // goes on after a failure here.
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Runs the program in dir with the arguments; its data directory goes under dir too.
// extra_env: NAME=value settings for the child.
static run_result run(const std::string &dir, const std::vector<std::string> &args,
                      const std::vector<std::string> &extra_env = {}) {
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    std::string xdg = dir + "/.xdg";
    mkdir(xdg.c_str(), 0755);
    std::vector<char *> argv;
    // The array holds bare pointers into the caller's strings, which stay alive until this
    // function returns. execv needs the program name first and a null pointer at the end.
    argv.push_back((char *)KO_PROGRAM);
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before the chdir, so their paths mean the same as in the parent.
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be written a second time. 127 is also the status of a failed
        // exec, and no test expects it.
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        // With the dummy drivers the program needs neither a display nor a sound device.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // putenv stores the pointer itself, and extra_env lives until execv copies the
        // environment. These settings come last, so they can override the ones above.
        for (const std::string &e : extra_env) putenv((char *)e.c_str());
        execv(KO_PROGRAM, argv.data());
        _exit(127);
    }
    int status = 0;
    // The output files are read after this wait, when the child can no longer write to them. The
    // wait has no time limit.
    waitpid(pid, &status, 0);
    run_result r;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    // Death by a signal is mapped above 128, as shells do: signal 11 gives 139. A crash therefore
    // cannot pass for the statuses 0 and 1 that the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A fresh project directory holding the given files.
static std::string project(const std::map<std::string, std::string> &files) {
    std::string dir = ko_test_make_temp_dir("korvan_cli_");
    // Names may contain directories; spit creates them.
    for (auto &f : files) spit(dir + "/" + f.first, f.second);
    return dir;
}

// Writes a zip archive with python's zipfile (an outside writer).
static void write_zip(const std::string &path, const std::map<std::string, std::string> &files) {
    // After "-c" and the code, python sees the archive path as sys.argv[1], followed by
    // alternating names and contents. They travel as C strings, so neither can hold a zero byte.
    std::string code = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                       "args = sys.argv[2:]\nfor i in range(0, len(args), 2): z.writestr(args[i], args[i + 1])\n"
                       "z.close()\n";
    std::vector<std::string> args = {"python3", "-c", code, path};
    for (auto &f : files) {
        args.push_back(f.first);
        args.push_back(f.second);
    }
    std::vector<char *> argv;
    // The pointers are taken once args is complete. A later push_back could move the strings and
    // leave the pointers dangling.
    for (auto &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp("python3", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An interpreter that cannot be started ends with 127 and is reported here, not as a puzzling
    // failure of the program under test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zip writer failed";
}

// The expected usage texts are read once, before main runs, from files in the test directory.
static const std::string usage_general = slurp(KO_TEST_DIR "/usage_general.txt");
static const std::string usage_export = slurp(KO_TEST_DIR "/usage_export.txt");
static const std::string usage_pack = slurp(KO_TEST_DIR "/usage_pack.txt");
static const std::string see_help = "Type 'korvan help' for usage information.\n";

// Prints the script's arguments, so a test can see what reached `arg`.
static const char *print_args = "local t = {} for i = 1, #arg do t[i] = arg[i] end print(table.concat(t, ','))\n";

TEST(CommandLine, CommandsPrintAndExit) {
    // The leading dashes are optional for these commands. A help topic without a page of its own,
    // such as version, gives the general text.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"help"}, usage_general},
        {{"-help"}, usage_general},
        {{"--help"}, usage_general},
        {{"help", "export"}, usage_export},
        {{"help", "pack"}, usage_pack},
        {{"help", "version"}, usage_general},
        {{"-help", "pack"}, usage_pack},
        {{"version"}, "Korvan " KO_VERSION_TEXT "\n"},
        {{"-version"}, "Korvan " KO_VERSION_TEXT "\n"},
        {{"--version"}, "Korvan " KO_VERSION_TEXT "\n"},
        // Options before a command are read; the command still ends the program.
        {{"-mute", "-lang", "de", "version"}, "Korvan " KO_VERSION_TEXT "\n"},
        // A command ends argument processing: the script is never looked at.
        {{"help", "missing.lua"}, usage_general},
    };
    // If a command failed to end the program, this script's line would appear in the output and
    // break the comparison.
    std::string dir = project({{"main.lua", "print('must not run')\n"}});
    for (auto &c : cases) {
        run_result r = run(dir, c.args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
    }
    ASSERT_GT(usage_pack.find("!\"#$%&'()*+"), 0u) << "one percent sign in the pack usage";
}

TEST(CommandLine, ArgumentErrors) {
    // There is no main.lua here, so the fallback to it fails. The name pong.lua.bak contains
    // ".lua" without ending in it, which has its own message, while notes.txt does not count as a
    // script name at all.
    std::string dir = project({{"pong.lua.bak", "print('x')\n"}, {"notes.txt", "x"}});
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "No main.lua found in the current directory.\n" + see_help},
        {{"notes.txt"}, "'notes.txt' is not a lua file and no main.lua found in the current directory.\n" + see_help},
        {{"-mute", "foo", "bar"}, "'foo' is not a lua file and no main.lua found in the current directory.\n" + see_help},
        {{"missing.lua"}, "File 'missing.lua' not found.\n" + see_help},
        {{"pong.lua.bak"}, "File must end with .lua.\n" + see_help},
        {{"-lang"}, "Missing -lang argument value.\n"},
        {{"export", "-d"}, "Missing -d argument value.\n"},
        {{"export", "-o"}, "Missing -o argument value.\n"},
        {{"export", "-o", "out.zip", "-windows", "-mac"},
         "If the -o option is given, then exactly one export platform must be specified.\n"},
        // No platform means three.
        {{"export", "-o", "out.zip"}, "If the -o option is given, then exactly one export platform must be specified.\n"},
    };
    // One directory serves all rows, since each of them is expected to stop with an error before
    // doing any work.
    for (auto &c : cases) {
        run_result r = run(dir, c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        // Errors go to standard error alone, and the status is 1 for each of them.
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, 1) << what;
    }
}

TEST(CommandLine, ProjectSearchOrder) {
    std::string root = "print('root main')\n", data = "print('data main')\n";
    // Each place prints its own name, so the output tells which one won: main.lua in the root
    // comes before data/main.lua, and that before data.pak.
    struct {
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> pak;  // data.pak entries, when not empty
        std::string out;
    } cases[] = {
        {{{"main.lua", root}}, {}, "root main\n"},
        {{{"data/main.lua", data}}, {}, "data main\n"},
        {{}, {{"main.lua", "print('pak main')\n"}}, "pak main\n"},
        {{{"main.lua", root}, {"data/main.lua", data}}, {{"main.lua", "print('pak main')\n"}}, "root main\n"},
        {{{"data/main.lua", data}}, {{"main.lua", "print('pak main')\n"}}, "data main\n"},
        // A data/ project finds its modules and conf.lua in data/.
        {{{"data/main.lua", "print(require('mod'))\n"}, {"data/mod.lua", "return 'data mod'\n"}}, {}, "data mod\n"},
    };
    for (auto &c : cases) {
        // A new directory for each row keeps the files of one row from deciding the search of the
        // next.
        std::string dir = project(c.files);
        if (!c.pak.empty()) write_zip(dir + "/data.pak", c.pak);
        run_result r = run(dir, {});
        EXPECT_EQ(r.out, c.out) << dir;
        EXPECT_EQ(r.err, "") << dir;
        EXPECT_EQ(r.status, 0) << dir;
    }
}

TEST(CommandLine, ScriptPathsAndArguments) {
    // Both game.lua and main.lua print their arguments, so either choice of script shows what
    // reached it. The directory levels.lua has the ending of a script, and a.png and B.png differ
    // in case to make the sort order visible.
    std::string dir = project({
        {"game.lua", print_args},
        {"games/pong/main.lua", "print(require('paddle'))\n"},
        {"games/pong/paddle.lua", "return 'paddle from games/pong'\n"},
        {"levels.lua/main.lua", "print('levels main')\n"},
        {"main.lua", print_args},
        {"a.png", ""},
        {"B.png", ""},
        {"c.txt", ""},
    });
    // Options count just until the script is named; later ones pass through untouched, as in
    // "a,-mute,b". Modules are looked up beside the script, so games/pong/main.lua finds paddle.
    // No shell takes part, so the program sees "*.png" as written. Byte order would put B.png
    // first, and the pattern "*.none", which matches nothing, disappears.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"game.lua"}, "\n"},
        {{"game.lua", "a", "-mute", "b"}, "a,-mute,b\n"},
        {{"-mute", "-lang", "fr", "-gllog", "-d3dangle", "game.lua", "x"}, "x\n"},
        {{"-lang", "fr", "-mute", "game.lua", "-lang", "y"}, "-lang,y\n"},
        {{"games/pong/main.lua"}, "paddle from games/pong\n"},
        {{"./games/pong/main.lua"}, "paddle from games/pong\n"},
        {{dir + "/games/pong/main.lua"}, "paddle from games/pong\n"},
        {{"levels.lua/main.lua"}, "levels main\n"},
        // Not a Lua file: main.lua runs and the word reaches arg.
        {{"notes", "more"}, "notes,more\n"},
        {{"-mute", "word"}, "word\n"},
        // Wildcards are expanded by the program itself, sorted without regard to case.
        {{"game.lua", "*.png", "*.none", "end"}, "a.png,B.png,end\n"},
    };
    for (auto &c : cases) {
        run_result r = run(dir, c.args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
    }
    // -nocloselua leaves the Lua states open on purpose, which a leak checker reports.
    run_result r = run(dir, {"-nocloselua", "-mute", "game.lua", "x"}, {"ASAN_OPTIONS=detect_leaks=0"});
    // The expected output is the same as without -nocloselua; the option is consumed and does not
    // reach the script.
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(CommandLine, DottedScriptNameRunsThatFile) {
    std::string dir = project({
        {"pong.v2.lua", "print('pong.v2 runs') return require('helper')\n"},
        // The file require would look for; it must not be the one that runs.
        {"pong/v2.lua", "print('wrong file')\n"},
        // Required while the main module loads: sees it under its module name.
        {"helper.lua", "print(type(require('pong.v2'))) return {}\n"},
        {"tools/level.1.lua", "print('level.1 in tools', require('near'))\n"},
        {"tools/near.lua", "return 'near'\n"},
    });
    // The script prints its line and then requires helper, which requires 'pong.v2' while that is
    // still loading. It receives a table, so "table" is the second line. Turning the dot into a
    // slash would print "wrong file" instead.
    run_result r = run(dir, {"pong.v2.lua"});
    EXPECT_EQ(r.out, "pong.v2 runs\ntable\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The same holds in a subdirectory: the dot stays part of the file name, and near is found in
    // tools. print separates its two values with a tab.
    r = run(dir, {"tools/level.1.lua"});
    EXPECT_EQ(r.out, "level.1 in tools\tnear\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(CommandLine, MainModuleOutcomeSetsTheStatus) {
    // Each script stands for one way the main module can end: a runtime error after some output, a
    // syntax error, success, and a name that is a directory.
    std::string dir = project({
        {"fails.lua", "print('before') error('the game broke')\n"},
        {"syntax.lua", "print(\n"},
        {"ok.lua", "print('fine')\n"},
        {"dir.lua/keep", ""},  // a directory named like a script
    });
    run_result r = run(dir, {"ok.lua"});
    EXPECT_EQ(r.out, "fine\n");
    EXPECT_EQ(r.status, 0);

    r = run(dir, {"fails.lua"});
    // Text printed before the error must still arrive, although the program ends with a failure.
    EXPECT_EQ(r.out, "before\n");
    EXPECT_NE(r.err.find("the game broke"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);

    r = run(dir, {"syntax.lua"});
    EXPECT_NE(r.err.find("syntax.lua"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);

    // The directory passes the existence test but is no resource.
    r = run(dir, {"dir.lua"});
    // The module name is the script name without its ending, so dir.lua is reported as module
    // 'dir'.
    EXPECT_NE(r.err.find("unable to load module 'dir': unable to read file ./dir.lua"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, ConfigurationFailureStopsBeforeTheGame) {
    // conf.lua is run before main.lua, so its error must keep the game's line out of the output.
    std::string dir = project({{"main.lua", "print('must not run')\n"}, {"conf.lua", "error('bad conf')\n"}});
    run_result r = run(dir, {});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("bad conf"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, ArchiveReplacesTheProjectDirectory) {
    std::string dir = project({
        {"on_disk.lua", "return 'disk'\n"},
        {"outside.lua", "return 'outside via @'\n"},
    });
    // Three lookups from inside the archive: an entry of the archive, a file on disk through '@'
    // and an absolute path, and a plain name that exists just on disk. The last must fail, because
    // plain names are looked up in the archive alone. pcall catches that error, so the program
    // still ends with 0.
    std::string main_lua = "print(require('in_pak'))\n"
                           "print(require('@" + dir + "/outside'))\n"
                           "local ok, err = pcall(require, 'on_disk') print(err)\n";
    write_zip(dir + "/data.pak", {{"main.lua", main_lua}, {"in_pak.lua", "return 'from pak'\n"}});
    run_result r = run(dir, {});
    EXPECT_EQ(r.out, "from pak\noutside via @\n"
                     "unable to load module 'on_disk': unable to read entry on_disk.lua from package ./data.pak\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(CommandLine, UnreadableArchiveIsLoggedAndTheDirectoryUsed) {
    // The file's presence is enough to pass the search for a project, so the message "No main.lua
    // found" does not appear. Opening it then fails, and loading main from the directory fails as
    // well.
    std::string dir = project({{"data.pak", "not a zip archive"}});
    run_result r = run(dir, {});
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match at the start alone, so this tests for a prefix: the
    // archive's message has to come first.
    EXPECT_EQ(r.err.rfind("unable to open file ./data.pak\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("unable to load module 'main': unable to read file ./main.lua"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, DistributionTools) {
    // The program in the build tree has no install tree beside it: the package is
    // skipped with a warning, and the project never runs.
    std::string dir = project({{"main.lua", "print('must not run')\n"}});
    run_result r = run(dir, {"export", "-linux", "."});
    // Just the beginning is compared, because the path after "unable to find" depends on where the
    // build tree lies.
    EXPECT_EQ(r.out.rfind("Exporting project...\nAdded main.lua\nWARNING: unable to find ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("must not run"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // The skipped package is a warning, so export still reports success.
    EXPECT_EQ(r.status, 0);
    // A missing input image, in contrast, is an error for pack: a message on standard error and
    // status 1.
    r = run(dir, {"pack", "-png", "s.png", "-lua", "s.lua", "a.png"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unable to read file a.png\n");
    EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, HostDirectories) {
    std::string prog = KO_PROGRAM;
    // The final slash is kept because the program reports its base directory with one.
    std::string base = prog.substr(0, prog.rfind('/') + 1);
    std::string show = "print(ko.app_base_dir) print(ko.app_data_dir)\n";
    // The per-user directory comes from conf.lua's author and shortname; SDL makes it.
    std::string dir = project({{"main.lua", show}});
    run_result r = run(dir, {});
    // Without a conf.lua the author and short name fall back to Unknown and Untitled. The path
    // begins with the .xdg directory that run passes in XDG_DATA_HOME.
    EXPECT_EQ(r.out, base + "\n" + dir + "/.xdg/Unknown/Untitled/\n");
    EXPECT_EQ(r.status, 0);
    dir = project({{"main.lua", show}, {"conf.lua", "author = 'Some Studio'\nshortname = 'pong'\n"}});
    r = run(dir, {});
    EXPECT_EQ(r.out, base + "\n" + dir + "/.xdg/Some Studio/pong/\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    struct stat st;
    // run creates .xdg alone, so the two levels below it must have been made by the program.
    EXPECT_EQ(stat((dir + "/.xdg/Some Studio/pong").c_str(), &st), 0);
}
