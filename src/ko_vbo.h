// GPU copies of byte buffers used as vertex arrays or indices.
// Recording stand-in: uploads are written to the graphics call log instead of the GPU
// until the graphics layer exists; the record and its dirty-range rules are the real ones.
#pragma once
#include "ko_lua.h"

struct ko_buffer;

struct ko_vbo_slot {
    unsigned int buffer_id;  // 0 = none yet
    int frame;               // render counter at the last upload, -1 = never
    int dirty_start;         // byte range of the last upload, -1 / -1 after init or release
    int dirty_end;
};

struct ko_vbo {
    ko_vbo_slot slots[1];
    int target;  // 0 array buffer, 1 element array buffer

    void init(int target);
    void update_dirty(ko_buffer *buffer);
    unsigned int get_latest_id();
    void delete_vbo_slots();
};
