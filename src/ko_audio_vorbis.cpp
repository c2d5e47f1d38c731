// The Ogg Vorbis decoder, compiled once here on its own: its implementation leaves
// one-letter macros defined that would clash with engine code in the same file.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-value"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Codebook set-up converts floor() of pow() and exp() to int unchecked; a crafted
// dimension makes those infinite, which is undefined. Clamped to int's range they
// compare the same against the entry count, so such a book is refused as invalid.
#include <math.h>
static double ko_vorbis_floor(double x) {
    if (!(x > -2147483648.0)) return -2147483648.0;  // NaN too
    if (x > 2147483647.0) return 2147483647.0;
    return floor(x);
}
#define floor(x) ko_vorbis_floor(x)
#include <stb_vorbis.h>
#undef floor
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The decoder trusts the lengths in the comment header: a vendor or comment length
// past the packet writes outside its allocation, and a huge comment count it cannot
// allocate for makes its clean-up read through a null list. So the comment packet
// (the second of the stream, gathered across pages) must hold what it claims.
static bool comment_header_fits(const std::vector<unsigned char> &packet) {
    size_t n = packet.size(), pos = 7;  // type byte and "vorbis"
    if (n < pos + 4) return true;       // too short for anything: the decoder rejects it
    uint32_t vendor = le32(&packet[pos]);
    pos += 4;
    if (vendor > n - pos) return false;
    pos += vendor;
    if (n - pos < 4) return false;
    uint32_t count = le32(&packet[pos]);
    pos += 4;
    if (count >= 0x80000000u) return true;  // read as negative: no comments
    if (count > (n - pos) / 4) return false;
    for (uint32_t i = 0; i < count; i++) {
        if (n - pos < 4) return false;
        uint32_t len = le32(&packet[pos]);
        pos += 4;
        if (len > n - pos) return false;
        pos += len;
    }
    return true;
}

static bool comment_header_is_sound(const unsigned char *d, size_t len) {
    std::vector<unsigned char> packet;
    int index = 0;  // of the packet being gathered
    size_t pos = 0;
    while (pos + 27 <= len && memcmp(d + pos, "OggS", 4) == 0) {
        int segments = d[pos + 26];
        size_t p = pos + 27 + segments;
        if (p > len) break;
        for (int s = 0; s < segments; s++) {
            size_t n = d[pos + 27 + s];
            // The decoder reads on past a cut, so a cut packet must fit with what it has.
            if (n > len - p) n = len - p;
            if (index == 1) packet.insert(packet.end(), d + p, d + p + n);
            p += n;
            if (n < 255 && index++ == 1) return comment_header_fits(packet);
        }
        pos = p;
    }
    return index != 1 || comment_header_fits(packet);
}

// Every allocation of the decoder comes from one block of ours, so a decoder that gives
// up half way through a malformed file leaves nothing behind: the caller frees the
// block. A file whose tables need more gets a larger block.
stb_vorbis *ko_open_vorbis(const unsigned char *data, int len, void **block) {
    *block = nullptr;
    if (!data || len <= 0 || !comment_header_is_sound(data, (size_t)len)) return nullptr;
    for (int size = 256 * 1024; size <= 64 * 1024 * 1024; size *= 2) {
        char *mem = (char *)malloc((size_t)size);
        if (!mem) return nullptr;
        stb_vorbis_alloc alloc = {mem, size};
        int error = 0;
        stb_vorbis *v = stb_vorbis_open_memory(data, len, &error, &alloc);
        if (v) {
            *block = mem;
            return v;
        }
        free(mem);
        if (error != VORBIS_outofmem) return nullptr;
    }
    return nullptr;
}
