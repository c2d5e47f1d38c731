// The host clock for scripts, and the per-frame figures of the performance overlay.
#pragma once
#include "ko_lua.h"

// Process-wide, shared by successive engines. The figures are measured only once a
// script has called ko.enable_perf_timings; nothing turns that off again.
extern bool ko_record_perf_timings;
extern double ko_last_frame_lua_time;    // actions of the last frame, seconds
extern double ko_last_frame_draw_time;   // drawing of the last frame, seconds
extern double ko_last_frame_audio_time;  // audio rendering since the last sync, seconds

void ko_open_time_module(lua_State *L);
