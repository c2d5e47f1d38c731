/*
 * Gives Lua scripts RGBA images laid over byte buffers, with plain C++ functions for sizing,
 * loading and pasting beneath the Lua glue. Images are built by push_image_over_top_buffer,
 * whether the bytes come from a script's own buffer, a fresh one or a decoded file. By then
 * ko_image_byte_size's rule has been applied, so the buffer holds exactly width x height x 4 bytes
 * and its size fits an int; pasting and encoding find their rows from the two sides and rely on
 * this. The bytes can be freed while an image still refers to them, so the Lua functions that
 * paste or encode call check_pixels first.
 */
#include "ko_image.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_embedded.h"
#include "ko_host.h"
#include "ko_modules.h"
#include "ko_png.h"
#include "ko_util.h"

// ---- pure operations ----

int64_t ko_image_byte_size(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return -1;
    // Either side alone above INT_MAX would overflow the product below.
    if (width > INT_MAX || height > INT_MAX) return -1;
    // Both sides fit an int, so their product fits 64 bits; four times it may not.
    int64_t pixels = width * height;
    // Dividing the limit avoids multiplying first: INT_MAX / 4 is 536870911 pixels, so 16384 x
    // 32767 (536854528 pixels) passes and 16384 x 32768 (536870912) gives -1.
    return pixels > INT_MAX / 4 ? -1 : pixels * 4;
}

bool ko_load_image(const char *name, uint8_t **pixels, int *width, int *height, char **error) {
    *pixels = nullptr;
    *error = nullptr;
    int len = 0;
    char *msg = nullptr;
    char *bytes = ko_read_resource(name, &len, &msg);
    if (!bytes) {
        *error = msg ? msg : strdup("unable to read resource");
        return false;
    }
    // A message may have been set even though the read succeeded; free accepts null when there is
    // none.
    free(msg);
    const char *reason;
    *pixels = ko_decode_image((const uint8_t *)bytes, len, width, height, &reason);
    free(bytes);
    // The reason is static text that a later decode may overwrite, while the caller frees *error,
    // so it is handed a copy.
    if (!*pixels) {
        *error = strdup(reason);
        return false;
    }
    return true;
}

void ko_pixel_to_texture_format(int pixel_format, ko_texture_format *format, ko_texture_type *type) {
    if (pixel_format == KO_PIXEL_FORMAT_RGBA8) {
        *format = KO_TEXTURE_FORMAT_RGBA;
        *type = KO_TEXTURE_TYPE_UNSIGNED_BYTE;
    }
}

bool ko_image_paste(ko_image_buffer *dst, const ko_image_buffer *src, int64_t x0, int64_t y0) {
    // A start beyond dst leaves nothing to copy and counts as success. Past this test x0 and y0
    // lie inside dst, so the subtractions below cannot overflow.
    if (x0 < 0 || y0 < 0 || x0 >= dst->width || y0 >= dst->height) return true;
    // Clips to what is left of dst: pasting 30 columns at x0 = 90 into a width of 100 copies 10.
    int64_t columns = dst->width - x0 < src->width ? dst->width - x0 : src->width;
    int64_t rows = dst->height - y0 < src->height ? dst->height - y0 : src->height;
    if (columns <= 0 || rows <= 0) return true;
    const int64_t bpp = 4;
    size_t row_bytes = (size_t)(columns * bpp);
    const uint8_t *from = src->buffer->data;
    int64_t from_stride = (int64_t)src->width * bpp;
    uint8_t *scratch = nullptr;
    // Pasting an image into itself (or another image over the same bytes) would read
    // rows it has already overwritten: take the source block aside first.
    if (src->buffer == dst->buffer) {
        scratch = (uint8_t *)malloc(row_bytes * (size_t)rows);
        if (!scratch) return false;
        for (int64_t r = 0; r < rows; r++) memcpy(scratch + r * (int64_t)row_bytes, from + r * from_stride, row_bytes);
        // The scratch block holds just the clipped rows, packed end to end, so its stride is
        // row_bytes and not src's full width.
        from = scratch;
        from_stride = (int64_t)row_bytes;
    }
    uint8_t *to = dst->buffer->data;
    int64_t to_stride = (int64_t)dst->width * bpp;
    for (int64_t r = 0; r < rows; r++)
        memcpy(to + (y0 + r) * to_stride + x0 * bpp, from + r * from_stride, row_bytes);
    free(scratch);
    // The dirty range is one span from the first byte written to just past the last, including
    // untouched bytes between the rows. With dst 10 wide and a block of 3 columns and 2 rows at x0
    // = 2, y0 = 1, it runs from (10 + 2) * 4 = 48 to (20 + 2 + 3) * 4 = 100.
    int64_t start = (y0 * dst->width + x0) * bpp;
    int64_t end = ((y0 + rows - 1) * dst->width + x0 + columns) * bpp;
    dst->buffer->widen_dirty((int32_t)start, (int32_t)end);
    return true;
}

// ---- Lua glue ----

ko_image_buffer *ko_check_image_buffer(lua_State *L, int idx) {
    return (ko_image_buffer *)ko_check_metatable_id(L, KO_IMAGE_BUFFER_MT, idx);
}

// The bytes of an image, or the buffer module's error when they were freed.
static uint8_t *check_pixels(lua_State *L, ko_image_buffer *img) {
    return ko_check_buffer_data(L, img->buffer);
}

// Makes an image buffer over the buffer on the top of the stack and replaces the
// buffer with it there.
static ko_image_buffer *push_image_over_top_buffer(lua_State *L, ko_buffer *b, int width, int height) {
    ko_image_buffer *img = ko_new_object<ko_image_buffer>(L, KO_IMAGE_BUFFER_MT);
    img->width = width;
    img->height = height;
    img->format = KO_PIXEL_FORMAT_RGBA8;
    img->buffer = b;
    // The new image now sits above the buffer, hence index -2. The reference keeps the buffer from
    // being collected while img->buffer, a bare pointer, still points at it.
    img->buffer_ref = img->ref(L, -2);
    lua_remove(L, -2);
    return img;
}

// Adopts decoded pixels without a copy.
static void push_decoded_image(lua_State *L, uint8_t *pixels, int width, int height) {
    // The cast is sound because the decoder refuses sizes for which ko_image_byte_size gives -1.
    ko_buffer *b = ko_push_new_buffer_with_data(L, (int)ko_image_byte_size(width, height), pixels);
    push_image_over_top_buffer(L, b, width, height);
}

// The sides go out as doubles because %d takes a plain int, which a lua_Integer may not fit.
static int raise_too_large(lua_State *L, lua_Integer width, lua_Integer height) {
    return luaL_error(L, "image too large (%f x %f pixels, at most %d bytes)", (double)width, (double)height,
                      INT_MAX);
}

// Accepts (width [, height]) or (buffer, width [, height]); wpos is the position of width in the
// form used. A missing height means a square, so a lone 64 makes a 64 x 64 image.
static int l_image_buffer(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    int type = ko_get_type(L, 1);
    ko_buffer *given = nullptr;
    int wpos = 1;
    if (type == KO_BUFFER_MT || type == KO_BUFFER_GC_MT) {
        given = ko_check_buffer(L, 1);
        wpos = 2;
    }
    if (nargs < wpos) return luaL_error(L, "not enough arguments");
    lua_Integer width = ko_check_integer(L, wpos);
    if (width < 1) return luaL_error(L, "width must be positive");
    lua_Integer height = width;
    if (nargs > wpos) {
        height = ko_check_integer(L, wpos + 1);
        if (height < 1) return luaL_error(L, "height must be positive");
    }
    int64_t bytes = ko_image_byte_size(width, height);
    if (bytes < 0) return raise_too_large(L, width, height);
    if (given) {
        // The size must match exactly, neither smaller nor larger: a 4 x 2 image needs a buffer of
        // 32 bytes.
        if (given->size != bytes)
            return luaL_error(L, "buffer has wrong size (%d, expecting %d)", given->size, (int)bytes);
        // Puts the caller's buffer on top, where push_image_over_top_buffer expects it. The image
        // shares these bytes, so changes through either one show in the other.
        lua_pushvalue(L, 1);
    } else {
        given = ko_push_new_buffer_and_init(L, (int)bytes);
    }
    push_image_over_top_buffer(L, given, (int)width, (int)height);
    return 1;
}

// A resource that cannot be read gives nil, with the read message dropped, whereas one that is
// read but cannot be decoded raises an error.
static int l_load_image(lua_State *L) {
    ko_check_nargs(L, 1);
    const char *name = luaL_checkstring(L, 1);
    int len = 0;
    char *msg = nullptr;
    char *bytes = ko_read_resource(name, &len, &msg);
    free(msg);
    if (!bytes) {
        lua_pushnil(L);
        return 1;
    }
    int w, h;
    const char *reason;
    uint8_t *pixels = ko_decode_image((const uint8_t *)bytes, len, &w, &h, &reason);
    // Freed before the check below, since luaL_error does not return and would leak the block.
    free(bytes);
    if (!pixels) return luaL_error(L, "error loading image %s: %s", name, reason);
    push_decoded_image(L, pixels, w, h);
    return 1;
}

static int l_load_embedded_image(lua_State *L) {
    ko_check_nargs(L, 1);
    const char *name = luaL_checkstring(L, 1);
    const ko_embedded_file *f = ko_get_embedded_file(name);
    if (!f) return luaL_error(L, "embedded file not found: %s", name);
    // The decoder takes an int length, so larger files are turned away before the cast can cut the
    // size short.
    if (f->size > INT_MAX) return luaL_error(L, "error loading image %s: %s", name, "file too large");
    int w, h;
    const char *reason;
    uint8_t *pixels = ko_decode_image((const uint8_t *)f->data, (int)f->size, &w, &h, &reason);
    if (!pixels) return luaL_error(L, "error loading image %s: %s", name, reason);
    push_decoded_image(L, pixels, w, h);
    return 1;
}

// Despite its name this takes whatever ko_decode_image does, JPEG and BMP included.
static int l_decode_png(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_buffer *b = ko_check_buffer(L, 1);
    int w, h;
    const char *reason;
    uint8_t *pixels = ko_decode_image(b->data, b->size, &w, &h, &reason);
    if (!pixels) return luaL_error(L, "error decoding image %s: %s", b->origin, reason);
    push_decoded_image(L, pixels, w, h);
    return 1;
}

// The encoded file, malloc'd; raises (owning nothing) when it cannot be made.
static uint8_t *encode(lua_State *L, ko_image_buffer *img, size_t *len) {
    const uint8_t *pixels = check_pixels(L, img);
    uint8_t *png = ko_png_encode_rgba(pixels, img->width, img->height, true, KO_PNG_DEFAULT_LEVEL, len);
    if (!png) luaL_error(L, "unable to encode a %dx%d image as png", img->width, img->height);
    return png;
}

static int l_encode_png(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_image_buffer *img = ko_check_image_buffer(L, 1);
    size_t len;
    uint8_t *png = encode(L, img, &len);
    // The new buffer takes over the png block, so it is not freed here.
    ko_push_new_buffer_with_data(L, (int)len, png);
    return 1;
}

static int l_save_image_as_png(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_image_buffer *img = ko_check_image_buffer(L, 1);
    const char *path = luaL_checkstring(L, 2);
    size_t len;
    // Encoding comes before opening the file: "wb" empties an existing file, which a failed encode
    // should leave alone.
    uint8_t *png = encode(L, img, &len);
    FILE *f = ko_fopen(path, "wb");
    if (!f) {
        free(png);
        return luaL_error(L, "cannot open %s for writing", path);
    }
    size_t written = fwrite(png, 1, len, f);
    // fclose writes out what stdio still holds, so a write error may show up only here. It runs
    // whether or not fwrite was complete, so the handle is closed before any error is raised.
    bool closed = fclose(f) == 0;
    free(png);
    // A full disk must not pass for a saved image.
    if (written != len || !closed) return luaL_error(L, "error writing %s", path);
    return 0;
}

static int image_paste(lua_State *L) {
    ko_check_nargs(L, 4);
    ko_image_buffer *dst = ko_check_image_buffer(L, 1);
    ko_image_buffer *src = ko_check_image_buffer(L, 2);
    int64_t x = (int64_t)ko_check_integer(L, 3);
    int64_t y = (int64_t)ko_check_integer(L, 4);
    if (x < 1) return luaL_argerror(L, 3, "must be a positive integer");
    if (y < 1) return luaL_argerror(L, 4, "must be a positive integer");
    // Scripts count from 1, so x = 1, y = 1 is column 0 of row 0, the bottom row. Positions past
    // dst's far edges are no error; they paste nothing.
    int64_t x0 = x - 1, y0 = y - 1;
    if (dst->format != src->format) return luaL_error(L, "images must have the same format");
    // ko_image_paste uses both data pointers unchecked, so freed bytes must raise here first.
    check_pixels(L, dst);
    check_pixels(L, src);
    if (!ko_image_paste(dst, src, x0, y0)) return luaL_error(L, "not enough memory to paste an image into itself");
    return 0;
}

static int get_width(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_image_buffer *)obj)->width);
    return 1;
}

static int get_height(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_image_buffer *)obj)->height);
    return 1;
}

static int get_buffer(lua_State *L, void *obj) {
    ko_image_buffer *img = (ko_image_buffer *)obj;
    // Pushes the very buffer object the image was built over, not a copy.
    img->pushref(L, img->buffer_ref);
    return 1;
}

static const ko_property width_property = {get_width, nullptr};
static const ko_property height_property = {get_height, nullptr};
static const ko_property buffer_property = {get_buffer, nullptr};

void ko_open_image_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"image_buffer", l_image_buffer},
        {"load_image", l_load_image},
        {"_load_embedded_image", l_load_embedded_image},
        {"decode_png", l_decode_png},
        {"encode_png", l_encode_png},
        {"save_image_as_png", l_save_image_as_png},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    ko_register_property(L, "width", &width_property);
    ko_register_property(L, "height", &height_property);
    ko_register_property(L, "buffer", &buffer_property);
    // The image is argument 1 in a method call, so the function behind ko.save_image_as_png also
    // serves as img:save_png(path). paste is offered only as a method.
    lua_pushcfunction(L, l_save_image_as_png);
    lua_setfield(L, -2, "save_png");
    lua_pushcfunction(L, image_paste);
    lua_setfield(L, -2, "paste");
    ko_register_metatable(L, "image_buffer", KO_IMAGE_BUFFER_MT, 0);
}
