// Text laid out natively: a font's glyph table copied once into a flat record, and a
// string's quads written from it straight into a text node's vertex views, with the
// same arithmetic as the script's layout.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ko_buffer.h"
#include "ko_modules.h"
#include "ko_view.h"

#define GLYPH_TABLE_MT "ko.glyph_table"

struct glyph {
    int32_t code;
    double x1, y1, x2, y2, s1, t1, s2, t2, advance;
};

struct glyph_table {
    int32_t entries;  // of the chars table it was made from
    int32_t count;
    int32_t fallback;  // chars[0] or chars[32]; -1 when neither
    int32_t space;     // chars[32]; -1 when none
    int32_t direct[256];  // index of codes below 256, -1 when absent
    glyph glyphs[1];      // count of them, sorted by code
};

static int glyph_order(const void *a, const void *b) {
    int32_t x = ((const glyph *)a)->code, y = ((const glyph *)b)->code;
    return x < y ? -1 : x > y ? 1 : 0;
}

static int find_glyph(const glyph_table *t, int32_t code) {
    if (code >= 0 && code < 256) return t->direct[code];
    int lo = 0, hi = t->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int32_t c = t->glyphs[mid].code;
        if (c == code) return mid;
        if (c < code) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

// Reads field name of the table at idx (raw) as a number; false when it is none.
static bool number_field(lua_State *L, int idx, const char *name, double *out) {
    lua_pushstring(L, name);
    lua_rawget(L, idx);
    bool ok = lua_type(L, -1) == LUA_TNUMBER;
    if (ok) *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

// ko._glyph_table(chars [, made]): the glyphs of a font's chars table, or false when one
// of its entries is not a whole glyph (whole-number code, nine numbers), which the
// script's layout then handles. A table made before (made) is returned again while the
// chars table has as many entries: glyphs added or taken out make a new one.
static int l_glyph_table(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        count++;
    }
    // A table made before is kept while the chars table has as many entries.
    glyph_table *old = nullptr;
    if (lua_type(L, 2) == LUA_TUSERDATA && lua_getmetatable(L, 2)) {
        luaL_getmetatable(L, GLYPH_TABLE_MT);
        if (lua_rawequal(L, -1, -2)) old = (glyph_table *)lua_touserdata(L, 2);
        lua_pop(L, 2);
    }
    if (old && old->entries == count) {
        lua_settop(L, 2);
        return 1;
    }
    size_t size = sizeof(glyph_table) + sizeof(glyph) * (size_t)(count > 0 ? count - 1 : 0);
    glyph_table *t = (glyph_table *)lua_newuserdata(L, size);
    int ud = lua_gettop(L);
    t->count = 0;
    t->entries = count;
    static const char *const names[] = {"x1", "y1", "x2", "y2", "s1", "t1", "s2", "t2", "advance"};
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        bool whole = t->count < count && lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TTABLE;
        double key = whole ? lua_tonumber(L, -2) : 0;
        if (whole && (key != std::floor(key) || !(key >= -2147483648.0 && key <= 2147483647.0))) whole = false;
        glyph *g = &t->glyphs[t->count];
        double *fields[] = {&g->x1, &g->y1, &g->x2, &g->y2, &g->s1, &g->t1, &g->s2, &g->t2, &g->advance};
        int value = lua_gettop(L);
        for (int i = 0; i < 9 && whole; i++) whole = number_field(L, value, names[i], fields[i]);
        if (!whole) {
            lua_pop(L, 2);
            lua_pushboolean(L, 0);
            return 1;
        }
        g->code = (int32_t)key;
        t->count++;
        lua_pop(L, 1);
    }
    qsort(t->glyphs, (size_t)t->count, sizeof(glyph), glyph_order);
    for (int c = 0; c < 256; c++) t->direct[c] = -1;
    for (int i = 0; i < t->count; i++)
        if (t->glyphs[i].code >= 0 && t->glyphs[i].code < 256) t->direct[t->glyphs[i].code] = i;
    t->space = find_glyph(t, 32);
    t->fallback = find_glyph(t, 0) >= 0 ? find_glyph(t, 0) : t->space;
    luaL_getmetatable(L, GLYPH_TABLE_MT);
    lua_setmetatable(L, ud);
    lua_settop(L, ud);
    return 1;
}

static bool writable_vec2(const ko_buffer_view *v, int64_t n) {
    return v->type == KO_FLOAT && v->components >= 2 && v->buffer && v->buffer->data && v->size >= n;
}

static inline void put(ko_buffer_view *v, int64_t i, double a, double b) {
    float f[2] = {(float)a, (float)b};
    memcpy(v->buffer->data + v->offset + i * (int64_t)v->stride, f, sizeof(f));
}

static void mark_written(ko_buffer_view *v, int64_t n) {
    if (n > 0) v->buffer->widen_dirty(v->offset, (int32_t)(v->offset + (n - 1) * (int64_t)v->stride + 8));
}

static double row_start(int halign, double w) {
    if (halign == 1) return -std::floor(w / 2);
    if (halign == 2) return -w;
    return 0;
}

// ko._layout_text(glyphs, s, line_height, halign, valign, vert, uv): halign 0 left,
// 1 center, 2 right; valign 0 top, 1 center, 2 bottom. Writes the quads of s into the
// views and returns its count of code points, width and height. Writes nothing and
// returns nil and the byte of invalid UTF-8; false when a glyph (or the space a line
// break needs) is missing; the count alone when the views hold fewer quads or are nil.
static int l_layout_text(lua_State *L) {
    glyph_table *t = (glyph_table *)luaL_checkudata(L, 1, GLYPH_TABLE_MT);
    size_t len;
    const char *s = luaL_checklstring(L, 2, &len);
    double lh = luaL_checknumber(L, 3);
    int halign = (int)luaL_checkinteger(L, 4);
    int valign = (int)luaL_checkinteger(L, 5);
    // Without views: only the checks and the count.
    ko_buffer_view *vert = lua_isnoneornil(L, 6) ? nullptr : ko_check_buffer_view(L, 6);
    ko_buffer_view *uv = lua_isnoneornil(L, 7) ? nullptr : ko_check_buffer_view(L, 7);

    // First pass: validity, count, rows and their widths (kept on the stack when few).
    int64_t n = 0, rows = 1;
    for (size_t pos = 0; pos < len;) {
        int c = 0;
        const char *next = ko_utf8_decode(s + pos, &c);
        if (!next) {
            lua_pushnil(L);
            lua_pushinteger(L, (lua_Integer)pos + 1);
            return 2;
        }
        pos = (size_t)(next - s);
        n++;
        if (c == 10) {
            rows++;
            if (t->space < 0) {
                lua_pushboolean(L, 0);
                return 1;
            }
        } else if (find_glyph(t, c) < 0 && t->fallback < 0) {
            lua_pushboolean(L, 0);
            return 1;
        }
    }
    if (!vert || !uv || !writable_vec2(vert, 4 * n) || !writable_vec2(uv, 4 * n)) {
        lua_pushinteger(L, (lua_Integer)n);
        return 1;
    }
    double stack_widths[64];
    double *widths = rows <= 64 ? stack_widths : (double *)malloc(sizeof(double) * (size_t)rows);
    if (!widths) return luaL_error(L, "not enough memory");
    int64_t row = 0;
    widths[0] = 0;
    for (size_t pos = 0; pos < len;) {
        int c = 0;
        pos = (size_t)(ko_utf8_decode(s + pos, &c) - s);
        if (c == 10) {
            widths[++row] = 0;
        } else {
            int gi = find_glyph(t, c);
            widths[row] += t->glyphs[gi >= 0 ? gi : t->fallback].advance;
        }
    }
    double width = 0;
    for (int64_t r = 0; r < rows; r++)
        if (widths[r] > width) width = widths[r];
    double height = lh * (double)rows;
    double x = row_start(halign, widths[0]);
    double y = valign == 1 ? std::floor(height / 2) - lh : valign == 2 ? height - lh : -lh;
    int64_t j = 0;
    row = 0;
    for (size_t pos = 0; pos < len; j += 4) {
        int c = 0;
        pos = (size_t)(ko_utf8_decode(s + pos, &c) - s);
        const glyph *g;
        if (c == 10) {
            g = &t->glyphs[t->space];
            y = y - lh;
            row++;
            x = row_start(halign, widths[row]);
            for (int k = 0; k < 4; k++) put(vert, j + k, x, y);
        } else {
            int gi = find_glyph(t, c);
            g = &t->glyphs[gi >= 0 ? gi : t->fallback];
            double x1 = x + g->x1, y1 = y + g->y1, x2 = x + g->x2, y2 = y + g->y2;
            put(vert, j, x1, y2);
            put(vert, j + 1, x1, y1);
            put(vert, j + 2, x2, y1);
            put(vert, j + 3, x2, y2);
            x = x + g->advance;
        }
        put(uv, j, g->s1, g->t2);
        put(uv, j + 1, g->s1, g->t1);
        put(uv, j + 2, g->s2, g->t1);
        put(uv, j + 3, g->s2, g->t2);
    }
    if (widths != stack_widths) free(widths);
    mark_written(vert, 4 * n);
    mark_written(uv, 4 * n);
    lua_pushinteger(L, (lua_Integer)n);
    lua_pushnumber(L, width);
    lua_pushnumber(L, height);
    return 3;
}

void ko_open_text_layout_module(lua_State *L) {
    luaL_newmetatable(L, GLYPH_TABLE_MT);
    lua_pop(L, 1);
    static const luaL_Reg funcs[] = {
        {"_glyph_table", l_glyph_table},
        {"_layout_text", l_layout_text},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
