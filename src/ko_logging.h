// One line-oriented log on stderr, with a once-only mode shared by all engines.
#pragma once
#include "ko_lua.h"
#include "ko_printf_like.h"

#define KO_LOG_BUFFER_SIZE 102400

void ko_log(lua_State *L, int level, bool once, const char *fmt, ...) KO_PRINTF_LIKE(4, 5);
[[noreturn]] void ko_abort(const char *fmt, ...) KO_PRINTF_LIKE(1, 2);
void ko_reset_log_cache();
void ko_open_logging_module(lua_State *L);

// Tests capture what would go to stderr; null restores stderr.
typedef void (*ko_log_sink)(const char *line);
void ko_set_log_sink(ko_log_sink sink);
