// ko.parse_json and ko.to_json: a one-pass reader over the bytes of the text and a
// writer into one doubling buffer. Neither consults metatables.
#include "ko_json.h"

#include <clocale>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <locale.h>

#include "ko_modules.h"

// ---- reading ----

namespace {

struct parse_state {
    const char *start;  // for line and column only
    const char *pos;    // next byte; the text ends at its first zero byte
    int depth;
    const char *err_pos;
    const char *err_reason;
};

}  // namespace

static inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static inline bool is_delimiter(char c) {
    return c == 0 || is_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

static inline void skip_space(parse_state *s) {
    while (is_space(*s->pos)) s->pos++;
}

static bool fail(parse_state *s, const char *at, const char *reason) {
    s->err_pos = at;
    s->err_reason = reason;
    return false;
}

// The C conversion, pinned to the C locale: a game that called os.setlocale must
// still read "0.5" as a half.
static double c_strtod(const char *p, char **end) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return strtod_l(p, end, c_locale);
}

static const double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimal numbers with at most 15 significant digits and a small exponent come
// out exactly as strtod rounds them (both factors are exact doubles, so one IEEE
// operation rounds once). Anything else goes to strtod. Returns null when not taken.
static const char *fast_number(const char *p, double *out) {
    const char *q = p;
    bool neg = false;
    if (*q == '-') {
        neg = true;
        q++;
    }
    if (*q < '0' || *q > '9') return nullptr;
    uint64_t mant = 0;
    int digits = 0, exp10 = 0;
    while (*q >= '0' && *q <= '9') {
        if (mant != 0 || *q != '0') digits++;
        mant = mant * 10 + (uint64_t)(*q - '0');
        if (digits > 15) return nullptr;
        q++;
    }
    if (*q == '.') {
        q++;
        if (*q < '0' || *q > '9') return nullptr;
        while (*q >= '0' && *q <= '9') {
            if (mant != 0 || *q != '0') digits++;
            mant = mant * 10 + (uint64_t)(*q - '0');
            if (digits > 15) return nullptr;
            exp10--;
            q++;
        }
    }
    if (*q == 'e' || *q == 'E') {
        q++;
        bool eneg = false;
        if (*q == '+' || *q == '-') eneg = *q++ == '-';
        if (*q < '0' || *q > '9') return nullptr;
        int e = 0;
        while (*q >= '0' && *q <= '9') {
            if (e > 1000) return nullptr;
            e = e * 10 + (*q - '0');
            q++;
        }
        exp10 += eneg ? -e : e;
    }
    // Hexadecimal and other forms strtod knows continue with a letter here.
    if (!is_delimiter(*q)) return nullptr;
    double v = (double)mant;
    if (exp10 < -22 || exp10 > 22) return nullptr;
    v = exp10 < 0 ? v / exact_powers_of_ten[-exp10] : v * exact_powers_of_ten[exp10];
    *out = neg ? -v : v;
    return q;
}

static bool parse_number(lua_State *L, parse_state *s) {
    const char *begin = s->pos;
    double v;
    const char *end = fast_number(begin, &v);
    if (!end) {
        char *e;
        v = c_strtod(begin, &e);
        if (e == begin || !is_delimiter(*e)) return fail(s, begin, "invalid number");
        end = e;
    }
    s->pos = end;
    if (v >= -2147483648.0 && v <= 2147483647.0 && v == (double)(int32_t)v)
        lua_pushinteger(L, (lua_Integer)(int32_t)v);
    else
        lua_pushnumber(L, v);
    return true;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits after p (which points at the 'u'); -1 when short.
static long read_hex4(const char *p) {
    long v = 0;
    for (int i = 1; i <= 4; i++) {
        int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

static char *put_utf8(char *out, unsigned long cp) {
    if (cp < 0x80) {
        *out++ = (char)cp;
    } else if (cp < 0x800) {
        *out++ = (char)(0xC0 | (cp >> 6));
        *out++ = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = (char)(0xE0 | (cp >> 12));
        *out++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *out++ = (char)(0x80 | (cp & 0x3F));
    } else {
        *out++ = (char)(0xF0 | (cp >> 18));
        *out++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *out++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *out++ = (char)(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the escape whose second byte is at p into out; returns the byte after the
// escape, or null when it is not one we know.
static const char *decode_escape(const char *p, char **out) {
    switch (*p) {
    case '"': case '\'': case '/': case '\\': *(*out)++ = *p; return p + 1;
    case 'b': *(*out)++ = '\b'; return p + 1;
    case 'f': *(*out)++ = '\f'; return p + 1;
    case 'n': *(*out)++ = '\n'; return p + 1;
    case 'r': *(*out)++ = '\r'; return p + 1;
    case 't': *(*out)++ = '\t'; return p + 1;
    case 'u': {
        long cp = read_hex4(p);
        if (cp < 0) return nullptr;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p[5] != '\\' || p[6] != 'u') return nullptr;
            long lo = read_hex4(p + 6);
            if (lo < 0xDC00 || lo > 0xDFFF) return nullptr;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            *out = put_utf8(*out, (unsigned long)cp);
            return p + 11;
        }
        *out = put_utf8(*out, (unsigned long)cp);
        return p + 5;
    }
    default: return nullptr;
    }
}

// Bytes that end a run inside a string: the quote, the backslash and the end of the text.
struct string_stops {
    bool stop[256];
    string_stops() {
        memset(stop, 0, sizeof(stop));
        stop[(unsigned char)'"'] = stop[(unsigned char)'\\'] = stop[0] = true;
    }
    bool operator[](unsigned char c) const { return stop[c]; }
};
static const string_stops string_stop;

static bool parse_string(lua_State *L, parse_state *s) {
    const char *open = s->pos;
    const char *p = open + 1;
    bool escaped = false;
    for (;;) {
        while (!string_stop[(unsigned char)*p]) p++;
        char c = *p;
        if (c == '"') break;
        if (c == 0) return fail(s, open, "unterminated string");
        escaped = true;
        if (p[1] == 0) return fail(s, open, "unterminated string");
        p += 2;
    }
    const char *close = p;
    size_t raw_len = (size_t)(close - open - 1);
    if (!escaped) {
        lua_pushlstring(L, open + 1, raw_len);
        s->pos = close + 1;
        return true;
    }
    // Decoded text is never longer than its escaped form. A long scratch block is a
    // userdata, so an allocation error cannot leak it.
    char small[256] = "";  // zeroed only to quiet a false uninitialised-use warning
    bool in_userdata = raw_len > sizeof(small);
    char *scratch = in_userdata ? (char *)lua_newuserdata(L, raw_len) : small;
    char *out = scratch;
    // Runs between escapes are short in escape-heavy text, so a byte loop beats a call
    // per run.
    for (const char *q = open + 1; q < close;) {
        if (*q != '\\') {
            *out++ = *q++;
            continue;
        }
        const char *next = decode_escape(q + 1, &out);
        if (!next) {
            if (in_userdata) lua_pop(L, 1);
            return fail(s, q + 1, "unrecognised escape sequence");
        }
        q = next;
    }
    lua_pushlstring(L, scratch, (size_t)(out - scratch));
    if (in_userdata) lua_remove(L, -2);
    s->pos = close + 1;
    return true;
}

static bool parse_word(lua_State *L, parse_state *s, const char *word, size_t len, const char *reason) {
    if (strncmp(s->pos, word, len) != 0 || !is_delimiter(s->pos[len])) return fail(s, s->pos, reason);
    s->pos += len;
    if (word[0] == 't') lua_pushboolean(L, 1);
    else if (word[0] == 'f') lua_pushboolean(L, 0);
    else lua_pushnil(L);
    return true;
}

static bool parse_value(lua_State *L, parse_state *s);

// Each level holds a table and a key on the Lua stack and one native frame.
static bool enter_level(lua_State *L, parse_state *s) {
    if (s->depth >= KO_JSON_MAX_DEPTH || !lua_checkstack(L, 4)) return fail(s, s->pos, "nesting too deep");
    s->depth++;
    s->pos++;
    return true;
}

static bool parse_array(lua_State *L, parse_state *s) {
    if (!enter_level(L, s)) return false;
    skip_space(s);
    lua_newtable(L);
    if (*s->pos == ']') {
        s->pos++;
        s->depth--;
        return true;
    }
    int index = 1;
    for (;;) {
        if (!parse_value(L, s)) return false;
        if (lua_isnil(L, -1)) lua_pop(L, 1);
        else lua_rawseti(L, -2, index);
        index++;
        skip_space(s);
        char c = *s->pos;
        if (c == ',') {
            s->pos++;
            skip_space(s);
        } else if (c == ']') {
            s->pos++;
            s->depth--;
            return true;
        } else if (c == 0) {
            return fail(s, s->pos, "unterminated array");
        } else {
            return fail(s, s->pos, "unexpected character");
        }
    }
}

static bool parse_object(lua_State *L, parse_state *s) {
    if (!enter_level(L, s)) return false;
    skip_space(s);
    lua_newtable(L);
    if (*s->pos == '}') {
        s->pos++;
        s->depth--;
        return true;
    }
    for (;;) {
        if (*s->pos != '"') return fail(s, s->pos, "unexpected character");
        if (!parse_string(L, s)) return false;
        skip_space(s);
        if (*s->pos != ':') return fail(s, s->pos, "colon expected");
        s->pos++;
        skip_space(s);
        if (!parse_value(L, s)) return false;
        // A null member stores nothing, so an earlier duplicate stays.
        if (lua_isnil(L, -1)) lua_pop(L, 2);
        else lua_rawset(L, -3);
        skip_space(s);
        char c = *s->pos;
        if (c == ',') {
            s->pos++;
            skip_space(s);
        } else if (c == '}') {
            s->pos++;
            s->depth--;
            return true;
        } else if (c == 0) {
            return fail(s, s->pos, "unterminated object");
        } else {
            return fail(s, s->pos, "unexpected character");
        }
    }
}

static bool parse_value(lua_State *L, parse_state *s) {
    skip_space(s);
    char c = *s->pos;
    switch (c) {
    case '"': return parse_string(L, s);
    case '[': return parse_array(L, s);
    case '{': return parse_object(L, s);
    case 't': return parse_word(L, s, "true", 4, "expected 'true'");
    case 'f': return parse_word(L, s, "false", 5, "expected 'false'");
    case 'n': return parse_word(L, s, "null", 4, "expected 'null'");
    default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(L, s);
        return fail(s, s->pos, "unexpected character");
    }
}

static void push_parse_error(lua_State *L, const parse_state *s) {
    int line = 1;
    const char *line_start = s->start;
    for (const char *p = s->start; p < s->err_pos; p++) {
        if (*p == '\n') {
            line++;
            line_start = p + 1;
        }
    }
    lua_pushfstring(L, "%d:%d: %s", line, (int)(s->err_pos - line_start) + 1, s->err_reason);
}

int ko_parse_json_text(lua_State *L, const char *text) {
    int base = lua_gettop(L);
    parse_state s = {text, text, 0, nullptr, nullptr};
    if (parse_value(L, &s)) {
        skip_space(&s);
        if (*s.pos == 0) return 1;
        fail(&s, s.pos, "unexpected trailing characters");
    }
    lua_settop(L, base);
    lua_pushnil(L);
    push_parse_error(L, &s);
    return 2;
}

static int ko_parse_json(lua_State *L) {
    ko_check_nargs(L, 1);
    int t = lua_type(L, 1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) return luaL_error(L, "Argument 1 must be a string");
    const char *text = lua_tostring(L, 1);
    return ko_parse_json_text(L, text);
}

// ---- writing ----

namespace {

struct write_state {
    char *start;  // C heap; never zero-terminated
    char *pos;
    size_t capacity;
    int depth;
    bool too_deep;
    bool out_of_memory;  // later writes are dropped; the caller raises once unwound
};

}  // namespace

static bool reserve(write_state *w, size_t n) {
    size_t used = (size_t)(w->pos - w->start);
    if (used + n <= w->capacity) return true;
    if (w->out_of_memory) return false;
    size_t cap = w->capacity;
    while (used + n > cap) cap *= 2;
    char *grown = (char *)realloc(w->start, cap);
    if (!grown) {
        w->out_of_memory = true;
        return false;
    }
    w->start = grown;
    w->pos = grown + used;
    w->capacity = cap;
    return true;
}

static inline void put(write_state *w, char c) {
    if (reserve(w, 1)) *w->pos++ = c;
}

static void put_bytes(write_state *w, const char *p, size_t n) {
    if (!reserve(w, n)) return;
    memcpy(w->pos, p, n);
    w->pos += n;
}

int ko_exact_number_text(double v, char *out) {
    if (v == 0) {
        if (!std::signbit(v)) {
            out[0] = '0';
            return 1;
        }
        out[0] = '-';
        out[1] = '0';
        return 2;
    }
    std::to_chars_result r;
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0 && v == std::floor(v))
        r = std::to_chars(out, out + 32, (long long)v);
    else
        r = std::to_chars(out, out + 32, v);
    return (int)(r.ptr - out);
}

// An infinity is written as a number past the doubles' range, which is still JSON and
// which this reader, and any that converts with strtod, reads back as that infinity; a
// NaN has no such form.
static void write_number(write_state *w, double v) {
    if (std::isnan(v)) {
        put_bytes(w, "null", 4);
        return;
    }
    if (std::isinf(v)) {
        if (v > 0) put_bytes(w, "1e999", 5);
        else put_bytes(w, "-1e999", 6);
        return;
    }
    char text[32];
    put_bytes(w, text, (size_t)ko_exact_number_text(v, text));
}

// ko._number_text(x): the exact text of a finite number, for the "lua" save format.
static int number_text(lua_State *L) {
    lua_Number v = luaL_checknumber(L, 1);
    if (!std::isfinite(v)) return luaL_argerror(L, 1, "finite number expected");
    char text[32];
    lua_pushlstring(L, text, (size_t)ko_exact_number_text(v, text));
    return 1;
}

static const char hex_digits[] = "0123456789abcdef";

// The second byte of each byte's two-byte escape; 'u' for \u00XX; 0 for a plain byte.
struct escape_table {
    char second[256];
    escape_table() {
        for (int c = 0; c < 256; c++) second[c] = c < 0x20 ? 'u' : 0;
        second[(unsigned char)'"'] = '"';
        second[(unsigned char)'\\'] = '\\';
        second[(unsigned char)'\b'] = 'b';
        second[(unsigned char)'\t'] = 't';
        second[(unsigned char)'\n'] = 'n';
        second[(unsigned char)'\f'] = 'f';
        second[(unsigned char)'\r'] = 'r';
    }
};
static const escape_table escapes;

// Writes the escaped bytes to out, which has room for six bytes per input byte.
static char *escape_into(char *out, const unsigned char *p, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = p[i];
        char e = escapes.second[c];
        if (!e) {
            *out++ = (char)c;
        } else if (e != 'u') {
            *out++ = '\\';
            *out++ = e;
        } else {
            memcpy(out, "\\u00", 4);
            out[4] = hex_digits[c >> 4];
            out[5] = hex_digits[c & 15];
            out += 6;
        }
    }
    return out;
}

static void write_string(write_state *w, const char *p, size_t len) {
    put(w, '"');
    // Room for the worst case, a piece at a time, so a long string does not ask for
    // six times its size at once.
    const size_t piece = 16384;
    for (size_t done = 0; done < len;) {
        size_t n = len - done < piece ? len - done : piece;
        if (!reserve(w, n * 6)) return;
        w->pos = escape_into(w->pos, (const unsigned char *)p + done, n);
        done += n;
    }
    put(w, '"');
}

static bool append_value(lua_State *L, write_state *w);

static bool append_table(lua_State *L, write_state *w) {
    if (w->depth >= KO_JSON_MAX_DEPTH || !lua_checkstack(L, 4)) {
        w->too_deep = true;
        return false;
    }
    w->depth++;
    lua_pushnil(L);
    if (!lua_next(L, -2)) {
        put_bytes(w, "[]", 2);
    } else if (lua_type(L, -2) == LUA_TSTRING) {
        put(w, '{');
        bool first = true;
        do {
            if (lua_type(L, -2) != LUA_TSTRING) {
                lua_pop(L, 1);
                continue;
            }
            if (!first) put(w, ',');
            first = false;
            size_t klen;
            const char *k = lua_tolstring(L, -2, &klen);
            write_string(w, k, klen);
            put(w, ':');
            if (!append_value(L, w)) return false;
        } while (lua_next(L, -2));
        put(w, '}');
    } else {
        lua_pop(L, 2);
        put(w, '[');
        lua_rawgeti(L, -1, 1);
        if (!append_value(L, w)) return false;
        for (int i = 2;; i++) {
            lua_rawgeti(L, -1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            put(w, ',');
            if (!append_value(L, w)) return false;
        }
        put(w, ']');
    }
    w->depth--;
    return true;
}

// Writes the value on top of the stack and pops it. False (with too_deep set) when
// the nesting bound was hit; the stack is then left as it is, for the caller to reset.
static bool append_value(lua_State *L, write_state *w) {
    switch (lua_type(L, -1)) {
    case LUA_TBOOLEAN:
        if (lua_toboolean(L, -1)) put_bytes(w, "true", 4);
        else put_bytes(w, "false", 5);
        break;
    case LUA_TNUMBER: write_number(w, lua_tonumber(L, -1)); break;
    case LUA_TSTRING: {
        size_t len;
        const char *p = lua_tolstring(L, -1, &len);
        write_string(w, p, len);
        break;
    }
    case LUA_TTABLE:
        if (!append_table(L, w)) return false;
        break;
    default: put_bytes(w, "null", 4); break;
    }
    lua_pop(L, 1);
    return true;
}

int ko_push_json_text(lua_State *L, int idx) {
    idx = ko_absindex(L, idx);
    int base = lua_gettop(L);
    write_state w;
    w.capacity = 256;
    w.start = (char *)malloc(w.capacity);
    if (!w.start) return luaL_error(L, "not enough memory");
    w.pos = w.start;
    w.depth = 0;
    w.too_deep = false;
    w.out_of_memory = false;
    lua_pushvalue(L, idx);
    bool ok = append_value(L, &w);
    lua_settop(L, base);
    if (!ok || w.out_of_memory) {
        free(w.start);
        return luaL_error(L, ok ? "not enough memory" : "nesting too deep");
    }
    lua_pushlstring(L, w.start, (size_t)(w.pos - w.start));
    free(w.start);
    return 1;
}

static int to_json(lua_State *L) {
    ko_check_nargs(L, 1);
    return ko_push_json_text(L, 1);
}

static const luaL_Reg json_funcs[] = {
    {"parse_json", ko_parse_json},
    {"to_json", to_json},
    {"_number_text", number_text},
    {nullptr, nullptr},
};

void ko_open_json_module(lua_State *L) { ko_open_module(L, "ko", json_funcs); }
