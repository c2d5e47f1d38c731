// GPU copies of byte buffers used as vertex arrays or indices: the whole buffer the
// first time, afterwards only the bytes changed since the last flush.
#pragma once
#include "ko_gl.h"
#include "ko_lua.h"

struct ko_buffer;

struct ko_vbo_slot {
    unsigned int buffer_id;  // 0 = none yet
    int frame;               // render counter at the last upload, -1 = never
    int dirty_start;         // byte range of the last upload, -1 / -1 after init or release
    int dirty_end;
};

// A plain record in a Lua userdata (metatable "vbo"); the owning buffer keeps it alive.
struct ko_vbo {
    ko_vbo_slot slots[1];
    ko_buffer_target target;

    void init(int target);
    // Uploads the buffer's dirty range (all of it the first time). The caller resets
    // the range afterwards, so every call uploads, even a second one in one render.
    void update_dirty(ko_buffer *buffer);
    unsigned int get_latest_id();
    void delete_vbo_slots();
};
