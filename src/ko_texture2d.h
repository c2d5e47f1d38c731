// Textures. Recording stand-in until the graphics layer exists: only what a backing
// byte buffer needs, the record of a texture and the upload of its changed rows.
#pragma once
#include "ko_userdata.h"

struct ko_buffer;
struct ko_image_buffer;

struct ko_texture2d : ko_nonatomic_userdata {
    unsigned int texture_id;
    int width;
    int height;
    int pixel_size;
    bool has_mipmap;
    ko_buffer *backing;  // the byte buffer under the texture's image buffer, or null
    ko_image_buffer *image_buffer;  // the backing image buffer, or null
    int image_buffer_ref;           // its reference slot, -2 when none

    ko_texture2d() : texture_id(0), width(0), height(0), pixel_size(4), has_mipmap(false), backing(nullptr),
                     image_buffer(nullptr), image_buffer_ref(-2) {}
    void update_dirty();
};
