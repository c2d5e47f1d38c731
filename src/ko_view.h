// Typed, strided views over byte buffers: element types, the view record, conversions
// between stored components and Lua numbers, and the view metatables.
#pragma once
#include <cstdint>

#include "ko_buffer.h"
#include "ko_lua.h"
#include "ko_userdata.h"

enum ko_buffer_view_type {
    KO_FLOAT = 0,
    KO_DOUBLE = 1,
    KO_UBYTE = 2,
    KO_BYTE = 3,
    KO_UBYTE_NORM = 4,
    KO_BYTE_NORM = 5,
    KO_USHORT = 6,
    KO_SHORT = 7,
    KO_USHORT_ELEM = 8,
    KO_USHORT_NORM = 9,
    KO_SHORT_NORM = 10,
    KO_UINT = 11,
    KO_INT = 12,
    KO_UINT_ELEM = 13,
    KO_NUM_VIEW_TYPES = 14,
};

#define KO_VIEW_TYPE_ENUM 98
#define KO_VIEW_ELEMENT_TYPE_ENUM 99

struct ko_view_type_info {
    const char *name;
    int32_t size;
    bool normalized;
    ko_buffer_view_type type;
    bool can_be_gl_attrib;
    int gl_client_type;  // ko_attribute_client_type of the graphics interface
    double (*num_reader)(const uint8_t *p);
};

extern const ko_view_type_info ko_view_type_infos[KO_NUM_VIEW_TYPES];

struct ko_buffer_view : ko_nonatomic_userdata {
    ko_buffer_view_type type;
    int32_t components;
    ko_buffer *buffer;
    int32_t buffer_ref;
    int32_t offset;
    int32_t stride;
    int32_t size;
    uint32_t max_elem;
    uint32_t max_elem_version;

    ko_buffer_view()
        : type(KO_NUM_VIEW_TYPES), components(0), buffer(nullptr), buffer_ref(LUA_NOREF), offset(0), stride(0),
          size(0), max_elem(0), max_elem_version(0) {}

    bool is_normalized() const { return ko_view_type_infos[type].normalized; }
    bool can_be_gl_attrib() const { return ko_view_type_infos[type].can_be_gl_attrib; }
    int gl_client_type() const { return ko_view_type_infos[type].gl_client_type; }
    int32_t element_size() const { return components * ko_view_type_infos[type].size; }
    void update_max_elem_if_required();
};

// The conversions of one stored component (p need not be aligned).
double ko_view_read_component(ko_buffer_view_type type, const uint8_t *p);
void ko_view_write_component(ko_buffer_view_type type, uint8_t *p, double d);

// How many elements fit: 0 when the first one does not, else room / stride + 1.
int64_t ko_view_max_count(int64_t buffer_size, int64_t offset, int64_t stride, int64_t element_size);

int ko_create_buffer_view(lua_State *L);
ko_buffer_view *ko_new_buffer_view(lua_State *L, ko_buffer_view_type type, int components);
ko_buffer_view *ko_check_buffer_view(lua_State *L, int idx);

void ko_open_view_module(lua_State *L);
