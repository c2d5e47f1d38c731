/*
 * Turns typed, strided windows onto a ko_buffer's bytes into Lua objects that scripts index,
 * assign, slice and fill. Each base type has a conversion struct between its stored form and
 * double, and the templated script functions are instantiated once per base type from it. Creation
 * checks offset, stride and count against the buffer size, so later accesses only need to compare
 * an index with the view's size. Slices and swizzles make new view records over the same bytes and
 * copy no elements, so a write through one shows in the others. Script writes end by widening the
 * buffer's dirty range to cover the bytes they touched. The shared "view" metatable is registered
 * before the typed ones, which name it as their parent.
 */
#include "ko_view.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "ko_math.h"
#include "ko_mathv.h"
#include "ko_modules.h"

// ---- conversions ----

// Saturates d into [lo, hi] as the stored type's clamp: not d >= lo (NaN included)
// gives lo, not d < hi gives hi, otherwise d truncated toward zero. Both bounds are
// exact in the stored type, so no conversion here is ever out of range.
template <typename S>
static inline S clamp_to(double d, double lo, double hi) {
    // The negated comparison is what catches NaN: d < lo would be false for it and let it reach
    // the cast below. For a ubyte, -0.5 and NaN both give 0.
    if (!(d >= lo)) return (S)lo;
    // A value equal to hi also leaves here with the same result. For a ubyte 255.7 gives 255,
    // while 254.9 passes both tests and is truncated to 254.
    if (!(d < hi)) return (S)hi;
    return (S)d;
}

// The double nearest to each reciprocal: reads multiply, they do not divide.
static const double INV_255 = 1.0 / 255.0;
static const double INV_127 = 1.0 / 127.0;
static const double INV_65535 = 1.0 / 65535.0;
static const double INV_32767 = 1.0 / 32767.0;

// The conversion structs share one shape: S is the type as it lies in the buffer, read widens it
// to the number a script sees, and write goes the other way. The two floating-point ones do not
// clamp, so infinities and NaN are stored as they are.
struct conv_f32 {
    typedef float S;
    static double read(S v) { return v; }
    static S write(double d) { return (float)d; }
};
struct conv_f64 {
    typedef double S;
    static double read(S v) { return v; }
    static S write(double d) { return d; }
};
struct conv_u8 {
    typedef uint8_t S;
    static double read(S v) { return v; }
    static S write(double d) { return clamp_to<S>(d, 0.0, 255.0); }
};
struct conv_i8 {
    typedef int8_t S;
    static double read(S v) { return v; }
    static S write(double d) { return clamp_to<S>(d, -128.0, 127.0); }
};
// Maps 0..255 onto 0..1. Adding 0.5 before floor rounds to the nearest step, so 0.5 becomes
// floor(128.0) = 128, where plain truncation of 127.5 would give 127. The result goes through
// clamp_to afterwards, so 1.2 still stores 255.
struct conv_u8n {
    typedef uint8_t S;
    static double read(S v) { return v * INV_255; }
    static S write(double d) { return clamp_to<S>(floor(d * 255.0 + 0.5), 0.0, 255.0); }
};
// The signed range is lopsided: -128 times 1/127 is just below -1, and fmax pulls it up to -1.0,
// so -128 and -127 read alike. Writing -1.0 stores -127. There is no rounding step here: 0.5 gives
// 63.5 and is stored as 63.
struct conv_i8n {
    typedef int8_t S;
    static double read(S v) { return fmax(v * INV_127, -1.0); }
    static S write(double d) { return clamp_to<S>(d * 127.0, -128.0, 127.0); }
};
struct conv_u16 {
    typedef uint16_t S;
    static double read(S v) { return v; }
    static S write(double d) { return clamp_to<S>(d, 0.0, 65535.0); }
};
struct conv_i16 {
    typedef int16_t S;
    static double read(S v) { return v; }
    static S write(double d) { return clamp_to<S>(d, -32768.0, 32767.0); }
};
// Index elements count from 1 on the script side and from 0 in the buffer. A stored 0 reads as 1
// and writing 1 stores 0; writing 0 becomes -1 and is clamped to 0. The addition is done in
// double, so a stored 65535 reads as 65536 without wrapping.
struct conv_u16e {
    typedef uint16_t S;
    static double read(S v) { return (double)v + 1.0; }
    static S write(double d) { return clamp_to<S>(d - 1.0, 0.0, 65535.0); }
};
struct conv_u16n {
    typedef uint16_t S;
    static double read(S v) { return v * INV_65535; }
    static S write(double d) { return clamp_to<S>(d * 65535.0, 0.0, 65535.0); }
};
struct conv_i16n {
    typedef int16_t S;
    static double read(S v) { return fmax(v * INV_32767, -1.0); }
    static S write(double d) { return clamp_to<S>(d * 32767.0, -32768.0, 32767.0); }
};
struct conv_u32 {
    typedef uint32_t S;
    static double read(S v) { return v; }
    static S write(double d) { return clamp_to<S>(d, 0.0, 4294967295.0); }
};
struct conv_i32 {
    typedef int32_t S;
    static double read(S v) { return v; }
    static S write(double d) { return clamp_to<S>(d, -2147483648.0, 2147483647.0); }
};
// The 32-bit form of the one-based index conversion. The largest stored value, 4294967295, reads
// as 4294967296, which a double holds exactly but a uint32_t would wrap to 0.
struct conv_u32e {
    typedef uint32_t S;
    static double read(S v) { return (double)v + 1.0; }
    static S write(double d) { return clamp_to<S>(d - 1.0, 0.0, 4294967295.0); }
};

// Selects the conversion struct from the enum value at compile time. The primary template has no
// body, so using a base type without a specialization here fails to compile instead of picking a
// wrong conversion.
template <int T> struct conv_of;
template <> struct conv_of<KO_FLOAT> : conv_f32 {};
template <> struct conv_of<KO_DOUBLE> : conv_f64 {};
template <> struct conv_of<KO_UBYTE> : conv_u8 {};
template <> struct conv_of<KO_BYTE> : conv_i8 {};
template <> struct conv_of<KO_UBYTE_NORM> : conv_u8n {};
template <> struct conv_of<KO_BYTE_NORM> : conv_i8n {};
template <> struct conv_of<KO_USHORT> : conv_u16 {};
template <> struct conv_of<KO_SHORT> : conv_i16 {};
template <> struct conv_of<KO_USHORT_ELEM> : conv_u16e {};
template <> struct conv_of<KO_USHORT_NORM> : conv_u16n {};
template <> struct conv_of<KO_SHORT_NORM> : conv_i16n {};
template <> struct conv_of<KO_UINT> : conv_u32 {};
template <> struct conv_of<KO_INT> : conv_i32 {};
template <> struct conv_of<KO_UINT_ELEM> : conv_u32e {};

// Views may start at any byte and have any stride, so components are moved bytewise.
template <typename C>
static inline double load(const uint8_t *p) {
    // Going through a local variable with memcpy avoids an unaligned access: a float component may
    // well start at byte 1 of the buffer.
    typename C::S v;
    memcpy(&v, p, sizeof(v));
    return C::read(v);
}
template <typename C>
static inline void store(uint8_t *p, double d) {
    typename C::S v = C::write(d);
    memcpy(p, &v, sizeof(v));
}

// Plain functions around the load template, all with one signature, so that the type table can
// hold a pointer to each. Code that learns the source type only at run time, such as a copy
// between views of different types, reads through these.
static double read_num_f32(const uint8_t *p) { return load<conv_f32>(p); }
static double read_num_f64(const uint8_t *p) { return load<conv_f64>(p); }
static double read_num_u8(const uint8_t *p) { return load<conv_u8>(p); }
static double read_num_i8(const uint8_t *p) { return load<conv_i8>(p); }
static double read_num_u8n(const uint8_t *p) { return load<conv_u8n>(p); }
static double read_num_i8n(const uint8_t *p) { return load<conv_i8n>(p); }
static double read_num_u16(const uint8_t *p) { return load<conv_u16>(p); }
static double read_num_i16(const uint8_t *p) { return load<conv_i16>(p); }
static double read_num_u16e(const uint8_t *p) { return load<conv_u16e>(p); }
static double read_num_u16n(const uint8_t *p) { return load<conv_u16n>(p); }
static double read_num_i16n(const uint8_t *p) { return load<conv_i16n>(p); }
static double read_num_u32(const uint8_t *p) { return load<conv_u32>(p); }
static double read_num_i32(const uint8_t *p) { return load<conv_i32>(p); }
static double read_num_u32e(const uint8_t *p) { return load<conv_u32e>(p); }

// gl_client_type: 0 byte, 1 short, 2 unsigned byte, 3 unsigned short, 4 float.
const ko_view_type_info ko_view_type_infos[KO_NUM_VIEW_TYPES] = {
    {"float", 4, false, KO_FLOAT, true, 4, read_num_f32},
    {"double", 8, false, KO_DOUBLE, false, 4, read_num_f64},
    {"ubyte", 1, false, KO_UBYTE, true, 2, read_num_u8},
    {"byte", 1, false, KO_BYTE, true, 0, read_num_i8},
    {"ubyte_norm", 1, true, KO_UBYTE_NORM, true, 2, read_num_u8n},
    {"byte_norm", 1, true, KO_BYTE_NORM, true, 0, read_num_i8n},
    {"ushort", 2, false, KO_USHORT, true, 3, read_num_u16},
    {"short", 2, false, KO_SHORT, true, 1, read_num_i16},
    {"ushort_elem", 2, false, KO_USHORT_ELEM, false, 3, read_num_u16e},
    {"ushort_norm", 2, true, KO_USHORT_NORM, true, 3, read_num_u16n},
    {"short_norm", 2, true, KO_SHORT_NORM, true, 1, read_num_i16n},
    {"uint", 4, false, KO_UINT, false, 4, read_num_u32},
    {"int", 4, false, KO_INT, false, 4, read_num_i32},
    {"uint_elem", 4, false, KO_UINT_ELEM, false, 4, read_num_u32e},
};

// The type is used directly as an index, so the rows of ko_view_type_infos must stay in the order
// of the enum, and type must be a valid base type: there is no range check.
double ko_view_read_component(ko_buffer_view_type type, const uint8_t *p) { return ko_view_type_infos[type].num_reader(p); }

// The run-time counterpart of store, for callers that do not have the type as a template argument.
// An unknown type writes nothing.
void ko_view_write_component(ko_buffer_view_type type, uint8_t *p, double d) {
    switch (type) {
        case KO_FLOAT: store<conv_f32>(p, d); break;
        case KO_DOUBLE: store<conv_f64>(p, d); break;
        case KO_UBYTE: store<conv_u8>(p, d); break;
        case KO_BYTE: store<conv_i8>(p, d); break;
        case KO_UBYTE_NORM: store<conv_u8n>(p, d); break;
        case KO_BYTE_NORM: store<conv_i8n>(p, d); break;
        case KO_USHORT: store<conv_u16>(p, d); break;
        case KO_SHORT: store<conv_i16>(p, d); break;
        case KO_USHORT_ELEM: store<conv_u16e>(p, d); break;
        case KO_USHORT_NORM: store<conv_u16n>(p, d); break;
        case KO_SHORT_NORM: store<conv_i16n>(p, d); break;
        case KO_UINT: store<conv_u32>(p, d); break;
        case KO_INT: store<conv_i32>(p, d); break;
        case KO_UINT_ELEM: store<conv_u32e>(p, d); break;
        default: break;
    }
}

// Number of whole elements that fit from offset on. The last one needs only its own bytes, not a
// full stride: with 20 bytes, offset 4, stride 8 and 4-byte elements, room is 12 and the result 12
// / 8 + 1 = 2. The early return matters because a negative room divided by a larger stride
// truncates to 0 and would yield 1.
int64_t ko_view_max_count(int64_t buffer_size, int64_t offset, int64_t stride, int64_t element_size) {
    int64_t room = buffer_size - offset - element_size;
    if (room < 0 || stride <= 0) return 0;
    return room / stride + 1;
}

// ---- element types for scripts ----

struct element_type {
    const char *name;
    ko_buffer_view_type type;
    // Scalars per element, stored one after another without gaps; a mat3 is 9 and a mat4 16.
    int components;
};

// The position in this table is the enum value registered for scripts, and ko_create_buffer_view
// uses the value it gets back as an index here. Rows can be added or moved freely as long as both
// sides keep using this one table.
static const element_type element_types[] = {
    {"float", KO_FLOAT, 1},           {"vec2", KO_FLOAT, 2},           {"vec3", KO_FLOAT, 3},
    {"vec4", KO_FLOAT, 4},            {"mat3", KO_FLOAT, 9},           {"mat4", KO_FLOAT, 16},
    {"double", KO_DOUBLE, 1},         {"dvec2", KO_DOUBLE, 2},         {"dvec3", KO_DOUBLE, 3},
    {"dvec4", KO_DOUBLE, 4},          {"dmat3", KO_DOUBLE, 9},         {"dmat4", KO_DOUBLE, 16},
    {"ubyte", KO_UBYTE, 1},           {"ubyte2", KO_UBYTE, 2},         {"ubyte3", KO_UBYTE, 3},
    {"ubyte4", KO_UBYTE, 4},          {"byte", KO_BYTE, 1},            {"byte2", KO_BYTE, 2},
    {"byte3", KO_BYTE, 3},            {"byte4", KO_BYTE, 4},           {"ubyte_norm", KO_UBYTE_NORM, 1},
    {"ubyte_norm2", KO_UBYTE_NORM, 2}, {"ubyte_norm3", KO_UBYTE_NORM, 3}, {"ubyte_norm4", KO_UBYTE_NORM, 4},
    {"byte_norm", KO_BYTE_NORM, 1},   {"byte_norm2", KO_BYTE_NORM, 2}, {"byte_norm3", KO_BYTE_NORM, 3},
    {"byte_norm4", KO_BYTE_NORM, 4},  {"ushort", KO_USHORT, 1},        {"ushort2", KO_USHORT, 2},
    {"ushort3", KO_USHORT, 3},        {"ushort4", KO_USHORT, 4},       {"short", KO_SHORT, 1},
    {"short2", KO_SHORT, 2},          {"short3", KO_SHORT, 3},         {"short4", KO_SHORT, 4},
    {"ushort_elem", KO_USHORT_ELEM, 1}, {"ushort_norm", KO_USHORT_NORM, 1}, {"ushort_norm2", KO_USHORT_NORM, 2},
    {"ushort_norm3", KO_USHORT_NORM, 3}, {"ushort_norm4", KO_USHORT_NORM, 4}, {"short_norm", KO_SHORT_NORM, 1},
    {"short_norm2", KO_SHORT_NORM, 2}, {"short_norm3", KO_SHORT_NORM, 3}, {"short_norm4", KO_SHORT_NORM, 4},
    {"uint", KO_UINT, 1},             {"uint2", KO_UINT, 2},           {"uint3", KO_UINT, 3},
    {"uint4", KO_UINT, 4},            {"int", KO_INT, 1},              {"int2", KO_INT, 2},
    {"int3", KO_INT, 3},              {"int4", KO_INT, 4},             {"uint_elem", KO_UINT_ELEM, 1},
};
static const int NUM_ELEMENT_TYPES = (int)(sizeof(element_types) / sizeof(element_types[0]));

// The value type exchanged with scripts for an element of n components.
static int value_mt_for(int n) {
    // The result 0 means that no value type exists. That includes n = 1, since single components
    // travel as plain numbers, so callers deal with that case before asking.
    switch (n) {
        case 2: return KO_VEC2_MT;
        case 3: return KO_VEC3_MT;
        case 4: return KO_VEC4_MT;
        case 9: return KO_MAT3_MT;
        case 16: return KO_MAT4_MT;
        default: return 0;
    }
}

// ---- the view record ----

void ko_buffer_view::update_max_elem_if_required() {
    // The maximum is cached per buffer version: the scan runs again only after the buffer's
    // version has moved past the one recorded here.
    if (max_elem_version >= buffer->version) return;
    // Only unsigned 16-bit and 32-bit views can serve as indices; for other types, or when the
    // buffer has no data, max_elem keeps its old value.
    if (buffer->data && (type == KO_USHORT || type == KO_USHORT_ELEM || type == KO_UINT || type == KO_UINT_ELEM)) {
        uint32_t m = 0;
        const uint8_t *p = buffer->data + offset;
        bool wide = type == KO_UINT || type == KO_UINT_ELEM;
        // This compares the stored, zero-based values, without the +1 that scripts see on the elem
        // types. Stored indices 0, 2, 1 give a maximum of 2, and an empty view gives 0.
        for (int i = 0; i < size; i++, p += stride) {
            uint32_t v;
            if (wide) {
                memcpy(&v, p, 4);
            } else {
                uint16_t s;
                memcpy(&s, p, 2);
                v = s;
            }
            if (v > m) m = v;
        }
        max_elem = m;
    }
    // The version is recorded even when nothing was scanned, so a view of another type returns at
    // the first test next time.
    max_elem_version = buffer->version;
}

// Leaves the new view on the Lua stack. The metatable id is computed from the type, so the typed
// ids must be consecutive and in enum order. The caller still has to set the buffer, offset,
// stride, size and the reference that keeps the buffer alive.
ko_buffer_view *ko_new_buffer_view(lua_State *L, ko_buffer_view_type type, int components) {
    ko_buffer_view *v = ko_new_object<ko_buffer_view>(L, KO_F32_VIEW_MT + type);
    v->type = type;
    v->components = components;
    return v;
}

ko_buffer_view *ko_check_buffer_view(lua_State *L, int idx) {
    // Typed views pass this test because their metatables are registered with KO_VIEW_MT as
    // parent, so methods shared by all base types can use one check.
    ko_buffer_view *v = (ko_buffer_view *)ko_check_metatable_id(L, KO_VIEW_MT, idx);
    ko_check_buffer_data(L, v->buffer);
    return v;
}

// Pushes a view over the same buffer as src (the new view keeps its own reference).
static ko_buffer_view *push_sub_view(lua_State *L, ko_buffer_view *src, int components, int64_t offset,
                                     int64_t stride, int64_t size) {
    // The record stores both as 32-bit values, while callers compute them in 64 bits; testing
    // before the casts keeps a large sum from wrapping into a plausible offset. The size needs no
    // test, since callers pass at most the size of the source view.
    if (offset > INT32_MAX || stride > INT32_MAX) luaL_error(L, "view offset out of range");
    ko_buffer_view *v = ko_new_buffer_view(L, src->type, components);
    v->buffer = src->buffer;
    v->offset = (int32_t)offset;
    v->stride = (int32_t)stride;
    v->size = (int32_t)size;
    // A sub-view covers other elements: it computes its own index maximum when asked.
    v->max_elem = 0;
    v->max_elem_version = 0;
    // The buffer itself is pushed through the source's reference, a second reference is taken from
    // the stack top, and the pop leaves the new view on top for the caller to return. With a
    // reference of its own, the sub-view may outlive the view it came from.
    src->pushref(L, src->buffer_ref);
    v->buffer_ref = v->ref(L, -1);
    lua_pop(L, 1);
    return v;
}

// Returns the checked value as int64_t so that the callers' size arithmetic is carried out in 64
// bits.
static int64_t check_int32(lua_State *L, int idx, const char *what) {
    lua_Integer n = ko_check_integer(L, idx);
    if (n < INT32_MIN || n > INT32_MAX) luaL_error(L, "view %s out of range", what);
    return (int64_t)n;
}

// Script arguments are buffer, element type name, then optionally byte offset, byte stride and
// count. Without them the view starts at byte 0, is tightly packed and covers as many elements as
// fit.
int ko_create_buffer_view(lua_State *L) {
    int nargs = ko_check_nargs(L, 2);
    ko_buffer *b = ko_check_buffer(L, 1);
    const element_type &et = element_types[ko_get_enum_raw(L, KO_VIEW_ELEMENT_TYPE_ENUM, 2)];
    int64_t esize = (int64_t)et.components * ko_view_type_infos[et.type].size;
    int64_t offset = 0, stride = esize;
    if (nargs >= 3) {
        offset = check_int32(L, 3, "offset");
        if (offset < 0) return luaL_error(L, "offset must be non-negative");
    }
    if (nargs >= 4) {
        stride = check_int32(L, 4, "stride");
        // A stride of at least one element keeps elements from overlapping and also rules out zero
        // and negative strides. Larger strides are how several interleaved attributes share a
        // buffer.
        if (stride < esize)
            return luaL_error(L, "stride (%d) must be greater than or equal to element size (%d)", (int)stride,
                              (int)esize);
    }
    // For a vec3 (12 bytes) with stride 16 in a 100-byte buffer this gives 88 / 16 + 1 = 6; the
    // sixth element ends at byte 92.
    int64_t max = ko_view_max_count(b->size, offset, stride, esize);
    int64_t count = max;
    if (nargs >= 5) {
        count = check_int32(L, 5, "count");
        if (count < 0) return luaL_error(L, "count must be non-negative");
        // An explicit count may be smaller than what fits, even 0, but not larger. The element
        // functions rely on this and do not compare addresses with the buffer's end.
        if (count > max)
            return luaL_error(L, "the buffer is too small for %d %ss with stride %d (max %d)", (int)count,
                              lua_tostring(L, 2), (int)stride, (int)max);
    }
    ko_buffer_view *v = ko_new_buffer_view(L, et.type, et.components);
    v->buffer = b;
    v->offset = (int32_t)offset;
    v->stride = (int32_t)stride;
    v->size = (int32_t)count;
    // The raw pointer stored above does not keep the Lua buffer object from being collected; this
    // reference to argument 1 does.
    v->buffer_ref = v->ref(L, 1);
    return 1;
}

// ---- swizzles ----

static const int8_t vec_component_offset[26] = {
    3,  2,  -1, -1, -1, -1, 1,  -1, -1, -1, -1, -1, -1,  // a .. m
    -1, -1, 2,  3,  0,  0,  1,  -1, -1, 3,  0,  1,  2,   // n .. z
};

// Three letter sets share the table: xyzw, rgba and stpq each map to 0..3. The range test comes
// first because other characters would index outside the 26 entries. Sets may be mixed, as only
// the numbers are compared: "xg" means the same as "xy".
static int letter_component(char c) { return (c >= 'a' && c <= 'z') ? vec_component_offset[c - 'a'] : -1; }

// Number of components a swizzle key names on a view of n components (first in *f),
// or 0 when the key is not a swizzle: 1 to 4 consecutive ascending components.
static int parse_swizzle(const char *k, size_t len, int n, int *f) {
    // Longer keys cannot be swizzles, and the empty key must leave before k[0] is used as a
    // letter.
    if (len < 1 || len > 4) return 0;
    int first = letter_component(k[0]);
    if (first < 0) return 0;
    // A sub-view can shift its start and cover fewer components but cannot reorder or skip them,
    // so "yz" is accepted while "xz" and "zyx" are not.
    for (size_t i = 1; i < len; i++)
        if (letter_component(k[i]) != first + (int)i) return 0;
    // The last component named must exist: on a vec3 view "yz" ends at 1 + 2 - 1 = 2 and passes,
    // "zw" ends at 3 and is refused.
    if (first + (int)len - 1 >= n) return 0;
    *f = first;
    return (int)len;
}

// Handles string keys read from a view. A swizzle yields a live sub-view, not a copy; other keys
// go on to the default lookup.
static int view_swizzle_index(lua_State *L, ko_buffer_view *v) {
    size_t len;
    const char *k = lua_tolstring(L, 2, &len);
    int f = 0;
    int n = parse_swizzle(k, len, v->components, &f);
    if (n == 0) return ko_default_index_func(L);
    // Only the start moves and the stride stays, so the result walks the same elements. On a
    // packed float vec3 view, "yz" adds 4 to the offset, has 2 components and keeps stride 12.
    push_sub_view(L, v, n, (int64_t)v->offset + (int64_t)f * ko_view_type_infos[v->type].size, v->stride, v->size);
    return 1;
}

// ---- element access, per base type ----

static inline uint8_t *element_at(const ko_buffer_view &v, uint8_t *data, int64_t i0) {
    // The index i0 is zero-based, whereas scripts count from 1, so callers subtract 1 first.
    // Nothing is checked here.
    return data + v.offset + (size_t)i0 * (size_t)v.stride;
}

// The error messages print with %d, so a 64-bit number from a script is squeezed into int range
// before it is passed on.
static int clamp_int(int64_t i) { return i < INT_MIN ? INT_MIN : i > INT_MAX ? INT_MAX : (int)i; }

// A view of another base type raises the type-test error naming this typed metatable,
// so that no member of the family ever touches bytes of a type it was not made for.
// Each member holds its typed metatable as upvalue 1, so the test is one comparison.
template <int T>
static ko_buffer_view *check_typed_view(lua_State *L, int idx) {
    // lua_getmetatable pushes nothing when there is no metatable, which is why the pop sits inside
    // this branch.
    if (lua_type(L, idx) == LUA_TUSERDATA && lua_getmetatable(L, idx)) {
        bool same = lua_rawequal(L, -1, lua_upvalueindex(1));
        lua_pop(L, 1);
        if (same) return (ko_buffer_view *)lua_touserdata(L, idx);
    }
    // Reached only on a mismatch. Should this check let the value through, the luaL_error after it
    // still raises, so the function returns only for an exact match; the final return merely
    // satisfies the compiler.
    ko_check_metatable_id(L, KO_F32_VIEW_MT + T, idx);
    luaL_error(L, "expecting a value of type '%s'", ko_get_typename(L, KO_F32_VIEW_MT + T));
    return nullptr;
}

template <int T>
static int view_index(lua_State *L) {
    typedef conv_of<T> C;
    ko_buffer_view *v = check_typed_view<T>(L, 1);
    uint8_t *data = ko_check_buffer_data(L, v->buffer);
    // Read with a number beyond any integer (inf, NaN) is simply outside the view.
    int64_t i = 0;
    // lua_isnumber also accepts strings that look like numbers, so the key "2" selects element 2.
    // The string branch below is tried only when no element in range was found.
    bool isnum = lua_isnumber(L, 2) && ko_number_to_int64(lua_tonumber(L, 2), &i);
    if (isnum) i = (int64_t)lua_tointeger(L, 2);
    if (!isnum || i < 1 || i > v->size) {
        if (lua_type(L, 2) == LUA_TSTRING) return view_swizzle_index(L, v);
        // Numeric keys outside the view are nil; the metatable's own integer entries
        // (its id at [1]) must not show through.
        lua_pushnil(L);
        return 1;
    }
    const uint8_t *p = element_at(*v, data, i - 1);
    int n = v->components;
    // Single components come back as plain numbers; larger elements become a new vector or matrix
    // value holding a copy, so changing that value does not change the buffer.
    if (n == 1) {
        lua_pushnumber(L, load<C>(p));
        return 1;
    }
    int mt = value_mt_for(n);
    if (mt == 0) return luaL_error(L, "internal error: unexpected number of components (%d)", n);
    // Giving a value a metatable slot that is not a table yet would corrupt the state.
    lua_rawgeti(L, LUA_REGISTRYINDEX, mt);
    bool registered = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!registered) return luaL_error(L, "internal error: value type %d is not registered", mt);
    // The new value's storage is an array of doubles whatever the view's base type, so each
    // component is converted on its way in.
    double *out = ko_push_new_value(L, mt);
    for (int c = 0; c < n; c++) out[c] = load<C>(p + c * sizeof(typename C::S));
    return 1;
}

// The source of a fill converted once, stored into every element.
template <typename C>
static void fill(const ko_buffer_view &v, uint8_t *data, int64_t first, int64_t n, const double *src) {
    typedef typename C::S S;
    // Sixteen is the component count of a mat4, the largest element type in the table; a larger
    // one would overrun this array.
    S vals[16];
    int comps = v.components;
    for (int c = 0; c < comps; c++) vals[c] = C::write(src[c]);
    uint8_t *p = element_at(v, data, first);
    size_t esize = sizeof(S) * (size_t)comps;
    // Copies just the element's own bytes, leaving the gap up to the next stride untouched, since
    // another attribute may live there.
    for (int64_t e = 0; e < n; e++, p += v.stride) memcpy(p, vals, esize);
}

// Bulk write of n elements from element first (0-based) on; source at stack index src.
// Every error widens the dirty range over what was already written before it is raised.
template <int T>
static void set_elements(lua_State *L, const ko_buffer_view &v, uint8_t *data, int src, int64_t first, int64_t n) {
    // The caller guarantees that first + n does not exceed the view's size. The source may be one
    // value repeated over the range, another view, or a table; the last two may run out early, and
    // then the remaining elements keep their contents.
    typedef conv_of<T> C;
    typedef typename C::S S;
    const int comps = v.components;
    const int64_t esize = (int64_t)sizeof(S) * comps;
    ko_buffer *b = v.buffer;
    const int64_t first_byte = v.offset + first * v.stride;
    auto widen_through = [&](int64_t end_byte) { b->widen_dirty((int32_t)first_byte, (int32_t)end_byte); };
    auto element_end = [&](int64_t e0) { return v.offset + e0 * v.stride + esize; };

    int type = ko_get_type(L, src);
    // The range test spans the vector and matrix type ids; KO_MAT2_MT lies among them but no
    // element type has that shape, so it is left to the error at the end.
    if (type == LUA_TNUMBER || (type >= KO_VEC2_MT && type <= KO_MAT4_MT && type != KO_MAT2_MT)) {
        if (n == 0) return;
        double one[1];
        const double *vals;
        // The view decides what is required, not the source: a number given to a vec3 view, or a
        // vec3 given to a float view, raises a type error here before anything is written.
        if (comps == 1) {
            one[0] = luaL_checknumber(L, src);
            vals = one;
        } else {
            vals = (const double *)ko_check_metatable_id(L, value_mt_for(comps), src);
        }
        fill<C>(v, data, first, n, vals);
        // The range is one span from the first byte to the end of the last element, gaps included.
        // For float vec3 elements with stride 16 and offset 0, first = 1 and n = 2 mark bytes 16
        // to 44.
        widen_through(element_end(first + n - 1));
        return;
    }
    if (type == KO_VIEW_MT) {
        ko_buffer_view *sv = (ko_buffer_view *)lua_touserdata(L, src);
        uint8_t *sdata = ko_check_buffer_data(L, sv->buffer);
        // The shorter of the two decides how much is copied. An empty source returns before the
        // component counts are compared, so it does not raise an error.
        int64_t m = n < sv->size ? n : sv->size;
        if (m == 0) return;
        if (sv->components != comps)
            luaL_error(L, "views have differing number of components (%d vs %d)", comps, sv->components);
        uint8_t *tp = element_at(v, data, first);
        const uint8_t *sp = element_at(*sv, sdata, 0);
        // With equal base types the bytes are copied without conversion, which keeps them exact.
        // One memcpy serves when both sides are packed and the buffers differ; within one buffer
        // source and target may overlap, which memcpy does not permit, hence memmove per element.
        if (sv->type == T) {
            if (sv->stride == esize && v.stride == esize && sv->buffer != b) {
                memcpy(tp, sp, (size_t)(m * esize));
            } else {
                for (int64_t e = 0; e < m; e++, tp += v.stride, sp += sv->stride) memmove(tp, sp, (size_t)esize);
            }
        } else {
            // Different base types meet as doubles, so values keep their script-side meaning
            // rather than their bits. A ubyte_norm 255 arrives in a float view as 1.0, and a
            // stored 0 in a ushort_elem view, read as 1, arrives in a ushort view as 1.
            double (*reader)(const uint8_t *) = ko_view_type_infos[sv->type].num_reader;
            int ssize = ko_view_type_infos[sv->type].size;
            for (int64_t e = 0; e < m; e++, tp += v.stride, sp += sv->stride)
                for (int c = 0; c < comps; c++) store<C>(tp + c * sizeof(S), reader(sp + c * ssize));
        }
        widen_through(element_end(first + m - 1));
        return;
    }
    if (type == LUA_TTABLE) {
        // The pushes below would shift a relative index, so the table's position is made absolute
        // first.
        int t = ko_absindex(L, src);
        lua_rawgeti(L, t, 1);
        // The first entry alone decides how the table is read: a number on a multi-component view
        // means a flat list, otherwise there is one entry per element. An empty table changes
        // nothing and marks nothing dirty.
        int t1 = lua_type(L, -1);
        lua_pop(L, 1);
        if (t1 == LUA_TNIL) return;
        int64_t written_end = first_byte;  // one past the last byte written so far
        int64_t e = 0;
        if (t1 == LUA_TNUMBER && comps > 1) {
            int k = 1;
            for (; e < n; e++) {
                uint8_t *p = element_at(v, data, first + e);
                bool ended = false;
                // k runs on across elements while c restarts, so a flat list of 6 numbers fills
                // two vec3 elements. Entries beyond the requested n elements are not looked at.
                for (int c = 0; c < comps; c++, k++) {
                    lua_rawgeti(L, t, k);
                    int et = lua_type(L, -1);
                    if (et == LUA_TNIL) {
                        lua_pop(L, 1);
                        // A nil at the start of an element is the regular end of the list. Inside
                        // an element it is an error: with 5 numbers on a vec3 view, entry 6 is
                        // missing at c = 2 and the message reports 5.
                        if (c == 0) {
                            ended = true;
                            break;
                        }
                        widen_through(written_end);
                        luaL_error(L, "table length should be divisible by %d (in fact %d)", comps, k - 1);
                    }
                    if (et != LUA_TNUMBER) {
                        widen_through(written_end);
                        luaL_error(L, "unexpected %s in table at index %d (expecting only numbers)",
                                   luaL_typename(L, -1), k);
                    }
                    store<C>(p + c * sizeof(S), lua_tonumber(L, -1));
                    lua_pop(L, 1);
                    // Updated per component, not per element, so an error in the middle of an
                    // element still marks the components already stored.
                    written_end = v.offset + (first + e) * v.stride + (int64_t)(c + 1) * (int64_t)sizeof(S);
                }
                if (ended) break;
            }
        } else if (comps == 1) {
            for (; e < n; e++) {
                lua_rawgeti(L, t, (int)(e + 1));
                int et = lua_type(L, -1);
                if (et == LUA_TNIL) {
                    lua_pop(L, 1);
                    break;
                }
                if (et != LUA_TNUMBER) {
                    widen_through(written_end);
                    luaL_error(L, "unexpected %s in table at index %d", luaL_typename(L, -1), (int)(e + 1));
                }
                store<C>(element_at(v, data, first + e), lua_tonumber(L, -1));
                lua_pop(L, 1);
                written_end = element_end(first + e);
            }
        } else {
            // One vector or matrix value per element, all of the type that matches the view's
            // component count.
            int mt = value_mt_for(comps);
            for (; e < n; e++) {
                lua_rawgeti(L, t, (int)(e + 1));
                if (lua_isnil(L, -1)) {
                    lua_pop(L, 1);
                    break;
                }
                const double *vals = (const double *)ko_check_metatable_id_no_err(L, mt, -1);
                // The test that does not raise comes first so that the dirty range can be widened;
                // the raising check then repeats it just to produce the message. luaL_error and
                // its kind do not return, so nothing after them could do the widening.
                if (!vals) {
                    widen_through(written_end);
                    ko_check_metatable_id(L, mt, lua_gettop(L));
                }
                uint8_t *p = element_at(v, data, first + e);
                for (int c = 0; c < comps; c++) store<C>(p + c * sizeof(S), vals[c]);
                lua_pop(L, 1);
                written_end = element_end(first + e);
            }
        }
        widen_through(written_end);
        return;
    }
    luaL_error(L, "expecting a number, table or view in position 2 (got %s)", ko_get_typename(L, type));
}

// Script arguments are the view, the source, then optionally the one-based first element and a
// count. Instantiated per base type so that the stores need no type dispatch per component.
template <int T>
static int view_set(lua_State *L) {
    int nargs = ko_check_nargs(L, 2);
    ko_buffer_view *v = check_typed_view<T>(L, 1);
    uint8_t *data = ko_check_buffer_data(L, v->buffer);
    if (v->size == 0) {
        lua_pushvalue(L, 1);
        return 1;
    }
    // The default count is merely larger than what can be left; it is cut to the remaining
    // elements below.
    int64_t start = 1, count = INT32_MAX;
    if (nargs >= 3) start = (int64_t)ko_check_integer(L, 3);
    if (nargs >= 4) {
        count = (int64_t)ko_check_integer(L, 4);
        if (count < 0) return luaL_error(L, "size can't be negative");
    }
    if (start < 1) return luaL_error(L, "in view:set, start must be positive");
    if (start > v->size) return 0;
    // Elements from start to the end, both included: size 10 and start 8 leave 3, so a count of 5
    // writes elements 8, 9 and 10.
    int64_t left = v->size - start + 1;
    set_elements<T>(L, *v, data, 2, start - 1, count < left ? count : left);
    return 0;
}

template <int T>
static int view_newindex(lua_State *L) {
    typedef conv_of<T> C;
    typedef typename C::S S;
    ko_buffer_view *v = check_typed_view<T>(L, 1);
    uint8_t *data = ko_check_buffer_data(L, v->buffer);
    int isnum = 0;
    lua_Integer i = ko_to_integerx(L, 2, &isnum);
    if (!isnum || i < 1 || i > v->size) {
        // Writing outside the view is an error, whereas reading there gives nil.
        if (isnum) return luaL_error(L, "view index %d not in range [1, %d]", clamp_int(i), v->size);
        if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "invalid view field for updating");
        size_t len;
        const char *k = lua_tolstring(L, 2, &len);
        int f = 0;
        int n = parse_swizzle(k, len, v->components, &f);
        if (n == 0) return luaL_error(L, "invalid view field for updating");
        // The assignment runs set on a narrowed copy of the record; the view is unchanged.
        if (v->size == 0) return 0;
        // A plain copy on the C stack, with no Lua reference of its own; it is valid for this call
        // because the original view, at stack index 1, keeps the buffer alive.
        ko_buffer_view narrowed = *v;
        narrowed.offset = v->offset + f * (int32_t)sizeof(S);
        narrowed.components = n;
        // A swizzle assignment covers the whole view: one vec2 assigned to "xy" goes into each
        // element, while a table or view supplies them one by one. The source sits at index 3
        // because the key takes index 2.
        set_elements<T>(L, narrowed, data, 3, 0, v->size);
        return 0;
    }
    uint8_t *p = element_at(*v, data, i - 1);
    int n = v->components;
    if (n == 1) {
        // The value is checked before store runs, so a wrong type raises with the element
        // unchanged and no dirty range to record.
        store<C>(p, luaL_checknumber(L, 3));
    } else {
        const double *vals = (const double *)ko_check_metatable_id(L, value_mt_for(n), 3);
        for (int c = 0; c < n; c++) store<C>(p + c * sizeof(S), vals[c]);
    }
    // Marks this one element. With offset 4, stride 16 and three floats, index 3 covers bytes 36
    // to 48.
    int64_t s = v->offset + (int64_t)(i - 1) * v->stride;
    v->buffer->widen_dirty((int32_t)s, (int32_t)(s + (int64_t)n * (int64_t)sizeof(S)));
    return 0;
}

// ---- methods shared by every view ----

static int view_len(lua_State *L) {
    ko_buffer_view *v = ko_check_buffer_view(L, 1);
    lua_pushinteger(L, v->size);
    return 1;
}

static int get_buffer(lua_State *L, void *obj) {
    ko_buffer_view *v = (ko_buffer_view *)obj;
    // Pushes the buffer object that the view was made from, not a new wrapper, so scripts can
    // compare it with the original.
    v->pushref(L, v->buffer_ref);
    return 1;
}

static const ko_property buffer_property = {get_buffer, nullptr};

// Script arguments are the one-based start, then optionally a count and a stride multiplier,
// either of which may be nil. A multiplier of 2 takes every second element.
static int view_slice(lua_State *L) {
    int nargs = ko_check_nargs(L, 2);
    ko_buffer_view *v = ko_check_buffer_view(L, 1);
    int64_t size = v->size;
    int64_t start = (int64_t)ko_check_integer(L, 2);
    // An empty view has no valid start, so slicing it raises an error; a count of 0 on a view with
    // elements is allowed.
    if (start < 1 || start > size)
        return luaL_error(L, "slice start must be in the range [1, %d] (in fact %d)", (int)size, clamp_int(start));
    int64_t count = size - start + 1, mult = 1;
    if (nargs > 2) {
        bool has_count = !lua_isnil(L, 3);
        if (has_count) {
            count = (int64_t)ko_check_integer(L, 3);
            if (count < 0) return luaL_error(L, "size must be non-negative");
        }
        if (nargs >= 4 && !lua_isnil(L, 4)) {
            mult = (int64_t)ko_check_integer(L, 4);
            if (mult < 1) return luaL_error(L, "stride multiplier must be positive");
        }
        // Counts the start element plus the whole steps that fit after it. Size 10, start 2 and
        // multiplier 3 give 8 / 3 + 1 = 3, the elements 2, 5 and 8.
        int64_t largest = (size - start) / mult + 1;
        if (!has_count) count = largest;
        else if (count > largest)
            return luaL_error(L, "slice size must be <= %d (in fact %d)", (int)largest, clamp_int(count));
    }
    int64_t stride = (int64_t)v->stride * mult;
    // Only a slice of at most one element can have a step this large; its stride is unused.
    if (stride > INT32_MAX) stride = v->stride;
    // The offset is advanced by the source's own stride, since start counts elements of the
    // source; the multiplied stride applies only between elements of the slice.
    push_sub_view(L, v, v->components, v->offset + (start - 1) * (int64_t)v->stride, stride, count);
    return 1;
}

// ---- opening the module ----

template <int T>
static void register_typed_metatable(lua_State *L, const char *name) {
    lua_newtable(L);
    // Each closure takes a copy of the metatable as its upvalue 1, which check_typed_view compares
    // with the argument's metatable. A member added without that upvalue could not use the check.
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, view_index<T>, 1);
    lua_setfield(L, -2, "__index");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, view_newindex<T>, 1);
    lua_setfield(L, -2, "__newindex");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, view_set<T>, 1);
    lua_setfield(L, -2, "set");
    // The extra copy is left on the stack after registration, so that the entry at [1] can still
    // be changed.
    lua_pushvalue(L, -1);
    ko_register_metatable(L, name, KO_F32_VIEW_MT + T, KO_VIEW_MT);
    // Every view reports the one engine type 70; the typed name stays for messages.
    lua_pushinteger(L, KO_VIEW_MT);
    // This has to follow the registration so that it is the last value put at [1]. set_elements
    // depends on it: it recognizes a source view of any base type by the single id KO_VIEW_MT.
    lua_rawseti(L, -2, 1);
    lua_pop(L, 1);
}

void ko_open_view_module(lua_State *L) {
    // One slot more than there are types, for the entry with a null name that ends the list.
    ko_enum_value base_names[KO_NUM_VIEW_TYPES + 1];
    for (int t = 0; t < KO_NUM_VIEW_TYPES; t++) base_names[t] = {ko_view_type_infos[t].name, t};
    base_names[KO_NUM_VIEW_TYPES] = {nullptr, 0};
    ko_register_enum(L, KO_VIEW_TYPE_ENUM, base_names);

    ko_enum_value element_names[NUM_ELEMENT_TYPES + 1];
    // The registered value is the row number in element_types, not the base type: "vec3" gives row
    // 2, which holds KO_FLOAT and 3 components.
    for (int i = 0; i < NUM_ELEMENT_TYPES; i++) element_names[i] = {element_types[i].name, i};
    element_names[NUM_ELEMENT_TYPES] = {nullptr, 0};
    ko_register_enum(L, KO_VIEW_ELEMENT_TYPE_ENUM, element_names);

    lua_newtable(L);
    ko_register_mathv_view_methods(L);
    lua_pushcfunction(L, view_len);
    lua_setfield(L, -2, "__len");
    ko_register_property(L, "buffer", &buffer_property);
    lua_pushcfunction(L, view_slice);
    lua_setfield(L, -2, "slice");
    // The shared methods are in the table by now, and the typed metatables registered below refer
    // to this id as their parent.
    ko_register_metatable(L, "view", KO_VIEW_MT, 0);

    // Here the template argument picks the conversion and the metatable id together, so a new base
    // type needs a line here as well as a conv_of specialization and a row in ko_view_type_infos.
    // The names appear in type error messages.
    register_typed_metatable<KO_FLOAT>(L, "F32_view");
    register_typed_metatable<KO_DOUBLE>(L, "F64_view");
    register_typed_metatable<KO_UBYTE>(L, "U8_view");
    register_typed_metatable<KO_BYTE>(L, "I8_view");
    register_typed_metatable<KO_UBYTE_NORM>(L, "U8N_view");
    register_typed_metatable<KO_BYTE_NORM>(L, "I8N_view");
    register_typed_metatable<KO_USHORT>(L, "U16_view");
    register_typed_metatable<KO_SHORT>(L, "I16_view");
    register_typed_metatable<KO_USHORT_ELEM>(L, "U16E_view");
    register_typed_metatable<KO_USHORT_NORM>(L, "U16N_view");
    register_typed_metatable<KO_SHORT_NORM>(L, "I16N_view");
    register_typed_metatable<KO_UINT>(L, "U32_view");
    register_typed_metatable<KO_INT>(L, "I32_view");
    register_typed_metatable<KO_UINT_ELEM>(L, "U32E_view");
}
