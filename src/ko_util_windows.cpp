// The Windows forms of the file helpers in ko_util.cpp. Paths arrive as UTF-8 and
// go to the wide-character calls: the narrow ones read the ANSI code page, so any
// name outside it would be missing.
#include <windows.h>

#include <sys/stat.h>
#include <direct.h>
#include <io.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_util.h"
#include "ko_windows.h"

// A path that does not convert fails like a missing one.
template <typename F>
static int with_wide_path(const char *path, F call) {
    wchar_t *w = utf8_to_wide(path);
    if (!w) {
        errno = ENOENT;
        return -1;
    }
    int r = call(w);
    free(w);
    return r;
}

// ---- files ----

bool ko_file_exists(const char *path) {
    return with_wide_path(path, [](const wchar_t *w) {
               struct _stat64 st;
               return _wstat64(w, &st);
           }) == 0;
}

int ko_delete_file(const char *path) { return with_wide_path(path, _wunlink); }
int ko_make_dir(const char *path) { return with_wide_path(path, _wmkdir); }
int ko_delete_empty_dir(const char *path) { return with_wide_path(path, _wrmdir); }

extern "C" FILE *ko_fopen(const char *path, const char *mode) {
    wchar_t *wpath = utf8_to_wide(path);
    wchar_t *wmode = utf8_to_wide(mode);
    FILE *f = nullptr;
    if (wpath && wmode)
        f = _wfopen(wpath, wmode);
    else
        errno = ENOENT;
    free(wpath);
    free(wmode);
    return f;
}

char *ko_read_file(const char *path, size_t *len) {
    if (len) *len = 0;
    FILE *f = ko_fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "Error: unable to open file %s\n", path);
        return nullptr;
    }
    long long size = -1;
    if (_fseeki64(f, 0, SEEK_END) == 0) size = _ftelli64(f);
    if (size < 0 || _fseeki64(f, 0, SEEK_SET) != 0) {
        fclose(f);
        fprintf(stderr, "Error: unable to read file %s\n", path);
        return nullptr;
    }
    size_t n = (size_t)size;
    if (len) *len = n;
    char *buf = (char *)malloc(n + 1);
    size_t got = buf ? fread(buf, 1, n, f) : 0;
    fclose(f);
    if (!buf || got < n) {
        free(buf);
        if (len) *len = 0;
        fprintf(stderr, "Error: unable to read file %s\n", path);
        return nullptr;
    }
    buf[n] = 0;
    return buf;
}

// ---- commands ----

// One argument as the C runtime's splitter (and CommandLineToArgvW) reads it back:
// backslashes count only before a quote, so those and the ones before the closing
// quote are doubled.
static void append_quoted(std::string &line, const char *arg) {
    if (*arg && !strpbrk(arg, " \t\n\v\"")) {
        line += arg;
        return;
    }
    line += '"';
    for (const char *p = arg;; p++) {
        size_t backslashes = 0;
        while (*p == '\\') {
            backslashes++;
            p++;
        }
        if (!*p) {
            line.append(backslashes * 2, '\\');
            break;
        }
        if (*p == '"')
            line.append(backslashes * 2 + 1, '\\');
        else
            line.append(backslashes, '\\');
        line += *p;
    }
    line += '"';
}

bool ko_execute_shell_cmd(const char *const *argv) {
    std::string line;
    for (int i = 0; argv[i]; i++) {
        if (i) line += ' ';
        append_quoted(line, argv[i]);
    }
    wchar_t *wline = argv[0] ? utf8_to_wide(line.c_str()) : nullptr;
    bool ok = false;
    if (wline) {
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        // The application name stays null so that the first token is looked up on
        // the search path, as posix_spawnp does.
        if (CreateProcessW(nullptr, wline, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            DWORD status = 1;
            if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(pi.hProcess, &status))
                ok = status == 0;
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        free(wline);
    }
    if (!ok) fprintf(stderr, "Error running shell command: %s\n", line.c_str());
    return ok;
}

// ---- wildcards ----

// FindFirstFileW matches the last component only and gives bare names, so each is
// put back behind the directory part of the pattern, converted to UTF-8.
void ko_glob_add(std::vector<std::string> &paths, const char *pattern, int flags) {
    wchar_t *wpattern = utf8_to_wide(pattern);
    if (!wpattern) return;
    const char *last = pattern;
    for (const char *p = pattern; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
    std::string dir(pattern, (size_t)(last - pattern));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wpattern, &fd);
    free(wpattern);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t *name = fd.cFileName;
        if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
        bool is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_dir && (flags & KO_GLOB_FILES_ONLY)) continue;
        char *utf8 = wide_to_utf8(name);
        if (!utf8) continue;
        std::string path = dir + utf8;
        free(utf8);
        if (is_dir && (flags & KO_GLOB_MARK_DIRS)) path += '/';
        paths.push_back(path);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}
