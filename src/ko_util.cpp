/*
 * Helpers for text, files, child processes, wildcards and argument lists, which keep no state
 * between calls. Functions that return text or file contents hand over a malloc'd, zero-terminated
 * block that the caller frees. Reading, writing and running a command report a failure both on
 * stderr and in the return value. Wildcard matches are appended to a vector in no fixed order and
 * sorted in a separate step; argument expansion does both for each pattern, then copies the result
 * into a C array that has its own release function.
 */
#include "ko_util.h"

#if !defined(_WIN32)  // the Windows forms are in ko_util_windows.cpp
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
extern char **environ;
#endif

// Copies exactly n bytes and adds the zero, so s need not be terminated. Returns null when memory
// runs out.
static char *copy_string(const char *s, size_t n) {
    char *c = (char *)malloc(n + 1);
    if (!c) return nullptr;
    memcpy(c, s, n);
    c[n] = 0;
    return c;
}

// ---- text ----

char *ko_format(const char *fmt, ...) {
    char *buf = (char *)malloc(KO_FORMAT_BUFFER_SIZE);
    if (!buf) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to KO_FORMAT_BUFFER_SIZE - 1 characters; the copy below then keeps only
    // the bytes in use.
    vsnprintf(buf, KO_FORMAT_BUFFER_SIZE, fmt, ap);
    va_end(ap);
    char *out = copy_string(buf, strlen(buf));
    free(buf);
    return out;
}

void ko_replchr(char *str, char from, char to) {
    for (char *c = str; *c; c++)
        if (*c == from) *c = to;
}

// One pass per pattern over the text as it stands: the search resumes after each
// inserted replacement, so a replacement is never searched for its own pattern,
// while later patterns do see it.
char *ko_replace_strings(const char *text, const char *const *pairs) {
    std::string cur = text;
    for (int i = 0; pairs[i]; i += 2) {
        const char *pattern = pairs[i];
        // The list ends at a null pattern. A null in a replacement's place also ends it: that last
        // pattern is deleted from the text, and the break below keeps i from stepping past the
        // terminator.
        const char *replacement = pairs[i + 1] ? pairs[i + 1] : "";
        size_t plen = strlen(pattern);
        if (plen == 0) continue;  // an empty pattern would match forever
        std::string out;
        size_t pos = 0;
        // Matches do not overlap: replacing "aa" by "b" in "aaa" finds one hit at 0, resumes at 2
        // and gives "ba".
        for (size_t hit; (hit = cur.find(pattern, pos, plen)) != std::string::npos; pos = hit + plen) {
            out.append(cur, pos, hit - pos);
            out += replacement;
        }
        out.append(cur, pos, std::string::npos);
        cur.swap(out);
        if (!pairs[i + 1]) break;
    }
    return copy_string(cur.data(), cur.size());
}

// ---- files ----

#if !defined(_WIN32)
bool ko_file_exists(const char *path) {
    // stat follows links, so a directory counts as existing and a link whose target is gone does
    // not.
    struct stat st;
    return stat(path, &st) == 0;
}

int ko_delete_file(const char *path) { return unlink(path); }
int ko_make_dir(const char *path) { return mkdir(path, 0770); }
int ko_delete_empty_dir(const char *path) { return rmdir(path); }

extern "C" FILE *ko_fopen(const char *path, const char *mode) { return fopen(path, mode); }

char *ko_read_file(const char *path, size_t *len) {
    if (len) *len = 0;
    // Non-blocking, so that a FIFO cannot hang the open; only regular files have a
    // size worth trusting.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Error: unable to open file %s\n", path);
        return nullptr;
    }
    struct stat st;
    // The open descriptor is examined, not the path, so the size belongs to the very file that is
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        fprintf(stderr, "Error: unable to read file %s\n", path);
        return nullptr;
    }
    size_t n = (size_t)st.st_size;
    if (len) *len = n;
    char *buf = (char *)malloc(n + 1);
    size_t got = 0;
    // read may deliver less than asked, so it repeats until n bytes are in. An early end, when the
    // file shrank meanwhile, counts as a failure; bytes added after the size was taken are not
    // read.
    while (buf && got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    if (!buf || got < n) {
        free(buf);
        if (len) *len = 0;
        fprintf(stderr, "Error: unable to read file %s\n", path);
        return nullptr;
    }
    buf[n] = 0;
    return buf;
}
#endif

static bool write_file(const char *path, const char *mode, const void *data, size_t len) {
    FILE *f = ko_fopen(path, mode);
    if (!f) {
        fprintf(stderr, "Error: unable to create file %s\n", path);
        return false;
    }
    // With len 0 data is not touched, so it may be null, and an empty file is still created.
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    // Buffered bytes fail only when flushed, so the close counts too.
    if (fclose(f) != 0) ok = false;
    if (!ok) fprintf(stderr, "Error writing to file %s\n", path);
    return ok;
}

bool ko_write_text_file(const char *path, const char *text) { return write_file(path, "w", text, strlen(text)); }

bool ko_write_bin_file(const char *path, const void *data, size_t len) { return write_file(path, "wb", data, len); }

// ---- commands ----

#if !defined(_WIN32)
bool ko_execute_shell_cmd(const char *const *argv) {
    // The joined line serves only the error messages. The program gets argv as it stands, with no
    // shell in between, so spaces and quotes in an argument need no escaping.
    std::string line;
    for (int i = 0; argv[i]; i++) {
        if (i) line += ' ';
        line += argv[i];
    }
    if (!argv[0]) {
        fprintf(stderr, "Error running shell command: %s\n", line.c_str());
        return false;
    }
    pid_t pid;
    // posix_spawnp returns its error number instead of setting errno, and looks argv[0] up on the
    // PATH when it has no slash.
    int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, (char *const *)argv, environ);
    int status = -1;
    if (err == 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    // Only a normal exit with code 0 is success; a child killed by a signal fails the first macro
    // test.
    if (err != 0 || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "Error running shell command: %s\n", line.c_str());
        return false;
    }
    return true;
}

// ---- wildcards ----

// Only * and ? are wildcards, as on Windows: "save[1].dat" names that file.
void ko_glob_add(std::vector<std::string> &paths, const char *pattern, int flags) {
    if (!strpbrk(pattern, "*?")) {
        struct stat st;
        if (stat(pattern, &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (flags & KO_GLOB_FILES_ONLY) return;
            std::string path = pattern;
            if ((flags & KO_GLOB_MARK_DIRS) && (path.empty() || path.back() != '/')) path += '/';
            paths.push_back(path);
        } else if (!(flags & KO_GLOB_FILES_ONLY) || S_ISREG(st.st_mode)) {
            paths.push_back(pattern);
        }
        return;
    }
    std::string escaped;
    for (const char *p = pattern; *p; p++) {
        // Brackets and backslashes are special to glob, so "save[1]*.dat" is passed as
        // "save\[1\]*.dat".
        if (*p == '[' || *p == ']' || *p == '\\') escaped += '\\';
        escaped += *p;
    }
    glob_t g;
    memset(&g, 0, sizeof(g));
    int gflags = GLOB_NOSORT | ((flags & KO_GLOB_MARK_DIRS) ? GLOB_MARK : 0);
    if (glob(escaped.c_str(), gflags, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            const char *p = g.gl_pathv[i];
            if (flags & KO_GLOB_FILES_ONLY) {
                struct stat st;
                // This stat follows links, so a link to a regular file is kept and one to a
                // directory is dropped.
                if (stat(p, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            }
            paths.push_back(p);
        }
    }
    globfree(&g);
}
#endif

// strcasecmp of the C locale, spelled out so that every platform sorts alike: the
// Windows runtime's _stricmp (mingw's strcasecmp) puts UTF-8 names ("öl") before "A".
static int ascii_casecmp(const char *a, const char *b) {
    for (;; a++, b++) {
        // Unsigned bytes put every UTF-8 lead byte after the ASCII letters: "öl" starts with 0xC3,
        // above 'a' (0x61).
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y || !x) return x - y;
    }
}

void ko_glob_sort(std::vector<std::string> &paths) {
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        int c = ascii_casecmp(a.c_str(), b.c_str());
        // Names that differ only in case, such as "A.txt" and "a.txt", fall back to byte order, so
        // the result does not depend on the order glob found them in.
        return c != 0 ? c < 0 : a < b;
    });
}

void ko_expand_args(int *argc, char ***argv) {
    // Each pattern is matched once and its result kept, so the count and the copy
    // cannot disagree when the directory changes meanwhile.
    std::vector<std::string> out;
    for (int i = 0; i < *argc; i++) {
        const char *arg = (*argv)[i];
        if (!strchr(arg, '*')) {
            out.push_back(arg);
            continue;
        }
        // Sorting each pattern's matches separately keeps the arguments in their given order. A
        // pattern that matches no regular file adds nothing, so the argument disappears.
        std::vector<std::string> matches;
        ko_glob_add(matches, arg, KO_GLOB_FILES_ONLY);
        ko_glob_sort(matches);
        out.insert(out.end(), matches.begin(), matches.end());
    }
    // The extra zeroed entry is the null that ends an argv array.
    char **v = (char **)calloc(out.size() + 1, sizeof(char *));
    if (!v) {
        *argc = 0;
        *argv = nullptr;
        return;
    }
    for (size_t i = 0; i < out.size(); i++) v[i] = copy_string(out[i].data(), out[i].size());
    *argc = (int)out.size();
    *argv = v;
}

void ko_free_expanded_args(int argc, char **argv) {
    if (!argv) return;
    for (int i = 0; i < argc; i++) free(argv[i]);
    free(argv);
}

#if defined(_WIN32)
void ko_pin_loaded_libraries() {}
#else
static int pin_library(struct dl_phdr_info *info, size_t, void *) {
    // RTLD_NOLOAD makes dlopen find only what is already loaded, and RTLD_NODELETE keeps it mapped
    // even after a later dlclose. Entries with an empty name, such as the main program's, are
    // skipped.
    if (info->dlpi_name && info->dlpi_name[0]) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

void ko_pin_loaded_libraries() { dl_iterate_phdr(pin_library, nullptr); }
#endif
