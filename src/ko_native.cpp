// The host's open-file dialog, and the file write under the save functions, which
// needs fsync and rename (Lua's io has neither).
#include "ko_native.h"

#include <cerrno>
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
    {nullptr, nullptr},
};

void ko_open_native_module(lua_State *L) { ko_open_module(L, "ko", native_funcs); }
