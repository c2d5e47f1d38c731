/*
 * Checks logging through a sink that appends every line it receives to a shared vector, so the
 * tests can read output back as strings. The fixture empties that vector and the once-cache before
 * a test and detaches the sink afterwards; its tests then count or compare lines to tell a written
 * message from a suppressed one. The abort test uses no fixture, since it runs in a child process
 * and matches standard error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_test_host.h"

static std::vector<std::string> lines;
static void sink(const char *line) { lines.push_back(line); }

struct LogTest : ::testing::Test {
    void SetUp() override {
        lines.clear();
        ko_reset_log_cache();
        ko_set_log_sink(sink);
    }
    void TearDown() override { ko_set_log_sink(nullptr); }
};

TEST_F(LogTest, OnceCacheMatchesWholeMessagesOnly) {
    // The rows share one cache, so their order matters: "abc" logged without once is not
    // remembered, and the once call after it still writes.
    struct step {
        const char *msg;
        bool once;
        bool written;
    } steps[] = {
        {"a", true, true},  {"ab", true, true}, {"a", true, false}, {"ab", true, false},
        {"b", true, true},  {"a", false, true},  // never suppressed without once
        {"abc", false, true}, {"abc", true, true}, {"abc", true, false},
    };
    for (auto &s : steps) {
        size_t before = lines.size();
        ko_log(nullptr, 0, s.once, "%s", s.msg);
        EXPECT_EQ(lines.size() - before, s.written ? 1u : 0u) << s.msg << " once=" << s.once;
    }
    ko_reset_log_cache();
    ko_log(nullptr, 0, true, "%s", "a");
    EXPECT_EQ(lines.back(), "a") << "a reset cache writes the message again";
}

TEST_F(LogTest, LongerPrefixFirstThenShorter) {
    ko_log(nullptr, 0, true, "%s", "ab");
    ko_log(nullptr, 0, true, "%s", "a");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "a");
}

TEST_F(LogTest, TruncatesAtBufferSize) {
    std::string exact(KO_LOG_BUFFER_SIZE - 1, 'x');
    ko_log(nullptr, 0, false, "%s", exact.c_str());
    EXPECT_EQ(lines.back().size(), exact.size());
    // Of these KO_LOG_BUFFER_SIZE + 50 characters one less than the buffer size survives, as the
    // terminator takes the last byte.
    std::string longer(KO_LOG_BUFFER_SIZE + 50, 'y');
    ko_log(nullptr, 0, false, "%s", longer.c_str());
    EXPECT_EQ(lines.back().size(), (size_t)KO_LOG_BUFFER_SIZE - 1);
}

TEST_F(LogTest, FullCacheWritesButForgets) {
    // Leave exactly 100 bytes of the cache free.
    std::string filler(KO_LOG_BUFFER_SIZE - 100 - 1, 'f');
    ko_log(nullptr, 0, true, "%s", filler.c_str());
    // 200 characters cannot fit in the 100 free bytes, so both calls write; the 50 below fit with
    // their terminator, so the second is suppressed: 1 + 2 + 1 = 4 lines.
    std::string big(200, 'b');
    ko_log(nullptr, 0, true, "%s", big.c_str());
    ko_log(nullptr, 0, true, "%s", big.c_str());
    std::string small(50, 's');
    ko_log(nullptr, 0, true, "%s", small.c_str());
    ko_log(nullptr, 0, true, "%s", small.c_str());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], big);
    EXPECT_EQ(lines[2], big) << "an uncached message repeats";
    EXPECT_EQ(lines[3], small) << "a message that fits is cached";
}

TEST(LogAbort, PrintsMessageAndExitsWithOne) {
    EXPECT_EXIT(ko_abort("boom %d", 7), ::testing::ExitedWithCode(1), "boom 7\n\\*\\*\\* ABORTING \\*\\*\\*\n");
}

TEST_F(LogTest, ScriptLogFunction) {
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    lua_State *L = e->L;
    // Seven log calls give five lines: the repeated "twice" is suppressed and the table argument
    // raises an error. "%s%n" must come out as plain text, not be used as a format.
    const char *script = R"(
        ko.log("%s%n")
        ko.log("twice", true)
        ko.log("twice", true)
        ko.log(42)
        ko.log("lvl", false, 3)
        local ok, err = pcall(ko.log, {})
        ko.log(tostring(ok))
    )";
    ASSERT_EQ(luaL_dostring(L, script), 0) << lua_tostring(L, -1);
    std::vector<std::string> expected = {"%s%n", "twice", "42", "lvl", "false"};
    EXPECT_EQ(lines, expected);
    ko_destroy_engine(e);
}
