// Decoding image files to RGBA8, bottom row first. Any file a player is handed goes
// through here, so every form is memory-safe: PNG and JPEG go to libpng and
// libjpeg-turbo (stb's readers of both write past their tables on hostile input),
// the simple forms (BMP, TGA, 8-bit PNM) to stb after a header check, and the rest of
// what stb reads (GIF, PSD, HDR, PIC, 16-bit PNM) is refused.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Warnings about damaged data are let through, but not running out of data: libjpeg
// would then fill the rest of the picture in, and a header alone, claiming 16384 x
// 16384 pixels, would have it decode a gigabyte of nothing.
static void jpeg_warning(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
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

static uint8_t *decode_simple(const uint8_t *bytes, int len, int max_side, int *width, int *height,
                              const char **reason) {
    int w = 0, h = 0, channels = 0;
    if (!pnm_numbers_fit(bytes, (size_t)len)) {
        *reason = "pnm header numbers out of range";
        return nullptr;
    }
    if (!stbi_info_from_memory(bytes, len, &w, &h, &channels)) {
        *reason = stbi_failure_reason() ? stbi_failure_reason() : "unknown image type";
        return nullptr;
    }
    if (!ko_image_size_allowed(w, h, max_side, reason)) return nullptr;
    // The 16-bit PNM path converts with the 8-bit converter and reads past its buffer.
    if (stbi_is_16_bit_from_memory(bytes, len)) {
        *reason = "16-bit pnm images are not supported";
        return nullptr;
    }
    // No valid BMP, TGA or PNM file packs more than 128 pixels into a byte (RLE runs
    // top out there); a short header claiming a huge picture would have the decoder
    // fill a gigabyte with nothing.
    if ((int64_t)w * h / 128 > len) {
        *reason = set_reason("image data too short for %d x %d pixels", w, h);
        return nullptr;
    }
    stbi_set_flip_vertically_on_load(1);
    uint8_t *pixels = stbi_load_from_memory(bytes, len, &w, &h, &channels, 4);
    if (!pixels) {
        *reason = stbi_failure_reason() ? stbi_failure_reason() : "unknown error";
        return nullptr;
    }
    *width = w;
    *height = h;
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
