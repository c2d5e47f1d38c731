// Byte buffers shared by scripts and native modules, with the byte range changed since
// the last upload, their GPU mirrors, and a pool for short-lived buffers.
#pragma once
#include <climits>
#include <cstdint>

#include "ko_lua.h"
#include "ko_lua_array.h"
#include "ko_userdata.h"

struct ko_vbo;
struct ko_texture2d;

enum ko_buffer_usage {
    KO_BUFFER_USAGE_STREAM = 0,
    KO_BUFFER_USAGE_STATIC = 1,
    KO_BUFFER_USAGE_DYNAMIC = 2,
};

enum ko_buffer_storage {
    KO_BUFFER_MALLOC = 0,
    KO_BUFFER_POOLED = 1,
    KO_BUFFER_INLINE = 2,
};

struct ko_buffer : ko_nonatomic_userdata {
    int32_t size;
    uint32_t made;  // when its separately allocated bytes were taken: the newest are reused first
    uint8_t *data;
    ko_vbo *arraybuf;
    ko_vbo *elembuf;
    ko_texture2d *texture;
    int32_t dirty_start;
    int32_t dirty_end;
    uint32_t version;
    int32_t storage;
    const char *origin;
    ko_buffer_usage usage;
    bool audio_shared;  // read by the audio thread: bytes are released under the audio lock

    ko_buffer()
        : size(0), made(0), data(nullptr), arraybuf(nullptr), elembuf(nullptr), texture(nullptr), dirty_start(INT_MAX),
          dirty_end(0), version(1), storage(KO_BUFFER_INLINE), origin("anonymous buffer"),
          usage(KO_BUFFER_USAGE_STATIC), audio_shared(false) {}

    bool is_dirty() const { return dirty_start < dirty_end; }
    // An empty pair [s, e) with s >= e widens nothing.
    void widen_dirty(int32_t s, int32_t e) {
        if (s >= e) return;
        if (s < dirty_start) dirty_start = s;
        if (e > dirty_end) dirty_end = e;
    }
    void update_if_dirty();
    void create_arraybuf(lua_State *L);
    void create_elembuf(lua_State *L);
    void free_data();
};

// Pushes a new zero-filled, wholly dirty buffer (a pool buffer inside a pool run).
ko_buffer *ko_push_new_buffer_and_init(lua_State *L, int size);
// The same without the zero fill, for callers that write every byte before any script
// can read one.
ko_buffer *ko_push_new_buffer(lua_State *L, int size, bool zero_fill);
// Pushes a clean buffer that adopts data (from malloc, size bytes); never pooled.
ko_buffer *ko_push_new_buffer_with_data(lua_State *L, int size, void *data);
ko_buffer *ko_check_buffer(lua_State *L, int idx);
uint8_t *ko_check_buffer_data(lua_State *L, ko_buffer *b);

// Bytes of separately allocated buffer data currently alive.
int64_t ko_total_buffer_malloc_bytes();

struct ko_pooled_buffer_slot {
    ko_buffer *buffer;  // null for a run marker
    int32_t ref;        // the allocator's slot for the buffer, or the marker's saved pool_top
};

struct ko_buffer_data_allocator : ko_nonatomic_userdata {
    ko_lua_array<ko_pooled_buffer_slot> slots;
    uint8_t *pool;
    int32_t pool_capacity;
    int32_t pool_top;
    int32_t high_water;

    ko_buffer_data_allocator() : slots(this), pool(nullptr), pool_capacity(0), pool_top(0), high_water(0) {}
};

ko_buffer_data_allocator *get_buffer_data_allocator(lua_State *L);

// Base64 (RFC 4648 alphabet, padded, no line breaks).
// In 64 bits: the length of a buffer near INT_MAX bytes does not fit an int.
int64_t ko_base64_encoded_length(int64_t n);
void ko_base64_encode(const uint8_t *in, int n, char *out);
// Decoded size of a text whose length is a multiple of 4.
int ko_base64_decoded_size(const char *in, int len);
// Decodes into out (size bytes); returns the index of the first invalid character, or -1.
int ko_base64_decode(const char *in, int len, uint8_t *out, int size);

void ko_open_buffer_module(lua_State *L);
