// Decoding image files to RGBA8, bottom row first. Any file a player is handed goes
// through here, so every form is memory-safe: PNG and JPEG go to libpng and
// libjpeg-turbo (stb's readers of both write past their tables on hostile input),
// the simple forms (BMP, TGA, 8-bit PNM) to stb after a header check (BMP palettes and
// TGA colour maps, which stb misreads, in a mended copy), and the rest of what stb
// reads (GIF, PSD, HDR, PIC, 16-bit PNM) is refused.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "ko_image.h"

#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS KO_IMAGE_MAX_SIDE
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

// Reasons with numbers in them; decoding runs on the main thread only.
static char reason_text[256];

static const char *set_reason(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason_text, sizeof(reason_text), fmt, ap);
    va_end(ap);
    return reason_text;
}

bool ko_image_size_allowed(int64_t width, int64_t height, int max_side, const char **reason) {
    if (width > max_side || height > max_side || ko_image_byte_size(width, height) < 0) {
        *reason = set_reason("image too large (%lld x %lld pixels)", (long long)width, (long long)height);
        return false;
    }
    return true;
}

// ---- PNG ----

struct png_source {
    const uint8_t *p;
    size_t left;
};

static void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    png_source *s = (png_source *)png_get_io_ptr(png);
    if (n > s->left) png_error(png, "unexpected end of file");
    memcpy(out, s->p, n);
    s->p += n;
    s->left -= n;
}

static void png_fail(png_structp png, png_const_charp msg) {
    set_reason("%s", msg);
    png_longjmp(png, 1);
}

static void png_warn(png_structp, png_const_charp) {}

// Nothing with a destructor lives here: libpng leaves by longjmp.
static uint8_t *decode_png(const uint8_t *bytes, size_t len, int max_side, int *width, int *height,
                           const char **reason) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
        *reason = "outofmem";
        return nullptr;
    }
    png_source src = {bytes, len};
    uint8_t *volatile pixels = nullptr;
    png_bytep *volatile rows = nullptr;
    const char *volatile refused = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        free(pixels);
        free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        *reason = refused ? refused : reason_text;
        return nullptr;
    }
    png_set_read_fn(png, &src, png_read_bytes);
    // Sizes are judged below, with the engine's own rule and message.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Checksums are not what makes a picture readable (nor were they checked before).
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    // Only IHDR, PLTE, tRNS, IDAT and IEND make the pixels; every other chunk is
    // skipped unread, so a text or profile chunk claiming a gigabyte allocates nothing.
    // No chunk can be longer than the file that holds it.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, len);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &color, nullptr, nullptr, nullptr);
    const char *why = nullptr;
    if (!ko_image_size_allowed(w, h, max_side, &why)) {
        refused = why;
        png_longjmp(png, 1);
    }
    // Whatever the file holds becomes 8-bit RGBA, the 16-bit samples keeping their
    // high byte.
    if (depth == 16) png_set_strip_16(png);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t row_bytes = (size_t)w * 4;
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unsupported pixel layout");
    pixels = (uint8_t *)malloc(row_bytes * h);
    rows = (png_bytep *)malloc(sizeof(png_bytep) * h);
    if (!pixels || !rows) png_error(png, "outofmem");
    for (png_uint_32 y = 0; y < h; y++) rows[y] = pixels + (size_t)(h - 1 - y) * row_bytes;
    png_read_image(png, rows);
    uint8_t *out = pixels;
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    *width = (int)w;
    *height = (int)h;
    return out;
}

// ---- JPEG ----

struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void jpeg_fail(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, msg);
    set_reason("%s", msg);
    longjmp(((jpeg_failure *)cinfo->err)->jump, 1);
}

// Damaged picture data ends the decode: after any such warning libjpeg fills the
// rest of the picture in, and a few hundred bytes claiming 16384 x 16384 pixels would
// have it decode a gigabyte of nothing. Warnings about what lies around the picture
// (an unknown colour transform or JFIF revision, a bad ICC marker, stray bytes between
// markers) leave the pixels whole and are let through.
static void jpeg_warning(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    switch (cinfo->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
    case JWRN_EXTRANEOUS_DATA:
        return;
    default:
        jpeg_fail(cinfo);
    }
}

// The same product rounding the stb reader used for CMYK, so such files keep their colours.
static uint8_t mul_8x8(unsigned x, unsigned y) {
    unsigned t = x * y + 128;
    return (uint8_t)((t + (t >> 8)) >> 8);
}

static uint8_t *decode_jpeg(const uint8_t *bytes, size_t len, int max_side, int *width, int *height,
                            const char **reason) {
    jpeg_decompress_struct cinfo;
    jpeg_failure err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_warning;
    uint8_t *volatile pixels = nullptr;
    const char *volatile refused = nullptr;
    if (setjmp(err.jump)) {
        free(pixels);
        jpeg_destroy_decompress(&cinfo);
        *reason = refused ? refused : reason_text;
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes, (unsigned long)len);
    jpeg_read_header(&cinfo, TRUE);
    const char *why = nullptr;
    if (!ko_image_size_allowed(cinfo.image_width, cinfo.image_height, max_side, &why)) {
        refused = why;
        longjmp(err.jump, 1);
    }
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    size_t w = cinfo.output_width, h = cinfo.output_height;
    if (cinfo.output_components != 4) {
        refused = "unsupported jpeg color layout";
        longjmp(err.jump, 1);
    }
    pixels = (uint8_t *)malloc(w * h * 4);
    if (!pixels) {
        refused = "outofmem";
        longjmp(err.jump, 1);
    }
    while (cinfo.output_scanline < h) {
        JSAMPROW row = pixels + (h - 1 - cinfo.output_scanline) * w * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    if (cmyk) {
        for (size_t i = 0; i < w * h; i++) {
            uint8_t *p = pixels + i * 4;
            uint8_t k = p[3];
            p[0] = mul_8x8(p[0], k);
            p[1] = mul_8x8(p[1], k);
            p[2] = mul_8x8(p[2], k);
            p[3] = 255;
        }
    }
    // The picture is complete; trailing garbage after it is no reason to fail.
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    *width = (int)w;
    *height = (int)h;
    return pixels;
}

// ---- the simple forms, through stb ----

static bool starts_with(const uint8_t *bytes, size_t len, const char *sig, size_t n) {
    return len >= n && memcmp(bytes, sig, n) == 0;
}

static bool pnm_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// stb reads the numbers of a PNM header into an int with no bound, which overflows on
// a long run of digits; such headers are refused first. This walks the same grammar:
// P5 or P6, then width, height and maximum value, each after blanks and # comments.
static bool pnm_numbers_fit(const uint8_t *b, size_t len) {
    if (len < 2 || b[0] != 'P' || (b[1] != '5' && b[1] != '6')) return true;
    size_t i = 2;
    for (int field = 0; field < 3; field++) {
        for (;;) {
            while (i < len && pnm_blank(b[i])) i++;
            if (i >= len || b[i] != '#') break;
            while (i < len && b[i] != '\n' && b[i] != '\r') i++;
        }
        int64_t v = 0;
        for (; i < len && b[i] >= '0' && b[i] <= '9'; i++) {
            v = v * 10 + (b[i] - '0');
            if (v > 100000000) return false;
        }
    }
    return true;
}

static uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
static uint32_t le32(const uint8_t *p) { return le16(p) | (le16(p + 2) << 16); }
static void put_le16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put_le32(uint8_t *p, uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// What a BMP header says, and the bytes stb is to read: the file itself, or for a
// palette image a copy with a full 256-entry palette. stb keeps its palette on the
// stack uninitialised, counts the entries of a 12-byte (OS/2) header wrong and lets
// an index past the file's entries read whatever is there; in the copy every such
// index finds opaque black.
static bool bmp_prepare(const uint8_t *b, size_t len, int64_t *width, int64_t *height, std::vector<uint8_t> *copy,
                        const char **reason) {
    if (len < 18) {
        *reason = "bmp header cut short";
        return false;
    }
    uint32_t offset = le32(b + 10), hsz = le32(b + 14);
    if (hsz != 12 && hsz != 40 && hsz != 56 && hsz != 108 && hsz != 124) {
        *reason = set_reason("unknown bmp header (%u bytes)", (unsigned)hsz);
        return false;
    }
    if (len < 14 + (size_t)hsz) {
        *reason = "bmp header cut short";
        return false;
    }
    const uint8_t *h = b + 14;
    int64_t w, ht;
    uint32_t planes, bpp, compression = 0, colours_used = 0;
    if (hsz == 12) {
        w = le16(h + 4);
        ht = le16(h + 6);
        planes = le16(h + 8);
        bpp = le16(h + 10);
    } else {
        w = (int32_t)le32(h + 4);
        ht = (int32_t)le32(h + 8);
        planes = le16(h + 12);
        bpp = le16(h + 14);
        compression = le32(h + 16);
        colours_used = le32(h + 32);
    }
    if (compression == 1 || compression == 2) {
        *reason = "rle bmp images are not supported";
        return false;
    }
    if (compression >= 4) {
        *reason = set_reason("bmp compression %u is not supported", (unsigned)compression);
        return false;
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
        *reason = set_reason("%u-bit bmp images are not supported", (unsigned)bpp);
        return false;
    }
    // A negative height marks rows stored top first; stb reads those upright.
    *width = w;
    *height = ht < 0 ? -ht : ht;
    if (bpp > 8 || compression != 0 || planes != 1) return true;  // stb's own checks refuse the rest

    size_t palette_at = 14 + (size_t)hsz, entry = hsz == 12 ? 3 : 4;
    if (offset < palette_at) {
        *reason = "bmp pixel data overlaps its header";
        return false;
    }
    size_t in_file = ((size_t)offset - palette_at) / entry;
    size_t entries = (size_t)1 << bpp;
    if (hsz != 12 && colours_used > 0 && colours_used < entries) entries = colours_used;
    if (entries > in_file) entries = in_file;
    size_t pixels_at = (size_t)offset < len ? (size_t)offset : len;
    const size_t head = 14 + 40, palette = 256 * 4;
    copy->assign(head + palette + (len - pixels_at), 0);
    uint8_t *c = copy->data();
    c[0] = 'B';
    c[1] = 'M';
    put_le32(c + 2, (uint32_t)copy->size());
    put_le32(c + 10, (uint32_t)(head + palette));
    put_le32(c + 14, 40);
    put_le32(c + 18, (uint32_t)(int32_t)w);
    put_le32(c + 22, (uint32_t)(int32_t)ht);
    put_le16(c + 26, 1);
    put_le16(c + 28, bpp);
    for (size_t i = 0; i < entries && palette_at + i * entry + 3 <= len; i++)
        memcpy(c + head + i * 4, b + palette_at + i * entry, 3);
    if (len > pixels_at) memcpy(c + head + palette, b + pixels_at, len - pixels_at);
    return true;
}

// stb reads a TGA colour map as if its first entry were index 0 (and skips that many
// bytes before it). A map that starts later is handed over with its first entry
// repeated in front, so index i finds entry i - first; indexes outside the map get
// the first entry, as stb gives indexes past the end.
static void tga_prepare(const uint8_t *b, size_t len, std::vector<uint8_t> *copy) {
    if (len < 18 || b[1] != 1 || (b[2] != 1 && b[2] != 9)) return;
    uint32_t first = le16(b + 3), count = le16(b + 5), bits = b[7];
    if (first == 0 || count == 0) return;
    if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) return;
    size_t entry = (bits + 7) / 8;
    size_t map_at = 18 + (size_t)b[0];
    if (map_at + entry > len) return;  // no first entry: stb refuses the file as it is
    size_t map_end = map_at + (size_t)count * entry;
    if (map_end > len) map_end = len;
    uint32_t total = first + count > 0xffff ? 0xffff : first + count;
    size_t pad = first < total ? first : total;
    copy->reserve(len + pad * entry);
    copy->assign(b, b + map_at);
    put_le16(copy->data() + 3, 0);
    put_le16(copy->data() + 5, total);
    for (size_t i = 0; i < pad; i++) copy->insert(copy->end(), b + map_at, b + map_at + entry);
    size_t kept = (size_t)(total - pad) * entry;
    if (map_at + kept > map_end) kept = map_end - map_at;
    copy->insert(copy->end(), b + map_at, b + map_at + kept);
    copy->insert(copy->end(), b + map_end, b + len);
}

static void mirror_rows(uint8_t *pixels, int w, int h) {
    for (int y = 0; y < h; y++) {
        uint32_t *row = (uint32_t *)(pixels + (size_t)y * w * 4);
        for (int a = 0, z = w - 1; a < z; a++, z--) {
            uint32_t t = row[a];
            row[a] = row[z];
            row[z] = t;
        }
    }
}

static uint8_t *decode_simple(const uint8_t *bytes, int len, int max_side, int *width, int *height,
                              const char **reason) {
    // stb tells the forms apart in this order; a TGA has no signature.
    bool bmp = starts_with(bytes, (size_t)len, "BM", 2);
    bool pnm = !bmp && len >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6');
    if (pnm && !pnm_numbers_fit(bytes, (size_t)len)) {
        *reason = "pnm header numbers out of range";
        return nullptr;
    }
    std::vector<uint8_t> copy;
    int64_t w = 0, h = 0;
    if (bmp) {
        if (!bmp_prepare(bytes, (size_t)len, &w, &h, &copy, reason)) return nullptr;
    } else {
        int iw = 0, ih = 0, channels = 0;
        if (!stbi_info_from_memory(bytes, len, &iw, &ih, &channels)) {
            *reason = stbi_failure_reason() ? stbi_failure_reason() : "unknown image type";
            return nullptr;
        }
        w = iw;
        h = ih;
        if (!pnm) tga_prepare(bytes, (size_t)len, &copy);
    }
    if (!ko_image_size_allowed(w, h, max_side, reason)) return nullptr;
    // The 16-bit PNM path converts with the 8-bit converter and reads past its buffer.
    if (pnm && stbi_is_16_bit_from_memory(bytes, len)) {
        *reason = "16-bit pnm images are not supported";
        return nullptr;
    }
    // No valid BMP, TGA or PNM file packs more than 128 pixels into a byte (RLE runs
    // top out there); a short header claiming a huge picture would have the decoder
    // fill a gigabyte with nothing.
    if (w * h / 128 > len) {
        *reason = set_reason("image data too short for %d x %d pixels", (int)w, (int)h);
        return nullptr;
    }
    const uint8_t *src = copy.empty() ? bytes : copy.data();
    int src_len = copy.empty() ? len : (int)copy.size();
    stbi_set_flip_vertically_on_load(1);
    int iw = 0, ih = 0, channels = 0;
    uint8_t *pixels = stbi_load_from_memory(src, src_len, &iw, &ih, &channels, 4);
    if (!pixels) {
        *reason = stbi_failure_reason() ? stbi_failure_reason() : "unknown error";
        return nullptr;
    }
    // Bit 4 of a TGA's descriptor: columns stored right to left.
    if (!bmp && !pnm && len > 17 && (bytes[17] & 0x10)) mirror_rows(pixels, iw, ih);
    *width = iw;
    *height = ih;
    return pixels;
}

// stb's own pixels come from its allocator, which is plain malloc, so every path
// hands back a block the caller frees with free().
uint8_t *ko_decode_image_within(const uint8_t *bytes, int len, int max_side, int *width, int *height,
                                const char **reason) {
    *reason = nullptr;
    if (!bytes || len <= 0) {
        *reason = "unknown image type";
        return nullptr;
    }
    size_t n = (size_t)len;
    if (starts_with(bytes, n, "\x89PNG\r\n\x1a\n", 8)) return decode_png(bytes, n, max_side, width, height, reason);
    if (starts_with(bytes, n, "\xff\xd8\xff", 3)) return decode_jpeg(bytes, n, max_side, width, height, reason);
    if (starts_with(bytes, n, "GIF8", 4)) *reason = "gif images are not supported";
    else if (starts_with(bytes, n, "8BPS", 4)) *reason = "psd images are not supported";
    else if (starts_with(bytes, n, "#?RADIANCE", 10) || starts_with(bytes, n, "#?RGBE", 6))
        *reason = "hdr images are not supported";
    else if (starts_with(bytes, n, "\x53\x80\xf6\x34", 4)) *reason = "pic images are not supported";
    if (*reason) return nullptr;
    return decode_simple(bytes, len, max_side, width, height, reason);
}

uint8_t *ko_decode_image(const uint8_t *bytes, int len, int *width, int *height, const char **reason) {
    return ko_decode_image_within(bytes, len, KO_IMAGE_MAX_SIDE, width, height, reason);
}

uint8_t *ko_decode_image_top_row_first(const uint8_t *bytes, int len, int *width, int *height, const char **reason) {
    uint8_t *pixels = ko_decode_image(bytes, len, width, height, reason);
    if (!pixels) return nullptr;
    size_t row = (size_t)*width * 4;
    uint8_t *tmp = (uint8_t *)malloc(row ? row : 1);
    if (!tmp) {
        free(pixels);
        *reason = "not enough memory";
        return nullptr;
    }
    for (int y = 0; y < *height / 2; y++) {
        uint8_t *a = pixels + (size_t)y * row, *b = pixels + (size_t)(*height - 1 - y) * row;
        memcpy(tmp, a, row);
        memcpy(a, b, row);
        memcpy(b, tmp, row);
    }
    free(tmp);
    return pixels;
}
