// The pack command: images and font glyphs into a sprite sheet with a Lua module.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#define KO_PACK_MAX_SHEET 4096

// One argument that is not an option: an image file or a font at a pixel size.
struct ko_pack_spec {
    bool is_font = false;
    int size = 0;
    std::vector<int> chars;  // the codepoints to pack, in order (fonts only)
    std::string filename;
    int face = 0;  // from 0
};

// A decoded image with its one-pixel ring and the part of it the sheet holds.
struct ko_pack_image {
    int width = 0, height = 0;
    int border = 0;  // 1 with the ring, 0 without
    std::vector<uint8_t> bordered;  // RGBA rows from the top, (width + 2 border) wide
    int left = 0, top = 0, right = 0, bottom = 0;  // content box, inclusive image pixels
};

// The arguments after the word "pack"; non-zero on success, 0 after printing an error.
int ko_pack_sprites(int argc, char **argv);

bool ko_pack_is_image_spec(const char *text);
// Reads file[#face]@size[:ranges]; on failure false with the message (line end
// included) in *err.
bool ko_pack_parse_font_spec(const char *text, ko_pack_spec *spec, std::string *err);
// Decodes an image file's bytes and finds its content box; on failure false with
// the decoder's reason.
bool ko_pack_decode_image(const uint8_t *data, int len, bool border, bool keep_padding, ko_pack_image *img,
                          const char **reason);
// Appends s as a double-quoted Lua string literal that reads back as the same bytes.
void ko_pack_append_lua_string(std::string *out, const char *s);
