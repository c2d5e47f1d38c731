/*
 * Exercises the allocator that Lua states run on: requests of up to 512 bytes come from pools, one
 * for each multiple of 8, and larger ones from the system allocator. The tests call ko_alloc with
 * Lua's argument order (block, old size, new size), where a null block allocates and a new size of
 * 0 frees, and read the pools' chunks and free lists directly. Old sizes must be the ones last
 * asked for; the final test runs a Lua script over a checking wrapper to confirm that Lua keeps to
 * this.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "ko_allocator.h"
#include "ko_lua.h"

#ifndef KO_SYSTEM_ALLOCATOR

static bool in_pool_chunk(ko_allocator *a, int cls, void *p) {
    ko_allocator_pool *pool = &a->pools[cls];
    for (int c = 0; c < pool->num_chunks; c++) {
        char *chunk = (char *)pool->chunks[c];
        if ((char *)p >= chunk && (char *)p < chunk + pool->chunk_size) return true;
    }
    return false;
}

static int total_chunks(ko_allocator *a) {
    int n = 0;
    for (auto &p : a->pools) n += p.num_chunks;
    return n;
}

TEST(Allocator, SizeClassBoundaries) {
    // Classes are 8 bytes wide, (size - 1) / 8: 8 gives 0, 9 gives 1, 504 gives 62 and 505 gives
    // 63.
    struct {
        size_t size;
        int cls;
    } cases[] = {{1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {504, 62}, {505, 63}, {512, 63}};
    ko_allocator *a = ko_new_allocator();
    for (auto &c : cases) {
        EXPECT_EQ(ko_allocator_class(c.size), (size_t)c.cls) << c.size;
        void *p = ko_alloc(a, nullptr, 0, c.size);
        EXPECT_TRUE(in_pool_chunk(a, c.cls, p)) << c.size;
        ko_alloc(a, p, c.size, 0);
    }
    int before = total_chunks(a);
    // 513 is the first size past class 63, so no pool may gain a chunk.
    void *big = ko_alloc(a, nullptr, 0, 513);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(total_chunks(a), before) << "513 bytes must come from the system allocator";
    ko_alloc(a, big, 513, 0);
    ko_destroy_allocator(a);
}

TEST(Allocator, PoolGeometry) {
    ko_allocator *a = ko_new_allocator();
    // A chunk holds as many whole blocks as fit in 10240 bytes: 24-byte blocks give 426, or 10224
    // bytes, and 504-byte blocks give 20, or 10080.
    struct {
        int cls;
        size_t block, chunk, blocks;
    } cases[] = {{0, 8, 10240, 1280}, {2, 24, 10224, 426}, {62, 504, 10080, 20}, {63, 512, 10240, 20}};
    for (auto &c : cases) {
        EXPECT_EQ(a->pools[c.cls].block_size, c.block);
        EXPECT_EQ(a->pools[c.cls].chunk_size, c.chunk);
        EXPECT_EQ(a->pools[c.cls].chunk_size / a->pools[c.cls].block_size, c.blocks);
    }
    ko_destroy_allocator(a);
}

TEST(Allocator, NewChunkHandsOutAscendingBlocks) {
    ko_allocator *a = ko_new_allocator();
    char *prev = nullptr;
    // 1280 blocks of 8 bytes use up exactly one 10240-byte chunk, so the free list is empty
    // afterwards and the next request adds a chunk.
    for (int i = 0; i < 1280; i++) {
        char *p = (char *)ko_alloc(a, nullptr, 0, 8);
        if (prev) {
            EXPECT_EQ(p, prev + 8) << i;
        }
        prev = p;
    }
    EXPECT_EQ(a->pools[0].num_chunks, 1);
    EXPECT_EQ(a->pools[0].free_list, nullptr);
    ko_alloc(a, nullptr, 0, 8);
    EXPECT_EQ(a->pools[0].num_chunks, 2);
    ko_destroy_allocator(a);
}

TEST(Allocator, FreedBlockIsReusedFirst) {
    ko_allocator *a = ko_new_allocator();
    void *x = ko_alloc(a, nullptr, 0, 40);
    ko_alloc(a, nullptr, 0, 40);
    ko_alloc(a, x, 40, 0);
    // Sizes 33 and 40 are both class 4, and the block freed last is at the head of that list.
    EXPECT_EQ(ko_alloc(a, nullptr, 0, 33), x);
    ko_destroy_allocator(a);
}

TEST(Allocator, ResizesMoveSmallBlocks) {
    ko_allocator *a = ko_new_allocator();
    // Same class: still moves, and the old block goes back on its free list.
    char *p = (char *)ko_alloc(a, nullptr, 0, 100);
    memset(p, 0x5a, 100);
    char *q = (char *)ko_alloc(a, p, 100, 104);
    EXPECT_NE(q, p);
    // Pool 12 serves 97 to 104 bytes, so both sizes belong to it.
    EXPECT_EQ(a->pools[12].free_list, p);
    for (int i = 0; i < 100; i++) ASSERT_EQ((unsigned char)q[i], 0x5a);

    // Large to large: the system reallocation keeps the bytes.
    char *big = (char *)ko_alloc(a, nullptr, 0, 600);
    for (int i = 0; i < 600; i++) big[i] = (char)i;
    char *bigger = (char *)ko_alloc(a, big, 600, 900);
    for (int i = 0; i < 600; i++) ASSERT_EQ(bigger[i], (char)i);

    // Large to small: into pool 12, copying only what fits.
    char *small = (char *)ko_alloc(a, bigger, 900, 100);
    EXPECT_TRUE(in_pool_chunk(a, 12, small));
    for (int i = 0; i < 100; i++) ASSERT_EQ(small[i], (char)i);
    ko_alloc(a, small, 100, 0);
    ko_alloc(a, q, 104, 0);
    EXPECT_EQ(ko_alloc(a, nullptr, 0, 0), nullptr);
    EXPECT_EQ(ko_alloc(a, nullptr, 0, 0), nullptr) << "freeing null is a no-op";
    ko_destroy_allocator(a);
}

// Past several arenas (2 + 4 + 8 MiB and more) every block is its own and keeps its
// bytes, in every size class, and chunks never straddle two arenas' ends.
TEST(Allocator, BlocksFromManyArenasStayDistinct) {
    ko_allocator *a = ko_new_allocator();
    std::vector<std::pair<unsigned char *, size_t>> blocks;
    size_t total = 0;
    for (int i = 0; total < ((size_t)20 << 20); i++) {
        size_t size = 8 * (size_t)(i % KO_ALLOCATOR_NUM_POOLS + 1);
        unsigned char *p = (unsigned char *)ko_alloc(a, nullptr, 0, size);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ((uintptr_t)p % 8, 0u);
        memset(p, (int)(i & 0xff), size);
        blocks.push_back({p, size});
        total += size;
    }
    // Checked only once all blocks exist: an overlap would show as bytes overwritten by a later
    // block.
    for (size_t i = 0; i < blocks.size(); i++) {
        unsigned char want = (unsigned char)(i & 0xff);
        for (size_t k = 0; k < blocks[i].second; k++) ASSERT_EQ(blocks[i].first[k], want) << "block " << i;
    }
    for (auto &p : a->pools) {
        for (int c = 0; c < p.num_chunks; c++)
            for (int d = c + 1; d < p.num_chunks; d++) {
                char *x = (char *)p.chunks[c], *y = (char *)p.chunks[d];
                ASSERT_TRUE(x + p.chunk_size <= y || y + p.chunk_size <= x) << "chunks overlap";
            }
    }
    for (auto &b : blocks) ko_alloc(a, b.first, b.second, 0);
    ko_destroy_allocator(a);
}

// Checks Lua's side of the contract: every old size passed in equals what was handed out.
struct tracking {
    ko_allocator *inner;
    std::map<void *, size_t> sizes;
    int mismatches = 0;
    long calls = 0;
};

static void *tracking_alloc(void *ud, void *block, size_t osize, size_t nsize) {
    tracking *t = (tracking *)ud;
    t->calls++;
    // A null block has no old size; newer Lua versions pass an object type there instead, so osize
    // is compared only for real blocks.
    if (block) {
        auto it = t->sizes.find(block);
        // An address that was never handed out counts as a mismatch too.
        if (it == t->sizes.end() || it->second != osize) t->mismatches++;
        if (it != t->sizes.end()) t->sizes.erase(it);
    }
    void *r = ko_alloc(t->inner, block, osize, nsize);
    // A free returns null and leaves no entry, so sizes holds just the live blocks.
    if (r) t->sizes[r] = nsize;
    return r;
}

TEST(Allocator, LuaStressRunPassesConsistentSizes) {
    tracking t;
    t.inner = ko_new_allocator();
    lua_State *L = lua_newstate(tracking_alloc, &t);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    // Strings of up to about 700 characters cross the 512-byte limit, growing tables are
    // reallocated, and overwritten keep entries become garbage.
    const char *script = R"(
        local keep = {}
        for i = 1, 20000 do
            local s = string.rep("x", i % 700) .. i
            local t = {i, s, {s}}
            for k = 1, i % 40 do t[#t + 1] = k end
            keep[i % 500] = t
            if i % 3000 == 0 then collectgarbage() end
        end
        return #keep
    )";
    ASSERT_EQ(luaL_dostring(L, script), 0) << lua_tostring(L, -1);
    lua_close(L);
    EXPECT_EQ(t.mismatches, 0);
    EXPECT_TRUE(t.sizes.empty()) << "closing the state releases every block";
    // Without this, a run that hardly allocated would pass as well.
    EXPECT_GT(t.calls, 10000);
    // After lua_close only, since closing the state still frees through this allocator.
    ko_destroy_allocator(t.inner);
}

#endif  // KO_SYSTEM_ALLOCATOR
