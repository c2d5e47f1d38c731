/*
 * Gives Lua scripts the current time and three timing figures by pushing process-wide globals as
 * they stand. The getters measure nothing, so a figure reads 0 until one has been stored.
 */
#include "ko_time.h"

#include "ko_host.h"
#include "ko_modules.h"

bool ko_record_perf_timings = false;
double ko_last_frame_lua_time = 0.0;
double ko_last_frame_draw_time = 0.0;
double ko_last_frame_audio_time = 0.0;

// All of these ignore their arguments.

static int current_time(lua_State *L) {
    lua_pushnumber(L, ko_get_current_time());
    return 1;
}

static int last_frame_lua_time(lua_State *L) {
    lua_pushnumber(L, ko_last_frame_lua_time);
    return 1;
}

static int last_frame_draw_time(lua_State *L) {
    lua_pushnumber(L, ko_last_frame_draw_time);
    return 1;
}

static int last_frame_audio_time(lua_State *L) {
    lua_pushnumber(L, ko_last_frame_audio_time);
    return 1;
}

static int enable_perf_timings(lua_State *L) {
    (void)L;
    // This just raises the flag, so figures read right after the call are still the previously
    // stored ones, and calling it again changes nothing.
    ko_record_perf_timings = true;
    return 0;
}

void ko_open_time_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"current_time", current_time},
        {"last_frame_lua_time", last_frame_lua_time},
        {"last_frame_draw_time", last_frame_draw_time},
        {"last_frame_audio_time", last_frame_audio_time},
        {"enable_perf_timings", enable_perf_timings},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
