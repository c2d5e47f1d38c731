// Settings filled from conf.lua and compiled-in defaults, read across the engine.
#pragma once

extern bool ko_conf_no_close_lua;
extern const char *ko_conf_support_email;
extern bool ko_conf_log_gl_calls;
extern int ko_conf_log_gl_frames;
