// The desktop host's side of resource reading: loose files through SDL's file
// streams (UTF-8 paths on every desktop system) and the "@path" / package / data
// directory rule. Mobile hosts read their resources their own way.
#include <SDL.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_package.h"

#if defined(_WIN32)
static const char dir_sep = '\\';
#else
static const char dir_sep = '/';
#endif

static size_t rwops_read(void *ctx, void *dst, size_t n) { return SDL_RWread((SDL_RWops *)ctx, dst, 1, n); }

char *ko_read_resource_stream(SDL_RWops *rw, int64_t expected_size, const char *path, int *len, char **errmsg) {
    ko_resource_stream in = {rwops_read, rw};
    char *data = ko_read_resource_stream(in, expected_size, path, len, errmsg);
    SDL_RWclose(rw);
    return data;
}

char *ko_read_file_resource(const char *path, int *len, char **errmsg) {
    *errmsg = nullptr;
    // Only regular files: a directory opens fine on some systems, reports a
    // nonsense size and reads nothing.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
        *errmsg = ko_file_read_message(path);
        return nullptr;
    }
    SDL_RWops *rw = SDL_RWFromFile(path, "rb");
    if (!rw) {
        *errmsg = ko_file_read_message(path);
        return nullptr;
    }
    return ko_read_resource_stream(rw, (int64_t)st.st_size, path, len, errmsg);
}

char *ko_read_project_resource(ko_package *pkg, const char *data_dir, const char *name, int *len, char **errmsg) {
    *errmsg = nullptr;
    if (name[0] == '@') return ko_read_file_resource(name + 1, len, errmsg);
    // With an archive open, a plain name never reaches the disk.
    if (pkg) return ko_read_package_resource(pkg, name, len, errmsg);
    size_t n = strlen(data_dir) + strlen(name) + 2;
    char *path = (char *)malloc(n);
    if (path) snprintf(path, n, "%s%c%s", data_dir, dir_sep, name);
    if (!path) {
        *errmsg = ko_file_read_message(name);
        return nullptr;
    }
    char *data = ko_read_file_resource(path, len, errmsg);
    free(path);
    return data;
}
