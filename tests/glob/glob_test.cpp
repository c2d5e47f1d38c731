// ko.glob over a temporary tree: files of mixed case, a directory and a subdirectory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "ko_engine.h"
#include "ko_test_host.h"

struct GlobTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    std::string root;
    void SetUp() override {
        root = ko_test_make_temp_dir("korvan_glob_");
        mkdir((root + "/sub").c_str(), 0755);
        mkdir((root + "/sub/Inner").c_str(), 0755);
        for (const char *p : {"b.txt", "A.txt", "c.lua", "sub/d.txt", "sub/B.lua", "a.lua"})
            std::ofstream(root + "/" + p) << "x";
        e = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        lua_pushstring(L, root.c_str());
        lua_setglobal(L, "root");
        // The matches without the root, joined by spaces.
        run(R"(function rel(list)
                   local out = {}
                   for i, p in ipairs(list) do out[i] = string.sub(p, #root + 2) end
                   return table.concat(out, " ")
               end)");
    }
    void TearDown() override { ko_destroy_engine(e); }

    std::string run(const std::string &code) {
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::string err = lua_tostring(L, -1);
            lua_settop(L, 0);
            return "error: " + err;
        }
        const char *s = lua_tostring(L, -1);
        std::string r = s ? s : "nil";
        lua_settop(L, 0);
        return r;
    }
};

TEST_F(GlobTest, Matches) {
    struct {
        const char *code, *want;
    } rows[] = {
        // a directory named without wildcards, and one matched by them, end in "/"
        {"return rel(ko.glob({root .. '/sub'}))", "sub/"},
        {"return rel(ko.glob({root .. '/s*'}))", "sub/"},
        {"return #ko.glob({root .. '/missing.txt'})", "0"},
        {"return #ko.glob({root .. '/*.none'})", "0"},
        {"return #ko.glob({})", "0"},
        {"return rel(ko.glob({root .. '/*.txt', root .. '/*.txt', root .. '/b.txt'}))", "A.txt b.txt"},
        // two patterns interleave in one case-insensitive order
        {"return rel(ko.glob({root .. '/*.txt', root .. '/*.lua'}))", "a.lua A.txt b.txt c.lua"},
        {"return rel(ko.glob({root .. '/sub/*', root .. '/*.txt'}))", "A.txt b.txt sub/B.lua sub/d.txt sub/Inner/"},
        // reading stops at the first element that is neither a text nor a number
        {"return rel(ko.glob({root .. '/a.lua', nil, root .. '/c.lua'}))", "a.lua"},
        {"return rel(ko.glob({root .. '/a.lua', true, root .. '/c.lua'}))", "a.lua"},
        {"return rel(ko.glob({root .. '/*/d.txt'}))", "sub/d.txt"},
    };
    for (auto &r : rows) EXPECT_EQ(run(r.code), r.want) << r.code;
}

// The VMs differ in whether the caller's position is put in front; the text is the same.
TEST_F(GlobTest, ArgumentErrors) {
    EXPECT_EQ(run("local ok, e = pcall(function() local r = ko.glob(5) return r end) return (string.gsub(e, '^%[.-%]:1: ', ''))"),
              "bad argument #1 to 'glob' (table expected, got number)");
    EXPECT_EQ(run("local ok, e = pcall(function() local r = ko.glob() return r end) return (string.gsub(e, '^%[.-%]:1: ', ''))"),
              "expecting at least 1 argument");
}

// Brackets and backslashes are plain characters of names, as on Windows: only * and ?
// are wildcards. Each row: the pattern below the root, then the matches.
TEST_F(GlobTest, BracketsAndBackslashesArePlainCharacters) {
    std::string u = root + "/u";
    mkdir(u.c_str(), 0755);
    mkdir((u + "/dir[2]").c_str(), 0755);
    for (const char *p : {"save[1].dat", "save1.dat", "back\\slash.txt", "backXslash.txt", "a]b.txt", "[x].txt", "x.txt",
                          "dir[2]/in.dat", "q?.txt"})
        std::ofstream(u + "/" + p) << "x";
    struct {
        const char *pattern, *want;
    } rows[] = {
        {"/u/save[1].dat", "u/save[1].dat"},
        {"/u/save1.dat", "u/save1.dat"},
        {"/u/save[2].dat", ""},
        {"/u/save[1-9].dat", ""},
        {"/u/[x].txt", "u/[x].txt"},
        {"/u/a]b.txt", "u/a]b.txt"},
        {"/u/back\\\\slash.txt", "u/back/slash.txt"},  // the module writes a backslash as /
        {"/u/dir[2]", "u/dir[2]/"},
        {"/u/dir[2]/in.dat", "u/dir[2]/in.dat"},
        {"/u/save[1]*", "u/save[1].dat"},
        {"/u/save*", "u/save1.dat u/save[1].dat"},
        {"/u/*[x]*", "u/[x].txt"},
        {"/u/[*", "u/[x].txt"},
        {"/u/*]*", "u/[x].txt u/a]b.txt u/dir[2]/ u/save[1].dat"},
        {"/u/back\\\\*", "u/back/slash.txt"},
        {"/u/dir[2]/*.dat", "u/dir[2]/in.dat"},
        {"/u/dir[?]/*", "u/dir[2]/in.dat"},
        {"/u/q?.txt", "u/q?.txt"},
    };
    for (auto &r : rows) {
        std::string code = "return rel(ko.glob({root .. '" + std::string(r.pattern) + "'}))";
        EXPECT_EQ(run(code), r.want) << r.pattern;
    }
}
