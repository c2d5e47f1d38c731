/*
 * Makes 2D textures for Lua scripts from a file name, an image buffer or a blank size.
 * create_texture2d picks the source by the type of the first argument; the chosen path checks its
 * input, pushes a Lua record, creates the graphics object, uploads the pixels and adds the bytes
 * to a shared total. A texture made from an image buffer and the byte buffer under it point at
 * each other, which lets update_dirty send changed rows later, and gc_texture2d undoes both the
 * link and the count. The property setters check the size rules first, then bind the texture, as
 * the graphics calls act on the bound one.
 */
#include "ko_texture2d.h"

#include <cstdlib>
#include <cstring>

#include "ko_buffer.h"
#include "ko_host.h"
#include "ko_image.h"
#include "ko_modules.h"

// Ids of the word tables. ko_open_texture2d_module registers a table under an id and the property
// accessors look words up under the same id, so both sides must agree.
#define KO_TEXTURE_FORMAT_ENUM 101
#define KO_TEXTURE_TYPE_ENUM 102
#define KO_TEXTURE_MIN_FILTER_ENUM 103
#define KO_TEXTURE_MAG_FILTER_ENUM 104
#define KO_TEXTURE_WRAP_ENUM 105

// Bytes of the textures that have a graphics object. ko_texture2d_set_size, count_texture and
// gc_texture2d change it, and they must use the same formula or the total drifts.
static double total_texture_memory = 0;

double ko_total_texture_memory() { return total_texture_memory; }

// Clearing the lowest set bit leaves zero when it was the only one: 64 & 63 is 0, but 96 & 95 is
// 64. Zero would pass that test, hence v > 0.
static bool power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Counts the base image without mipmap levels: 256x128 at 4 bytes per pixel is 131072. The casts
// come before the products, so they cannot overflow an int.
static double texture_bytes(const ko_texture2d *t) {
    return (double)t->pixel_size * (double)t->width * (double)t->height;
}

// ---- the record ----

void ko_texture2d_set_size(ko_texture2d *t, int width, int height) {
    // The old size leaves the total before the fields change and the new one enters after. A
    // record without a texture object was not counted, so just its fields change.
    if (t->texture_id) total_texture_memory -= texture_bytes(t);
    t->width = width;
    t->height = height;
    if (t->texture_id) total_texture_memory += texture_bytes(t);
}

ko_buffer *ko_texture2d::backing_buffer() const { return image_buffer ? image_buffer->buffer : nullptr; }

void ko_texture2d::flush_backing() {
    ko_buffer *b = backing_buffer();
    if (b) b->update_if_dirty();
}

void ko_texture2d::update_dirty() {
    ko_buffer *b = backing_buffer();
    // An empty range has nothing to send, and a zero width or pixel_size would divide by zero
    // below.
    if (!b || !b->data || b->dirty_start >= b->dirty_end || width <= 0 || pixel_size <= 0) return;
    int start = b->dirty_start < 0 ? 0 : b->dirty_start;
    int end = b->dirty_end > b->size ? b->size : b->dirty_end;
    if (start >= end) return;
    ko_bind_texture(KO_TEXTURE_TARGET_2D, texture_id);
    // Bytes become pixels, then rows; end is exclusive, so the last changed byte is end - 1. With
    // width 4, 4-byte pixels and bytes 20 to 40 dirty, first is 5 and last is 9, which gives rows
    // 1 and 2.
    int first = start / pixel_size, last = (end - 1) / pixel_size;
    int first_row = first / width, last_row = last / width;
    if (last_row >= height) last_row = height - 1;
    // Inside one row only the changed pixels go up. A change over several rows is widened to full
    // rows, because those lie without gaps in the buffer and can be uploaded from one pointer. In
    // the example above that is two rows of 4 pixels starting at byte 16.
    if (first_row == last_row) {
        ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, first % width, first_row, last - first + 1, 1, format, type,
                                    b->data + (size_t)first * (size_t)pixel_size);
    } else {
        ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 0, first_row, width, last_row - first_row + 1, format, type,
                                    b->data + (size_t)first_row * (size_t)width * (size_t)pixel_size);
    }
    // The smaller levels are derived from the base image and would keep showing the old pixels.
    if (has_mipmap) ko_generate_mipmap(KO_TEXTURE_TARGET_2D);
}

// ---- creation ----

// Sizes the graphics layer cannot hold are refused before anything is created.
static void check_max_size(lua_State *L, int width, int height) {
    // A limit of zero or less turns the check off. luaL_error jumps out of the caller, so whatever
    // the caller owns must be freed beforehand.
    if (ko_max_texture_size > 0 && (width > ko_max_texture_size || height > ko_max_texture_size))
        luaL_error(L, "texture size %dx%d is above the maximum texture size (%d)", width, height,
                   ko_max_texture_size);
}

// Leaves the new record on top of the Lua stack, where the creating functions return it from. Its
// texture_id is still 0, so if a later step raises, gc_texture2d finds nothing to delete or
// subtract.
static ko_texture2d *push_texture(lua_State *L, int width, int height, ko_texture_format format,
                                  ko_texture_type type) {
    ko_texture2d *t = ko_new_object<ko_texture2d>(L, KO_TEXTURE2D_MT);
    t->width = width;
    t->height = height;
    t->format = format;
    t->type = type;
    t->pixel_size = ko_compute_pixel_size(format, type);
    return t;
}

// The texture object with the defaults set in the graphics layer; left bound.
static void create_gl_texture(ko_texture2d *t) {
    t->texture_id = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
    // These settings match what the ko_texture2d constructor puts in the record, so the property
    // getters are right before any setter has run.
    ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, KO_MIN_FILTER_NEAREST);
    ko_set_texture_mag_filter(KO_TEXTURE_TARGET_2D, KO_MAG_FILTER_NEAREST);
    ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_CLAMP_TO_EDGE, KO_WRAP_CLAMP_TO_EDGE);
}

// Called once per texture, when its size and pixel_size are final; gc_texture2d takes the same
// product off again.
static void count_texture(ko_texture2d *t) { total_texture_memory += texture_bytes(t); }

static int from_file(lua_State *L) {
    const char *name = lua_tostring(L, 1);
    // The record comes first, so no decoded block is held across a call that can raise.
    ko_texture2d *t = push_texture(L, 0, 0, KO_TEXTURE_FORMAT_RGBA, KO_TEXTURE_TYPE_UNSIGNED_BYTE);
    uint8_t *pixels = nullptr;
    int w = 0, h = 0;
    char *err = nullptr;
    if (!ko_load_image(name, &pixels, &w, &h, &err)) {
        // lua_pushfstring copies the text, so err can be freed before lua_error jumps out with the
        // message on the stack top.
        lua_pushfstring(L, "unable to load texture %s: %s", name, err ? err : "unknown error");
        free(err);
        return lua_error(L);
    }
    // The limit is tested here as well because check_max_size raises: the pixels have to be freed
    // first, then the call produces the message.
    if (ko_max_texture_size > 0 && (w > ko_max_texture_size || h > ko_max_texture_size)) {
        free(pixels);
        check_max_size(L, w, h);
    }
    // The real size replaces the 0x0 the record was made with; it must be set before count_texture
    // reads it.
    t->width = w;
    t->height = h;
    create_gl_texture(t);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, t->format, w, h, t->type, pixels);
    free(pixels);
    count_texture(t);
    return 1;
}

static int from_image_buffer(lua_State *L) {
    ko_image_buffer *ib = (ko_image_buffer *)lua_touserdata(L, 1);
    ko_texture_format fmt = KO_TEXTURE_FORMAT_RGBA;
    ko_texture_type tp = KO_TEXTURE_TYPE_UNSIGNED_BYTE;
    ko_pixel_to_texture_format(ib->format, &fmt, &tp);
    ko_buffer *b = ib->buffer;
    if (!b) return luaL_error(L, "image buffer has no buffer");
    // A buffer has room for one texture pointer, so it can feed one texture at a time.
    if (b->texture) return luaL_error(L, "buffer already backing another texture");
    // Computed in 64 bits, since the product can pass the int range. The match must be exact,
    // because the upload takes the whole image from b->data: 64x32 with 4-byte pixels needs 8192
    // bytes.
    int64_t expected = (int64_t)ib->width * ib->height * ko_compute_pixel_size(fmt, tp);
    if ((int64_t)b->size != expected)
        return luaL_error(L, "buffer has wrong size (%d, expecting %d)", (int)b->size, (int)expected);
    ko_check_buffer_data(L, b);
    // The size test also precedes push_texture, so a refused image leaves the buffer unlinked and
    // creates no texture.
    check_max_size(L, ib->width, ib->height);

    ko_texture2d *t = push_texture(L, ib->width, ib->height, fmt, tp);
    create_gl_texture(t);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, t->format, t->width, t->height, t->type, b->data);
    t->image_buffer = ib;
    // image_buffer is a plain pointer; the reference to argument 1 ties the Lua object to this
    // record and lets get_image_buffer push that same object.
    t->image_buffer_ref = t->ref(L, 1);
    // The other GPU copies catch up now; the texture already holds these bytes, so
    // it joins the buffer only afterwards.
    b->update_if_dirty();
    b->texture = t;
    // Index -1 is the new texture, so the buffer refers back to it and the two are collected
    // together.
    b->ref(L, -1);
    count_texture(t);
    return 1;
}

static int blank(lua_State *L, int nargs) {
    lua_Integer w = ko_check_integer(L, 1);
    // One number makes a square: texture2d(64) is 64x64.
    lua_Integer h = nargs >= 2 ? ko_check_integer(L, 2) : w;
    if (w < 1) return luaL_error(L, "width must be positive");
    if (h < 1) return luaL_error(L, "height must be positive");
    // Tested while still lua_Integer, as the casts to int below would cut larger values down to
    // something that might pass.
    if (w > INT32_MAX || h > INT32_MAX) return luaL_error(L, "texture size is above the maximum texture size (%d)",
                                                          ko_max_texture_size);
    check_max_size(L, (int)w, (int)h);
    ko_texture2d *t = push_texture(L, (int)w, (int)h, KO_TEXTURE_FORMAT_RGBA, KO_TEXTURE_TYPE_UNSIGNED_BYTE);
    // Allocated after push_texture, which can raise, and freed before control returns to Lua. Zero
    // bytes in this format are transparent black.
    void *zeros = calloc((size_t)w * (size_t)h, (size_t)t->pixel_size);
    if (!zeros) return luaL_error(L, "not enough memory for a %dx%d texture", (int)w, (int)h);
    create_gl_texture(t);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, t->format, t->width, t->height, t->type, zeros);
    free(zeros);
    count_texture(t);
    return 1;
}

static int create_texture2d(lua_State *L) {
    if (!ko_gl_is_initialized()) return luaL_error(L, "you need to create a window before creating a texture");
    int nargs = ko_check_nargs(L, 1);
    // The type decides, not whether a value converts: texture2d("64") looks for a file of that
    // name, while texture2d(64) makes a blank square.
    switch (ko_get_type(L, 1)) {
        case LUA_TSTRING: return from_file(L);
        case KO_IMAGE_BUFFER_MT: return from_image_buffer(L);
        case LUA_TNUMBER: return blank(L, nargs);
        default: return luaL_argerror(L, 1, "expecting an image_buffer, string or number");
    }
}

static int gc_texture2d(lua_State *L) {
    ko_texture2d *t = (ko_texture2d *)ko_check_metatable_id(L, KO_TEXTURE2D_MT, 1);
    // Id 0 means creation failed before a texture existed, or this already ran; either way nothing
    // was counted or is left to delete.
    if (t->texture_id == 0) return 0;
    // Texture 0 takes the target first, so the deleted id is not left bound there.
    ko_bind_texture(KO_TEXTURE_TARGET_2D, 0);
    ko_delete_texture(t->texture_id);
    t->texture_id = 0;
    total_texture_memory -= texture_bytes(t);
    // The buffer is collected in the same cycle; it must not reach a dead texture.
    ko_buffer *b = t->backing_buffer();
    // Cleared just when the link is this texture's own, so a link to another one survives.
    if (b && b->texture == t) b->texture = nullptr;
    return 0;
}

static int l_total_texture_mem(lua_State *L) {
    // Reported in units of 1024 bytes: one blank 256x256 texture holds 262144 bytes and reads as
    // 256.
    lua_pushnumber(L, total_texture_memory / 1024.0);
    return 1;
}

// ---- video capture ----

static int capture_video(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_texture2d *t = (ko_texture2d *)ko_check_metatable_id(L, KO_TEXTURE2D_MT, 1);
    int frame = ko_next_video_capture_frame();
    // An equal number means the texture already holds that frame, so repeated calls within a frame
    // cost one copy. last_capture_frame starts at 0, so frame number 0 counts as already copied.
    if (frame != t->last_capture_frame) {
        ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
        ko_copy_video_frame_to_texture();
        t->last_capture_frame = frame;
    }
    return 0;
}

// ---- properties ----

static int get_width(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_texture2d *)obj)->width);
    return 1;
}
static int get_height(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_texture2d *)obj)->height);
    return 1;
}
static int get_image_buffer(lua_State *L, void *obj) {
    ko_texture2d *t = (ko_texture2d *)obj;
    if (t->image_buffer) t->pushref(L, t->image_buffer_ref);
    else lua_pushnil(L);
    return 1;
}

static void set_min_filter(lua_State *L, ko_texture2d *t, ko_texture_min_filter f) {
    // Relies on the enum's order: nearest and linear come before this value, the mipmap filters
    // from it on. The size tests run before anything changes, so a refused filter leaves the old
    // one in force.
    if (f >= KO_MIN_FILTER_NEAREST_MIPMAP_NEAREST) {
        if (!power_of_two(t->width))
            luaL_error(L, "texture width must be power of two when using mipmaps (width = %d)", t->width);
        if (!power_of_two(t->height))
            luaL_error(L, "texture height must be power of two when using mipmaps (height = %d)", t->height);
        ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
        ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, f);
        // Levels are built on entering mipmap use; from then on update_dirty renews them while
        // has_mipmap is set.
        if (!t->has_mipmap) ko_generate_mipmap(KO_TEXTURE_TARGET_2D);
        t->has_mipmap = true;
    } else {
        ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
        ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, f);
        // Later buffer uploads will skip the levels, so clearing the flag makes the next mipmap
        // filter build them afresh.
        t->has_mipmap = false;
    }
    t->min_filter = f;
}

static void set_mag_filter(ko_texture2d *t, ko_texture_mag_filter f) {
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
    ko_set_texture_mag_filter(KO_TEXTURE_TARGET_2D, f);
    t->mag_filter = f;
}

static int get_minfilter(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_TEXTURE_MIN_FILTER_ENUM, ((ko_texture2d *)obj)->min_filter);
    return 1;
}
static int set_minfilter(lua_State *L, void *obj) {
    // A property setter runs with object, key and value on the stack, so the new value is at index
    // 3.
    set_min_filter(L, (ko_texture2d *)obj, (ko_texture_min_filter)ko_get_enum_raw(L, KO_TEXTURE_MIN_FILTER_ENUM, 3));
    return 0;
}
static int get_magfilter(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_TEXTURE_MAG_FILTER_ENUM, ((ko_texture2d *)obj)->mag_filter);
    return 1;
}
static int set_magfilter(lua_State *L, void *obj) {
    set_mag_filter((ko_texture2d *)obj, (ko_texture_mag_filter)ko_get_enum_raw(L, KO_TEXTURE_MAG_FILTER_ENUM, 3));
    return 0;
}
// The same word is looked up in both tables, because each filter has its own enum. The words
// common to both are nearest and linear.
static int set_filter(lua_State *L, void *obj) {
    ko_texture2d *t = (ko_texture2d *)obj;
    set_min_filter(L, t, (ko_texture_min_filter)ko_get_enum_raw(L, KO_TEXTURE_MIN_FILTER_ENUM, 3));
    set_mag_filter(t, (ko_texture_mag_filter)ko_get_enum_raw(L, KO_TEXTURE_MAG_FILTER_ENUM, 3));
    return 0;
}

// Used for messages about the wraps that need a power of two, so clamp_to_edge needs no word here.
static const char *wrap_word(ko_texture_wrap w) { return w == KO_WRAP_REPEAT ? "repeat" : "mirrored repeat"; }

// The graphics call takes both directions at once, so the unchanged one is sent again from the
// record.
static void send_wraps(ko_texture2d *t) {
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
    ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, t->swrap, t->twrap);
}

static int get_swrap(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_TEXTURE_WRAP_ENUM, ((ko_texture2d *)obj)->swrap);
    return 1;
}
static int set_swrap(lua_State *L, void *obj) {
    ko_texture2d *t = (ko_texture2d *)obj;
    ko_texture_wrap w = (ko_texture_wrap)ko_get_enum_raw(L, KO_TEXTURE_WRAP_ENUM, 3);
    // The s direction runs along the width, so the height does not matter here: a 64x96 texture
    // may repeat in s but not in t.
    if (w != KO_WRAP_CLAMP_TO_EDGE && !power_of_two(t->width))
        return luaL_error(L, "texture width must be a power of 2 when using %s wrapping (width = %d)", wrap_word(w),
                          t->width);
    t->swrap = w;
    send_wraps(t);
    return 0;
}
static int get_twrap(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_TEXTURE_WRAP_ENUM, ((ko_texture2d *)obj)->twrap);
    return 1;
}
static int set_twrap(lua_State *L, void *obj) {
    ko_texture2d *t = (ko_texture2d *)obj;
    ko_texture_wrap w = (ko_texture_wrap)ko_get_enum_raw(L, KO_TEXTURE_WRAP_ENUM, 3);
    if (w != KO_WRAP_CLAMP_TO_EDGE && !power_of_two(t->height))
        return luaL_error(L, "texture height must be a power of 2 when using %s wrapping (height = %d)",
                          wrap_word(w), t->height);
    t->twrap = w;
    send_wraps(t);
    return 0;
}
static int set_wrap(lua_State *L, void *obj) {
    ko_texture2d *t = (ko_texture2d *)obj;
    ko_texture_wrap w = (ko_texture_wrap)ko_get_enum_raw(L, KO_TEXTURE_WRAP_ENUM, 3);
    if (w != KO_WRAP_CLAMP_TO_EDGE && (!power_of_two(t->width) || !power_of_two(t->height)))
        return luaL_error(L, "texture size must be a power of 2 when using %s wrapping (size = %dx%d)", wrap_word(w),
                          t->width, t->height);
    t->swrap = w;
    t->twrap = w;
    send_wraps(t);
    return 0;
}

static const ko_property width_prop = {get_width, nullptr};
static const ko_property height_prop = {get_height, nullptr};
static const ko_property image_buffer_prop = {get_image_buffer, nullptr};
static const ko_property minfilter_prop = {get_minfilter, set_minfilter};
static const ko_property magfilter_prop = {get_magfilter, set_magfilter};
// One property stands for two values, so reading has to choose: filter reports the mag filter, and
// wrap below reports the s direction.
static const ko_property filter_prop = {get_magfilter, set_filter};
static const ko_property swrap_prop = {get_swrap, set_swrap};
static const ko_property twrap_prop = {get_twrap, set_twrap};
static const ko_property wrap_prop = {get_swrap, set_wrap};

// ---- module ----

void ko_open_texture2d_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"texture2d", create_texture2d},
        {"_total_texture_mem", l_total_texture_mem},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const ko_enum_value formats[] = {
        {"alpha", KO_TEXTURE_FORMAT_ALPHA}, {"luminance", KO_TEXTURE_FORMAT_LUMINANCE},
        {"luminance_alpha", KO_TEXTURE_FORMAT_LUMINANCE_ALPHA}, {"rgb", KO_TEXTURE_FORMAT_RGB},
        {"rgba", KO_TEXTURE_FORMAT_RGBA}, {nullptr, 0},
    };
    static const ko_enum_value types[] = {
        {"8", KO_TEXTURE_TYPE_UNSIGNED_BYTE}, {"565", KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5},
        {"4444", KO_TEXTURE_TYPE_UNSIGNED_SHORT_4_4_4_4}, {"5551", KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_5_5_1},
        {nullptr, 0},
    };
    // The first word is the sampling inside a level and the last word the choice between levels:
    // linear_mipmap_nearest blends pixels of the single nearest level.
    static const ko_enum_value min_filters[] = {
        {"nearest", KO_MIN_FILTER_NEAREST},
        {"linear", KO_MIN_FILTER_LINEAR},
        {"nearest_mipmap_nearest", KO_MIN_FILTER_NEAREST_MIPMAP_NEAREST},
        {"linear_mipmap_nearest", KO_MIN_FILTER_LINEAR_MIPMAP_NEAREST},
        {"nearest_mipmap_linear", KO_MIN_FILTER_NEAREST_MIPMAP_LINEAR},
        {"linear_mipmap_linear", KO_MIN_FILTER_LINEAR_MIPMAP_LINEAR},
        {nullptr, 0},
    };
    static const ko_enum_value mag_filters[] = {
        {"nearest", KO_MAG_FILTER_NEAREST}, {"linear", KO_MAG_FILTER_LINEAR}, {nullptr, 0}};
    static const ko_enum_value wraps[] = {
        {"clamp_to_edge", KO_WRAP_CLAMP_TO_EDGE}, {"mirrored_repeat", KO_WRAP_MIRRORED_REPEAT},
        {"repeat", KO_WRAP_REPEAT}, {nullptr, 0}};
    ko_register_enum(L, KO_TEXTURE_FORMAT_ENUM, formats);
    ko_register_enum(L, KO_TEXTURE_TYPE_ENUM, types);
    ko_register_enum(L, KO_TEXTURE_MIN_FILTER_ENUM, min_filters);
    ko_register_enum(L, KO_TEXTURE_MAG_FILTER_ENUM, mag_filters);
    ko_register_enum(L, KO_TEXTURE_WRAP_ENUM, wraps);

    // The metatable stays on the stack through the calls below; with a function pushed on top it
    // is at index -2.
    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    lua_pushcfunction(L, gc_texture2d);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, capture_video);
    lua_setfield(L, -2, "capture_video");
    ko_register_property(L, "width", &width_prop);
    ko_register_property(L, "height", &height_prop);
    ko_register_property(L, "image_buffer", &image_buffer_prop);
    ko_register_property(L, "minfilter", &minfilter_prop);
    ko_register_property(L, "magfilter", &magfilter_prop);
    ko_register_property(L, "filter", &filter_prop);
    ko_register_property(L, "swrap", &swrap_prop);
    ko_register_property(L, "twrap", &twrap_prop);
    ko_register_property(L, "wrap", &wrap_prop);
    ko_register_metatable(L, "texture2d", KO_TEXTURE2D_MT, 0);
}
