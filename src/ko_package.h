// data.pak: the project packed as one zip archive, and the routines through which a
// host reads a project resource from that archive or from the project directory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ko_zip.h"

struct SDL_RWops;

struct ko_package {
    char *path;  // a copy, for messages
    ko_zip_reader zip;
};

// Null with a new message "unable to open file <path>" on failure; the caller frees it.
ko_package *ko_open_package(const char *path, char **errmsg);
void ko_close_package(ko_package *pkg);
// The entry of exactly that name (case-sensitive) in a new buffer; null with a new
// message "unable to read entry <name> from package <path>" on failure, followed by
// ": " and the reader's reason when the entry is there but cannot be read.
char *ko_read_package_resource(ko_package *pkg, const char *name, int *len, char **errmsg);
bool ko_package_resource_exists(ko_package *pkg, const char *name);

// A byte source read to its end: read returns the bytes it stored, 0 at the end or
// on an error.
struct ko_resource_stream {
    size_t (*read)(void *ctx, void *dst, size_t n);
    void *ctx;
};
// Reads a stream to its end. expected_size is what the file system reported
// (below 1: unknown); fewer bytes than that is a failed read, with the new message
// "unable to read file <path>".
char *ko_read_resource_stream(const ko_resource_stream &in, int64_t expected_size, const char *path, int *len,
                              char **errmsg);
char *ko_file_read_message(const char *path);

// The desktop host's loose files (ko_package_sdl.cpp, not in the mobile builds).
// A whole regular file of at most INT_MAX bytes; null with a new message
// "unable to read file <path>" otherwise.
char *ko_read_file_resource(const char *path, int *len, char **errmsg);
// The stream reader over an SDL stream, which it closes.
char *ko_read_resource_stream(SDL_RWops *rw, int64_t expected_size, const char *path, int *len, char **errmsg);
// The host's resource rule: "@<path>" is a file-system path; any other name is an
// exact entry of the open package or, without one, a file under data_dir.
char *ko_read_project_resource(ko_package *pkg, const char *data_dir, const char *name, int *len, char **errmsg);
