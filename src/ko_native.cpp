// The host's open-file dialog, and two pieces of the save functions: the file write,
// which needs fsync and rename (Lua's io has neither), and the bounded run of a
// loaded save's chunk, which needs the allocator and a hook.
#include "ko_native.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "ko_host.h"
#include "ko_modules.h"

#if defined(KO_LUAJIT)
#include <luajit.h>
#endif

// ---- writing a file so that a crash leaves the old or the new version ----

#ifdef _WIN32
static std::wstring wide(const char *utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring w(n > 0 ? (size_t)n : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    return w;
}
#endif

ko_save_result ko_write_file_replacing(const char *path, const void *data, size_t len, std::string *reason) {
    std::string tmp = std::string(path) + ".tmp";
#ifdef _WIN32
    int fd = _wopen(wide(tmp.c_str()).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        *reason = strerror(errno);
        return KO_SAVE_OPEN_FAILED;
    }
    const char *p = (const char *)data;
    size_t left = len;
    int err = 0;
    while (left > 0 && !err) {
#ifdef _WIN32
        int n = _write(fd, p, left > 0x40000000 ? 0x40000000u : (unsigned)left);
#else
        ssize_t n = write(fd, p, left);
#endif
        if (n < 0) {
            if (errno != EINTR) err = errno;
        } else if (n == 0) {
            err = EIO;
        } else {
            p += n;
            left -= (size_t)n;
        }
    }
#ifdef _WIN32
    if (!err && _commit(fd) != 0) err = errno;
    if (_close(fd) != 0 && !err) err = errno;
    if (!err && !MoveFileExW(wide(tmp.c_str()).c_str(), wide(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = EIO;
    if (err) _wunlink(wide(tmp.c_str()).c_str());
#else
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
    } else {
        // The rename itself lives in the directory; without this a crash can undo it.
        std::string dir(path);
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
        int dfd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
#endif
    if (err) {
        *reason = strerror(err);
        return KO_SAVE_WRITE_FAILED;
    }
    return KO_SAVE_OK;
}

// ko._write_save(path, text) -> true | nil, "opening" or "writing", reason
static int write_save(lua_State *L) {
    ko_check_nargs(L, 2);
    const char *path = luaL_checkstring(L, 1);
    size_t len;
    const char *text = luaL_checklstring(L, 2, &len);
    std::string reason;
    ko_save_result r = ko_write_file_replacing(path, text, len, &reason);
    if (r == KO_SAVE_OK) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    lua_pushstring(L, r == KO_SAVE_OPEN_FAILED ? "opening" : "writing");
    lua_pushstring(L, reason.c_str());
    return 3;
}

// ---- running a save's chunk within bounds ----

// A save file can come from anyone. Its chunk gets a number of instructions, a
// number of bytes it may allocate in all (garbage counts too), and a time: one
// instruction can still copy or compare a long string, and Lua 5.1 interns every
// string, so a loop concatenating the same long string allocates nothing. String
// values lose their methods meanwhile: one call of rep or of a pattern match does its
// whole work without any hook running.
struct run_bounds {
    lua_Alloc alloc;
    void *alloc_ud;
    double instructions_left;
    size_t bytes_left;
    std::chrono::steady_clock::time_point deadline;
    bool out_of_instructions;
    bool out_of_bytes;
    bool out_of_time;
};

#define KO_BOUND_HOOK_STEP 100

static void *bounded_alloc(void *ud, void *block, size_t osize, size_t nsize) {
    run_bounds *b = (run_bounds *)ud;
    size_t old = block ? osize : 0;  // for a new block Lua 5.2 passes a type tag in osize
    if (nsize <= old) return b->alloc(b->alloc_ud, block, osize, nsize);  // frees and shrinks never fail
    size_t grow = nsize - old;
    if (grow > b->bytes_left) {
        b->out_of_bytes = true;
        return nullptr;
    }
    void *r = b->alloc(b->alloc_ud, block, osize, nsize);
    if (r) b->bytes_left -= grow;
    return r;
}

static void bounded_count_hook(lua_State *L, lua_Debug *) {
    void *ud = nullptr;
    if (lua_getallocf(L, &ud) != bounded_alloc) return;
    run_bounds *b = (run_bounds *)ud;
    b->instructions_left -= KO_BOUND_HOOK_STEP;
    if (b->instructions_left < 0) {
        b->out_of_instructions = true;
        luaL_error(L, "instruction limit reached");
    }
    if (std::chrono::steady_clock::now() > b->deadline) {
        b->out_of_time = true;
        luaL_error(L, "time limit reached");
    }
}

// ko._run_bounded(f, instructions, bytes, seconds) -> true, f's first result | nil, reason
static int run_bounded(lua_State *L) {
    ko_check_nargs(L, 4);
    luaL_checktype(L, 1, LUA_TFUNCTION);
    run_bounds b;
    lua_Number instructions = luaL_checknumber(L, 2);
    b.instructions_left = instructions > 0 ? instructions : 0;  // NaN too
    lua_Number bytes = luaL_checknumber(L, 3);
    b.bytes_left = bytes > 0 ? (bytes < 1e15 ? (size_t)bytes : (size_t)1e15) : 0;
    lua_Number seconds = luaL_checknumber(L, 4);
    seconds = seconds > 0 ? (seconds < 1e6 ? seconds : 1e6) : 0;
    b.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    b.out_of_instructions = false;
    b.out_of_bytes = false;
    b.out_of_time = false;
    lua_settop(L, 1);
#if defined(KO_LUAJIT)
    // Compiled code calls no hooks: the chunk and its functions stay in the interpreter.
    luaJIT_setmode(L, 1, LUAJIT_MODE_ALLFUNC | LUAJIT_MODE_OFF);
#endif
    lua_pushliteral(L, "");
    bool string_mt = lua_getmetatable(L, -1) != 0;
    lua_remove(L, 2);
    if (string_mt) {  // stack: f, mt, the old __index
        lua_pushliteral(L, "__index");
        lua_rawget(L, 2);
        lua_pushliteral(L, "__index");
        lua_pushnil(L);
        lua_rawset(L, 2);
    }
    lua_Hook old_hook = lua_gethook(L);
    int old_mask = lua_gethookmask(L), old_count = lua_gethookcount(L);
    b.alloc = lua_getallocf(L, &b.alloc_ud);
    lua_pushvalue(L, 1);
    lua_setallocf(L, bounded_alloc, &b);
    lua_sethook(L, bounded_count_hook, LUA_MASKCOUNT, KO_BOUND_HOOK_STEP);
    int status = lua_pcall(L, 0, 1, 0);
    lua_sethook(L, old_hook, old_mask, old_count);
    lua_setallocf(L, b.alloc, b.alloc_ud);
    if (string_mt) {
        lua_pushliteral(L, "__index");
        lua_pushvalue(L, 3);
        lua_rawset(L, 2);
    }
    if (status == 0) {
        lua_pushboolean(L, 1);
        lua_insert(L, -2);
        return 2;
    }
    const char *msg = lua_tostring(L, -1);
    lua_pushnil(L);
    if (b.out_of_bytes)
        lua_pushliteral(L, "memory limit reached");
    else if (b.out_of_instructions)
        lua_pushliteral(L, "instruction limit reached");
    else if (b.out_of_time)
        lua_pushliteral(L, "time limit reached");
    else
        lua_pushstring(L, msg ? msg : "error object is not a string");
    return 2;
}

// ---- the file dialog ----

static int open_file_dialog(lua_State *L) {
    char *path = ko_open_file_dialog();
    if (!path) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, path);
    free(path);
    return 1;
}

static const luaL_Reg native_funcs[] = {
    {"open_file_dialog", open_file_dialog},
    {"_write_save", write_save},
    {"_run_bounded", run_bounded},
    {nullptr, nullptr},
};

void ko_open_native_module(lua_State *L) { ko_open_module(L, "ko", native_funcs); }
