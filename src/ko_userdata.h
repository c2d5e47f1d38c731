// The base record of every engine object a script can hold, numbered metatables with
// single inheritance, type checks, and native or script-written properties.
#pragma once
#include <cstdint>
#include <new>

#include "ko_lua.h"

enum ko_metatable_id {
    KO_WINDOW_MT = 29,
    KO_PROGRAM_MT = 30,
    KO_TEXTURE2D_MT = 31,
    KO_VBO_MT = 32,
    KO_FRAMEBUFFER_MT = 33,
    KO_IMAGE_BUFFER_MT = 34,
    KO_SCENE_NODE_MT = 35,
    KO_WRAP_NODE_MT = 36,
    KO_PROGRAM_NODE_MT = 37,
    KO_BIND_MT = 38,
    KO_READ_UNIFORM_MT = 39,
    KO_TRANSLATE_MT = 40,
    KO_SCALE_MT = 41,
    KO_ROTATE_MT = 42,
    KO_TRANSFORM_MT = 43,
    KO_LOOKAT_MT = 44,
    KO_BILLBOARD_MT = 45,
    KO_BLEND_MT = 46,
    KO_DEPTH_TEST_MT = 47,
    KO_STENCIL_TEST_MT = 48,
    KO_VIEWPORT_MT = 49,
    KO_COLOR_MASK_MT = 50,
    KO_CULL_FACE_MT = 51,
    KO_CULL_SPHERE_MT = 52,
    KO_CULL_BOX_MT = 53,
    KO_DRAW_NODE_MT = 54,
    KO_PASS_FILTER_MT = 55,
    KO_TAG_SEARCH_RESULT_MT = 56,
    KO_AUDIO_BUFFER_MT = 57,
    KO_AUDIO_NODE_MT = 58,
    KO_GAIN_NODE_MT = 59,
    KO_LOWPASS_FILTER_NODE_MT = 60,
    KO_HIGHPASS_FILTER_NODE_MT = 61,
    KO_TRACK_NODE_MT = 62,
    KO_AUDIO_STREAM_NODE_MT = 63,
    KO_OSCILLATOR_NODE_MT = 64,
    KO_SPECTRUM_NODE_MT = 65,
    KO_CAPTURE_NODE_MT = 66,
    KO_BUFFER_DATA_ALLOCATOR_MT = 67,
    KO_BUFFER_MT = 68,
    KO_BUFFER_GC_MT = 69,
    KO_VIEW_MT = 70,
    KO_F32_VIEW_MT = 71,
    KO_F64_VIEW_MT = 72,
    KO_U8_VIEW_MT = 73,
    KO_I8_VIEW_MT = 74,
    KO_U8N_VIEW_MT = 75,
    KO_I8N_VIEW_MT = 76,
    KO_U16_VIEW_MT = 77,
    KO_I16_VIEW_MT = 78,
    KO_U16E_VIEW_MT = 79,
    KO_U16N_VIEW_MT = 80,
    KO_I16N_VIEW_MT = 81,
    KO_U32_VIEW_MT = 82,
    KO_I32_VIEW_MT = 83,
    KO_U32E_VIEW_MT = 84,
    // 85 is not assigned
    KO_VEC2_MT = 86,
    KO_VEC3_MT = 87,
    KO_VEC4_MT = 88,
    KO_MAT2_MT = 89,
    KO_MAT3_MT = 90,
    KO_MAT4_MT = 91,
    KO_QUAT_MT = 92,
    KO_HTTP_REQUEST_MT = 93,
    KO_SOCKET_MT = 94,
    KO_RAND_MT = 95,
    KO_IAP_PRODUCT_MT = 96,
    KO_WEBVIEW_MT = 97,
};

// freelist of an object whose field table holds its one ref and is shared with other
// objects holding the same value: its first change gives the object its own copy.
#define KO_SHARED_FIELDS (-1)

struct ko_nonatomic_userdata {
    int32_t num_refs;  // -1 until the field table exists
    int32_t freelist;  // head of the chain of released slots, 0 = empty, or KO_SHARED_FIELDS

    ko_nonatomic_userdata() : num_refs(-1), freelist(0) {}
    virtual void force_vtable() {}

    void push(lua_State *L);
    // Pushes the field table to change it (made, or copied from a shared one, first).
    void pushuservalue(lua_State *L);
    int ref(lua_State *L, int idx);
    void unref(lua_State *L, int ref);
    void reref(lua_State *L, int ref, int idx);
    void pushref(lua_State *L, int ref);
};

struct ko_property {
    int (*getter)(lua_State *L, void *obj);  // pushes exactly one value
    int (*setter)(lua_State *L, void *obj);  // new value at stack index 3; null = read-only
};

// Pushes the full userdata whose payload begins at p, with no table lookup.
void lua_unsafe_pushuserdata(lua_State *L, void *p);
// Checks once per state that the push above agrees with the VM; aborts otherwise.
void ko_verify_unsafe_pushuserdata(lua_State *L);
// True when type tests read the metatable from the userdata's header (found by the
// check above; KO_API_TYPE_TESTS set asks the API instead, for tests).
bool ko_fast_type_tests();

void *ko_set_metatable(lua_State *L, void *obj, int id);
void ko_push_metatable(lua_State *L, int id);
void ko_register_metatable(lua_State *L, const char *name, int id, int parent_id);
int ko_get_type(lua_State *L, int idx);
const char *ko_get_typename(lua_State *L, int type);
void *ko_check_metatable_id(lua_State *L, int id, int idx);
void *ko_check_metatable_id_no_err(lua_State *L, int id, int idx);
void ko_register_property(lua_State *L, const char *name, const ko_property *prop);
// Marks prop as a property of type id that the module stores in objects' own field
// tables (per-object properties); only such records are honoured there.
void ko_register_field_property(const ko_property *prop, int id);
void ko_set_default_index_func(lua_State *L);
void ko_set_default_newindex_func(lua_State *L);
int ko_default_index_func(lua_State *L);
int ko_default_newindex_func(lua_State *L);
void ko_open_userdata_module(lua_State *L);

// Makes a userdata of type T, constructs it and gives it metatable id.
template <typename T, typename... Args>
T *ko_new_object(lua_State *L, int id, Args &&...args) {
    void *mem = lua_newuserdata(L, sizeof(T));
    T *obj = new (mem) T(static_cast<Args &&>(args)...);
    ko_set_metatable(L, obj, id);
    return obj;
}
