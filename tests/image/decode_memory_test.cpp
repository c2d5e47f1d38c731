// What decoding costs in memory, counted at malloc: this program's own malloc family
// stands in front of the C library's (libpng and libjpeg allocate through it) and
// records every request made while a decode runs. Pages of a large block that is
// never written are not resident, so counting requests is what shows an allocation
// sized from a header. Sanitizer builds bring their own allocator; there the counts
// are not taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_image.h"
#include "ko_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KO_NO_MALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KO_NO_MALLOC_COUNT 1
#endif

static std::atomic<bool> counting{false};
static std::atomic<uint64_t> requested{0}, largest{0};

static void note(size_t n) {
    if (!counting.load(std::memory_order_relaxed)) return;
    requested += n;
    uint64_t prev = largest.load();
    while (n > prev && !largest.compare_exchange_weak(prev, n)) {
    }
}

#ifndef KO_NO_MALLOC_COUNT
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    note(n);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    note(n);
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}
#endif

struct decode_cost {
    bool ok;
    std::string reason;
    int width, height;
    uint64_t requested, largest;
};

static decode_cost decode_counted(const std::vector<uint8_t> &file) {
    requested = 0;
    largest = 0;
    int w = 0, h = 0;
    const char *reason = nullptr;
    counting = true;
    uint8_t *pixels = ko_decode_image(file.data(), (int)file.size(), &w, &h, &reason);
    counting = false;
    decode_cost c{pixels != nullptr, reason ? reason : "", w, h, requested.load(), largest.load()};
    free(pixels);
    return c;
}

static std::vector<uint8_t> read_fixture(const char *name) {
    std::string path = std::string(KO_TEST_DIR) + "/" + name;
    size_t len = 0;
    char *data = ko_read_file(path.c_str(), &len);
    std::vector<uint8_t> bytes(data, data + (data ? len : 0));
    free(data);
    return bytes;
}

static void put32be(std::vector<uint8_t> &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back((uint8_t)(v >> s));
}

// A chunk with the given length field; the body may be shorter than it claims.
static void put_chunk(std::vector<uint8_t> &out, const char *type, uint32_t length, const std::string &body) {
    put32be(out, length);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, 0);  // checksums are not checked
}

TEST(DecodeMemory, AncillaryChunksCostNothingWhateverTheyClaim) {
#ifdef KO_NO_MALLOC_COUNT
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif
    // A 2 x 2 picture's header, then a chunk the pixels do not need claiming about a
    // gigabyte, with a few bytes after it.
    std::vector<uint8_t> good = read_fixture("faults/empty_first_idat.png");
    ASSERT_GT(good.size(), 33u);
    std::vector<uint8_t> head(good.begin(), good.begin() + 33);  // signature and IHDR
    for (const char *type : {"tEXt", "zTXt", "iTXt", "pCAL", "sCAL", "sPLT", "iCCP", "eXIf", "zzZz"}) {
        std::vector<uint8_t> file = head;
        put_chunk(file, type, 0x3ffffff0u, std::string("key\0value", 9));
        decode_cost c = decode_counted(file);
        EXPECT_FALSE(c.ok) << type;
        EXPECT_EQ(c.reason, "unexpected end of file") << type;
        EXPECT_LT(c.largest, 1u << 20) << type;
        EXPECT_LT(c.requested, 4u << 20) << type;
    }
    // The committed 53-byte file of that kind.
    decode_cost c = decode_counted(read_fixture("faults/huge_text.png"));
    EXPECT_FALSE(c.ok);
    EXPECT_LT(c.requested, 4u << 20);

    // Real chunks of that kind, whole and large, are stepped over: the pixels come out.
    std::vector<uint8_t> file = head;
    std::string text = std::string("Comment\0", 8) + std::string(300000, 'x');
    put_chunk(file, "tEXt", (uint32_t)text.size(), text);
    file.insert(file.end(), good.begin() + 33, good.end());
    c = decode_counted(file);
    ASSERT_TRUE(c.ok) << c.reason;
    EXPECT_EQ(c.width, 2);
    EXPECT_EQ(c.height, 2);
    EXPECT_LT(c.largest, 100000u);
}
