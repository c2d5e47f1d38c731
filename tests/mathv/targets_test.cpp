// What a target's buffer records as changed, and views no script can make.
#include <gtest/gtest.h>

#include <cmath>

#include "../views/engine_fixture.h"
#include "ko_buffer.h"
#include "ko_mathv_core.h"
#include "ko_view.h"

// These tests look beneath the scripts: Lua code does the work, and C++ then reads the buffer and
// view objects behind its globals. One group compares the byte range a buffer records as dirty
// with the range an operation should have written. Others feed in a view built in C++, ask for
// results too large to allocate, or call the number conversions directly without the engine.
typedef EngineTest MathvTargets;

struct dirty_case {
    const char *code;  // b is a fresh, clean 96-byte buffer
    int start, end;    // expected dirty range; start >= end means clean
};

TEST_F(MathvTargets, WritesWidenTheDirtyRangeOverExactlyTheWrittenElements) {
    // Ranges run from the first written byte to the end of the last written element, gaps
    // included. The vec3 view at offset 4 with stride 32 has elements at 4, 36 and 68, so it ends
    // at 68 + 12 = 80. Where the source is shorter than the target, its length decides: three
    // floats into ten give 0 to 12. A filter counts the elements kept, so two set bytes in the
    // mask give 4 to 12.
    const dirty_case cases[] = {
        {"local t = b:view('float') t:add(t, 1)", 0, 96},
        {"local t = b:view('float', 8, 4, 3) t:add(t, 1)", 8, 20},
        {"local t = b:view('vec3', 4, 32) t:add(t, mkval(3, 1, 2, 3))", 4, 80},
        {"local t = b:view('float', 12, 8) t:sub(t, 2)", 12, 96},
        {"local t = b:view('float', 0, 4, 10) t:add(ko.buffer(12):view('float'), 1)", 0, 12},
        {"local t = b:view('float', 20, 4, 2) t:add(ko.buffer(40):view('float'), 1)", 20, 28},
        {"local t = b:view('float', 0, 4, 0) t:add(t, 1)", 0, 0},
        {"local t = b:view('float') t:add(ko.buffer(0):view('float'), 1)", 0, 0},
        {"local t = b:view('ubyte', 90) t:unm(t)", 90, 96},
        {"local t = b:view('float') pcall(t.add, t, ko.buffer(8):view('double'), 1)", 0, 0},
        {"local t = b:view('float') t:filter(ko.buffer(24):view('ubyte'))", 0, 0},
        {"local t = b:view('float', 4) local p = ko.buffer(23):view('ubyte') p[3] = 1 p[9] = 1 t:filter(p)", 4,
         12},
        {"local t = b:view('float', 0, 8, 3) local s = ko.buffer(16):view('float') local p = s.buffer:view('ubyte', 0, 1, 4)"
         " p[1] = 1 p[2] = 1 t:filter(s, p)",
         0, 12},
    };
    for (const dirty_case &c : cases) {
        ASSERT_EQ(run("b = ko.buffer(96)"), "");
        ko_buffer *b = global_object<ko_buffer>("b");
        // Clears what creating the buffer may have recorded, so the range seen later comes from
        // the case alone.
        b->update_if_dirty();
        ASSERT_FALSE(b->is_dirty());
        ASSERT_EQ(run(c.code), "") << c.code;
        if (c.start >= c.end) {
            EXPECT_FALSE(b->is_dirty()) << c.code << " gave [" << b->dirty_start << ", " << b->dirty_end << ")";
        } else {
            EXPECT_EQ(b->dirty_start, c.start) << c.code;
            EXPECT_EQ(b->dirty_end, c.end) << c.code;
        }
    }
}

// Pushes a float view of 8 components over a new buffer of n elements, 1, 2, 3, ...
static int make_eight(lua_State *L) {
    int n = (int)luaL_checkinteger(L, 1);
    ko_buffer *b = ko_push_new_buffer_and_init(L, n * 32);
    int bidx = lua_gettop(L);
    for (int i = 0; i < n * 8; i++) {
        float f = (float)(i + 1);
        memcpy(b->data + i * 4, &f, 4);
    }
    ko_buffer_view *v = ko_new_buffer_view(L, KO_FLOAT, 8);
    v->buffer = b;
    v->stride = 32;
    v->size = n;
    // The view holds a raw pointer to the buffer, and this reference keeps the buffer from being
    // collected. It has to be taken before the buffer leaves the stack.
    v->buffer_ref = v->ref(L, bidx);
    lua_remove(L, bidx);
    return 1;
}

TEST_F(MathvTargets, AnEightComponentViewTimesANumberIsComponentWise) {
    lua_register(L, "make_eight", make_eight);
    ASSERT_EQ(run("e = make_eight(2) r = e * 2 r2 = mathv.mul(3, e)"), "");
    for (const char *name : {"r", "r2"}) {
        ko_buffer_view *r = global_object<ko_buffer_view>(name);
        ASSERT_EQ(r->components, 8);
        ASSERT_EQ(r->size, 2);
        // The second character is the terminator for "r" and '2' for "r2", which picks the factor
        // each script line used.
        float k = name[1] ? 3.0f : 2.0f;
        for (int i = 0; i < 16; i++) {
            float f;
            // Reads the result as 16 adjacent floats from the start of its buffer.
            memcpy(&f, r->buffer->data + i * 4, 4);
            EXPECT_EQ(f, k * (float)(i + 1)) << name << " component " << i;
        }
    }
}

TEST_F(MathvTargets, ResultSizesAreCheckedInSixtyFourBits) {
    // 2^27 one-byte elements broadcast against a mat4 value: 16 bytes each, 2^31 in all.
    std::string err = run("local v = ko.buffer(134217728):view('ubyte') return mathv.add(v, mkval(16))");
    // 2147483648 is one more than a signed 32-bit integer can hold.
    EXPECT_TRUE(has(err, "mathv.add: size too large (2147483648 bytes)")) << err;
    // 2^15 squared pairs of four bytes: 2^32, where 32 bits would have wrapped to 0.
    err = run("local a = ko.buffer(65536):view('ubyte2') return mathv.cart(a, a)");
    EXPECT_TRUE(has(err, "mathv.cart: size too large (4294967296 bytes)")) << err;
}

TEST(MathvConversion, IntegersSaturateBeforeTheirLowBitsAreTaken) {
    EXPECT_EQ(ko_mathv_to_int32(NAN), 0);
    // Fractions are cut towards zero, so 2147483647.9 is still in range, while 2147483648.0 is
    // clamped to the same value.
    EXPECT_EQ(ko_mathv_to_int32(2147483647.9), 2147483647);
    EXPECT_EQ(ko_mathv_to_int32(2147483648.0), 2147483647);
    // The minimum is written as a difference because 2147483648 does not fit an int literal.
    EXPECT_EQ(ko_mathv_to_int32(-2147483648.9), -2147483647 - 1);
    EXPECT_EQ(ko_mathv_to_int32(-2147483649.0), -2147483647 - 1);
    // The 64-bit limit is about 9.22e18, so 9.3e18 is clamped.
    EXPECT_EQ(ko_mathv_to_int64(9.3e18), INT64_MAX);
    EXPECT_EQ(ko_mathv_to_int64(-9.3e18), INT64_MIN);
    EXPECT_EQ(ko_mathv_to_int64(-9223372036854775808.0), INT64_MIN);
    uint8_t out[8] = {0};
    EXPECT_FALSE(ko_mathv_convert_number(KO_UBYTE_NORM, 1, out));
    EXPECT_FALSE(ko_mathv_convert_number(KO_UINT_ELEM, 1, out));
    // 2^32 + 5 fits in 64 bits, and its low 32 bits are 5; clamping to 32 bits first would have
    // lost them.
    ASSERT_TRUE(ko_mathv_convert_number(KO_UINT, 4294967296.0 + 5, out));
    uint32_t u;
    memcpy(&u, out, 4);
    EXPECT_EQ(u, 5u);
}
