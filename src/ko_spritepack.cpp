// The pack command: rasterises font glyphs and trims images, packs their rectangles
// into one RGBA sheet (written as PNG) and writes the Lua module that locates them.
#include "ko_spritepack.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#define STBRP_STATIC
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb_rect_pack.h>

#include "ko_host.h"
#include "ko_image.h"
#include "ko_png.h"

// read_codepoint compares against this limit both while it gathers hex digits and when it judges
// the result.
#define MAX_CODEPOINT 0x10FFFF

// ---- Specs ----

bool ko_pack_is_image_spec(const char *text) {
    static const char *const exts[] = {".png", ".jpg", ".tga", ".bmp", ".psd", ".gif", ".hdr", ".pic", ".ppm", ".pgm"};
    size_t n = strlen(text);
    if (n <= 4) return false;
    for (const char *e : exts)
        if (memcmp(text + n - 4, e, 4) == 0) return true;
    return false;
}

static std::string message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Sized to the text, so a long name cannot cut off the message's closing line feed.
static std::string message(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring call consumes ap, so the second formatting pass needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? (size_t)n : 0, '\0');
    // The size passed includes the terminating zero, which lands on the string's own terminator
    // and not in its text.
    if (n > 0) vsnprintf(&out[0], (size_t)n + 1, fmt, again);
    va_end(again);
    return out;
}

// Decimal digits, saturating so a huge number cannot overflow.
static int read_decimal(const char **p) {
    long v = 0;
    while (**p >= '0' && **p <= '9') {
        // The largest value that can pass the test is 99999999, so the result is at most 999999999
        // and fits an int. Later digits are still skipped, leaving *p on the first non-digit.
        if (v < 100000000) v = v * 10 + (**p - '0');
        (*p)++;
    }
    return (int)v;
}

// Accepts both letter cases. The -1 for any other character, the terminating zero included, is
// what ends the digit loop in read_codepoint.
static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One codepoint of a range list: "0x" and hex digits when more than two characters
// are left, else the byte itself. -1 at the end, or for hex without digits or above
// the last codepoint.
static long read_codepoint(const char **p) {
    const char *s = *p;
    if (*s == 0) return -1;
    // A '0' that does not start a hex number falls through to the single-byte case, so "0-9" means
    // the digits 48 to 57.
    if (strlen(s) > 2 && s[0] == '0' && s[1] == 'x') {
        s += 2;
        long v = 0;
        int digits = 0;
        for (int d; (d = hex_digit(*s)) >= 0; s++, digits++)
            if (v <= MAX_CODEPOINT) v = v * 16 + d;
        *p = s;
        return (digits == 0 || v > MAX_CODEPOINT) ? -1 : v;
    }
    *p = s + 1;
    return (unsigned char)*s;
}

// Reads comma-separated first-last pairs, both ends inclusive, and appends each codepoint to
// chars. A single character must still be written as a range, "A-A", and an empty list or a
// trailing comma is an error. Overlapping ranges are not merged: a repeated codepoint gets a
// rectangle each time, and its later Lua entry replaces the earlier one. On failure chars may
// already hold part of the list.
static bool parse_ranges(const char *p, std::vector<int> *chars, std::string *err) {
    bool has_space = false;
    for (;;) {
        long first = read_codepoint(&p);
        long last = -1;
        // The separator is looked for only after one endpoint has been read, so '-' and ',' can be
        // endpoints themselves: "--/" covers 45 to 47.
        if (first >= 0 && *p == '-') {
            p++;
            last = read_codepoint(&p);
        }
        if (first < 0 || last < 0) {
            *err = "invalid char range spec\n";
            return false;
        }
        if (last < first) {
            *err = message("invalid range spec: %lx-%lx\n", first, last);
            return false;
        }
        for (long c = first; c <= last; c++) chars->push_back((int)c);
        if (first <= 32 && 32 <= last) has_space = true;
        if (*p == 0) break;
        if (*p != ',') {
            *err = message("unexpected range separator: %c\n", *p);
            return false;
        }
        p++;
    }
    // The space is added when no range covers it, which also means that an accepted list is never
    // empty.
    if (!has_space) chars->push_back(32);
    return true;
}

// Splits name[#face]@size[:ranges] from left to right. The name ends at the first '#' or '@', so a
// font path cannot contain either. For "font.ttf#2@16:A-Z" the result is face 1, size 16 and
// codepoints 65 to 90. Returns false with a line-terminated message in err, after which spec may
// be partly filled.
bool ko_pack_parse_font_spec(const char *text, ko_pack_spec *spec, std::string *err) {
    spec->is_font = true;
    spec->face = 0;
    spec->chars.clear();
    const char *p = text;
    while (*p && *p != '#' && *p != '@') p++;
    spec->filename.assign(text, p - text);
    if (*p == '#') {
        p++;
        int face = read_decimal(&p);
        if (face < 1) {
            *err = "font face must be positive\n";
            return false;
        }
        // Faces count from 1 in the spec but from 0 in FreeType.
        spec->face = face - 1;
    }
    if (*p != '@') {
        *err = *p ? message("unexpected character: '%c'\n", *p) : message("no size specified for font '%s'\n", text);
        return false;
    }
    p++;
    // A missing size reads as 0 and is accepted here; load_font rejects it.
    spec->size = read_decimal(&p);
    if (*p == 0) {
        // Without a range list the font gets the 95 printable ASCII characters.
        for (int c = 32; c <= 126; c++) spec->chars.push_back(c);
        return true;
    }
    if (*p != ':') {
        *err = message("unexpected character: '%c' (expecting ':')\n", *p);
        return false;
    }
    return parse_ranges(p + 1, &spec->chars, err);
}

// ---- Images ----

bool ko_pack_decode_image(const uint8_t *data, int len, bool border, bool keep_padding, ko_pack_image *img,
                          const char **reason) {
    int w, h;
    uint8_t *bottom_first = ko_decode_image(data, len, &w, &h, reason);
    if (!bottom_first) return false;
    // The engine's decoder gives the bottom row first; the sheet is laid out top first.
    std::vector<uint8_t> rows((size_t)w * h * 4);
    // With h = 3, sheet row 0 comes from decoder row 2, row 1 from row 1 and row 2 from row 0.
    for (int y = 0; y < h; y++) memcpy(&rows[(size_t)y * w * 4], bottom_first + (size_t)(h - 1 - y) * w * 4, (size_t)w * 4);
    free(bottom_first);
    const uint8_t *pixels = rows.data();
    int b = border ? 1 : 0;
    int bw = w + 2 * b, bh = h + 2 * b;
    img->width = w;
    img->height = h;
    img->border = b;
    img->bordered.assign((size_t)bw * bh * 4, 0);
    // The ring repeats the outermost pixels, corners included: clamp into the image.
    for (int y = 0; y < bh; y++) {
        int sy = y - b < 0 ? 0 : (y - b >= h ? h - 1 : y - b);
        for (int x = 0; x < bw; x++) {
            int sx = x - b < 0 ? 0 : (x - b >= w ? w - 1 : x - b);
            memcpy(&img->bordered[((size_t)y * bw + x) * 4], pixels + ((size_t)sy * w + sx) * 4, 4);
        }
    }
    if (keep_padding) {
        img->left = 0, img->top = 0, img->right = w - 1, img->bottom = h - 1;
    } else {
        // The bounds start inverted, so the first visible pixel sets all four, and r stays -1 if
        // there is none. Any alpha above zero counts as visible.
        int l = w, t = h, r = -1, btm = -1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (pixels[((size_t)y * w + x) * 4 + 3] != 0) {
                    if (x < l) l = x;
                    if (x > r) r = x;
                    if (y < t) t = y;
                    if (y > btm) btm = y;
                }
        if (r < 0) l = r = w - 1, t = btm = 0;  // all transparent: the top-right pixel stands in
        // With a border the box also keeps one pixel around the visible part, as far as the image
        // reaches. Visible columns 3 to 5 of a 10-pixel-wide image become 2 to 6.
        if (b) {
            if (l > 0) l--;
            if (t > 0) t--;
            if (r < w - 1) r++;
            if (btm < h - 1) btm++;
        }
        img->left = l, img->top = t, img->right = r, img->bottom = btm;
    }
    return true;
}

// ---- Module text ----

void ko_pack_append_lua_string(std::string *out, const char *s) {
    out->push_back('"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '\\' || c == '"') {
            out->push_back('\\');
            out->push_back((char)c);
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c < 32 || c == 127) {
            // Always three digits, so a following digit is not read into the escape.
            char buf[8];
            // Lua's numeric escapes are decimal: byte 1 followed by the character '2' becomes
            // \0012, which Lua reads back as those two.
            snprintf(buf, sizeof(buf), "\\%03d", c);
            *out += buf;
        } else {
            out->push_back((char)c);
        }
    }
    out->push_back('"');
}

static void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer and cuts the text at 511 bytes. Strings of unknown length, such as
// file names, must therefore go through ko_pack_append_lua_string.
static void appendf(std::string *out, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    out->append(buf, n < (int)sizeof(buf) ? n : (int)sizeof(buf) - 1);
}

// Gives names in the module forward slashes; files are still opened under the name as typed.
static std::string slashed(const std::string &name) {
    std::string s = name;
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

// ---- The command ----

struct pack_state {
    const char *png = nullptr, *lua = nullptr;
    const char *minfilter = "linear", *magfilter = "linear";
    bool mono = false, default_font = false, premult = true, keep_padding = false, border = true;
    std::vector<ko_pack_spec> specs;
    FT_Library ft = nullptr;
    FT_Face face = nullptr;
    // Holds just the latest decoded image; each load_image call replaces it.
    ko_pack_image image;
    // One entry per included glyph or image, in spec order. The writing pass finds its rectangles
    // by that order alone.
    std::vector<stbrp_rect> rects;
    std::vector<uint8_t> sheet;
    // W is also the row stride of sheet, so it must not change once sheet has been allocated.
    int W = 128, H = 64;
};

// Process-ending errors leave everything reachable from here for the leak checker.
static pack_state *st;

static void usage() {
    fprintf(stderr,
            "Usage: korvan pack -png filename.png -lua filename.lua [-mono] [-minfiler <filter>] [-magfilter <filter>] "
            "[-no-premult] [-keep-padding] <spec> ...\n");
    fprintf(stderr, "  where <spec> is either an image file or a font spec of the form:\n");
    fprintf(stderr, "  font.ttf@16[:A-Z,0x20-0x2F]\n");
    exit(1);
}

// Makes spec's font the current face at its pixel size, closing the previous one. Glyph slots and
// bitmaps of the old face are invalid afterwards. Failure ends the process.
static void load_font(const ko_pack_spec &spec) {
    if (st->face) FT_Done_Face(st->face);
    // Cleared at once, so no path can close the same face twice.
    st->face = nullptr;
    FT_Error e = FT_New_Face(st->ft, spec.filename.c_str(), spec.face, &st->face);
    if (e) {
        st->face = nullptr;
        fprintf(stderr, "error loading font '%s': %d\n", spec.filename.c_str(), (int)e);
        exit(1);
    }
    // The sign is checked before the cast to unsigned. A height of 0 tells FreeType to use the
    // width for both.
    if (spec.size < 1 || FT_Set_Pixel_Sizes(st->face, (FT_UInt)spec.size, 0)) {
        fprintf(stderr, "unable to set size %d\n", spec.size);
        exit(1);
    }
}

// Codepoints the font has no glyph for are skipped, except 0 and space, which are kept regardless.
// size_rects and write_font_entry both ask this, and their answers must agree or glyphs would be
// paired with the wrong rectangles.
static bool included(int c) { return c == 0 || c == 32 || FT_Get_Char_Index(st->face, (FT_ULong)c) != 0; }

// Renders c in the current face. The returned bitmap belongs to the face's glyph slot and is valid
// only until the next load or until the face is closed, so callers use it at once and do not free
// it.
static FT_Bitmap *load_char(int c) {
    if (st->mono) {
        // Monochrome takes two steps: load with hinting for 1-bit output, then render in that
        // mode. The other branch does both in one call.
        if (FT_Load_Char(st->face, (FT_ULong)c, FT_LOAD_TARGET_MONO)) {
            fprintf(stderr, "unable to load codepoint %d\n", c);
            exit(1);
        }
        if (FT_Render_Glyph(st->face->glyph, FT_RENDER_MODE_MONO)) {
            fprintf(stderr, "unable to render codepoint %d\n", c);
            exit(1);
        }
    } else if (FT_Load_Char(st->face, (FT_ULong)c, FT_LOAD_RENDER)) {
        fprintf(stderr, "unable to load codepoint %d\n", c);
        exit(1);
    }
    FT_Bitmap *bm = &st->face->glyph->bitmap;
    // An empty bitmap has no pixels to convert, whatever mode it names.
    if (bm->width > 0 && bm->rows > 0 && bm->pixel_mode != FT_PIXEL_MODE_GRAY && bm->pixel_mode != FT_PIXEL_MODE_MONO) {
        fprintf(stderr, "unsupported pixel mode for codepoint %d: %d\n", c, (int)bm->pixel_mode);
        exit(1);
    }
    return bm;
}

// Decodes into st->image and ends the process on failure. Each image is loaded twice, once to
// measure it and once to copy it, so that only one is held in memory at a time.
static void load_image(const ko_pack_spec &spec) {
    // Image specs are plain paths, never project-relative names.
    std::string name = "@" + spec.filename;
    int len = 0;
    char *errmsg = nullptr;
    char *data = ko_read_resource(name.c_str(), &len, &errmsg);
    if (!data) {
        fprintf(stderr, "%s\n", errmsg ? errmsg : spec.filename.c_str());
        free(errmsg);
        exit(1);
    }
    const char *reason = "";
    bool ok = ko_pack_decode_image((const uint8_t *)data, len, st->border, st->keep_padding, &st->image, &reason);
    free(data);
    if (!ok) {
        fprintf(stderr, "error loading image file %s: %s\n", spec.filename.c_str(), reason);
        exit(1);
    }
}

// Catches an item that could not fit even on the largest sheet, before its size is cast to the
// packer's coordinate type.
static bool too_big(long w, long h) {
    if (w <= KO_PACK_MAX_SHEET && h <= KO_PACK_MAX_SHEET) return false;
    fprintf(stderr, "max texture size of %d exceeded while trying to pack font\n", KO_PACK_MAX_SHEET);
    return true;
}

// First pass over the specs: measures every item without keeping its pixels. The second pass in
// run must visit the same items in the same order.
static bool size_rects() {
    for (const ko_pack_spec &spec : st->specs) {
        if (spec.is_font) {
            load_font(spec);
            for (int c : spec.chars) {
                if (!included(c)) continue;
                FT_Bitmap *bm = load_char(c);
                // Two extra pixels each way leave a transparent one-pixel gutter around the glyph,
                // so an 8 by 10 bitmap takes 10 by 12.
                long w = (long)bm->width + 2, h = (long)bm->rows + 2;
                if (too_big(w, h)) return false;
                stbrp_rect r = {};
                r.w = (stbrp_coord)w, r.h = (stbrp_coord)h;
                st->rects.push_back(r);
            }
        } else {
            load_image(spec);
            const ko_pack_image &im = st->image;
            // The box is inclusive, hence the + 1, and the ring adds a pixel on each side when
            // there is a border. Columns 2 to 6 with a border need 7.
            long w = im.right - im.left + 1 + 2 * im.border, h = im.bottom - im.top + 1 + 2 * im.border;
            if (too_big(w, h)) return false;
            stbrp_rect r = {};
            r.w = (stbrp_coord)w, r.h = (stbrp_coord)h;
            st->rects.push_back(r);
        }
    }
    for (size_t i = 0; i < st->rects.size(); i++) st->rects[i].id = (int)i;
    return true;
}

// Tries growing sheets until everything fits, leaving the final size in st->W and st->H and the
// positions in st->rects. The packer restores the array's original order before returning, which
// lookup by index relies on.
static bool pack_rects() {
    for (;;) {
        // Each attempt starts over with fresh nodes. One node per column lets the packer place
        // items at exact pixel widths.
        std::vector<stbrp_node> nodes(st->W);
        stbrp_context ctx;
        stbrp_init_target(&ctx, st->W, st->H, nodes.data(), st->W);
        if (st->rects.empty() || stbrp_pack_rects(&ctx, st->rects.data(), (int)st->rects.size())) return true;
        if (st->W >= KO_PACK_MAX_SHEET && st->H >= KO_PACK_MAX_SHEET) {
            fprintf(stderr, "max texture size of %d exceeded while trying to pack font\n", KO_PACK_MAX_SHEET);
            return false;
        }
        // Growth alternates between the two sides: 128x64, 128x128, 256x128, 256x256 and so on.
        if (st->W == st->H)
            st->W *= 2;
        else
            st->H = st->W;
    }
}

// Does no bounds check; the caller keeps x and y within its packed rectangle.
static void put_pixel(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint8_t *p = &st->sheet[((size_t)y * st->W + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

// Copies the kept box and its ring into the sheet, then writes the entry. The coordinates leave
// out the ring, which exists only to give filtering matching neighbours at the edges.
static void write_image_entry(std::string *out, const ko_pack_spec &spec, const stbrp_rect &r) {
    load_image(spec);
    const ko_pack_image &im = st->image;
    int b = im.border, bw = im.width + 2 * b;
    // Bordered coordinates are shifted by b, so starting at (left, top) there begins one pixel
    // outside the box. For box columns 2 to 6, r.w is 7 and the copy takes image columns 1 to 7.
    for (int y = 0; y < r.h; y++)
        memcpy(&st->sheet[((size_t)(r.y + y) * st->W + r.x) * 4], &im.bordered[((size_t)(im.top + y) * bw + im.left) * 4],
               (size_t)r.w * 4);
    double W = st->W, H = st->H;
    int boxw = im.right - im.left + 1, boxh = im.bottom - im.top + 1;
    // y is measured upwards from the bottom of the untrimmed image. With height 10 and rows 2 to 6
    // kept, y1 = 3 and y2 = 8.
    double x1 = im.left, x2 = x1 + boxw, y1 = im.height - 1 - im.bottom, y2 = y1 + boxh;
    double s1 = (r.x + b) / W, s2 = (r.x + b + boxw) / W;
    // t runs upwards while sheet rows run downwards, so the top edge has the larger t. With H =
    // 64, r.y = 0, b = 1 and boxh = 5, t2 is 63/64 and t1 is 58/64.
    double t2 = 1 - (r.y + b) / H, t1 = t2 - boxh / H;
    *out += "    {\n        filename = ";
    ko_pack_append_lua_string(out, slashed(spec.filename).c_str());
    appendf(out, ",\n        x1 = %.16g, y1 = %.16g, x2 = %.16g, y2 = %.16g,\n", x1, y1, x2, y2);
    appendf(out, "        s1 = %.16g, t1 = %.16g, s2 = %.16g, t2 = %.16g,\n", s1, t1, s2, t2);
    appendf(out, "        width = %d, height = %d,\n    },\n", im.width, im.height);
}

// Renders the font's glyphs a second time, now into the sheet, and writes their table. next_rect
// is shared by all specs and ends on the first rectangle of the next one.
static void write_font_entry(std::string *out, const ko_pack_spec &spec, size_t *next_rect) {
    load_font(spec);
    appendf(out, "    {\n        is_font = true,\n        size = %d,\n        mono = %s,\n", spec.size,
            st->mono ? "true" : "false");
    *out += "        filename = ";
    ko_pack_append_lua_string(out, slashed(spec.filename).c_str());
    appendf(out, ",\n        face = %d,\n        chars = (function()\n            local chrs = {}\n", spec.face);
    double W = st->W, H = st->H;
    for (size_t i = 0; i < spec.chars.size(); i++) {
        // Entries are split among inner functions of at most 256 list positions, which bounds the
        // code and constants Lua must fit into one function. Skipped codepoints count too: 300
        // positions give groups of 256 and 44.
        if (i % 256 == 0) {
            if (i != 0) *out += "            end)();\n";
            *out += "            (function()\n";
        }
        int c = spec.chars[i];
        if (!included(c)) continue;
        // The index advances only for included codepoints, just as size_rects added rectangles
        // only for those.
        const stbrp_rect &r = st->rects[(*next_rect)++];
        FT_Bitmap *bm = load_char(c);
        FT_GlyphSlot slot = st->face->glyph;
        int w = (int)bm->width, rows = (int)bm->rows;
        for (int y = 0; y < rows; y++) {
            // A negative pitch means the bottom row comes first in the buffer, so the top row is
            // fetched from its end.
            const uint8_t *row = bm->pitch >= 0 ? bm->buffer + (size_t)y * bm->pitch
                                                : bm->buffer + (size_t)(rows - 1 - y) * -bm->pitch;
            for (int x = 0; x < w; x++) {
                // Monochrome rows hold eight pixels a byte, highest bit first: x = 10 is bit 5 of
                // byte 1. Grey values serve directly as alpha.
                uint8_t a = bm->pixel_mode == FT_PIXEL_MODE_MONO ? (((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0)
                                                                 : row[x];
                put_pixel(r.x + 1 + x, r.y + 1 + y, 255, 255, 255, a);
            }
        }
        double l = slot->bitmap_left, u = slot->bitmap_top;
        appendf(out, "                chrs[%d] = {\n", c);
        appendf(out, "                    x1 = %.16g, y1 = %.16g, x2 = %.16g, y2 = %.16g,\n", l - 1, u - rows, l + w + 1,
                u + 2);
        // The texture box covers the whole rectangle, gutter included, unlike that of an image.
        double t2 = 1 - r.y / H;
        appendf(out, "                    s1 = %.16g, t1 = %.16g, s2 = %.16g, t2 = %.16g,\n", r.x / W,
                t2 - (rows + 2) / H, (r.x + w + 2) / W, t2);
        // FreeType gives the advance in 64ths of a pixel, so 640 becomes 10.
        appendf(out, "                    advance = %.16g,\n                }\n", slot->advance.x / 64.0);
    }
    *out += "            end)();\n            return chrs\n        end)(),\n    },\n";
}

// Reports its own errors and returns false, so callers need only pass the result on.
static bool write_file(const char *path, const char *mode, const void *data, size_t n) {
    FILE *f = fopen(path, mode);
    if (!f) {
        fprintf(stderr, "unable to open %s for writing: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = fwrite(data, 1, n, f) == n;
    int err = errno;
    // Buffered data may reach the disk only at fclose, so its failure counts as a write error. An
    // earlier error keeps its own errno, saved before the close could change it.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) fprintf(stderr, "error writing %s: %s\n", path, strerror(err));
    return ok;
}

// Parses all arguments, measures, packs, then writes both files. Returns false for some failures,
// while bad arguments and unreadable inputs end the process directly.
static bool run(int argc, char **argv) {
    if (FT_Init_FreeType(&st->ft)) {
        st->ft = nullptr;
        fprintf(stderr, "error initializing freetype library\n");
        return false;
    }
    // The shortest valid call has five arguments: -png and -lua with their values, and one spec.
    if (argc <= 4) usage();
    // Starts at 0, so argv must hold only the command's own arguments. Options apply to every spec
    // wherever they stand, because nothing is loaded until the loop is done.
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        const char **value = nullptr;
        if (strcmp(a, "-png") == 0) value = &st->png;
        else if (strcmp(a, "-lua") == 0) value = &st->lua;
        else if (strcmp(a, "-minfilter") == 0) value = &st->minfilter;
        else if (strcmp(a, "-magfilter") == 0) value = &st->magfilter;
        else if (strcmp(a, "-mono") == 0) st->mono = true;
        else if (strcmp(a, "-default") == 0) st->default_font = true;
        else if (strcmp(a, "-no-premult") == 0) st->premult = false;
        else if (strcmp(a, "-keep-padding") == 0) st->keep_padding = true;
        else if (strcmp(a, "-no-border") == 0) st->border = false;
        else {
            ko_pack_spec spec;
            if (ko_pack_is_image_spec(a)) {
                spec.filename = a;
            } else {
                std::string err;
                if (!ko_pack_parse_font_spec(a, &spec, &err)) {
                    fputs(err.c_str(), stderr);
                    exit(1);
                }
            }
            st->specs.push_back(spec);
            continue;
        }
        if (value) {
            // The next argument is taken as the value even if it looks like an option.
            if (i + 1 >= argc) usage();
            *value = argv[++i];
        }
    }
    if (!st->png || !st->lua || st->specs.empty()) usage();

    if (!size_rects() || !pack_rects()) return false;
    // Zero bytes are transparent black, which is what gutters and unused space keep.
    st->sheet.assign((size_t)st->W * st->H * 4, 0);

    std::string out = "local font_data = {\n    minfilter = ";
    ko_pack_append_lua_string(&out, st->minfilter);
    out += ",\n    magfilter = ";
    ko_pack_append_lua_string(&out, st->magfilter);
    appendf(&out, ",\n    is_premult = %s,\n", st->premult ? "true" : "false");
    size_t next_rect = 0;
    for (const ko_pack_spec &spec : st->specs) {
        if (spec.is_font) {
            write_font_entry(&out, spec, &next_rect);
        } else {
            write_image_entry(&out, spec, st->rects[next_rect++]);
        }
    }
    out += "}\n\n";
    // The default-font module assigns a global and names a fixed texture path; otherwise the
    // module returns the fonts and names the -png path.
    if (st->default_font) {
        out += "ko.default_font = ko._init_fonts(font_data, \"lua/default_font.png\", true)\n";
    } else {
        out += "return ko._init_fonts(font_data, ";
        ko_pack_append_lua_string(&out, st->png);
        out += ")";
    }
    bool ok = write_file(st->lua, "w", out.data(), out.size());

    // Scales colour by alpha with rounding, leaving alpha as it is: 200 at alpha 128 becomes 25727
    // / 255 = 100. This works on the finished sheet, so glyphs and images are treated alike.
    if (st->premult) {
        for (size_t i = 0; i < st->sheet.size(); i += 4) {
            unsigned a = st->sheet[i + 3];
            for (int k = 0; k < 3; k++) st->sheet[i + k] = (uint8_t)((st->sheet[i + k] * a + 127) / 255);
        }
    }
    size_t png_len = 0;
    uint8_t *png = ko_png_encode_rgba(st->sheet.data(), st->W, st->H, false, KO_PNG_DEFAULT_LEVEL, &png_len);
    if (!png) {
        fprintf(stderr, "error writing %s: %s\n", st->png, "unable to encode the sheet");
        return false;
    }
    // The write comes before && so that the PNG is attempted even if the module failed; either
    // failure makes the result false.
    ok = write_file(st->png, "wb", png, png_len) && ok;
    free(png);
    return ok;
}

// Returns 1 for success and 0 for failure, not a process exit status.
int ko_pack_sprites(int argc, char **argv) {
    pack_state state;
    // The shared pointer refers to this local, so the helpers work only during run, and two packs
    // cannot run at once.
    st = &state;
    bool ok = run(argc, argv);
    // The face must go before the library that owns it.
    if (state.face) FT_Done_Face(state.face);
    if (state.ft) FT_Done_FreeType(state.ft);
    st = nullptr;
    return ok ? 1 : 0;
}
