// 2D textures from image files, image buffers or a blank size. A texture made from an
// image buffer follows the buffer's bytes: changed rows are uploaded at its next flush.
#pragma once
#include <cstdint>

#include "ko_gl.h"
#include "ko_lua.h"
#include "ko_userdata.h"

struct ko_buffer;
struct ko_image_buffer;

struct ko_texture2d : ko_nonatomic_userdata {
    unsigned int texture_id;
    int width;
    int height;
    ko_texture_format format;
    ko_texture_type type;
    int pixel_size;
    bool has_mipmap;
    ko_image_buffer *image_buffer;  // the backing image buffer, or null
    int image_buffer_ref;           // its reference slot, -2 when none
    int last_capture_frame;
    ko_texture_min_filter min_filter;
    ko_texture_mag_filter mag_filter;
    ko_texture_wrap swrap;
    ko_texture_wrap twrap;

    ko_texture2d()
        : texture_id(0),
          width(0),
          height(0),
          format(KO_TEXTURE_FORMAT_RGBA),
          type(KO_TEXTURE_TYPE_UNSIGNED_BYTE),
          pixel_size(4),
          has_mipmap(false),
          image_buffer(nullptr),
          image_buffer_ref(-2),
          last_capture_frame(0),
          min_filter(KO_MIN_FILTER_NEAREST),
          mag_filter(KO_MAG_FILTER_NEAREST),
          swrap(KO_WRAP_CLAMP_TO_EDGE),
          twrap(KO_WRAP_CLAMP_TO_EDGE) {}

    // The byte buffer under the backing image buffer, or null.
    ko_buffer *backing_buffer() const;
    // Flushes the backing buffer, so pending pixel changes reach this texture.
    void flush_backing();
    // Uploads the rows of the backing buffer's dirty range; called by the buffer's
    // flush while the range is still set.
    void update_dirty();
};

// Texture memory in bytes, over all textures alive.
double ko_total_texture_memory();
// A new size for the texture record (the caller uploads the new image); the memory
// total follows it.
void ko_texture2d_set_size(ko_texture2d *t, int width, int height);

void ko_open_texture2d_module(lua_State *L);
