// Wildcard arguments and the commands the tools run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ko_test_host.h"
#include "ko_util.h"

// Tests wildcard expansion and the running of commands against real files in a temporary
// directory, made anew for each test and removed after it. Tests fill the directory with empty
// files, then send arguments through expand, which deals with the C-style argc and argv and their
// release, or a command through run, which returns what was printed to standard error. Opening a
// stream for output is enough to create an empty file.
static void touch(const std::string &path) { std::ofstream f(path); }

class Args : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = ko_test_make_temp_dir("korvan_args_"); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Takes the strings by value, so the pointers below refer to this function's own copies and
    // the caller's vector cannot be changed through them.
    std::vector<std::string> expand(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        // A null ends the array, as in the argv given to main; it is not part of argc.
        argv.push_back(nullptr);
        int argc = (int)args.size();
        char **v = argv.data();
        ko_expand_args(&argc, &v);
        // The call replaces both count and pointer. A v still equal to the local array would hand
        // memory owned by the vector to ko_free_expanded_args below.
        EXPECT_NE(v, argv.data());
        std::vector<std::string> out;
        // Copied into strings before the expanded array is freed.
        for (int i = 0; i < argc; i++) out.push_back(v[i]);
        EXPECT_EQ(v[argc], nullptr);
        ko_free_expanded_args(argc, v);
        return out;
    }
};

TEST_F(Args, ExpandsPatternsInPlaceSortedWithoutCase) {
    touch(dir + "/b.png");
    touch(dir + "/A.png");
    touch(dir + "/C.PNG");  // the pattern itself is case-sensitive
    touch(dir + "/c.txt");
    mkdir((dir + "/d.png").c_str(), 0700);  // directories never match
    std::vector<std::string> in = {"korvan", "main.lua", dir + "/*.png", dir + "/*.none", "-mute", dir + "/?.txt"};
    std::vector<std::string> copy = in;
    std::vector<std::string> out = expand(in);
    // A pattern without a match disappears, as *.none does. Only * counts as a wildcard here:
    // c.txt exists, yet ?.txt comes through as written.
    std::vector<std::string> expected = {"korvan", "main.lua", dir + "/A.png", dir + "/b.png", "-mute", dir + "/?.txt"};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(in, copy);  // the caller's vector is left alone
}

TEST_F(Args, SeveralPatternsKeepArgumentOrder) {
    touch(dir + "/x2.lua");
    touch(dir + "/X1.lua");
    touch(dir + "/a.ogg");
    std::vector<std::string> out = expand({"pack", dir + "/*.lua", "out.png", dir + "/*.ogg"});
    // Matches are sorted within their own pattern only; one sort over everything would put a.ogg
    // ahead of the Lua files.
    std::vector<std::string> expected = {"pack", dir + "/X1.lua", dir + "/x2.lua", "out.png", dir + "/a.ogg"};
    EXPECT_EQ(out, expected);
    // With argc 0 the helper still has to return a new array that holds just the null.
    EXPECT_TRUE(expand({}).empty());
}

TEST_F(Args, GlobMarksDirectoriesWhenAsked) {
    touch(dir + "/b.txt");
    mkdir((dir + "/Assets").c_str(), 0700);
    std::vector<std::string> paths;
    ko_glob_add(paths, (dir + "/*").c_str(), KO_GLOB_MARK_DIRS);
    ko_glob_add(paths, dir.c_str(), KO_GLOB_MARK_DIRS);  // no wildcard: the path itself
    ko_glob_add(paths, (dir + "/missing").c_str(), KO_GLOB_MARK_DIRS);
    ko_glob_sort(paths);
    // The pattern gave two entries, the plain path one and the missing path none. Directories
    // carry a trailing slash, files do not.
    std::vector<std::string> expected = {dir + "/", dir + "/Assets/", dir + "/b.txt"};
    EXPECT_EQ(paths, expected);
}

static std::string run(const std::vector<const char *> &args, bool *ok) {
    std::vector<const char *> argv = args;
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    *ok = ko_execute_shell_cmd(argv.data());
    // Reading the text also ends the capture, so each call pairs one start with one read.
    return testing::internal::GetCapturedStderr();
}

TEST_F(Args, CommandExitStatus) {
    bool ok;
    EXPECT_EQ(run({"true"}, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(run({"sh", "-c", "exit 3"}, &ok), "Error running shell command: sh -c exit 3\n");
    EXPECT_FALSE(ok);
    // A program that cannot be started gives the same message and result as one that exits with a
    // failure.
    EXPECT_EQ(run({"korvan-no-such-program"}, &ok), "Error running shell command: korvan-no-such-program\n");
    EXPECT_FALSE(ok);
}

TEST_F(Args, InsertedValuesStayOneLiteralArgument) {
    std::string src = dir + "/src.txt";
    touch(src);
    // Each name would run a touch if a shell parsed it. None contains a slash, so each is also a
    // valid file name.
    const char *nasty[] = {"'; touch X; '", "$(touch Y)", "`touch Z`", "a b; touch W", "-n | touch V"};
    for (const char *name : nasty) {
        SCOPED_TRACE(name);
        std::string dst = dir + "/" + name;
        bool ok;
        run({"cp", src.c_str(), dst.c_str()}, &ok);
        EXPECT_TRUE(ok);
        // The value became exactly one file name...
        EXPECT_TRUE(std::filesystem::exists(dst));
    }
    // ...and nothing it spelled out ran, neither here nor in the working directory.
    for (const char *made : {"X", "Y", "Z", "W", "V"}) {
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + made)) << made;
        EXPECT_FALSE(std::filesystem::exists(made)) << made;
    }
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    // src.txt plus five copies makes six; any other count would mean a value was split or had
    // created something.
    EXPECT_EQ(n, 1 + sizeof(nasty) / sizeof(nasty[0]));
}
