/*
 * Starts engines over a table of small replacement scripts and reads the log to see which scripts
 * ran, in what order, and how a failure is reported. The fixture refills the shared name and text
 * arrays and captures the log before each test. A test then breaks or renames an entry before
 * calling ko_init_engine; the table points into those arrays, so the edit takes effect at once. On
 * failure the engine is null and the last log line gives the reason.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "embedded_fixture.h"
#include "ko_engine.h"
#include "ko_logging.h"

// Serves both as the table's contents and as the expected order, so the tests address scripts by
// index here. The light engine runs the first five.
static const char *const run_order[KO_FIXTURE_SCRIPTS] = {
    "lua/compat.lua", "lua/traceback.lua", "lua/setup.lua",  "lua/type.lua",    "lua/extra.lua",
    "lua/save.lua",   "lua/time.lua",      "lua/buffer.lua", "lua/shaders.lua", "lua/shapes.lua",
    "lua/text.lua",   "lua/events.lua",    "lua/actions.lua", "lua/audio.lua",  "lua/sfxr.lua",
    "lua/tweens.lua", "lua/cameras.lua",   "lua/postprocess.lua", "lua/particles.lua", "lua/fast_fields.lua",
};

static std::vector<std::string> lines;
static void sink(const char *line) { lines.push_back(line); }

// Every script logs its own name, so the log shows which ones ran.
static void reset_fixture() {
    for (int i = 0; i < KO_FIXTURE_SCRIPTS; i++) {
        snprintf(fixture_names[i], sizeof(fixture_names[i]), "%s", run_order[i]);
        // The table gives every entry a length of 511 bytes, so the unused rest must be something
        // Lua ignores; blanks are, zero bytes are not.
        memset(fixture_data[i], ' ', KO_FIXTURE_SIZE - 1);
        fixture_data[i][KO_FIXTURE_SIZE - 1] = 0;
        std::string text = std::string("ko.log('ran ") + run_order[i] + "')";
        // Later runtime errors pass through this handler, and its "TB: " prefix proves it.
        if (i == 1) text += " function ko._traceback(m) return 'TB: ' .. tostring(m) end";
        memcpy(fixture_data[i], text.data(), text.size());
    }
}

// Replaces the logging line too, so a replaced script no longer counts as run. The text must fit
// in 511 bytes.
static void set_script(int i, const char *text) {
    memset(fixture_data[i], ' ', KO_FIXTURE_SIZE - 1);
    memcpy(fixture_data[i], text, strlen(text));
}

struct Embedded : ::testing::Test {
    void SetUp() override {
        reset_fixture();
        lines.clear();
        ko_set_log_sink(sink);
    }
    void TearDown() override { ko_set_log_sink(nullptr); }
    int ran_count() {
        int n = 0;
        for (auto &l : lines) n += l.rfind("ran ", 0) == 0;
        return n;
    }
};

TEST_F(Embedded, RunOrderForLightAndFullEngines) {
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    ko_destroy_engine(e);
    ASSERT_EQ(ran_count(), 5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(lines[i], std::string("ran ") + run_order[i]);
    lines.clear();
    e = ko_init_engine(false, 0, nullptr);
    ASSERT_NE(e, nullptr);
    ko_destroy_engine(e);
    ASSERT_EQ(ran_count(), KO_FIXTURE_SCRIPTS);
    for (int i = 0; i < KO_FIXTURE_SCRIPTS; i++) EXPECT_EQ(lines[i], std::string("ran ") + run_order[i]);
}

TEST_F(Embedded, RuntimeErrorStopsTheRunWithItsPosition) {
    struct {
        int position;
        bool light;
    } cases[] = {{3, true}, {4, true}, {9, false}, {18, false}};
    for (auto &c : cases) {
        reset_fixture();
        lines.clear();
        set_script(c.position, "\nerror('broken script')");
        EXPECT_EQ(ko_init_engine(c.light, 0, nullptr), nullptr) << c.position;
        EXPECT_EQ(ran_count(), c.position) << "scripts after the failing one must not run";
        ASSERT_FALSE(lines.empty());
        std::string where = std::string("TB: embedded-") + run_order[c.position] + ":2: broken script";
        EXPECT_EQ(lines.back(), where);
    }
}

TEST_F(Embedded, LoadErrorAndMissingScript) {
    set_script(2, "this is not lua");
    EXPECT_EQ(ko_init_engine(true, 0, nullptr), nullptr);
    EXPECT_EQ(ran_count(), 2);
    // No "TB: " here: a script that fails to compile never reaches the traceback handler.
    EXPECT_EQ(lines.back().rfind("embedded-lua/setup.lua:1:", 0), 0u) << lines.back();

    reset_fixture();
    lines.clear();
    fixture_names[6][0] = 'X';  // lua/time.lua is gone
    ko_engine *light = ko_init_engine(true, 0, nullptr);
    EXPECT_NE(light, nullptr) << "the light engine never looks for it";
    ko_destroy_engine(light);
    lines.clear();
    EXPECT_EQ(ko_init_engine(false, 0, nullptr), nullptr);
    EXPECT_EQ(lines.back(), "embedded file 'lua/time.lua' missing");
}

TEST_F(Embedded, LookupIsExact) {
    EXPECT_NE(ko_get_embedded_file("lua/compat.lua"), nullptr);
    for (const char *name : {"lua/Compat.lua", "./lua/compat.lua", "compat.lua", "lua/compat.lu", ""})
        EXPECT_EQ(ko_get_embedded_file(name), nullptr) << name;
}
