/*
 * Turns OBJ text into a flat array of floats, three vertex records to a face, and gives it to Lua
 * as a buffer together with its layout. The work has two stages: a walk over the lines gathers
 * positions, normals, texture coordinates and face references in separate lists, then a loop over
 * the faces looks up the references and writes the floats. Because references are checked only in
 * the second stage, a face may come before the vertices it names. The small read functions share
 * one cursor, which they move past what they used, and the line walk then takes it to the next
 * line.
 */
#include "ko_model.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ko_buffer.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_util.h"

namespace {

struct face_component {
    int32_t v, vt, vn;  // 1-based, 0 = not given
};

struct vec3f {
    float x, y, z;
};

struct vec2f {
    float u, v;
};

// Every read stops at end: the text comes straight from a resource, unterminated.
struct reader {
    const char *p;
    const char *end;

    bool at_end() const { return p >= end; }
    // Gives NUL past the end, which matches none of the characters the callers test for, so they
    // need no bounds check of their own.
    char peek(ptrdiff_t k = 0) const { return p + k < end ? p[k] : '\0'; }
    // Newline, CR LF, or the end of the text.
    bool at_line_end() const {
        if (p >= end || *p == '\n') return true;
        return *p == '\r' && (p + 1 >= end || p[1] == '\n');
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal number (sign, digits, fraction, exponent) after any white space, newlines
// included; 0 without moving when there is none. from_chars ignores the locale, so a
// decimal comma setting cannot change a model.
float read_number(reader &r) {
    // The scan runs on a copy, so the early return leaves r.p alone. With "v 1 2" followed by a
    // line "v 3 4 5", the read of z stops at the second v, yields 0, and that line is still
    // parsed.
    const char *q = r.p;
    while (q < r.end && is_space(*q)) q++;
    bool negative = false;
    if (q < r.end && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        q++;
    }
    const char *mantissa = q;
    int digits = 0;
    while (q < r.end && is_digit(*q)) q++, digits++;
    if (q < r.end && *q == '.') {
        q++;
        while (q < r.end && is_digit(*q)) q++, digits++;
    }
    if (digits == 0) return 0.0f;
    bool negative_exponent = false;
    if (q < r.end && (*q == 'e' || *q == 'E')) {
        const char *e = q + 1;
        if (e < r.end && (*e == '+' || *e == '-')) negative_exponent = *e++ == '-';
        if (e < r.end && is_digit(*e)) {
            while (e < r.end && is_digit(*e)) e++;
            q = e;
        } else {
            // An e without digits is not an exponent: "2e-" reads as 2 and q stays at the e.
            negative_exponent = false;
        }
    }
    double d = 0.0;
    std::from_chars_result res = std::from_chars(mantissa, q, d, std::chars_format::general);
    // from_chars leaves d unchanged when the value is out of range, so the exponent's sign picks
    // the result: 1e999 gives HUGE_VAL, 1e-999 gives 0.
    if (res.ec == std::errc::result_out_of_range) d = negative_exponent ? 0.0 : HUGE_VAL;
    r.p = q;
    return (float)(negative ? -d : d);
}

// A decimal integer after blanks on the same line, with an optional sign; 0 without
// moving when there are no digits. Saturates instead of overflowing.
int32_t read_int(reader &r) {
    const char *q = r.p;
    while (q < r.end && is_blank(*q) && !(*q == '\r' && (q + 1 >= r.end || q[1] == '\n'))) q++;
    bool negative = false;
    if (q < r.end && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        q++;
    }
    if (q >= r.end || !is_digit(*q)) return 0;
    int64_t v = 0;
    while (q < r.end && is_digit(*q)) {
        // v stops growing once it passes INT32_MAX, so it peaks at 21474836479, well inside 64
        // bits. The remaining digits are still consumed, leaving the cursor after the whole
        // number.
        if (v <= INT32_MAX) v = v * 10 + (*q - '0');
        q++;
    }
    // Capping one above the maximum lets a negative number saturate at exactly -2147483648; a
    // positive one comes down to 2147483647 after the sign is applied.
    if (v > INT32_MAX) v = (int64_t)INT32_MAX + 1;
    v = negative ? -v : v;
    if (v > INT32_MAX) v = INT32_MAX;
    r.p = q;
    return (int32_t)v;
}

// Reads the references of one face line; r.p starts after the "f".
void read_face(reader &r, std::vector<face_component> &face) {
    // An f directly followed by the line end leaves the list empty, and the triangle check in
    // parse then rejects it with size 0.
    if (r.at_line_end()) return;
    while (true) {
        // Each pass reads one corner. "1/2/3 4//5 6" gives {1,2,3}, {4,0,5} and {6,0,0}.
        face_component c = {read_int(r), 0, 0};
        if (r.peek() == '/') {
            r.p++;
            if (r.peek() != '/') {
                c.vt = read_int(r);
                if (r.peek() == '/') {
                    r.p++;
                    // read_int skips blanks, so without the digit test "1/2/ 3" would take the
                    // next corner's 3 as this corner's normal.
                    if (is_digit(r.peek())) c.vn = read_int(r);
                }
            } else {
                r.p++;
                if (is_digit(r.peek())) c.vn = read_int(r);
            }
        }
        face.push_back(c);
        while (!r.at_end() && !is_digit(*r.p) && *r.p != '/' && *r.p != '\n') r.p++;
        // Otherwise the cursor is at a digit or a slash, which the next pass consumes, so the loop
        // keeps advancing. The newline is left in place because ko_obj_skip_line would otherwise
        // drop the following line.
        if (r.at_end() || *r.p == '\n') return;
    }
}

char *message(const char *fmt, const char *name, int a = 0, int b = 0) { return ko_format(fmt, name, a, b); }

}  // namespace

const char *ko_obj_skip_line(const char *p, const char *end) {
    const char *nl = p < end ? (const char *)memchr(p, '\n', (size_t)(end - p)) : nullptr;
    return nl ? nl + 1 : end;
}

// Writes to mesh only once every check has passed, and sets *error before each false return. A
// bad_alloc from the lists passes through to ko_parse_obj.
static bool parse(lua_State *L, const char *name, const char *text, size_t len, ko_obj_mesh *mesh, char **error) {
    const char *nul = len ? (const char *)memchr(text, 0, len) : nullptr;
    reader r = {text, nul ? nul : text + len};
    // Editors on some systems start UTF-8 text with a byte-order mark; it is no part of
    // the first line.
    if (r.end - r.p >= 3 && memcmp(r.p, "\xEF\xBB\xBF", 3) == 0) r.p += 3;
    std::vector<vec3f> positions, normals;
    std::vector<vec2f> texcoords;
    std::vector<std::vector<face_component>> faces;

    // Only the first character of a line selects a branch, so indented lines, comments and
    // material statements are passed over silently.
    for (int line = 1; !r.at_end(); line++) {
        char c = *r.p;
        if (c == 'f') {
            r.p++;
            faces.emplace_back();
            read_face(r, faces.back());
        } else if (c == 'v') {
            char second = r.peek(1);
            if (second == ' ' || second == '\t') {
                r.p += 1;
                vec3f v;
                v.x = read_number(r);
                v.y = read_number(r);
                v.z = read_number(r);
                positions.push_back(v);
            } else if (second == 'n') {
                r.p += 2;
                vec3f n;
                n.x = read_number(r);
                n.y = read_number(r);
                n.z = read_number(r);
                normals.push_back(n);
            } else if (second == 't') {
                r.p += 2;
                vec2f t;
                t.u = read_number(r);
                t.v = read_number(r);
                texcoords.push_back(t);
            } else if (second == 'p') {
                ko_log(L, 0, false, "%s:%d: WARNING: ignoring parameter space vertices", name, line);
            } else {
                ko_log(L, 0, false, "%s:%d: WARNING: ignoring unrecognised definition", name, line);
            }
        }
        // Drops what the branch left unread, such as the fourth number of "v 1 2 3 1". It always
        // moves at least one character, so the loop ends.
        r.p = ko_obj_skip_line(r.p, r.end);
    }

    if (faces.empty()) {
        *error = ko_format("%s contains no faces", name);
        return false;
    }
    // The code below relies on this: it reads faces[0][0] and indexes three corners in each face.
    for (size_t i = 0; i < faces.size(); i++) {
        if (faces[i].size() != 3) {
            *error = message("%s: sorry, only triangle faces are currently supported (f%d=%d)", name, (int)i,
                             (int)faces[i].size());
            return false;
        }
    }
    // The first corner fixes the layout for the whole mesh. If it has a normal, each corner must
    // have a valid one; if it has none, normals on later corners are ignored. Texture coordinates
    // follow the same rule.
    const face_component &first = faces[0][0];
    bool has_normals = first.vn > 0, has_texcoords = first.vt > 0;
    int32_t stride = 12 + (has_normals ? 12 : 0) + (has_texcoords ? 8 : 0);
    // Computed in 64 bits because the size must fit mesh->size. With all attributes a face takes 3
    // x 32 = 96 bytes, so 22369621 faces are the most that fit.
    int64_t bytes = (int64_t)stride * 3 * (int64_t)faces.size();
    if (bytes > INT32_MAX) {
        *error = ko_format("%s: too many faces (%lu)", name, (unsigned long)faces.size());
        return false;
    }
    float *data = (float *)malloc((size_t)bytes);
    if (!data) {
        *error = ko_format("%s: not enough memory for %lu faces", name, (unsigned long)faces.size());
        return false;
    }
    float *out = data;
    int32_t npos = (int32_t)positions.size(), nnorm = (int32_t)normals.size(), ntex = (int32_t)texcoords.size();
    for (size_t i = 0; i < faces.size(); i++) {
        int f = (int)i + 1;
        for (int k = 1; k <= 3; k++) {
            const face_component &c = faces[i][k - 1];
            const char *fault = nullptr;
            // References are 1-based, so this range check must precede the lookups, which subtract
            // 1.
            if (c.v < 1 || c.v > npos)
                fault = "%s: missing vertex in face %d, vertex %d";
            else if (has_normals && (c.vn < 1 || c.vn > nnorm))
                fault = "%s: missing normal in face %d, t_vertex %d";
            else if (has_texcoords && (c.vt < 1 || c.vt > ntex))
                fault = "%s: missing texture coords in face %d, vertex %d";
            if (fault) {
                free(data);
                *error = message(fault, name, f, k);
                return false;
            }
            const vec3f &p = positions[(size_t)c.v - 1];
            *out++ = p.x;
            *out++ = p.y;
            *out++ = p.z;
            if (has_normals) {
                const vec3f &n = normals[(size_t)c.vn - 1];
                *out++ = n.x;
                *out++ = n.y;
                *out++ = n.z;
            }
            if (has_texcoords) {
                const vec2f &t = texcoords[(size_t)c.vt - 1];
                *out++ = t.u;
                *out++ = t.v;
            }
        }
    }
    mesh->data = data;
    mesh->size = (int32_t)bytes;
    mesh->stride = stride;
    // Records are packed as position, normal, texture coordinates. With both extras the offsets
    // are 12 and 24 and the stride 32; with texture coordinates alone they start at 12 and the
    // stride is 20.
    mesh->normal_offset = has_normals ? 12 : -1;
    mesh->texcoord_offset = has_texcoords ? (has_normals ? 24 : 12) : -1;
    return true;
}

bool ko_parse_obj(lua_State *L, const char *name, const char *text, size_t len, ko_obj_mesh *mesh, char **error) {
    *error = nullptr;
    // A failed parse therefore leaves data null and the sizes 0.
    memset(mesh, 0, sizeof(*mesh));
    // The lists are the only allocations that can throw; they are gone when this returns.
    try {
        return parse(L, name, text, len, mesh, error);
    } catch (const std::bad_alloc &) {
        free(*error);
        *error = ko_format("%s: not enough memory to read the model", name);
        return false;
    }
}

// ---- Lua glue ----

static int l_load_obj(lua_State *L) {
    ko_check_nargs(L, 1);
    const char *name = luaL_checkstring(L, 1);
    int len = 0;
    char *msg = nullptr;
    char *text = ko_read_resource(name, &len, &msg);
    if (!text) {
        // lua_pushstring makes Lua's own copy, so msg can be freed first; lua_error does not
        // return, and nothing after it would run.
        lua_pushstring(L, msg ? msg : "unable to read resource");
        free(msg);
        return lua_error(L);
    }
    free(msg);
    ko_obj_mesh mesh;
    char *error = nullptr;
    // A negative length becomes 0 instead of a huge size_t, and the parse then fails with
    // "contains no faces".
    bool ok = ko_parse_obj(L, name, text, (size_t)(len > 0 ? len : 0), &mesh, &error);
    // The mesh holds no pointers into text, so it can go now, before either path makes Lua calls
    // that may raise an error.
    free(text);
    if (!ok) {
        lua_pushstring(L, error ? error : "unknown error");
        free(error);
        return lua_error(L);
    }
    // The four results keep fixed places, with nil for an absent attribute. A model with positions
    // only returns the buffer, 12, nil, nil.
    ko_push_new_buffer_with_data(L, mesh.size, mesh.data);
    lua_pushinteger(L, mesh.stride);
    if (mesh.normal_offset >= 0)
        lua_pushinteger(L, mesh.normal_offset);
    else
        lua_pushnil(L);
    if (mesh.texcoord_offset >= 0)
        lua_pushinteger(L, mesh.texcoord_offset);
    else
        lua_pushnil(L);
    return 4;
}

void ko_open_model_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"load_obj", l_load_obj},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
