// Splitting the windowed program's command line: the counting pass and the storing
// pass must agree, since WinMain sizes the vector by the first.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ko_windows.h"

// Runs each command line of a table through parse_command_line twice, first with a null vector to
// count the arguments, then with a vector of that count plus one to store them, and compares both
// passes with the expected list. The length of that list is the expected count, so a row needs no
// number of its own. A second test feeds unescape_quotes directly, in place on a copy of each
// input.
struct split_case {
    const char *name;
    std::string line;
    std::vector<std::string> args;
};

static const split_case split_cases[] = {
    {"two plain", "prog.exe main.lua", {"prog.exe", "main.lua"}},
    {"quoted path with a space",
     "prog.exe \"C:\\Program Files\\game\\main.lua\" -mute",
     {"prog.exe", "C:\\Program Files\\game\\main.lua", "-mute"}},
    {"quote ends the argument", "\"abc\"def", {"abc", "def"}},
    {"two quotes make one empty argument", "prog.exe \"\" x", {"prog.exe", "", "x"}},
    {"two quotes at the end", "prog.exe \"\"", {"prog.exe", ""}},
    {"unclosed quote runs to the end", "prog.exe \"a b  c", {"prog.exe", "a b  c"}},
    {"lone quote at the end", "prog.exe \"", {"prog.exe"}},
    {"escaped quotes inside quotes", "\"say \\\"hi\\\"\"", {"say \"hi\""}},
    {"escaped quote unquoted", "a\\\"b c", {"a\"b", "c"}},
    {"quote inside an unquoted argument does not group", "abc\"d e\" f", {"abc\"d", "e\"", "f"}},
    {"backslashes not doubled", "C:\\dir\\\\ \"x\\\\\"y", {"C:\\dir\\\\", "x\\\"y"}},
    {"leading, trailing and repeated blanks", "  \t prog.exe   a \t\t b  \t ", {"prog.exe", "a", "b"}},
    {"every blank separates", "a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
    {"quoted blanks kept", "\"\t\n\v\f\r \"", {"\t\n\v\f\r "}},
    {"UTF-8 bytes are not blanks", "\xc2\xa0x \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
     {"\xc2\xa0x", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}},
    {"empty", "", {}},
    {"only blanks", " \t\r\n ", {}},
};

class SplitCommandLine : public testing::TestWithParam<split_case> {};

TEST_P(SplitCommandLine, CountAndStoreAgree) {
    const split_case &c = GetParam();
    // A copy, since the parser takes writable text. For the empty row &counted[0] points at the
    // terminating NUL.
    std::string counted = c.line;
    int argc = parse_command_line(&counted[0], nullptr);
    EXPECT_EQ(counted, c.line) << "counting changed the text";
    EXPECT_EQ(argc, (int)c.args.size());

    std::string stored = c.line;
    // One slot beyond argc for the closing null pointer. Filling with a non-null text makes the
    // check of argv[argc] prove that the parser wrote it.
    std::vector<char *> argv(argc + 1, (char *)"sentinel");
    EXPECT_EQ(parse_command_line(&stored[0], argv.data()), argc);
    EXPECT_EQ(argv[argc], nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; i++) {
        // Every argument points into the one copy of the line.
        EXPECT_GE(argv[i], &stored[0]);
        // The +1 admits a pointer to the line's own terminating NUL, which reads as an empty
        // argument.
        EXPECT_LT(argv[i], &stored[0] + stored.size() + 1);
        // Copies up to the NUL, so an argument that was not terminated would run on into the rest
        // of the line and fail the comparison.
        got.push_back(argv[i]);
    }
    EXPECT_EQ(got, c.args);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitCommandLine, testing::ValuesIn(split_cases),
                         [](const testing::TestParamInfo<split_case> &info) {
                             // GoogleTest accepts letters, digits and underscores here and wants
                             // unique names, so two rows must differ in more than punctuation.
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

TEST(UnescapeQuotes, RemovesOnlyBackslashesBeforeQuotes) {
    struct {
        const char *in, *out;
    } rows[] = {
        {"say \\\"hi\\\"", "say \"hi\""},
        {"\\\\\"", "\\\""},  // only the one next to the quote goes
        {"a\\b\\", "a\\b\\"},
        {"\\\"\\\"", "\"\""},
        {"", ""},
        {"\"", "\""},
    };
    for (auto &r : rows) {
        std::string s = r.in;
        unescape_quotes(&s[0]);
        EXPECT_STREQ(s.c_str(), r.out) << "from " << r.in;
    }
}
