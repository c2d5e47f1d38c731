// Recording stand-in for the vertex-buffer module: each upload the real module would
// make is written to the graphics call log, so the buffer flush rules can be checked.
#include "ko_vbo.h"

#include <cstdio>

#include "ko_buffer.h"
#include "ko_gl.h"
#include "ko_modules.h"
#include "ko_userdata.h"

static unsigned int next_standin_id = 1;

void ko_vbo::init(int t) {
    slots[0] = {0, -1, -1, -1};
    target = t;
}

void ko_vbo::update_dirty(ko_buffer *buffer) {
    ko_vbo_slot &s = slots[0];
    char line[128];
    if (s.buffer_id == 0) {
        s.buffer_id = next_standin_id++;
        s.dirty_start = 0;
        s.dirty_end = buffer->size;
        snprintf(line, sizeof(line), "// vbo %u target %d: set data %d bytes", s.buffer_id, target, buffer->size);
    } else {
        s.dirty_start = buffer->dirty_start;
        s.dirty_end = buffer->dirty_end;
        snprintf(line, sizeof(line), "// vbo %u target %d: sub data [%d, %d)", s.buffer_id, target, s.dirty_start,
                 s.dirty_end);
    }
    s.frame = 0;
    ko_log_gl(line);
}

unsigned int ko_vbo::get_latest_id() { return slots[0].buffer_id; }

void ko_vbo::delete_vbo_slots() {
    if (slots[0].buffer_id == 0) return;
    char line[64];
    snprintf(line, sizeof(line), "// vbo %u target %d: delete", slots[0].buffer_id, target);
    ko_log_gl(line);
    slots[0] = {0, -1, -1, -1};
}

static int vbo_gc(lua_State *L) {
    ko_vbo *v = (ko_vbo *)lua_touserdata(L, 1);
    if (v) v->delete_vbo_slots();
    return 0;
}

void ko_open_vbo_module(lua_State *L) {
    lua_newtable(L);
    lua_pushcfunction(L, vbo_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_metatable(L, "vbo", KO_VBO_MT, 0);
}
