#include "ko_buffer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_host.h"
#include "ko_modules.h"
#include "ko_texture2d.h"
#include "ko_vbo.h"
#include "ko_view.h"


#define KO_BUFFER_USAGE_ENUM 100

// 64-bit: more than 2 GB of buffer data can be alive at once.
static int64_t total_buffer_malloc_bytes = 0;

int64_t ko_total_buffer_malloc_bytes() { return total_buffer_malloc_bytes; }

// ---- Base64 ----

static const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int64_t ko_base64_encoded_length(int64_t n) { return 4 * ((n + 2) / 3); }

void ko_base64_encode(const uint8_t *in, int n, char *out) {
    int i = 0, o = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
        out[o++] = base64_alphabet[(v >> 18) & 63];
        out[o++] = base64_alphabet[(v >> 12) & 63];
        out[o++] = base64_alphabet[(v >> 6) & 63];
        out[o++] = base64_alphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = (uint32_t)in[i] << 16;
        out[o++] = base64_alphabet[(v >> 18) & 63];
        out[o++] = base64_alphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8);
        out[o++] = base64_alphabet[(v >> 18) & 63];
        out[o++] = base64_alphabet[(v >> 12) & 63];
        out[o++] = base64_alphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
}

int ko_base64_decoded_size(const char *in, int len) {
    if (len <= 0) return 0;
    int size = len / 4 * 3;
    if (in[len - 1] == '=') size--;
    if (len >= 2 && in[len - 2] == '=') size--;
    return size;
}

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

int ko_base64_decode(const char *in, int len, uint8_t *out, int size) {
    int o = 0;
    for (int i = 0; i + 3 < len; i += 4) {
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            int d = base64_value(in[i + k]);
            if (d < 0) return i + k;
            v = (v << 6) | (uint32_t)d;
        }
        out[o] = (uint8_t)(v >> 16);
        if (o + 1 < size) out[o + 1] = (uint8_t)(v >> 8);
        if (o + 2 < size) out[o + 2] = (uint8_t)v;
        o += 3;
    }
    return -1;
}

// ---- the buffer record ----

void ko_buffer::update_if_dirty() {
    if (!data || dirty_start >= dirty_end) return;
    if (arraybuf) arraybuf->update_dirty(this);
    if (elembuf) elembuf->update_dirty(this);
    if (texture) texture->update_dirty();
    dirty_start = INT_MAX;
    dirty_end = 0;
    version++;
}

static ko_vbo *create_mirror(lua_State *L, ko_buffer *b, int target) {
    ko_vbo *v = (ko_vbo *)lua_newuserdata(L, sizeof(ko_vbo));
    memset((void *)v, 0, sizeof(ko_vbo));
    ko_set_metatable(L, v, KO_VBO_MT);
    v->init(target);
    b->ref(L, -1);
    lua_pop(L, 1);
    b->widen_dirty(0, b->size);
    return v;
}

void ko_buffer::create_arraybuf(lua_State *L) { arraybuf = create_mirror(L, this, 0); }
void ko_buffer::create_elembuf(lua_State *L) { elembuf = create_mirror(L, this, 1); }

// ---- large blocks kept for reuse ----

#define KO_GC_HINT_MIN_BYTES (64 * 1024)

// The collector does not see the bytes of separately allocated buffers, so results made
// every frame would pile up (hundreds of MB) before it runs. A full collection frees
// the dead ones once the large buffers made since the last one outweigh twice the Lua
// heap (the collector's own pace for Lua memory) plus KO_GC_EXTERNAL_MIN_BYTES: with a
// small heap, a collection before every big result would cost more than the result, so
// a few dead results wait for one collection. Past that it may wait for up to
// KO_GC_ALLOWANCE_MAX_BYTES more, one more block in circulation per result, while the
// collection it puts off costs more than what the extra block costs: a block that comes
// back after several others has left the processor's caches, and one fresh from malloc
// faults its pages in. So a cheap collection (a small heap) runs as soon as the minimum is
// dead, a dear one (a large heap) less often, and the dead large buffers alive at once
// stay below 2 x heap + KO_GC_EXTERNAL_MIN_BYTES + KO_GC_ALLOWANCE_MAX_BYTES plus the one being made. A
// collector step would not do: it traverses a big table whole, so a step can cost as
// much as the cycle.
#define KO_GC_EXTERNAL_MIN_BYTES ((int64_t)16 << 20)
#define KO_GC_ALLOWANCE_MAX_BYTES ((int64_t)24 << 20)
// Seconds per byte to fill a block that left the caches: in and out at 10 GB/s.
#define KO_GC_COLD_SECONDS_PER_BYTE 1e-10
static int64_t large_bytes_since_collection = 0;
static double last_collection_seconds = 0;
// What faulting in the pages of the last block from malloc took, per byte.
static double fresh_block_seconds_per_byte = 0;
static bool collecting = false;
static void set_block_cache_limit(int64_t bytes);
static bool has_cached_block(int32_t n);

static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void collect_for_large_buffers(lua_State *L, int n) {
    large_bytes_since_collection += n;
    // A finaliser run by the collection may make buffers too.
    if (collecting) return;
    int64_t heap = (int64_t)lua_gc(L, LUA_GCCOUNT, 0) << 10;
    int64_t due = 2 * heap + KO_GC_EXTERNAL_MIN_BYTES;
    if (large_bytes_since_collection < due) return;
    double cost = last_collection_seconds;
    // A kept block costs no new memory; a fresh one must pay for its pages within the
    // cycle, as a longer wait saves about one collection per cycle.
    if (large_bytes_since_collection < due + KO_GC_ALLOWANCE_MAX_BYTES && cost > n * KO_GC_COLD_SECONDS_PER_BYTE &&
        (has_cached_block(n) || cost > large_bytes_since_collection * fresh_block_seconds_per_byte))
        return;
    // The blocks a collection frees come back through the cache; freeing them would
    // fault in fresh pages for the next results.
    set_block_cache_limit(large_bytes_since_collection);
    large_bytes_since_collection = 0;
    collecting = true;
    auto t0 = std::chrono::steady_clock::now();
    lua_gc(L, LUA_GCCOLLECT, 0);
    last_collection_seconds = seconds_since(t0);
    collecting = false;
}

// Results made anew every frame (vectorised math outside a pool) would fault in fresh
// pages for every block malloc hands back from the system; a few blocks freed lately
// are kept and given to the next buffer of exactly their size: the one made last
// first, as its bytes are the likeliest still in the processor's caches. Sanitizer
// builds skip this, so every freed block stays visible to them.
static uint32_t block_clock = 0;

#if !defined(KO_SYSTEM_ALLOCATOR)
#define KO_BLOCK_CACHE_SLOTS 64
#define KO_BLOCK_CACHE_MIN_BYTES (64 * 1024)
// The cache holds at least this much, or what the last paced collection freed.
#define KO_BLOCK_CACHE_MAX_BYTES ((int64_t)64 << 20)
struct cached_block {
    uint8_t *data;
    int32_t size;
    uint32_t made;
};
static cached_block block_cache[KO_BLOCK_CACHE_SLOTS];
static int64_t block_cache_bytes = 0;
static int64_t block_cache_max = KO_BLOCK_CACHE_MAX_BYTES;

// The clock wraps: a block made later has a positive difference.
static bool made_later(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

static cached_block *oldest_cached_block() {
    cached_block *oldest = nullptr;
    for (cached_block &c : block_cache)
        if (c.data && (!oldest || made_later(oldest->made, c.made))) oldest = &c;
    return oldest;
}

static void drop_cached_block(cached_block *c) {
    free(c->data);
    block_cache_bytes -= c->size;
    c->data = nullptr;
}

static void set_block_cache_limit(int64_t bytes) {
    block_cache_max = bytes > KO_BLOCK_CACHE_MAX_BYTES ? bytes : KO_BLOCK_CACHE_MAX_BYTES;
    while (block_cache_bytes > block_cache_max) drop_cached_block(oldest_cached_block());
}

static bool has_cached_block(int32_t n) {
    for (cached_block &c : block_cache)
        if (c.data && c.size == n) return true;
    return false;
}

static uint8_t *take_cached_block(int32_t n) {
    if (n < KO_BLOCK_CACHE_MIN_BYTES) return nullptr;
    cached_block *best = nullptr;
    for (cached_block &c : block_cache)
        if (c.data && c.size == n && (!best || made_later(c.made, best->made))) best = &c;
    if (!best) return nullptr;
    uint8_t *p = best->data;
    best->data = nullptr;
    block_cache_bytes -= n;
    return p;
}

// Keeps the block, freeing the ones made longest ago while the cache has no room.
static void give_block(uint8_t *p, int32_t n, uint32_t made) {
    if (n < KO_BLOCK_CACHE_MIN_BYTES || n > block_cache_max) {
        free(p);
        return;
    }
    for (;;) {
        cached_block *empty = nullptr;
        for (cached_block &c : block_cache)
            if (!c.data) empty = &c;
        if (empty && block_cache_bytes + n <= block_cache_max) {
            *empty = {p, n, made};
            block_cache_bytes += n;
            return;
        }
        // Older than all the kept ones: the coldest block goes itself.
        cached_block *oldest = oldest_cached_block();
        if (!oldest || made_later(oldest->made, made)) {
            free(p);
            return;
        }
        drop_cached_block(oldest);
    }
}
#else
static void set_block_cache_limit(int64_t) {}
static bool has_cached_block(int32_t) { return false; }
static uint8_t *take_cached_block(int32_t) { return nullptr; }
static void give_block(uint8_t *p, int32_t, uint32_t) { free(p); }
#endif

void ko_buffer::free_data() {
    if (!data) return;
    // A track or stream may be reading these bytes on the audio thread right now.
    if (audio_shared) ko_lock_audio();
    if (storage == KO_BUFFER_MALLOC) {
        if (audio_shared) free(data);
        else give_block(data, size, made);
        total_buffer_malloc_bytes -= size;
    }
    data = nullptr;
    if (audio_shared) ko_unlock_audio();
}

ko_buffer_data_allocator *get_buffer_data_allocator(lua_State *L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_BUFFER_ALLOCATOR_REF);
    ko_buffer_data_allocator *a = (ko_buffer_data_allocator *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    return a;
}

static ko_buffer *push_record(lua_State *L, int mt) { return ko_new_object<ko_buffer>(L, mt); }

// Large blocks have their pages faulted in here, where it is timed for the pace above;
// the buffer's first writes would fault them in anyway.
static uint8_t *fresh_block(int32_t n) {
    if (n < KO_GC_HINT_MIN_BYTES) return (uint8_t *)malloc((size_t)n);
    auto t0 = std::chrono::steady_clock::now();
    uint8_t *p = (uint8_t *)malloc((size_t)n);
    if (!p) return nullptr;
    for (int64_t i = 0; i < n; i += 4096) p[i] = 0;
    fresh_block_seconds_per_byte = seconds_since(t0) / n;
    return p;
}

// Raises before the buffer owns anything, so a failed allocation leaves an empty buffer.
static uint8_t *malloc_or_raise(lua_State *L, ko_buffer *b, int n) {
    uint8_t *p = take_cached_block(n);
    if (!p) p = fresh_block(n);
    if (!p) {
        b->size = 0;
        luaL_error(L, "unable to allocate %d bytes for a buffer", n);
    }
    total_buffer_malloc_bytes += n;
    b->made = ++block_clock;
    return p;
}

// The pool step: bytes from the pool block while it has room, else from malloc; either
// way the top advances so that high_water measures the run's whole demand.
static ko_buffer *push_pool_buffer(lua_State *L, ko_buffer_data_allocator *a, int n) {
    ko_buffer *b = push_record(L, KO_BUFFER_MT);
    int64_t top = a->pool_top;
    if (top + n > a->pool_capacity) {
        b->data = malloc_or_raise(L, b, n);
        b->storage = KO_BUFFER_MALLOC;
    } else {
        b->data = a->pool + top;
        b->storage = KO_BUFFER_POOLED;
    }
    b->size = n;
    int64_t new_top = (top + n + 7) & ~(int64_t)7;
    if (new_top > INT32_MAX - 7) new_top = INT32_MAX - 7;
    a->pool_top = (int32_t)new_top;
    if (a->pool_top > a->high_water) a->high_water = a->pool_top;
    ko_pooled_buffer_slot slot = {b, a->ref(L, -1)};
    a->slots.push_back(L, slot);
    return b;
}

ko_buffer *ko_push_new_buffer_and_init(lua_State *L, int n) { return ko_push_new_buffer(L, n, true); }

ko_buffer *ko_push_new_buffer(lua_State *L, int n, bool zero_fill) {
    if (n <= 0) return push_record(L, KO_BUFFER_MT);
    ko_buffer_data_allocator *a = get_buffer_data_allocator(L);
    ko_buffer *b;
    if (a && a->slots.size > 0) {
        b = push_pool_buffer(L, a, n);
    } else if (n > ko_conf_buffer_malloc_threshold) {
        b = push_record(L, KO_BUFFER_GC_MT);
        if (n >= KO_GC_HINT_MIN_BYTES) collect_for_large_buffers(L, n);
        b->data = malloc_or_raise(L, b, n);
        b->size = n;
        b->storage = KO_BUFFER_MALLOC;
    } else {
        void *mem = lua_newuserdata(L, sizeof(ko_buffer) + (size_t)n);
        b = new (mem) ko_buffer();
        ko_set_metatable(L, b, KO_BUFFER_MT);
        b->data = (uint8_t *)mem + sizeof(ko_buffer);
        b->size = n;
        b->storage = KO_BUFFER_INLINE;
    }
    if (zero_fill) memset(b->data, 0, (size_t)n);
    b->widen_dirty(0, n);
    return b;
}

ko_buffer *ko_push_new_buffer_with_data(lua_State *L, int size, void *data) {
    ko_buffer *b = push_record(L, KO_BUFFER_GC_MT);
    b->size = size;
    b->data = (uint8_t *)data;
    b->storage = KO_BUFFER_MALLOC;
    total_buffer_malloc_bytes += size;
    return b;
}

uint8_t *ko_check_buffer_data(lua_State *L, ko_buffer *b) {
    if (!b->data && b->size > 0) luaL_error(L, "attempt to access freed buffer");
    return b->data;
}

ko_buffer *ko_check_buffer(lua_State *L, int idx) {
    ko_buffer *b = (ko_buffer *)ko_check_metatable_id(L, KO_BUFFER_MT, idx);
    ko_check_buffer_data(L, b);
    return b;
}

// ---- the pool ----

// Releases the slots from the last one back to (and including) the marker at index
// marker: pool buffers lose their bytes, the allocator forgets them.
static void release_run(lua_State *L, ko_buffer_data_allocator *a, int marker) {
    while (a->slots.size > marker) {
        ko_pooled_buffer_slot s = a->slots.items[a->slots.size - 1];
        a->slots.size--;
        if (!s.buffer) {
            a->pool_top = s.ref;
            continue;
        }
        s.buffer->free_data();
        a->unref(L, s.ref);
    }
}

// The message handler of the pool's protected call, ko._keep_traceback when the
// scripts define it: it sees the stack where the error was raised before the call
// unwinds it, so the error keeps its story when it travels on. A Lua function, as a
// native one needs more stack than a stack overflow leaves.
static void push_keep_handler(lua_State *L) {
    ko_push_globals(L);
    lua_pushliteral(L, "ko");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "_keep_traceback");
        lua_rawget(L, -2);
        lua_remove(L, -2);
        if (lua_isfunction(L, -1)) return;
    }
    lua_pop(L, 1);
    lua_pushnil(L);
}

static int l_buffer_pool(lua_State *L) {
    ko_check_nargs(L, 1);
    lua_settop(L, 1);
    ko_buffer_data_allocator *a = get_buffer_data_allocator(L);
    if (a->pool_top == 0) {
        if (a->high_water > a->pool_capacity) {
            uint8_t *block = (uint8_t *)malloc((size_t)a->high_water);
            // Without a larger block the run still works: its buffers come from malloc.
            if (block) {
                free(a->pool);
                a->pool = block;
                a->pool_capacity = a->high_water;
                a->high_water = 0;
            }
        } else if (a->pool_capacity > 0) {
            a->high_water = 0;
        }
    }
    int marker = a->slots.size;
    ko_pooled_buffer_slot m = {nullptr, a->pool_top};
    a->slots.push_back(L, m);
    // Protected, so that an error still closes this run before it travels on.
    push_keep_handler(L);
    lua_insert(L, 1);
    bool handled = !lua_isnil(L, 1);
    int status = lua_pcall(L, 0, 0, handled ? 1 : 0);
    a = get_buffer_data_allocator(L);
    release_run(L, a, marker);
    if (status == LUA_ERRERR && handled) {
        // The handler ran out of stack: the error it was given goes on, not its own.
        push_keep_handler(L);
        lua_pushnil(L);
        if (lua_pcall(L, 1, 1, 0) == 0 && !lua_isnil(L, -1)) return lua_error(L);
        lua_pop(L, 1);
    }
    if (status != 0) return lua_error(L);
    return 0;
}

static int l_buffer_pool_mem(lua_State *L) {
    lua_pushnumber(L, get_buffer_data_allocator(L)->pool_capacity / 1024.0);
    return 1;
}

static int l_total_buffer_malloc_mem(lua_State *L) {
    lua_pushnumber(L, total_buffer_malloc_bytes / 1024.0);
    return 1;
}

// ---- script functions ----

static int l_buffer(lua_State *L) {
    ko_check_nargs(L, 1);
    lua_Integer n = ko_check_integer(L, 1);
    if (n < 0) return luaL_error(L, "size should be non-negative");
    if (n > INT32_MAX) return luaL_error(L, "size too large (%f bytes)", (double)n);
    ko_push_new_buffer_and_init(L, (int)n);
    return 1;
}

// The host's message is freed unread: a missing resource is simply nil.
static char *read_resource(lua_State *L, int *len) {
    const char *name = luaL_checkstring(L, 1);
    char *msg = nullptr;
    *len = 0;
    char *bytes = ko_read_resource(name, len, &msg);
    free(msg);
    return bytes;
}

static int l_load_buffer(lua_State *L) {
    ko_check_nargs(L, 1);
    int len;
    char *bytes = read_resource(L, &len);
    if (!bytes) {
        lua_pushnil(L);
        return 1;
    }
    ko_buffer *b = ko_push_new_buffer_with_data(L, len, bytes);
    b->ref(L, 1);  // keeps the name string, and with it origin, alive
    b->origin = lua_tostring(L, 1);
    return 1;
}

static int l_load_string(lua_State *L) {
    ko_check_nargs(L, 1);
    int len;
    char *bytes = read_resource(L, &len);
    if (!bytes) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlstring(L, bytes, (size_t)len);
    free(bytes);
    return 1;
}

static int l_load_script(lua_State *L) {
    ko_check_nargs(L, 1);
    int len;
    char *bytes = read_resource(L, &len);
    if (!bytes) {
        lua_pushnil(L);
        return 1;
    }
    luaL_loadbuffer(L, bytes, (size_t)len, lua_tostring(L, 1));
    free(bytes);
    return 1;
}

static int l_base64_encode(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_buffer *b = ko_check_buffer(L, 1);
    luaL_Buffer lb;
    luaL_buffinit(L, &lb);
    char chunk[LUAL_BUFFERSIZE / 4 * 4 > 0 ? LUAL_BUFFERSIZE / 4 * 4 : 4];
    // Three input bytes per four characters, encoded in chunks that fit the Lua buffer.
    int step = (int)(sizeof(chunk) / 4) * 3;
    for (int i = 0; i < b->size; i += step) {
        int m = b->size - i < step ? b->size - i : step;
        ko_base64_encode(b->data + i, m, chunk);
        luaL_addlstring(&lb, chunk, (size_t)ko_base64_encoded_length(m));
    }
    luaL_pushresult(&lb);
    return 1;
}

static int l_base64_decode(lua_State *L) {
    ko_check_nargs(L, 1);
    size_t len;
    const char *s = lua_tolstring(L, 1, &len);
    if (!s) return luaL_error(L, "expecting a string in position 1");
    if (len % 4 != 0) return luaL_error(L, "string length should be divisble by 4");
    if (len > (size_t)INT32_MAX) return luaL_error(L, "string too long");
    int size = ko_base64_decoded_size(s, (int)len);
    ko_buffer *b = ko_push_new_buffer_and_init(L, size);
    if (size > 0) {
        int bad = ko_base64_decode(s, (int)len, b->data, size);
        if (bad >= 0) return luaL_error(L, "unexpected character in base64 string: %c", s[bad]);
    }
    return 1;
}

// ---- buffer methods and properties ----

static int buffer_len(lua_State *L) {
    ko_buffer *b = ko_check_buffer(L, 1);
    lua_pushinteger(L, b->size);
    return 1;
}

static int get_dataptr(lua_State *L, void *obj) {
    lua_pushlightuserdata(L, ((ko_buffer *)obj)->data);
    return 1;
}

static int get_usage(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_BUFFER_USAGE_ENUM, ((ko_buffer *)obj)->usage);
    return 1;
}

static int set_usage(lua_State *L, void *obj) {
    ((ko_buffer *)obj)->usage = (ko_buffer_usage)ko_get_enum_raw(L, KO_BUFFER_USAGE_ENUM, 3);
    return 0;
}

static const ko_property dataptr_property = {get_dataptr, nullptr};
static const ko_property usage_property = {get_usage, set_usage};

static int buffer_release_vbo(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_buffer *b = ko_check_buffer(L, 1);
    if (b->arraybuf) b->arraybuf->delete_vbo_slots();
    return 0;
}

static int buffer_mark_dirty(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_buffer *b = ko_check_buffer(L, 1);
    int64_t start = 0, end = b->size;
    if (nargs >= 2) {
        start = lua_isnumber(L, 2) ? (int64_t)ko_check_integer(L, 2) : 0;
        if (start < 0 || start >= b->size) return luaL_error(L, "start must be in the range 0 to %d", b->size - 1);
    }
    if (nargs >= 3) {
        end = lua_isnumber(L, 3) ? (int64_t)ko_check_integer(L, 3) : 0;
        if (end < 1 || end > b->size) return luaL_error(L, "end be in the range 1 to %d", b->size);
    }
    b->widen_dirty((int32_t)start, (int32_t)end);
    return 0;
}

static int buffer_free(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_buffer *b = (ko_buffer *)ko_check_metatable_id(L, KO_BUFFER_MT, 1);
    b->free_data();
    return 0;
}

static int buffer_gc(lua_State *L) {
    ko_buffer *b = (ko_buffer *)ko_check_metatable_id(L, KO_BUFFER_MT, 1);
    b->free_data();
    return 0;
}

static int allocator_gc(lua_State *L) {
    ko_buffer_data_allocator *a =
        (ko_buffer_data_allocator *)ko_check_metatable_id(L, KO_BUFFER_DATA_ALLOCATOR_MT, 1);
    {
        free(a->pool);
        a->pool = nullptr;
        a->pool_capacity = 0;
    }
    return 0;
}

void ko_open_buffer_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"buffer", l_buffer},
        {"load_buffer", l_load_buffer},
        {"load_string", l_load_string},
        {"load_script", l_load_script},
        {"base64_encode", l_base64_encode},
        {"base64_decode", l_base64_decode},
        {"buffer_pool", l_buffer_pool},
        {"_buffer_pool_mem", l_buffer_pool_mem},
        {"_total_buffer_malloc_mem", l_total_buffer_malloc_mem},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    // The pool block lives outside the Lua heap; closing the state must give it back
    // (an engine restart would otherwise lose one block each time).
    lua_newtable(L);
    lua_pushcfunction(L, allocator_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_metatable(L, "buffer_data_allocator", KO_BUFFER_DATA_ALLOCATOR_MT, 0);
    ko_new_object<ko_buffer_data_allocator>(L, KO_BUFFER_DATA_ALLOCATOR_MT);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_BUFFER_ALLOCATOR_REF);

    static const ko_enum_value usage_values[] = {
        {"static", KO_BUFFER_USAGE_STATIC},
        {"dynamic", KO_BUFFER_USAGE_DYNAMIC},
        {"stream", KO_BUFFER_USAGE_STREAM},
        {nullptr, 0},
    };
    ko_register_enum(L, KO_BUFFER_USAGE_ENUM, usage_values);

    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    lua_pushcfunction(L, buffer_len);
    lua_setfield(L, -2, "__len");
    ko_register_property(L, "dataptr", &dataptr_property);
    ko_register_property(L, "usage", &usage_property);
    lua_pushcfunction(L, ko_create_buffer_view);
    lua_setfield(L, -2, "view");
    lua_pushcfunction(L, buffer_release_vbo);
    lua_setfield(L, -2, "release_vbo");
    lua_pushcfunction(L, buffer_mark_dirty);
    lua_setfield(L, -2, "mark_dirty");
    lua_pushcfunction(L, buffer_free);
    lua_setfield(L, -2, "free");
    ko_register_metatable(L, "buffer", KO_BUFFER_MT, 0);

    lua_newtable(L);
    lua_pushcfunction(L, buffer_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_metatable(L, "buffer_gc", KO_BUFFER_GC_MT, KO_BUFFER_MT);
}
