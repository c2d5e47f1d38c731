// Image buffers: 8-bit RGBA pictures laid over byte buffers, row 0 at the bottom, and
// the decoding, PNG encoding and pasting of them.
#pragma once
#include <cstdint>

#include "ko_buffer.h"
#include "ko_gl.h"
#include "ko_lua.h"
#include "ko_userdata.h"

enum ko_pixel_format {
    KO_PIXEL_FORMAT_RGBA8 = 0,
};

struct ko_image_buffer : ko_nonatomic_userdata {
    int32_t width;
    int32_t height;
    ko_pixel_format format;
    ko_buffer *buffer;
    int32_t buffer_ref;

    ko_image_buffer() : width(0), height(0), format(KO_PIXEL_FORMAT_RGBA8), buffer(nullptr), buffer_ref(-2) {}
};

// Bytes of a width x height RGBA8 image, or -1 when either side is below 1 or the
// total exceeds INT_MAX (buffer sizes are int).
int64_t ko_image_byte_size(int64_t width, int64_t height);

// Pictures wider or taller than this are refused from their header, before decoding.
#define KO_IMAGE_MAX_SIDE 16384

// True when a width x height picture may be decoded: no side above max_side and the
// bytes within ko_image_byte_size's rule; else false and "image too large (W x H pixels)".
bool ko_image_size_allowed(int64_t width, int64_t height, int max_side, const char **reason);

// Decodes PNG, JPEG, BMP, TGA or 8-bit PNM to RGBA8 with the bottom row first (other
// forms are refused with a reason naming them). On success a malloc'd block of
// width x height x 4 bytes; on failure null and the decoder's reason (static text,
// valid until the next decode).
uint8_t *ko_decode_image(const uint8_t *bytes, int len, int *width, int *height, const char **reason);
// The same with a smaller side limit (the fuzz targets keep decodes small this way).
uint8_t *ko_decode_image_within(const uint8_t *bytes, int len, int max_side, int *width, int *height,
                                const char **reason);

// Reads a project resource and decodes it as above. On failure returns false with a
// malloc'd message in *error (the host's read message or the decoder's reason).
bool ko_load_image(const char *name, uint8_t **pixels, int *width, int *height, char **error);

// Texture format and type of a pixel format; other formats leave the outputs alone.
void ko_pixel_to_texture_format(int pixel_format, ko_texture_format *format, ko_texture_type *type);

// Copies src into dst with src's row 0 at dst row y0, column x0 (both 0-based, not
// negative), clipped at dst's far edges, and widens dst's dirty range by the bytes
// written. Both buffers must hold their bytes. Returns false only when a scratch
// copy (needed when both images share bytes) cannot be allocated.
bool ko_image_paste(ko_image_buffer *dst, const ko_image_buffer *src, int64_t x0, int64_t y0);

ko_image_buffer *ko_check_image_buffer(lua_State *L, int idx);

void ko_open_image_module(lua_State *L);
