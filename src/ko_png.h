// PNG encoding of 8-bit RGBA pixels on zlib, shared by the image module and the
// export and pack tools.
#pragma once
#include <cstddef>
#include <cstdint>

#define KO_PNG_DEFAULT_LEVEL 6

// Encodes width x height RGBA8 pixels (rows without padding) as a whole PNG file:
// IHDR, one IDAT, IEND, filter type 0 on every row. With flip the last row in memory
// is written first (image buffers keep the bottom row first). Returns a malloc'd
// block of *out_len bytes, or null when the size is 0, the file would exceed INT_MAX
// bytes, or memory runs out.
uint8_t *ko_png_encode_rgba(const uint8_t *pixels, int width, int height, bool flip, int level, size_t *out_len);
