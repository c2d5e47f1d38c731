/*
 * Formats printf-style messages and writes each as one line to the installed sink, or to stderr
 * when there is none. For a once-only message the finished text is first looked up in a shared
 * cache under a mutex, and the line is written after the lock is released. Scripts reach the same
 * path through ko.log, while the abort path writes straight to stderr and exits with status 1.
 */
#include "ko_logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ko_lua.h"

// The audio thread logs once-only warnings too, so the cache is guarded.
static std::mutex log_cache_mutex;
// Zero-terminated messages lie back to back in bytes 0 to log_cache_end - 1: "ab" then "c" start
// at 0 and 3, and the end is 5.
static char *log_cache = nullptr;
static int log_cache_capacity = 0;
static int log_cache_end = 0;
static ko_log_sink log_sink = nullptr;

void ko_set_log_sink(ko_log_sink sink) { log_sink = sink; }

// The caller must hold log_cache_mutex.
static bool cache_contains(const char *msg, size_t len) {
    int pos = 0;
    while (pos < log_cache_end) {
        const char *entry = log_cache + pos;
        size_t elen = strlen(entry);
        if (elen == len && memcmp(entry, msg, len) == 0) return true;
        pos += (int)elen + 1;
    }
    return false;
}

// True when the message is new (and remembered if it fits).
static bool cache_admit(const char *msg) {
    std::lock_guard<std::mutex> lock(log_cache_mutex);
    if (!log_cache) {
        log_cache = (char *)calloc(1, KO_LOG_BUFFER_SIZE);
        if (!log_cache) return true;
        log_cache_capacity = KO_LOG_BUFFER_SIZE;
    }
    size_t len = strlen(msg);
    if (cache_contains(msg, len)) return false;
    // A message that does not fit is still reported as new, so its repeats are written too.
    if ((size_t)(log_cache_capacity - log_cache_end) > len + 1) {
        memcpy(log_cache + log_cache_end, msg, len + 1);
        log_cache_end += (int)len + 1;
    }
    return true;
}

static void write_line(const char *msg) {
    if (log_sink) {
        log_sink(msg);
        return;
    }
    fprintf(stderr, "%s\n", msg);
    fflush(stderr);
}

void ko_log(lua_State *L, int level, bool once, const char *fmt, ...) {
    (void)L;
    (void)level;
    char *buf = (char *)malloc(KO_LOG_BUFFER_SIZE);
    if (!buf) return;
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to KO_LOG_BUFFER_SIZE - 1 bytes, and the cache compares the cut text.
    vsnprintf(buf, KO_LOG_BUFFER_SIZE, fmt, ap);
    va_end(ap);
    if (!once || cache_admit(buf)) write_line(buf);
    free(buf);
}

void ko_abort(const char *fmt, ...) {
    static char buf[KO_LOG_BUFFER_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", buf);
    fprintf(stderr, "*** ABORTING ***\n");
    fflush(stderr);
    exit(1);
}

void ko_reset_log_cache() {
    std::lock_guard<std::mutex> lock(log_cache_mutex);
    // The search stops at the end offset, so old bytes need no clearing and the block is reused.
    log_cache_end = 0;
}

static int ko_log_lua(lua_State *L) {
    int nargs = lua_gettop(L);
    const char *msg = luaL_checkstring(L, 1);
    bool once = false;
    int level = 1;
    if (nargs >= 2) once = lua_toboolean(L, 2) != 0;
    if (nargs >= 3) level = ko_check_int32(L, 3);
    // Passing the text as an argument keeps its percent signs from being read as conversions.
    ko_log(L, level, once, "%s", msg);
    return 0;
}

void ko_open_logging_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"log", ko_log_lua},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
