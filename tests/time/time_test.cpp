// The time module as scripts see it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ko_engine.h"
#include "ko_test_host.h"
#include "ko_time.h"

static double call_number(lua_State *L, const char *code) {
    EXPECT_EQ(luaL_loadstring(L, code), 0) << code;
    EXPECT_TRUE(ko_call(L, 0, 1)) << code;
    double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
}

// One test: the figures and the flag are process-wide, so their order matters.
TEST(Time, PerfFiguresStayZeroUntilEnabled) {
    ko_test_host_set_project_dir(KO_TEST_DIR);
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    lua_State *L = e->L;
    EXPECT_FALSE(ko_record_perf_timings);
    EXPECT_EQ(call_number(L, "return ko.last_frame_lua_time()"), 0.0);
    EXPECT_EQ(call_number(L, "return ko.last_frame_draw_time()"), 0.0);
    EXPECT_EQ(call_number(L, "return ko.last_frame_audio_time()"), 0.0);

    EXPECT_EQ(call_number(L, "return select('#', ko.enable_perf_timings(1, 2))"), 0.0);
    EXPECT_TRUE(ko_record_perf_timings);

    // Once on, the readers show what the frame loop and the audio sync wrote.
    ko_last_frame_lua_time = 0.25;
    ko_last_frame_draw_time = 0.125;
    ko_last_frame_audio_time = 0.0625;
    EXPECT_EQ(call_number(L, "return ko.last_frame_lua_time('ignored')"), 0.25);
    EXPECT_EQ(call_number(L, "return ko.last_frame_draw_time()"), 0.125);
    EXPECT_EQ(call_number(L, "return ko.last_frame_audio_time()"), 0.0625);
    ko_destroy_engine(e);

    // Nothing turns the timings off again, not even a new engine.
    e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ko_record_perf_timings);
    ko_destroy_engine(e);
}

TEST(Time, CurrentTimeAdvancesInSeconds) {
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    double t0 = call_number(e->L, "return ko.current_time()");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double t1 = call_number(e->L, "return ko.current_time(123)");
    EXPECT_GE(t1 - t0, 0.045);
    EXPECT_LT(t1 - t0, 5.0);  // seconds, not milliseconds
    ko_destroy_engine(e);
}
