#include "ko_vbo.h"

#include "ko_buffer.h"
#include "ko_modules.h"
#include "ko_renderer.h"
#include "ko_userdata.h"

void ko_vbo::init(int t) {
    slots[0] = {0, -1, -1, -1};
    target = (ko_buffer_target)t;
}

static int current_render() { return ko_global_render_state ? ko_global_render_state->render_count : 0; }

void ko_vbo::update_dirty(ko_buffer *buffer) {
    ko_vbo_slot &s = slots[0];
    int current = current_render();
    // A second upload in one render (the buffer changed again after an earlier flush)
    // goes ahead: the caller clears the dirty range either way, so a refusal would
    // lose the change. OpenGL orders it after the draws already issued.
    if (s.buffer_id == 0) {
        s.buffer_id = ko_create_buffer_object();
        s.frame = current;
        s.dirty_start = 0;
        s.dirty_end = buffer->size;
        ko_bind_buffer(target, s.buffer_id);
        ko_set_buffer_data(target, buffer->size, buffer->data, KO_BUFFER_USAGE_STATIC);
        return;
    }
    int start = buffer->dirty_start < 0 ? 0 : buffer->dirty_start;
    int end = buffer->dirty_end > buffer->size ? buffer->size : buffer->dirty_end;
    ko_bind_buffer(target, s.buffer_id);
    if (start < end) ko_set_buffer_sub_data(target, start, end - start, buffer->data + start);
    s.frame = current;
    s.dirty_start = start;
    s.dirty_end = end;
}

unsigned int ko_vbo::get_latest_id() { return slots[0].buffer_id; }

void ko_vbo::delete_vbo_slots() {
    ko_vbo_slot &s = slots[0];
    if (s.buffer_id == 0) return;
    ko_bind_buffer(target, 0);
    ko_delete_buffer(s.buffer_id);
    s = {0, -1, -1, -1};
}

static int vbo_gc(lua_State *L) {
    ko_vbo *v = (ko_vbo *)ko_check_metatable_id(L, KO_VBO_MT, 1);
    v->delete_vbo_slots();
    return 0;
}

void ko_open_vbo_module(lua_State *L) {
    lua_newtable(L);
    lua_pushcfunction(L, vbo_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_metatable(L, "vbo", KO_VBO_MT, 0);
}
