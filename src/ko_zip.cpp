/*
 * Reads zip archives: it finds the end record in the file's tail, loads the central directory
 * through it and unpacks single entries to the heap. ko_zip_open fills the reader's directory and
 * its name index, ko_zip_locate turns a name into an entry number, and the extract functions take
 * that number until ko_zip_close. Sizes and offsets from the archive are compared with the file's
 * layout before they are used to read or allocate. Failures hand back a static string through
 * reason, which the caller must not free. Extraction moves the one file position the reader has,
 * so extractions from the same reader must not overlap.
 */
#include "ko_zip.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko_util.h"

#define END_RECORD_SIG 0x06054b50u
#define ZIP64_LOCATOR_SIG 0x07064b50u
#define CENTRAL_HEADER_SIG 0x02014b50u
#define LOCAL_HEADER_SIG 0x04034b50u
// The sizes count only the fixed part of each record; names, extra fields and comments follow it
// and are added where needed.
#define END_RECORD_SIZE 22
#define ZIP64_LOCATOR_SIZE 20
#define CENTRAL_HEADER_SIZE 46
#define LOCAL_HEADER_SIZE 30
#define MAX_COMMENT 0xffff
// Deflate cannot shrink data by more than about 1032:1; a header that claims more
// lies, and believing it would mean a huge allocation.
#define MAX_DEFLATE_RATIO 1032

// ---- file access ----

static bool seek_to(FILE *f, uint64_t off) {
#if defined(_WIN32)
    return _fseeki64(f, (__int64)off, SEEK_SET) == 0;
#else
    return fseeko(f, (off_t)off, SEEK_SET) == 0;
#endif
}

// Seeks to an absolute offset first, so callers need not care where the last read ended. A short
// read counts as failure.
static bool read_at(FILE *f, uint64_t off, void *buf, size_t n) {
    return seek_to(f, off) && fread(buf, 1, n, f) == n;
}

// Leaves the position at the end of the file; the reads that follow seek for themselves.
static bool file_size_of(FILE *f, uint64_t *size) {
#if defined(_WIN32)
    if (_fseeki64(f, 0, SEEK_END) != 0) return false;
    __int64 end = _ftelli64(f);
#else
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
#endif
    // ftello reports failure as -1, which would become a huge size in the unsigned cast below.
    if (end < 0) return false;
    *size = (uint64_t)end;
    return true;
}

// Zip fields are little-endian and unaligned, so they are put together byte by byte: 50 4b 05 06
// gives 0x06054b50 on any host.
static uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// ---- central directory ----

// Finds the last end record whose comment fits in the file. Archives may carry a
// comment of up to 64 KiB after it, so that much of the tail is searched.
static bool find_end_record(FILE *f, uint64_t file_size, uint64_t *offset, std::vector<unsigned char> *rec,
                            const char **reason) {
    if (file_size < END_RECORD_SIZE) {
        *reason = "file too short to be a zip archive";
        return false;
    }
    // At most 22 + 65535 = 65557 bytes are read, or the whole file when it is shorter.
    uint64_t tail_len = file_size < END_RECORD_SIZE + MAX_COMMENT ? file_size : END_RECORD_SIZE + MAX_COMMENT;
    uint64_t tail_start = file_size - tail_len;
    std::vector<unsigned char> tail((size_t)tail_len);
    if (!read_at(f, tail_start, tail.data(), tail.size())) {
        *reason = "unable to read the end of the archive";
        return false;
    }
    // Walks backwards from the last place a 22-byte record fits. The test decrements pos before
    // the body uses it, so a 22-byte file starts at 1 and examines offset 0.
    for (size_t pos = tail.size() - END_RECORD_SIZE + 1; pos-- > 0;) {
        const unsigned char *p = tail.data() + pos;
        if (get32(p) != END_RECORD_SIG) continue;
        size_t comment_len = get16(p + 20);
        // A signature whose comment would run past the file is a chance match, and the search goes
        // on. Bytes left over after the comment are accepted.
        if (pos + END_RECORD_SIZE + comment_len > tail.size()) continue;
        *offset = tail_start + pos;
        // Copied out with its comment because tail ends with this function.
        rec->assign(p, p + END_RECORD_SIZE + comment_len);
        return true;
    }
    *reason = "no end of central directory record";
    return false;
}

// Works inwards from the end record: its fields must agree with the file before the directory is
// loaded, and each record must fit in the directory before its fields are used. On failure dir may
// hold the entries parsed so far, which ko_zip_open clears.
bool ko_zip_read_directory(FILE *f, uint64_t file_size, ko_zip_directory *dir, const char **reason) {
    dir->entries.clear();
    dir->comment.clear();
    uint64_t end_off;
    std::vector<unsigned char> rec;
    if (!find_end_record(f, file_size, &end_off, &rec, reason)) return false;
    const unsigned char *e = rec.data();
    uint16_t disk = get16(e + 4), cd_disk = get16(e + 6);
    uint16_t disk_entries = get16(e + 8), total_entries = get16(e + 10);
    uint32_t cd_size = get32(e + 12), cd_offset = get32(e + 16);

    unsigned char loc[ZIP64_LOCATOR_SIZE];
    // The locator stands directly before the end record. The first test keeps the subtraction from
    // wrapping in a file with fewer than 20 bytes there.
    bool has_locator = end_off >= ZIP64_LOCATOR_SIZE &&
                       read_at(f, end_off - ZIP64_LOCATOR_SIZE, loc, sizeof(loc)) && get32(loc) == ZIP64_LOCATOR_SIG;
    // 65,535 entries is a real count in an archive without a zip64 locator (the
    // writer allows that many); the 32-bit fields cannot reach their maximum.
    if (has_locator || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) {
        *reason = "zip64 archives are not supported";
        return false;
    }
    if (disk != 0 || cd_disk != 0 || disk_entries != total_entries) {
        *reason = "multi-disk archives are not supported";
        return false;
    }
    // Added in 64 bits, since two 32-bit values could wrap to a small sum. It also bounds the
    // allocation below by the file's size.
    if ((uint64_t)cd_offset + cd_size > end_off) {
        *reason = "central directory lies outside the archive";
        return false;
    }
    // Three entries need at least 3 * 46 = 138 bytes, so a false count is refused before the
    // reserve and the loop.
    if ((uint64_t)total_entries * CENTRAL_HEADER_SIZE > cd_size) {
        *reason = "central directory too small for its entries";
        return false;
    }
    std::vector<unsigned char> cd(cd_size);
    if (cd_size > 0 && !read_at(f, cd_offset, cd.data(), cd.size())) {
        *reason = "unable to read the central directory";
        return false;
    }
    dir->entries.reserve(total_entries);
    size_t pos = 0;
    for (unsigned i = 0; i < total_entries; i++) {
        // The fixed 46 bytes must be there before any field is read; the three variable lengths
        // come from them and are checked next.
        if (pos + CENTRAL_HEADER_SIZE > cd.size() || get32(cd.data() + pos) != CENTRAL_HEADER_SIG) {
            *reason = "bad central directory record";
            return false;
        }
        const unsigned char *h = cd.data() + pos;
        size_t name_len = get16(h + 28), extra_len = get16(h + 30), comment_len = get16(h + 32);
        if (pos + CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len > cd.size()) {
            *reason = "central directory record runs past the directory";
            return false;
        }
        ko_zip_entry ent;
        ent.version_made_by = get16(h + 4);
        ent.version_needed = get16(h + 6);
        ent.flags = get16(h + 8);
        ent.method = get16(h + 10);
        ent.mod_time = get16(h + 12);
        ent.mod_date = get16(h + 14);
        ent.crc32 = get32(h + 16);
        ent.compressed_size = get32(h + 20);
        ent.uncompressed_size = get32(h + 24);
        uint16_t start_disk = get16(h + 34);
        ent.internal_attr = get16(h + 36);
        ent.external_attr = get32(h + 38);
        ent.local_header_offset = get32(h + 42);
        // All ones in these fields means that the real value is in a zip64 extra field, so it must
        // not be taken as a size or offset.
        if (ent.compressed_size == 0xffffffffu || ent.uncompressed_size == 0xffffffffu ||
            ent.local_header_offset == 0xffffffffu) {
            *reason = "zip64 archives are not supported";
            return false;
        }
        if (start_disk != 0) {
            *reason = "multi-disk archives are not supported";
            return false;
        }
        // Only the fixed local header is checked here. Its own name and extra lengths are unknown
        // until the entry is extracted, where the data's end is checked as well.
        if ((uint64_t)ent.local_header_offset + LOCAL_HEADER_SIZE > cd_offset) {
            *reason = "entry lies outside the archive";
            return false;
        }
        // The stored name has no terminating null, so its length has to be given.
        ent.name.assign((const char *)h + CENTRAL_HEADER_SIZE, name_len);
        ent.raw.assign((const char *)h, CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len);
        dir->entries.push_back(std::move(ent));
        pos += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
    }
    dir->cd_offset = cd_offset;
    dir->cd_size = cd_size;
    dir->end_record_offset = end_off;
    dir->comment.assign((const char *)e + END_RECORD_SIZE, rec.size() - END_RECORD_SIZE);
    return true;
}

// ---- the reader ----

bool ko_zip_open(ko_zip_reader *zip, const char *path, const char **reason) {
    // The old handle is overwritten, not closed, so a reader in use needs ko_zip_close first. A
    // null file also makes ko_zip_close harmless after a failed open.
    zip->file = nullptr;
    zip->file_size = 0;
    zip->index.clear();
    FILE *f = ko_fopen(path, "rb");  // UTF-8 paths on Windows too
    if (!f) {
        *reason = "unable to open the file";
        return false;
    }
    uint64_t size;
    if (!file_size_of(f, &size)) {
        fclose(f);
        *reason = "unable to read the file";
        return false;
    }
    if (!ko_zip_read_directory(f, size, &zip->dir, reason)) {
        fclose(f);
        zip->dir.entries.clear();
        return false;
    }
    // emplace keeps an existing key, so with duplicate names the first entry in the directory
    // wins.
    for (size_t i = 0; i < zip->dir.entries.size(); i++) zip->index.emplace(zip->dir.entries[i].name, i);
    zip->file = f;
    zip->file_size = size;
    return true;
}

void ko_zip_close(ko_zip_reader *zip) {
    if (zip->file) fclose(zip->file);
    zip->file = nullptr;
    zip->dir.entries.clear();
    zip->index.clear();
}

long ko_zip_locate(const ko_zip_reader *zip, const char *name) {
    auto it = zip->index.find(name);
    return it == zip->index.end() ? -1 : (long)it->second;
}

// Inflates from the file's current position, so the caller seeks first. At most remaining bytes
// are read, which keeps the input within this entry. On success out_len holds the inflated size.
static bool inflate_raw(FILE *f, uint64_t remaining, unsigned char *out, size_t out_cap, size_t *out_len,
                        const char **reason) {
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // Negative window bits select raw deflate, as zip stores it, without the zlib header and
    // checksum.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        *reason = "unable to start inflating";
        return false;
    }
    unsigned char in[65536];
    zs.next_out = out;
    // Fits in 32 bits: a recorded size of 0xffffffff was refused as zip64, so the size plus the
    // spare byte is at most 0xffffffff.
    zs.avail_out = (uInt)out_cap;
    bool ok = false;
    for (;;) {
        if (zs.avail_in == 0 && remaining > 0) {
            size_t n = remaining < sizeof(in) ? (size_t)remaining : sizeof(in);
            if (fread(in, 1, n, f) != n) {
                *reason = "unable to read entry data";
                break;
            }
            remaining -= n;
            zs.next_in = in;
            zs.avail_in = (uInt)n;
        }
        int ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (ret == Z_OK && zs.avail_out == 0) {
            // The buffer holds one byte more than the recorded size.
            *reason = "entry inflates to more than its recorded size";
            break;
        }
        if (ret == Z_OK) continue;
        // No progress with all input used means that the stream never reached its end marker.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0 && remaining == 0) {
            *reason = "compressed data ends early";
            break;
        }
        if (ret == Z_BUF_ERROR) continue;
        *reason = "corrupt compressed data";
        break;
    }
    *out_len = (size_t)zs.total_out;
    inflateEnd(&zs);
    return ok;
}

char *ko_zip_extract_to_heap(ko_zip_reader *zip, size_t i, size_t *len, const char **reason) {
    return ko_zip_extract_to_heap_within(zip, i, SIZE_MAX, len, reason);
}

char *ko_zip_extract_to_heap_within(ko_zip_reader *zip, size_t i, size_t max_size, size_t *len, const char **reason) {
    *len = 0;
    if (!zip->file || i >= zip->dir.entries.size()) {
        *reason = "no such entry";
        return nullptr;
    }
    const ko_zip_entry &ent = zip->dir.entries[i];
    // Bit 0 of the flags marks an encrypted entry.
    if (ent.flags & 1) {
        *reason = "encrypted entries are not supported";
        return nullptr;
    }
    if (ent.method != KO_ZIP_STORED && ent.method != KO_ZIP_DEFLATED) {
        *reason = "unsupported compression method";
        return nullptr;
    }
    unsigned char lh[LOCAL_HEADER_SIZE];
    if (!read_at(zip->file, ent.local_header_offset, lh, sizeof(lh)) || get32(lh) != LOCAL_HEADER_SIG) {
        *reason = "bad local header";
        return nullptr;
    }
    // The lengths come from the local header because its extra field may differ from the central
    // one. With a header at 100, an 8-byte name and 9 extra bytes, the data starts at 100 + 30 + 8
    // + 9 = 147.
    uint64_t data_off = (uint64_t)ent.local_header_offset + LOCAL_HEADER_SIZE + get16(lh + 26) + get16(lh + 28);
    if (data_off + ent.compressed_size > zip->dir.cd_offset) {
        *reason = "entry data runs past the end of the archive";
        return nullptr;
    }
    if (ent.method == KO_ZIP_STORED && ent.compressed_size != ent.uncompressed_size) {
        *reason = "stored entry with differing sizes";
        return nullptr;
    }
    // Ten compressed bytes may claim at most 10 * 1032 + 64 = 10384; more is refused before the
    // allocation.
    if (ent.method == KO_ZIP_DEFLATED &&
        (uint64_t)ent.uncompressed_size > (uint64_t)ent.compressed_size * MAX_DEFLATE_RATIO + 64) {
        *reason = "entry claims an impossible size";
        return nullptr;
    }
    // Judged on the recorded size, so an entry too large for the caller costs no
    // allocation and no inflating; the inflater never writes past that size either.
    if ((uint64_t)ent.uncompressed_size > (uint64_t)max_size) {
        *reason = "entry too large";
        return nullptr;
    }
    size_t size = ent.uncompressed_size;
    // One spare byte: it makes an empty entry a real buffer and catches data longer
    // than recorded.
    unsigned char *out = (unsigned char *)malloc(size + 1);
    if (!out) {
        *reason = "out of memory";
        return nullptr;
    }
    size_t got = 0;
    bool ok;
    if (ent.method == KO_ZIP_STORED) {
        // An empty entry passes, since fread then returns 0, which equals size.
        ok = seek_to(zip->file, data_off) && fread(out, 1, size, zip->file) == size;
        got = size;
        if (!ok) *reason = "unable to read entry data";
    } else {
        ok = seek_to(zip->file, data_off);
        if (!ok) *reason = "unable to read entry data";
        ok = ok && inflate_raw(zip->file, ent.compressed_size, out, size + 1, &got, reason);
        // A stream may also end early with no zlib error, so the length has to match exactly.
        if (ok && got != size) {
            *reason = "entry inflates to a size other than the recorded one";
            ok = false;
        }
    }
    // Both methods meet here: the checksum covers the uncompressed bytes, and got equals size by
    // now.
    if (ok && (uint32_t)crc32(crc32(0L, Z_NULL, 0), out, (uInt)size) != ent.crc32) {
        *reason = "entry fails its checksum";
        ok = false;
    }
    if (!ok) {
        free(out);
        return nullptr;
    }
    *len = size;
    return (char *)out;
}
