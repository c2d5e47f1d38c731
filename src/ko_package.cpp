#include "ko_package.h"


#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static char *new_message(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    char *m = (char *)malloc((size_t)n + 1);
    if (!m) return nullptr;
    va_start(ap, fmt);
    vsnprintf(m, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return m;
}

// ---- the package ----

ko_package *ko_open_package(const char *path, char **errmsg) {
    *errmsg = nullptr;
    ko_package *pkg = new ko_package();
    const char *reason = nullptr;
    if (!ko_zip_open(&pkg->zip, path, &reason)) {
        delete pkg;
        // Formats this reader refuses on purpose are named; anything else is just unreadable.
        if (strstr(reason, "not supported"))
            *errmsg = new_message("unable to open file %s: %s", path, reason);
        else
            *errmsg = new_message("unable to open file %s", path);
        return nullptr;
    }
    pkg->path = strdup(path);
    return pkg;
}

void ko_close_package(ko_package *pkg) {
    if (!pkg) return;
    ko_zip_close(&pkg->zip);
    free(pkg->path);
    delete pkg;
}

char *ko_read_package_resource(ko_package *pkg, const char *name, int *len, char **errmsg) {
    *errmsg = nullptr;
    long i = ko_zip_locate(&pkg->zip, name);
    size_t size = 0;
    const char *reason = nullptr;
    // A resource's length is an int.
    char *data = i < 0 ? nullptr : ko_zip_extract_to_heap_within(&pkg->zip, (size_t)i, INT_MAX, &size, &reason);
    if (!data) {
        // An entry that is there but cannot be read says why.
        if (reason)
            *errmsg = new_message("unable to read entry %s from package %s: %s", name, pkg->path, reason);
        else
            *errmsg = new_message("unable to read entry %s from package %s", name, pkg->path);
        return nullptr;
    }
    *len = (int)size;
    return data;
}

bool ko_package_resource_exists(ko_package *pkg, const char *name) { return ko_zip_locate(&pkg->zip, name) >= 0; }

// ---- loose files ----

char *ko_file_read_message(const char *path) {
    char buf[1024];
    snprintf(buf, sizeof(buf), "unable to read file %s", path);
    return strdup(buf);
}

char *ko_read_resource_stream(const ko_resource_stream &in, int64_t expected_size, const char *path, int *len,
                              char **errmsg) {
    *errmsg = nullptr;
    if (expected_size > INT_MAX) {
        *errmsg = ko_file_read_message(path);
        return nullptr;
    }
    size_t cap = expected_size >= 1 ? (size_t)expected_size : 1024;
    size_t n = 0;
    char *buf = (char *)malloc(cap);
    bool ok = buf != nullptr;
    while (ok) {
        if (n < cap) {
            size_t got = in.read(in.ctx, buf + n, cap - n);
            if (got == 0) break;
            n += got;
            continue;
        }
        // Full: probe for more before growing, so a file of the expected size is
        // not copied into a buffer twice its size.
        char probe[4096];
        size_t got = in.read(in.ctx, probe, sizeof(probe));
        if (got == 0) break;
        if (n + got > INT_MAX) {
            ok = false;
            break;
        }
        size_t new_cap = cap * 2 > INT_MAX ? (size_t)INT_MAX : cap * 2;
        if (new_cap < n + got) new_cap = n + got;
        char *grown = (char *)realloc(buf, new_cap);
        if (!grown) {
            ok = false;
            break;
        }
        buf = grown;
        cap = new_cap;
        memcpy(buf + n, probe, got);
        n += got;
    }
    // A short read (an error, or a file that shrank) must not pass as a whole resource.
    if (!ok || (expected_size > 0 && (int64_t)n < expected_size)) {
        free(buf);
        *errmsg = ko_file_read_message(path);
        return nullptr;
    }
    *len = (int)n;
    return buf;
}

