// Platform services behind small script functions: the open-file dialog and the
// crash-safe file write of the save functions.
#pragma once
#include <cstddef>
#include <string>

#include "ko_lua.h"

enum ko_save_result {
    KO_SAVE_OK = 0,
    KO_SAVE_OPEN_FAILED = 1,
    KO_SAVE_WRITE_FAILED = 2,
};

// Writes path.tmp, flushes it to the disk and renames it over path, so that path
// always holds a whole old or a whole new text. On failure the temporary file is
// removed, path is untouched and reason holds the system's text.
ko_save_result ko_write_file_replacing(const char *path, const void *data, size_t len, std::string *reason);
