// Recording stand-in for the texture module: the dirty-row upload writes what it would
// send to the graphics call log.
#include "ko_texture2d.h"

#include <cstdio>

#include "ko_buffer.h"
#include "ko_gl.h"
#include "ko_modules.h"

void ko_texture2d::update_dirty() {
    if (!backing || backing->dirty_start >= backing->dirty_end || width <= 0 || pixel_size <= 0) return;
    int first = backing->dirty_start / pixel_size;
    int last = (backing->dirty_end - 1) / pixel_size;
    int first_row = first / width, last_row = last / width;
    char line[128];
    if (first_row == last_row)
        snprintf(line, sizeof(line), "// texture %u: sub image x %d y %d w %d h 1", texture_id, first % width,
                 first_row, last - first + 1);
    else
        snprintf(line, sizeof(line), "// texture %u: sub image x 0 y %d w %d h %d", texture_id, first_row, width,
                 last_row - first_row + 1);
    ko_log_gl(line);
    if (has_mipmap) {
        snprintf(line, sizeof(line), "// texture %u: generate mipmap", texture_id);
        ko_log_gl(line);
    }
}

void ko_open_texture2d_module(lua_State *L) { (void)L; }
