// The read and write conversions of all 14 base types, driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ko_view.h"

// The tests call ko_view_write_component and ko_view_read_component on small byte buffers. For
// integer types the two directions are checked apart: stored decodes what a write left, and put
// plants raw bits for a read, so a mistake in one direction can't be hidden by its mirror image in
// the other. Float and double are checked by writing and reading back. A final test covers the
// arithmetic of ko_view_max_count, which works out how many elements fit in a buffer.
static const double NaN = std::numeric_limits<double>::quiet_NaN();
static const double Inf = std::numeric_limits<double>::infinity();

// The stored component as an integer of the type's width and signedness.
static int64_t stored(ko_buffer_view_type t, const uint8_t *p) {
    // The 64-bit result holds both the unsigned and the signed 32-bit range, so one expected
    // column serves every integer type. Signedness matters here: the byte 0x80 is 128 as KO_UBYTE
    // but -128 as KO_BYTE.
    switch (t) {
        case KO_UBYTE: case KO_UBYTE_NORM: return p[0];
        case KO_BYTE: case KO_BYTE_NORM: return (int8_t)p[0];
        // Copying with memcpy keeps the access legal at any address, whatever the alignment of p.
        case KO_USHORT: case KO_USHORT_ELEM: case KO_USHORT_NORM: { uint16_t v; memcpy(&v, p, 2); return v; }
        case KO_SHORT: case KO_SHORT_NORM: { int16_t v; memcpy(&v, p, 2); return v; }
        case KO_UINT: case KO_UINT_ELEM: { uint32_t v; memcpy(&v, p, 4); return v; }
        case KO_INT: { int32_t v; memcpy(&v, p, 4); return v; }
        // Float and double end up here, so this helper suits integer types alone.
        default: return 0;
    }
}

// Writes the low bytes of v. The cast to unsigned wraps, so -128 becomes 0x80 and -32768 becomes
// 0x8000. A type of another size, such as an 8 byte double, leaves the buffer untouched.
static void put(ko_buffer_view_type t, uint8_t *p, int64_t v) {
    switch (ko_view_type_infos[t].size) {
        case 1: p[0] = (uint8_t)v; break;
        case 2: { uint16_t s = (uint16_t)v; memcpy(p, &s, 2); break; }
        case 4: { uint32_t s = (uint32_t)v; memcpy(p, &s, 4); break; }
    }
}

// A number to write and the integer that should then be in memory.
struct write_case {
    ko_buffer_view_type type;
    double in;
    int64_t expected;
};

TEST(ViewConversions, IntegerWritesSaturateByTheClampRule) {
    // In range, the fraction is cut toward zero: -3.9 gives -3 and 254.99 gives 254. Beyond the
    // range the nearest limit is stored, and NaN takes the type's minimum, 0 or the most negative
    // value. The limits have to be applied before the conversion, because C++ leaves the
    // conversion of an out-of-range double to an integer undefined. 4294967294.5 also shows that
    // no precision is lost by way of a float.
    const write_case cases[] = {
        {KO_UBYTE, 300, 255}, {KO_UBYTE, -5, 0}, {KO_UBYTE, 3.9, 3}, {KO_UBYTE, NaN, 0},
        {KO_UBYTE, 255, 255}, {KO_UBYTE, 254.99, 254}, {KO_UBYTE, -0.5, 0}, {KO_UBYTE, Inf, 255},
        {KO_UBYTE, -Inf, 0},
        {KO_BYTE, NaN, -128}, {KO_BYTE, 200, 127}, {KO_BYTE, -200, -128}, {KO_BYTE, -3.9, -3},
        {KO_BYTE, 127.5, 127},
        {KO_USHORT, 70000, 65535}, {KO_USHORT, -1, 0}, {KO_USHORT, NaN, 0}, {KO_USHORT, 65534.5, 65534},
        {KO_SHORT, 40000, 32767}, {KO_SHORT, -40000, -32768}, {KO_SHORT, NaN, -32768}, {KO_SHORT, -7.5, -7},
        {KO_UINT, 4294967295.0, 4294967295LL}, {KO_UINT, 5e9, 4294967295LL}, {KO_UINT, -1, 0},
        {KO_UINT, NaN, 0}, {KO_UINT, 4294967294.5, 4294967294LL}, {KO_UINT, 1e300, 4294967295LL},
        {KO_INT, 3e9, 2147483647}, {KO_INT, -3e9, -2147483648LL}, {KO_INT, NaN, -2147483648LL},
        {KO_INT, -2.5, -2}, {KO_INT, 2147483647.0, 2147483647},
    };
    for (const write_case &c : cases) {
        // The 0xAA filling acts as a guard: the byte just after the component must still hold it.
        // The types in this table are at most 4 bytes wide, so that byte lies inside the buffer.
        uint8_t buf[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        ko_view_write_component(c.type, buf, c.in);
        EXPECT_EQ(stored(c.type, buf), c.expected) << ko_view_type_infos[c.type].name << " <- " << c.in;
        // Only the component's own bytes change.
        EXPECT_EQ(buf[ko_view_type_infos[c.type].size], 0xAA) << ko_view_type_infos[c.type].name;
    }
}

TEST(ViewConversions, NormalisedAndIndexWritesKeepTheirFormulasAndSaturate) {
    // The scale is applied first and the limits after it: -2 * 127 = -254 is stored as -128. Only
    // KO_UBYTE_NORM rounds: 0.5 / 255 gives 0.5 + 0.5 = 1, while 0.499 / 255 gives 0.999 and so 0.
    // For the index types, 0 would become -1 and is held at 0, and 65536 is the largest value that
    // fits 16 bits.
    const write_case cases[] = {
        // floor(d * 255 + 0.5)
        {KO_UBYTE_NORM, 0.5, 128}, {KO_UBYTE_NORM, 1, 255}, {KO_UBYTE_NORM, 0, 0},
        {KO_UBYTE_NORM, 0.499 / 255, 0}, {KO_UBYTE_NORM, 0.5 / 255, 1},
        {KO_UBYTE_NORM, 2, 255}, {KO_UBYTE_NORM, -1, 0}, {KO_UBYTE_NORM, NaN, 0},
        // d * 127 truncated toward zero
        {KO_BYTE_NORM, 1, 127}, {KO_BYTE_NORM, -1, -127}, {KO_BYTE_NORM, 0.5, 63}, {KO_BYTE_NORM, -0.5, -63},
        {KO_BYTE_NORM, 2, 127}, {KO_BYTE_NORM, -2, -128}, {KO_BYTE_NORM, NaN, -128},
        // d * 65535 truncated: 0.5 is 32767, not 32768
        {KO_USHORT_NORM, 0.5, 32767}, {KO_USHORT_NORM, 1, 65535}, {KO_USHORT_NORM, 2, 65535},
        {KO_USHORT_NORM, -0.1, 0}, {KO_USHORT_NORM, NaN, 0},
        {KO_SHORT_NORM, 0.5, 16383}, {KO_SHORT_NORM, -1, -32767}, {KO_SHORT_NORM, 1, 32767},
        {KO_SHORT_NORM, -2, -32768}, {KO_SHORT_NORM, NaN, -32768},
        // 1-based values, 0-based storage
        {KO_USHORT_ELEM, 1, 0}, {KO_USHORT_ELEM, 65536, 65535}, {KO_USHORT_ELEM, 2.9, 1},
        {KO_USHORT_ELEM, 0, 0}, {KO_USHORT_ELEM, 70000, 65535}, {KO_USHORT_ELEM, NaN, 0},
        {KO_UINT_ELEM, 1, 0}, {KO_UINT_ELEM, 4294967296.0, 4294967295LL}, {KO_UINT_ELEM, 0, 0},
        {KO_UINT_ELEM, 1e12, 4294967295LL}, {KO_UINT_ELEM, NaN, 0}, {KO_UINT_ELEM, 7, 6},
    };
    for (const write_case &c : cases) {
        uint8_t buf[8] = {0};
        ko_view_write_component(c.type, buf, c.in);
        EXPECT_EQ(stored(c.type, buf), c.expected) << ko_view_type_infos[c.type].name << " <- " << c.in;
    }
}

// An integer placed in memory and the number a read should return.
struct read_case {
    ko_buffer_view_type type;
    int64_t raw;
    double expected;
};

TEST(ViewConversions, ReadsMultiplyByTheReciprocal) {
    // The signed normalised types have one more negative step than positive: -128 / 127 would fall
    // below -1, so it is held at -1 and reads the same as -127. Index types add one back, and
    // 4294967295 reads as 4294967296, which a double holds exactly but a 32-bit integer does not.
    const read_case cases[] = {
        {KO_UBYTE, 200, 200}, {KO_BYTE, -128, -128}, {KO_USHORT, 65535, 65535}, {KO_SHORT, -32768, -32768},
        {KO_UINT, 4294967295LL, 4294967295.0}, {KO_INT, -2147483648LL, -2147483648.0},
        {KO_UBYTE_NORM, 128, 128 * 0.00392156862745098}, {KO_UBYTE_NORM, 33, 33 * 0.00392156862745098},
        {KO_UBYTE_NORM, 255, 255 * 0.00392156862745098},
        {KO_BYTE_NORM, 17, 17 * 0.007874015748031496}, {KO_BYTE_NORM, -128, -1}, {KO_BYTE_NORM, -127, -1},
        {KO_USHORT_NORM, 33, 33 * 1.5259021896696422e-05}, {KO_USHORT_NORM, 32767, 32767 * 1.5259021896696422e-05},
        {KO_SHORT_NORM, 257, 257 * 3.051850947599719e-05}, {KO_SHORT_NORM, -32768, -1},
        {KO_SHORT_NORM, -32767, -1},
        {KO_USHORT_ELEM, 0, 1}, {KO_USHORT_ELEM, 65535, 65536},
        {KO_UINT_ELEM, 0, 1}, {KO_UINT_ELEM, 4294967295LL, 4294967296.0},
    };
    for (const read_case &c : cases) {
        uint8_t buf[8] = {0};
        put(c.type, buf, c.raw);
        // The comparison is exact, with no tolerance, because a product and a quotient may differ
        // in just the last bit.
        EXPECT_EQ(ko_view_read_component(c.type, buf), c.expected) << ko_view_type_infos[c.type].name << " " << c.raw;
    }
    // These raw values tell the multiplication apart from a division.
    EXPECT_NE(33 * (1.0 / 255), 33 / 255.0);
    // The values 17, 33 and 257 are also in the table above. If their products equalled their
    // quotients, the table would pass with either formula.
    EXPECT_NE(17 * (1.0 / 127), 17 / 127.0);
    EXPECT_NE(33 * (1.0 / 65535), 33 / 65535.0);
    EXPECT_NE(257 * (1.0 / 32767), 257 / 32767.0);
}

TEST(ViewConversions, FloatsRoundAndKeepSpecialValues) {
    uint8_t buf[8];
    ko_view_write_component(KO_FLOAT, buf, 0.1);
    // 0.1 has no exact float, so the value read back is the nearest float widened to double, not
    // the double 0.1.
    EXPECT_EQ(ko_view_read_component(KO_FLOAT, buf), (double)0.1f);
    ko_view_write_component(KO_FLOAT, buf, NaN);
    // NaN is unequal to itself, so it is tested with isnan.
    EXPECT_TRUE(std::isnan(ko_view_read_component(KO_FLOAT, buf)));
    ko_view_write_component(KO_FLOAT, buf, -Inf);
    EXPECT_EQ(ko_view_read_component(KO_FLOAT, buf), -Inf);
    ko_view_write_component(KO_DOUBLE, buf, 0.1);
    EXPECT_EQ(ko_view_read_component(KO_DOUBLE, buf), 0.1);
    ko_view_write_component(KO_DOUBLE, buf, NaN);
    EXPECT_TRUE(std::isnan(ko_view_read_component(KO_DOUBLE, buf)));
}

TEST(ViewConversions, UnalignedComponents) {
    uint8_t buf[16] = {0};
    // Offset 3 is no multiple of 8, as can happen with a view at an odd byte offset.
    ko_view_write_component(KO_DOUBLE, buf + 3, 2.5);
    EXPECT_EQ(ko_view_read_component(KO_DOUBLE, buf + 3), 2.5);
    // These bytes overlap the double written above, which has already been checked.
    ko_view_write_component(KO_UINT_ELEM, buf + 1, 10);
    EXPECT_EQ(ko_view_read_component(KO_UINT_ELEM, buf + 1), 10);
}

TEST(ViewGeometry, MaxCount) {
    // The arguments are the buffer size, the offset, the stride and the element size. The last
    // element needs its own bytes but not a full stride: with 40 bytes, stride 16 and size 12, the
    // second element ends at 28 and a third would end at 44, so the count is 2.
    EXPECT_EQ(ko_view_max_count(10, 0, 4, 4), 2);
    EXPECT_EQ(ko_view_max_count(10, 8, 4, 4), 0);
    EXPECT_EQ(ko_view_max_count(40, 0, 16, 12), 2);
    EXPECT_EQ(ko_view_max_count(24, 0, 12, 12), 2);
    EXPECT_EQ(ko_view_max_count(0, 0, 4, 4), 0);
    // Near the int32 limit nothing wraps.
    EXPECT_EQ(ko_view_max_count(2147483647, 2147483647, 2147483647, 16), 0);
    EXPECT_EQ(ko_view_max_count(2147483647, 0, 1, 1), 2147483647);
}
