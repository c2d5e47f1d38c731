// Element access through vector and matrix values, and the dirty range each write leaves.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "ko_buffer.h"
#include "ko_view.h"

// These tests run short Lua scripts through the fixture's run and eval, then check either what a
// script reads back or the C++ record behind a global. Globals such as b and v outlive a run call,
// so later lines of a test build on earlier ones. The dirty range tests first flush with
// update_if_dirty, so that the range they see comes from the write under test. The index maximum
// depends on that flush too: a view rescans its elements after the buffer's version has moved on.
typedef EngineTest ViewAccess;

TEST_F(ViewAccess, VectorElementsReadAsValuesOfTheirComponentCount) {
    // Element i starts at byte 4 + 16 * (i - 1), so the 9s at bytes 0, 16 and 32 are padding that
    // a vec3 read must skip. Four elements fit, since the last ends at 4 + 48 + 12 = 64.
    EXPECT_EQ(run("b = ko.buffer(64) v = b:view('vec3', 4, 16)\n"
                  "b:view('float'):set({9, 1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9})"),
              "");
    EXPECT_EQ(eval("return table.concat({comps(v[1])}, ' ')"), "vec3 1 2 3");
    EXPECT_EQ(eval("return table.concat({comps(v[3])}, ' ')"), "vec3 7 8 9");
    EXPECT_EQ(eval("return table.concat({comps(v[4])}, ' ')"), "vec3 0 0 0");
    EXPECT_EQ(eval("return tostring(v[5])"), "nil");
    EXPECT_EQ(eval("return table.concat({comps(b:view('vec2')[1])}, ' ')"), "vec2 9 1");
    // 9.0f is 0x41100000, stored low byte first as 00 00 10 41, which reads as 0 0 16 65.
    EXPECT_EQ(eval("return table.concat({comps(b:view('ubyte4')[1])}, ' ')"), "vec4 0 0 16 65");  // 9.0f
}

TEST_F(ViewAccess, MatrixElementsKeepColumnMajorOrder) {
    EXPECT_EQ(run("b = ko.buffer(64 * 2) m = b:view('mat4') m[2] = mkval(16, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16)"),
              "");
    // The second mat4 starts at byte 64, which is float 17, and its sixteenth component is float
    // 32.
    EXPECT_EQ(eval("local f = b:view('float') return f[17] .. ' ' .. f[18] .. ' ' .. f[32]"), "1 2 16");
    EXPECT_EQ(eval("return table.concat({comps(m[2])}, ' ')"), "mat4 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
    // Nine doubles take 72 bytes. The value read back is a plain mat3, so the storage precision
    // does not show in its type.
    EXPECT_EQ(run("d = ko.buffer(72 * 2):view('dmat3') d:set({mkval(9, 1,2,3,4,5,6,7,8,9), mkval(9, 0.5)})"), "");
    EXPECT_EQ(eval("return table.concat({comps(d[2])}, ' ')"), "mat3 0.5 0 0 0 0 0 0 0 0");
}

TEST_F(ViewAccess, WritingTheWrongValueKindNamesTheExpectedType) {
    EXPECT_EQ(run("v = ko.buffer(24):view('vec3')"), "");
    // An assignment has the view, the key and the value on the stack, so the value is at position
    // 3. In a call to set the value follows the view, at position 2.
    EXPECT_TRUE(has(run("v[1] = mkval(2, 1, 2)"), "expecting a value of type 'vec3' at position 3 (got 'vec2')"));
    EXPECT_TRUE(has(run("v[1] = 5"), "expecting a value of type 'vec3' at position 3 (got 'number')"));
    EXPECT_TRUE(has(run("v:set(mkval(4, 1, 2, 3, 4))"), "expecting a value of type 'vec3' at position 2 (got 'vec4')"));
    EXPECT_TRUE(has(run("v.xy = 1"), "expecting a value of type 'vec2' at position 3 (got 'number')"));
    EXPECT_TRUE(has(run("v.xy = {mkval(3)}"), "expecting a value of type 'vec2' at position"));
    EXPECT_EQ(eval("return (comps(v[1]))"), "vec3") << "the view keeps its 3 components";
    // A scalar view takes plain numbers, so a vec2 is refused by the number check and not by the
    // value type check.
    std::string err = run("ko.buffer(8):view('float'):set(mkval(2))");
    EXPECT_NE(err.find("number expected"), std::string::npos) << err;
}

TEST_F(ViewAccess, SetFromTablesOfValues) {
    // The start index 2 puts the two values in elements 2 and 3 of the three that fit in 36 bytes.
    EXPECT_EQ(run("v = ko.buffer(36):view('vec3') v:set({mkval(3, 1, 2, 3), mkval(3, 4, 5, 6)}, 2)"), "");
    EXPECT_EQ(eval("return table.concat({comps(v[3])}, ' ')"), "vec3 4 5 6");
    EXPECT_EQ(eval("return table.concat({comps(v[1])}, ' ')"), "vec3 0 0 0");
    // The position is the stack slot holding the entry, not the table index.
    std::string err = run("v:set({mkval(3, 7, 7, 7), 'x'})");
    EXPECT_NE(err.find("expecting a value of type 'vec3' at position"), std::string::npos) << err;
    EXPECT_NE(err.find("(got 'string')"), std::string::npos) << err;
    // The first entry was stored before the second one failed, and it stays.
    EXPECT_EQ(eval("return table.concat({comps(v[1])}, ' ')"), "vec3 7 7 7");
    // A fill loads the value once and stores it everywhere.
    EXPECT_EQ(run("v:set(mkval(3, 1, 1, 2))"), "");
    EXPECT_EQ(eval("return table.concat({comps(v[2])}, ' ') .. table.concat({comps(v[3])}, ' ')"),
              "vec3 1 1 2vec3 1 1 2");
}

// One write and the half-open byte range it should leave in a 96 byte buffer.
struct dirty_case {
    const char *code;  // b is a fresh buffer, made clean before the code runs
    int start, end;    // expected dirty range; start >= end means clean
};

TEST_F(ViewAccess, EachWriteWidensByExactlyWhatItWrote) {
    // The range runs from the first byte written to the last, gaps included. In the first row
    // element 3 starts at 8 + 2 * 20 = 48 and is 16 bytes long, giving 48 to 64. Filling y with
    // stride 16 touches six elements, the last y lying at 84 to 88. The slice starts at float 3
    // with a step of 4, so its second element is float 7, at bytes 24 to 28.
    const dirty_case cases[] = {
        {"b:view('vec4', 8, 20)[3] = mkval(4, 1, 2, 3, 4)", 48, 64},
        {"b:view('float')[2] = 1", 4, 8},
        {"b:view('ubyte', 3, 5)[2] = 1", 8, 9},
        {"b:view('float'):set(0, 3, 2)", 8, 16},
        {"b:view('float'):set({1, 2, 3})", 0, 12},
        {"b:view('float'):set({})", 0, 0},
        {"b:view('float'):set(5, 30)", 0, 0},
        {"b:view('float'):set(5, 1, 0)", 0, 0},
        {"b:view('vec3', 0, 16):set({1, 2, 3, 4, 5, 6})", 0, 28},
        {"b:view('float'):set(b:view('ubyte', 0, 1, 3), 4)", 12, 24},
        {"b:view('vec3', 0, 16).y = 0", 4, 8 + 16 * 5},
        {"b:view('vec3', 0, 16).y = {1, 2}", 4, 24},
        {"b:view('float'):slice(3, 2, 4)[2] = 1", 24, 28},
        {"b:mark_dirty(2, 5)", 2, 5},
        {"b:mark_dirty(5, 5)", 0, 0},
        {"b:mark_dirty()", 0, 96},
        {"b:view('float'):set({1, 2, 'x'})", 0, 8},           // widened before the error
        {"b:view('vec3'):set({1, 2, 3, 4})", 0, 16},         // divisible error after 4 numbers
        {"b:view('vec2'):set({1, 2, 3, true})", 0, 12},       // non-number in a flat list
        {"b:view('vec3'):set({mkval(3), mkval(3), 5})", 0, 24},  // wrong value kind
        {"b:view('vec3').y = {1, 2, 'x'}", 4, 20},
    };
    for (const dirty_case &c : cases) {
        ASSERT_EQ(run("b = ko.buffer(96)"), "");
        ko_buffer *b = global_object<ko_buffer>("b");
        // Flushing here leaves the case's own code as the sole source of the range checked below.
        b->update_if_dirty();
        ASSERT_FALSE(b->is_dirty());
        // The result is ignored on purpose: several cases end in an error, and the range left by
        // the part already written is what counts.
        run(c.code);
        if (c.start >= c.end) {
            EXPECT_FALSE(b->is_dirty()) << c.code << " gave [" << b->dirty_start << ", " << b->dirty_end << ")";
        } else {
            EXPECT_EQ(b->dirty_start, c.start) << c.code;
            EXPECT_EQ(b->dirty_end, c.end) << c.code;
        }
    }
}

TEST_F(ViewAccess, PartialSetKeepsWrittenElementsAndReportsThem) {
    ASSERT_EQ(run("b = ko.buffer(24) v = b:view('vec3')"), "");
    ko_buffer *b = global_object<ko_buffer>("b");
    b->update_if_dirty();
    // The fourth number is stored before the length error is raised. It lands in the first
    // component of element 2, at bytes 12 to 16, hence the dirty end of 16.
    EXPECT_TRUE(has(run("v:set({1, 2, 3, 4})"), "table length should be divisible by 3 (in fact 4)"));
    EXPECT_EQ(eval("local f = b:view('float') return f[1] .. f[2] .. f[3] .. f[4]"), "1234");
    // What was written reaches the mirrors at the next flush.
    EXPECT_EQ(b->dirty_start, 0);
    EXPECT_EQ(b->dirty_end, 16);
}

TEST_F(ViewAccess, IndexMaximumFollowsFlushesAndSubViewsStartFresh) {
    // An element type stores each index less one, so 3, 9, 2, 5 become 2, 8, 1, 4.
    ASSERT_EQ(run("b = ko.buffer(16) v = b:view('ushort_elem') v:set({3, 9, 2, 5}) s = v:slice(3)"
                  " u = b:view('uint', 0, 8) x = b:view('float')"),
              "");
    ko_buffer *b = global_object<ko_buffer>("b");
    ko_buffer_view *v = global_object<ko_buffer_view>("v");
    b->update_if_dirty();
    v->update_max_elem_if_required();
    EXPECT_EQ(v->max_elem, 8u);  // stored 0-based
    ASSERT_EQ(run("v[2] = 1"), "");
    v->update_max_elem_if_required();
    // The write turned the stored 8 into 0, but the cached maximum is tied to the buffer's
    // version, which moves at a flush.
    EXPECT_EQ(v->max_elem, 8u) << "no flush, no rescan";
    b->update_if_dirty();
    v->update_max_elem_if_required();
    EXPECT_EQ(v->max_elem, 4u);

    // A slice taken after its source cached a maximum computes its own.
    ASSERT_EQ(run("s2 = v:slice(3) sw = v.x"), "");
    ko_buffer_view *s2 = global_object<ko_buffer_view>("s2");
    ko_buffer_view *sw = global_object<ko_buffer_view>("sw");
    // Version 0 marks a view that has not been scanned, so a cached maximum is not handed on to
    // slices or swizzles.
    EXPECT_EQ(s2->max_elem_version, 0u);
    EXPECT_EQ(sw->max_elem_version, 0u);
    s2->update_max_elem_if_required();
    EXPECT_EQ(s2->max_elem, 4u);  // elements 3 and 4: stored 1 and 4
    ASSERT_EQ(run("v:set({1, 1, 1, 1})"), "");
    b->update_if_dirty();
    s2->update_max_elem_if_required();
    EXPECT_EQ(s2->max_elem, 0u);

    // Plain uint has no offset of one, so 70000 is kept as it is, and it needs more than 16 bits.
    ASSERT_EQ(run("u:set({7, 70000})"), "");
    b->update_if_dirty();
    ko_buffer_view *u = global_object<ko_buffer_view>("u");
    u->update_max_elem_if_required();
    EXPECT_EQ(u->max_elem, 70000u);
    ko_buffer_view *x = global_object<ko_buffer_view>("x");
    x->update_max_elem_if_required();
    EXPECT_EQ(x->max_elem, 0u) << "float views keep no maximum";
    // The version is recorded even though there was nothing to scan.
    EXPECT_EQ(x->max_elem_version, b->version);
}
