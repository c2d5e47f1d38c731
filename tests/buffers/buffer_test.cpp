// Buffer storage, the flush to GPU mirrors, the pool's bookkeeping, and Base64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../views/engine_fixture.h"
#include "ko_buffer.h"
#include "gl_fake.h"
#include "ko_gl.h"
#include "ko_image.h"
#include "ko_texture2d.h"
#include "ko_vbo.h"

// Exercises the engine's byte buffers from both sides: Lua chunks create, change and free them,
// while the C++ code reads fields of the same objects through pointers fetched from Lua globals.
// An empty string from run means the chunk raised no error. Tests of memory use compare the shared
// malloc total with a reading taken at their start, so they do not depend on what was allocated
// earlier. The flush test installs a fake graphics layer, and upload_calls turns its recorded
// calls into text and clears the record, so each check sees just the calls made since the last
// one.
TEST(Base64, EncodesAndDecodesWithPadding) {
    struct base64_case {
        const char *raw;
        const char *text;
    };
    // The last two rows reach the symbols of values 62 and 63. The bytes FF FE FD split into the
    // six-bit groups 63, 63, 59, 61, which gives "//79"; FB EF gives 62, 62, 60 and one pad,
    // "++8=".
    const base64_case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
    };
    for (const base64_case &c : cases) {
        // strlen stops at a zero byte, so no raw value in the table may contain one.
        int n = (int)strlen(c.raw);
        // The string has exactly the computed length and is filled with '?', so a character the
        // encoder leaves unwritten shows up in the comparison.
        std::string out((size_t)ko_base64_encoded_length(n), '?');
        ko_base64_encode((const uint8_t *)c.raw, n, &out[0]);
        EXPECT_EQ(out, c.text);
        int len = (int)strlen(c.text);
        int size = ko_base64_decoded_size(c.text, len);
        EXPECT_EQ(size, n) << c.text;
        // One guard byte follows the decoded area. It also keeps data() pointing at real storage
        // when the decoded size is 0.
        std::vector<uint8_t> back((size_t)size + 1, 0xEE);
        // The decoder returns -1 on success, otherwise the index of the first character it
        // rejects.
        EXPECT_EQ(ko_base64_decode(c.text, len, back.data(), size), -1);
        EXPECT_EQ(std::string((const char *)back.data(), (size_t)size), std::string(c.raw, (size_t)n));
        EXPECT_EQ(back[(size_t)size], 0xEE) << "no byte written past the decoded size";
    }
    // The space at index 2 is refused, not skipped.
    EXPECT_EQ(ko_base64_decode("Zm 9", 4, nullptr, 0), 2);
    uint8_t out[3];
    // The first group "Zm9v" is valid, so the reported index is that of '*', 4, counted from the
    // start of the text and not from its group.
    EXPECT_EQ(ko_base64_decode("Zm9v*AAA", 8, out, 3), 4);
    // "=" counts as 0 wherever it stands.
    EXPECT_EQ(ko_base64_decode("=m9v", 4, out, 3), -1);
    // '=' gives 0 and 'm' is 38, so the first byte is (0 << 2) | (38 >> 4) = 2.
    EXPECT_EQ(out[0], 0x02);
}

typedef EngineTest Buffers;

TEST_F(Buffers, StorageFollowsTheSizeThreshold) {
    int64_t before = ko_total_buffer_malloc_bytes();
    // 512 and 513 stand on either side of the inline limit: 512 bytes still fit inline, one more
    // moves the data to malloc.
    ASSERT_EQ(run("small = ko.buffer(512) big = ko.buffer(513) empty = ko.buffer(0)"), "");
    ko_buffer *small = global_object<ko_buffer>("small");
    ko_buffer *big = global_object<ko_buffer>("big");
    ko_buffer *empty = global_object<ko_buffer>("empty");
    EXPECT_EQ(small->storage, KO_BUFFER_INLINE);
    // Inline data starts right behind the header in the same block, so it has no lifetime of its
    // own.
    EXPECT_EQ(small->data, (uint8_t *)small + sizeof(ko_buffer));
    EXPECT_EQ(big->storage, KO_BUFFER_MALLOC);
    // Inline bytes are not counted: just the 513 of the big buffer are added.
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before + 513);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_FALSE(empty->is_dirty());
    // A new buffer is dirty over its whole half-open range [0, 512), so a first flush would send
    // everything.
    EXPECT_EQ(small->dirty_start, 0);
    EXPECT_EQ(small->dirty_end, 512);
    // The buffer with malloc storage gets the metatable with a finalizer. The inline one has
    // nothing extra to free, and its metatable has no __gc.
    EXPECT_EQ(eval("return getmetatable(small).tname .. ' ' .. getmetatable(big).tname"), "buffer buffer_gc");
    EXPECT_EQ(eval("return tostring(getmetatable(small).__gc)"), "nil");
    for (int i = 0; i < 512; i++) ASSERT_EQ(small->data[i], 0);
    // The collection frees the userdata, so the C++ pointer big must not be used after this line.
    ASSERT_EQ(run("big = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before);
}

TEST_F(Buffers, AdoptedDataIsCleanAndFreedWithTheBuffer) {
    int64_t before = ko_total_buffer_malloc_bytes();
    // The buffer takes over this block and releases it itself, so the test never calls free on it.
    uint8_t *bytes = (uint8_t *)malloc(40);
    memset(bytes, 7, 40);
    ko_buffer *b = ko_push_new_buffer_with_data(L, 40, bytes);
    lua_setglobal(L, "adopted");
    EXPECT_FALSE(b->is_dirty());
    EXPECT_EQ(b->version, 1u);
    EXPECT_STREQ(b->origin, "anonymous buffer");
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before + 40);
    EXPECT_EQ(eval("return getmetatable(adopted).tname"),
              "buffer_gc");
    // The second free must change nothing. If it subtracted the 40 bytes again, the total checked
    // at the end would fall below the starting value.
    EXPECT_EQ(eval("adopted:free() adopted:free() return adopted.usage"), "static");
    lua_getglobal(L, "adopted");
    lua_getfield(L, -1, "dataptr");
    EXPECT_EQ(lua_touserdata(L, -1), nullptr);
    lua_pop(L, 2);
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before);
}

// The length is 4 * ceil(n / 3). For INT32_MAX that is 4 * 715827883 = 2863311532, which no longer
// fits in 32 signed bits, so both the argument and the result have to be 64 bits wide.
TEST(Base64, LengthsNearIntMaxStayExact) {
    struct {
        int64_t n, chars;
    } cases[] = {
        {0, 0}, {1, 4}, {3, 4}, {4, 8},
        {INT32_MAX - 2, 2863311528}, {INT32_MAX - 1, 2863311528}, {INT32_MAX, 2863311532},
    };
    for (auto &c : cases) EXPECT_EQ(ko_base64_encoded_length(c.n), c.chars) << c.n;
}

// Three buffers that claim INT_MAX bytes each (over one real byte they never touch):
// the running total passes 2 GB, and 6 GB, without wrapping.
TEST_F(Buffers, MallocTotalPassesTwoGigabytes) {
    int64_t before = ko_total_buffer_malloc_bytes();
    for (int i = 0; i < 3; i++) {
        ko_push_new_buffer_with_data(L, INT32_MAX, malloc(1));
        lua_setglobal(L, ("huge" + std::to_string(i)).c_str());
    }
    // The cast comes before the multiplication because 3 * INT32_MAX, 6442450941, would overflow
    // an int.
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before + 3 * (int64_t)INT32_MAX);
    // Lua receives the total in units of 1024 bytes. Dividing a double by a power of two is exact
    // here, so multiplying back gives the same integer, and %.0f prints it without an exponent.
    EXPECT_EQ(eval("return string.format('%.0f', ko._total_buffer_malloc_mem() * 1024)"),
              std::to_string(before + 3 * (int64_t)INT32_MAX));
    ASSERT_EQ(run("huge0:free() huge1:free() huge2:free()"), "");
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before);
}

// The uploads a flush made, one line per graphics call that moves bytes.
static std::vector<std::string> upload_calls() {
    std::vector<std::string> out;
    for (const gl_call &c : gl_fake.calls) {
        const std::vector<std::string> &a = c.args;
        if (c.name == "BufferData") out.push_back("data " + a[0] + " " + a[1]);
        else if (c.name == "BufferSubData") out.push_back("sub " + a[0] + " [" + a[1] + ", +" + a[2] + ")");
        else if (c.name == "TexSubImage2D") out.push_back("tex x " + a[2] + " y " + a[3] + " w " + a[4] + " h " + a[5]);
        else if (c.name == "GenerateMipmap") out.push_back("mipmap");
        else if (c.name == "DeleteBuffers") out.push_back("delete");
    }
    // Reading consumes the record, so a second call without new graphics work returns an empty
    // list.
    gl_fake.calls.clear();
    return out;
}

TEST_F(Buffers, FlushFeedsMirrorsInOrderThenResets) {
    gl_fake_install();
    ko_init_gl();
    ASSERT_EQ(run("b = ko.buffer(100)"), "");
    ko_buffer *b = global_object<ko_buffer>("b");
    // The new buffer is dirty from the start, so this flush raises the version although there is
    // nothing to upload to.
    b->update_if_dirty();
    EXPECT_EQ(b->version, 2u) << "no mirrors yet, still a flush";
    b->update_if_dirty();
    EXPECT_EQ(b->version, 2u) << "a clean flush changes nothing";

    lua_getglobal(L, "b");
    b->create_arraybuf(L);
    b->create_elembuf(L);
    lua_pop(L, 1);
    // The buffer was clean after the last flush. Creating mirrors marks all of it dirty again, so
    // that they receive bytes written before they existed.
    EXPECT_EQ(b->dirty_start, 0);
    EXPECT_EQ(b->dirty_end, 100);
    // 5 pixels of 4 bytes per row, 5 rows.
    ko_image_buffer image;
    image.width = 5;
    image.height = 5;
    image.buffer = b;
    ko_texture2d tex;
    tex.texture_id = 9;
    tex.width = 5;
    tex.height = 5;
    tex.image_buffer = &image;
    b->texture = &tex;
    typedef std::vector<std::string> lines;
    const std::string array = "0x8892", element = "0x8893";

    // Drops whatever was recorded up to here, leaving just the flush below to be compared.
    gl_fake.calls.clear();
    b->update_if_dirty();
    EXPECT_EQ(upload_calls(), (lines{"data " + array + " 100", "data " + element + " 100",
                                     "tex x 0 y 0 w 5 h 5"}));
    EXPECT_FALSE(b->is_dirty());
    EXPECT_EQ(b->version, 3u);

    // Bytes 10 to 19 change. With 20 bytes to a row they lie in row 0, from pixel 10 / 4 = 2 to
    // pixel 19 / 4 = 4, hence x 2 and w 3.
    ASSERT_EQ(run("b:view('ubyte', 10, 1, 10):set(1)"), "");
    b->update_if_dirty();
    EXPECT_EQ(upload_calls(), (lines{"sub " + array + " [10, +10)", "sub " + element + " [10, +10)",
                                     "tex x 2 y 0 w 3 h 1"}));
    // The mirror's slot keeps the range of the last flush after the buffer's own range has been
    // reset.
    EXPECT_EQ(b->arraybuf->slots[0].dirty_start, 10);
    EXPECT_EQ(b->arraybuf->slots[0].dirty_end, 20);

    // The range [18, 45) holds 27 bytes and runs from row 0 to row 44 / 20 = 2. A range over
    // several rows is uploaded as full rows, so x is 0 and w is 5. The mipmap is built after the
    // new pixels are in.
    ASSERT_EQ(run("b:mark_dirty(18, 45)"), "");
    tex.has_mipmap = true;
    b->update_if_dirty();
    EXPECT_EQ(upload_calls(), (lines{"sub " + array + " [18, +27)", "sub " + element + " [18, +27)",
                                     "tex x 0 y 0 w 5 h 3", "mipmap"}));
    tex.has_mipmap = false;

    // release_vbo drops only the array mirror's GPU copy; the next flush recreates it whole.
    ASSERT_EQ(run("b:release_vbo() b:view('float')[1] = 1"), "");
    // The delete is issued by release_vbo itself, before any flush.
    EXPECT_EQ(upload_calls(), (lines{"delete"}));
    EXPECT_EQ(b->arraybuf->get_latest_id(), 0u);
    b->update_if_dirty();
    // One flush handles the mirrors differently: the recreated array mirror takes all 100 bytes,
    // while the element mirror and the texture take just the four changed bytes, which are one
    // pixel.
    EXPECT_EQ(upload_calls(), (lines{"data " + array + " 100", "sub " + element + " [0, +4)",
                                     "tex x 0 y 0 w 1 h 1"}));
    EXPECT_NE(b->arraybuf->get_latest_id(), 0u);

    // A freed buffer is skipped.
    ASSERT_EQ(run("b:mark_dirty() b:free()"), "");
    uint32_t v = b->version;
    b->update_if_dirty();
    // The record was last cleared before the free, so this also shows that free itself made none
    // of the listed graphics calls.
    EXPECT_TRUE(upload_calls().empty());
    EXPECT_EQ(b->version, v);
    // tex and image are locals of this test, so the buffer must let go of them before they go out
    // of scope.
    b->texture = nullptr;
    ko_destroy_gl();
}

TEST_F(Buffers, ReleaseWithoutMirrorDoesNothing) {
    std::vector<std::string> lines;
    ko_set_gl_log_recorder(&lines);
    EXPECT_EQ(run("local b = ko.buffer(8) b:release_vbo()"), "");
    EXPECT_TRUE(lines.empty());
    // The recorder holds a pointer to the local vector and has to be removed before the vector is
    // destroyed.
    ko_set_gl_log_recorder(nullptr);
}

TEST_F(Buffers, PoolRunsAdvanceByMultiplesOfEightAndReuseTheBlock) {
    ko_buffer_data_allocator *a = get_buffer_data_allocator(L);
    ASSERT_EQ(run("function work() a = ko.buffer(1) b = ko.buffer(9) c = ko.buffer(1000) end"), "");
    // t1, t2 and t3 keep this run's buffers reachable after later calls of work overwrite a, b and
    // c.
    ASSERT_EQ(run("ko.buffer_pool(function() work() t1 = a t2 = b t3 = c end)"), "");
    EXPECT_EQ(a->pool_top, 0);
    EXPECT_EQ(a->slots.size, 0);
    // Sizes are rounded up to multiples of 8: 1 becomes 8, 9 becomes 16, and 1000 stays as it is,
    // 1024 together.
    EXPECT_EQ(a->high_water, 8 + 16 + 1000);
    EXPECT_EQ(a->pool_capacity, 0);
    EXPECT_EQ(global_object<ko_buffer>("t3")->data, nullptr) << "released at the end of the run";

    int64_t before = ko_total_buffer_malloc_bytes();
    ASSERT_EQ(run("ko.buffer_pool(function() work() tops = {} end)"), "");
    // The first run had no block and just measured the need; by the end of the next one the block
    // has that size.
    EXPECT_EQ(a->pool_capacity, 1024);
    EXPECT_EQ(a->high_water, 1024);
    // Inside the second run every byte comes from the block.
    lua_pushcfunction(L, [](lua_State *L) -> int {
        ko_buffer_data_allocator *a = get_buffer_data_allocator(L);
        lua_getglobal(L, "work");
        lua_call(L, 0, 0);
        // The top is read while the run is still open, because closing the run sets it back to 0.
        lua_pushinteger(L, a->pool_top);
        lua_setglobal(L, "top_inside");
        lua_pushinteger(L, ko_total_buffer_malloc_bytes());
        lua_setglobal(L, "malloc_inside");
        return 0;
    });
    lua_setglobal(L, "probe");
    ASSERT_EQ(run("ko.buffer_pool(probe)"), "");
    EXPECT_EQ(eval("return top_inside"), "1024");
    // The total has not moved inside the run, so no buffer fell back to malloc, and the pool's
    // block is not part of this total.
    EXPECT_EQ(eval("return malloc_inside"), std::to_string(before));
    EXPECT_EQ(global_object<ko_buffer>("c")->data, nullptr);
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before);
    EXPECT_EQ(eval("return ko._buffer_pool_mem()"), "1");
}

TEST_F(Buffers, AnErrorInsideARunReleasesItsBuffersAndTravelsOn) {
    ko_buffer_data_allocator *a = get_buffer_data_allocator(L);
    int64_t before = ko_total_buffer_malloc_bytes();
    // The global kept holds on to the buffer, so its memory goes because the run closes and not
    // because of garbage collection.
    std::string err = run("ko.buffer_pool(function() kept = ko.buffer(700) error('boom') end)");
    EXPECT_TRUE(has(err, "boom")) << err;
    EXPECT_EQ(a->slots.size, 0);
    EXPECT_EQ(a->pool_top, 0);
    EXPECT_EQ(global_object<ko_buffer>("kept")->data, nullptr);
    EXPECT_EQ(ko_total_buffer_malloc_bytes(), before);
    // An inner failure closes only the inner run.
    err = run("ko.buffer_pool(function() outer = ko.buffer(8)"
              "  ok, msg = pcall(ko.buffer_pool, function() inner = ko.buffer(16) error('inner') end)"
              "  outer_alive = #outer end)");
    EXPECT_EQ(err, "");
    // The outer buffer still reports its 8 bytes after the inner run has failed and closed.
    EXPECT_EQ(eval("return tostring(ok) .. ' ' .. outer_alive"), "false 8");
    EXPECT_TRUE(has(eval("return msg"), "inner"));
    EXPECT_EQ(a->slots.size, 0);
    // 600 bytes are above the inline limit. Getting malloc storage shows that the failed runs did
    // not leave pooling switched on.
    ASSERT_EQ(run("after = ko.buffer(600)"), "");
    EXPECT_EQ(global_object<ko_buffer>("after")->storage, KO_BUFFER_MALLOC);
    EXPECT_EQ(eval("return getmetatable(after).tname"), "buffer_gc") << "not a pool buffer";
}
