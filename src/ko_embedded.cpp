/*
 * Finds an embedded file by exact name in a table ended by a null name.
 */
#include "ko_embedded.h"

#include <cstring>

const ko_embedded_file *ko_get_embedded_file(const char *name) {
    for (const ko_embedded_file *f = ko_embedded_files; f->name; f++)
        if (strcmp(f->name, name) == 0) return f;
    return nullptr;
}
