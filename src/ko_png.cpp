/*
 * Builds a whole PNG in one malloc'd block sized from zlib's worst case, so the block never has to
 * grow. Chunks are laid down front to back: finish_chunk returns the address where the next chunk
 * starts. A chunk's data must be in place before finish_chunk runs, because the CRC covers it.
 * Pixel rows go through one deflate stream straight into the IDAT data area.
 */
#include "ko_png.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

static void put_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Writes length, type and data already in place at chunk + 8, then the CRC.
static uint8_t *finish_chunk(uint8_t *chunk, const char *type, uint32_t len) {
    put_u32(chunk, len);
    memcpy(chunk + 4, type, 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers the type and the data but not the length field, hence the start at chunk + 4
    // and the len + 4 bytes.
    crc = crc32(crc, chunk + 4, (uInt)(len + 4));
    put_u32(chunk + 8 + len, (uint32_t)crc);
    return chunk + 12 + len;
}

uint8_t *ko_png_encode_rgba(const uint8_t *pixels, int width, int height, bool flip, int level, size_t *out_len) {
    *out_len = 0;
    if (!pixels || width <= 0 || height <= 0) return nullptr;
    uint64_t row_bytes = (uint64_t)width * 4;
    // Every row carries one filter byte: 2 x 3 pixels give (8 + 1) * 3 = 27 bytes. The product of
    // two int sizes fits in 64 bits, so the INT_MAX test sees the true size.
    uint64_t raw_size = (row_bytes + 1) * (uint64_t)height;
    if (raw_size > INT_MAX) return nullptr;

    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (deflateInit(&zs, level) != Z_OK) return nullptr;
    uint64_t bound = deflateBound(&zs, (uLong)raw_size);
    static const size_t header = 8 + 25;    // signature, IHDR
    static const size_t trailer = 12 + 12;  // IDAT framing, IEND
    if (bound + header + trailer > INT_MAX) {
        deflateEnd(&zs);
        return nullptr;
    }
    uint8_t *out = (uint8_t *)malloc((size_t)(bound + header + trailer));
    if (!out) {
        deflateEnd(&zs);
        return nullptr;
    }

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    memcpy(out, signature, 8);
    uint8_t *ihdr = out + 8;
    put_u32(ihdr + 8, (uint32_t)width);
    put_u32(ihdr + 12, (uint32_t)height);
    ihdr[16] = 8;  // bit depth
    ihdr[17] = 6;  // colour type RGBA
    ihdr[18] = 0;  // deflate
    ihdr[19] = 0;  // filter method 0
    ihdr[20] = 0;  // not interlaced
    uint8_t *idat = finish_chunk(ihdr, "IHDR", 13);

    zs.next_out = idat + 8;
    zs.avail_out = (uInt)bound;
    static const uint8_t filter_none = 0;
    bool ok = true;
    for (int r = 0; r < height && ok; r++) {
        int src_row = flip ? height - 1 - r : r;
        zs.next_in = (Bytef *)&filter_none;
        zs.avail_in = 1;
        ok = deflate(&zs, Z_NO_FLUSH) == Z_OK && zs.avail_in == 0;
        zs.next_in = (Bytef *)(pixels + (size_t)src_row * row_bytes);
        zs.avail_in = (uInt)row_bytes;
        ok = ok && deflate(&zs, Z_NO_FLUSH) == Z_OK && zs.avail_in == 0;
    }
    ok = ok && deflate(&zs, Z_FINISH) == Z_STREAM_END;
    // total_out must be read before deflateEnd tears the stream down.
    uint32_t idat_len = (uint32_t)zs.total_out;
    deflateEnd(&zs);
    if (!ok) {
        free(out);
        return nullptr;
    }
    uint8_t *iend = finish_chunk(idat, "IDAT", idat_len);
    uint8_t *end = finish_chunk(iend, "IEND", 0);
    *out_len = (size_t)(end - out);
    return out;
}
