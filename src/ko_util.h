// Small file and text helpers shared by the hosts, the tools and a few modules.
// Strings they return are allocated with malloc and owned by the caller.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ko_printf_like.h"

#define KO_FORMAT_BUFFER_SIZE 51200

char *ko_format(const char *fmt, ...) KO_PRINTF_LIKE(1, 2);
bool ko_file_exists(const char *path);
void ko_replchr(char *str, char from, char to);
// pairs: {pattern1, replacement1, pattern2, replacement2, ..., nullptr}.
char *ko_replace_strings(const char *text, const char *const *pairs);
int ko_delete_file(const char *path);
int ko_make_dir(const char *path);
int ko_delete_empty_dir(const char *path);
extern "C" FILE *ko_fopen(const char *path, const char *mode);
// The whole file plus one NUL byte (not counted in *len); null on failure.
char *ko_read_file(const char *path, size_t *len);
bool ko_write_text_file(const char *path, const char *text);
bool ko_write_bin_file(const char *path, const void *data, size_t len);

// Runs argv[0] (looked up on PATH) with the null-terminated argument vector, no
// shell in between, and waits; true when it exits with status 0. On Windows the
// arguments are quoted so that the child's C runtime splits them back unchanged.
bool ko_execute_shell_cmd(const char *const *argv);

// Wildcard arguments: every argument holding "*" is replaced by the regular files
// it matches, sorted without regard to case; one that matches nothing is dropped.
// The new vector (null-terminated) is the caller's; the old one is left alone.
void ko_expand_args(int *argc, char ***argv);
void ko_free_expanded_args(int argc, char **argv);

// The wildcard matcher under ko_expand_args, for other callers too.
enum {
    KO_GLOB_FILES_ONLY = 1,  // drop everything that is not a regular file
    KO_GLOB_MARK_DIRS = 2,   // directories end in "/"
};
void ko_glob_add(std::vector<std::string> &paths, const char *pattern, int flags);
// Case-insensitive byte order; equal strings end up side by side.
void ko_glob_sort(std::vector<std::string> &paths);

// Keeps every library loaded now loaded for the rest of the process. SDL_Quit unloads
// the GL driver, and a leak checker then reports what the driver still held as lost;
// sanitizer builds call this before SDL_Quit.
void ko_pin_loaded_libraries();
