// The Ogg Vorbis decoder, compiled once here on its own: its implementation leaves
// one-letter macros defined that would clash with engine code in the same file.
#include "ko_audio_nodes.h"  // before the decoder and its one-letter macros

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
// The build's corrected copy of the system's decoder (cmake/stb_vorbis.cmake).
#ifdef KO_STB_VORBIS_FIXED
#include KO_STB_VORBIS_FIXED
#else
#include <stb_vorbis.h>
#endif
#undef floor
#undef L  // the decoder's channel masks, done with
#undef C
#undef R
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

// A chained file holds several links one after another, each a whole logical stream
// from its first page to the page that ends it. The decoder reads one link, so each
// is opened in turn. Links whose channels or rate differ from the first are skipped.
struct ko_vorbis_link {
    int offset, size;
};

// At the start of the memory block of a decoder: the links, then (aligned) the room
// in which every link's decoder is opened in turn, so no link allocates again.
struct ko_vorbis_chain {
    const unsigned char *data;
    int num_links;  // playable ones
    int skipped;    // links left out
    int link;       // being decoded
    bool dead;      // a link did not open again: the decoder is a closed stand-in
    int room;       // bytes for one decoder
    size_t room_offset;
    ko_vorbis_link links[1];  // num_links of them
};

static bool page_at(const unsigned char *d, size_t len, size_t pos, size_t *end) {
    if (pos + 27 > len || memcmp(d + pos, "OggS", 4) != 0) return false;
    int segments = d[pos + 26];
    size_t p = pos + 27 + segments;
    if (p > len) return false;
    for (int s = 0; s < segments; s++) p += d[pos + 27 + s];
    *end = p;
    return true;
}

// A link ends after a page that ends its stream when a page that begins one follows
// right after; anything else (a cut, bytes between pages) belongs to the link it is in.
static std::vector<ko_vorbis_link> find_links(const unsigned char *d, size_t len) {
    std::vector<ko_vorbis_link> links;
    size_t start = 0, pos = 0, end;
    while (page_at(d, len, pos, &end)) {
        if ((d[pos + 5] & 4) && end < len && page_at(d, len, end, &pos) && (d[end + 5] & 2)) {
            links.push_back({(int)start, (int)(end - start)});
            start = end;
        }
        pos = end;
    }
    if (start < len) links.push_back({(int)start, (int)(len - start)});
    return links;
}

static stb_vorbis *open_in(const unsigned char *data, int len, char *mem, int size, int *error) {
    stb_vorbis_alloc alloc = {mem, size};
    *error = 0;
    if (!comment_header_is_sound(data, (size_t)len)) {
        *error = VORBIS_invalid_setup;
        return nullptr;
    }
    return stb_vorbis_open_memory(data, len, error, &alloc);
}

static ko_vorbis_chain *chain_of(void *block) { return (ko_vorbis_chain *)block; }

// A link that opened while the block was made opens again, unless its bytes were
// changed since. Then the room holds a decoder that reads nothing and that closing
// leaves alone, so the caller's handle stays safe to close; the chain is over.
static stb_vorbis *open_link(ko_vorbis_chain *c, int i) {
    int error;
    c->link = i;
    const ko_vorbis_link &l = c->links[i];
    char *room = (char *)c + c->room_offset;
    stb_vorbis *v = open_in(c->data + l.offset, l.size, room, c->room, &error);
    if (v) return v;
    v = (stb_vorbis *)room;
    memset(v, 0, sizeof(*v));
    v->alloc.alloc_buffer = room;
    v->alloc.alloc_buffer_length_in_bytes = c->room;
    c->dead = true;
    return v;
}

// Every allocation of the decoder comes from one block of ours, so a decoder that gives
// up half way through a malformed file leaves nothing behind: the caller frees the
// block. A file whose tables need more gets a larger block.
stb_vorbis *ko_open_vorbis(const unsigned char *data, int len, void **block) {
    *block = nullptr;
    if (!data || len <= 0) return nullptr;
    std::vector<ko_vorbis_link> links = find_links(data, (size_t)len);
    if (links.empty()) return nullptr;
    // The room the first link needs; a later link that needs more doubles it for all.
    int size = 256 * 1024, error = 0;
    const int most = 64 * 1024 * 1024;
    char *mem = nullptr;
    stb_vorbis_info first = {};
    std::vector<ko_vorbis_link> playable;
    for (size_t i = 0; i < links.size();) {
        if (!mem && !(mem = (char *)malloc((size_t)size))) return nullptr;
        stb_vorbis *v = open_in(data + links[i].offset, links[i].size, mem, size, &error);
        if (!v && error == VORBIS_outofmem && size < most) {
            free(mem);
            mem = nullptr;
            size *= 2;
            continue;  // the same link again
        }
        if (i == 0) {
            if (!v) break;
            first = stb_vorbis_get_info(v);
        }
        if (v) {
            stb_vorbis_info info = stb_vorbis_get_info(v);
            if (info.channels == first.channels && info.sample_rate == first.sample_rate)
                playable.push_back(links[i]);
            stb_vorbis_close(v);
        }
        i++;
    }
    free(mem);
    if (playable.empty()) return nullptr;
    size_t head = sizeof(ko_vorbis_chain) + (playable.size() - 1) * sizeof(ko_vorbis_link);
    head = (head + 15) & ~(size_t)15;
    ko_vorbis_chain *c = (ko_vorbis_chain *)malloc(head + (size_t)size);
    if (!c) return nullptr;
    c->data = data;
    c->num_links = (int)playable.size();
    c->skipped = (int)(links.size() - playable.size());
    c->link = 0;
    c->dead = false;
    c->room = size;
    c->room_offset = head;
    memcpy(c->links, playable.data(), playable.size() * sizeof(ko_vorbis_link));
    stb_vorbis *v = open_link(c, 0);
    if (c->dead) {
        free(c);
        return nullptr;
    }
    *block = c;
    return v;
}

int ko_vorbis_skipped_links(void *block) { return block ? chain_of(block)->skipped : 0; }

int64_t ko_vorbis_declared_frames(void *block) {
    ko_vorbis_chain *c = chain_of(block);
    int64_t total = 0;
    for (int i = 0; i < c->num_links; i++) {
        const unsigned char *d = c->data + c->links[i].offset;
        size_t len = (size_t)c->links[i].size, pos = 0, end;
        int64_t last = -1;
        while (page_at(d, len, pos, &end)) {
            uint64_t g = 0;
            for (int b = 7; b >= 0; b--) g = g << 8 | d[pos + 6 + b];
            if (g != ~(uint64_t)0) last = (int64_t)(g & 0x7fffffffffffffff);
            pos = end;
        }
        if (last < 0 || last > INT32_MAX) return -1;
        total += last;
    }
    return total;
}

bool ko_next_vorbis_link(stb_vorbis **v, void *block) {
    ko_vorbis_chain *c = chain_of(block);
    if (c->dead || c->link + 1 >= c->num_links) return false;
    stb_vorbis_close(*v);  // frees nothing: its memory is the room, reused here
    *v = open_link(c, c->link + 1);
    return !c->dead;
}

bool ko_rewind_vorbis(stb_vorbis **v, void *block) {
    ko_vorbis_chain *c = chain_of(block);
    if (c->dead) return false;
    if (c->num_links == 1) return stb_vorbis_seek_start(*v) != 0;
    stb_vorbis_close(*v);
    *v = open_link(c, 0);
    return !c->dead;
}

int ko_pull_vorbis_frames(stb_vorbis **decoder, void *block, bool loop, ko_audio_bus *bus) {
    int C = bus->num_channels, B = bus->num_samples;
    int filled = 0;
    bool rewound = false;
    while (filled < B && !chain_of(block)->dead) {
        float *cursors[2] = {bus->channel_data[0] + filled, C > 1 ? bus->channel_data[1] + filled : nullptr};
        int n = stb_vorbis_get_samples_float(*decoder, C, cursors, B - filled);
        if (n > 0) {
            filled += n;
            rewound = false;
            continue;
        }
        if (ko_next_vorbis_link(decoder, block)) continue;
        // A rewind that yields nothing (a file of headers only) would spin forever.
        if (!loop || rewound || !ko_rewind_vorbis(decoder, block)) break;
        rewound = true;
    }
    return filled;
}
