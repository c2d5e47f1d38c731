// ko_format, ko_replchr and ko_replace_strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ko_util.h"

static std::string take(char *s) {
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

TEST(Text, Format) {
    EXPECT_EQ(take(ko_format("%s%c%s", "data", '/', "data.pak")), "data/data.pak");
    EXPECT_EQ(take(ko_format("%d-%.2f", 7, 0.5)), "7-0.50");
    // The scratch buffer caps the text at 51199 characters.
    std::string big(60000, 'x');
    EXPECT_EQ(take(ko_format("%s", big.c_str())), std::string(KO_FORMAT_BUFFER_SIZE - 1, 'x'));
}

TEST(Text, Replchr) {
    char s[] = "a\\b\\c";
    ko_replchr(s, '\\', '/');
    EXPECT_STREQ(s, "a/b/c");
}

TEST(Text, ReplaceStrings) {
    struct {
        const char *text;
        std::vector<const char *> pairs;
        const char *expected;
    } cases[] = {
        // The inserted text is not searched again for the same pattern...
        {"AA", {"A", "AB"}, "ABAB"},
        // ...but later patterns do apply to it.
        {"X", {"X", "Y", "Y", "Z"}, "Z"},
        {"aaa", {"aa", "b"}, "ba"},
        {"no match here", {"KO_NAME", "x"}, "no match here"},
        {"", {"A", "B"}, ""},
        {"KO_NAME at both ends KO_NAME", {"KO_NAME", "Hop"}, "Hop at both ends Hop"},
        {"<key>KO_APPID</key><v>KO_VERSION</v>",
         {"KO_APPID", "com.example.hop", "KO_VERSION", "1.2"},
         "<key>com.example.hop</key><v>1.2</v>"},
        // Replacing with nothing.
        {"a-b-c", {"-", ""}, "abc"},
        // A placeholder that contains another is handled in list order.
        {"KO_NAME_SHORT KO_NAME", {"KO_NAME_SHORT", "hop", "KO_NAME", "Hop"}, "hop Hop"},
        {"KO_NAME_SHORT KO_NAME", {"KO_NAME", "Hop"}, "Hop_SHORT Hop"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<const char *> pairs = c.pairs;
        pairs.push_back(nullptr);
        std::string before = c.text;
        EXPECT_EQ(take(ko_replace_strings(c.text, pairs.data())), c.expected);
        EXPECT_EQ(std::string(c.text), before);  // the input is not changed
    }
}
