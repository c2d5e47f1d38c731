/*
 * Builds a zip archive in a file or a heap buffer, or adds entries to an existing one. A begin
 * function or ko_zip_writer_resume_from_reader enters writing mode, the add and copy functions put
 * an entry at archive_size and its directory record into central_dir in memory, and
 * ko_zip_writer_finish writes that directory and the end record after the last entry.
 * ko_zip_writer_close releases everything but does not finish the archive. archive_size moves on
 * only when an entry is complete, so the next one overwrites a failed one. The appender wraps this
 * sequence for one path and keeps a readable error.
 */
#include "ko_zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_util.h"

#define LOCAL_HEADER_SIG 0x04034b50u
#define CENTRAL_HEADER_SIG 0x02014b50u
#define END_RECORD_SIG 0x06054b50u
#define LOCAL_HEADER_SIZE 30
#define CENTRAL_HEADER_SIZE 46
#define END_RECORD_SIZE 22
#define VERSION_MADE_BY 20
#define DOS_DIRECTORY_ATTR 0x10
#define FLAG_UTF8_NAME 0x0800
#define ZERO_PIECE 4096
#define DEFLATE_PIECE 65536

// Writes little-endian whatever the host's byte order; bits above the low 16 are dropped, which
// put32 relies on for its lower half.
static void put16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// ---- growable arrays ----

// Doubles from at least one element until the request fits; shrinking keeps the block.
static bool grow(void **block, size_t *capacity, size_t elem, size_t needed) {
    if (needed <= *capacity) return true;
    // For 55 bytes from an empty array the capacity goes 1, 2, 4 and so on up to 64.
    size_t cap = *capacity ? *capacity : 1;
    while (cap < needed) cap *= 2;
    void *p = realloc(*block, cap * elem);
    // A failed realloc leaves the old block valid, so the struct still owns it and
    // ko_zip_writer_close can free it.
    if (!p) return false;
    *block = p;
    *capacity = cap;
    return true;
}

// Makes room for one record and its offset. Callers do this before they write the entry, so that
// append_central cannot fail once the data is in place.
static bool reserve_central(ko_zip_archive *zip, size_t record_bytes) {
    return grow((void **)&zip->central_dir, &zip->central_dir_capacity, 1, zip->central_dir_size + record_bytes) &&
           grow((void **)&zip->central_offsets, &zip->central_offsets_capacity, sizeof(uint32_t),
                zip->central_offsets_size + 1);
}

// Room must have been reserved.
static void append_central(ko_zip_archive *zip, const void *head, size_t head_len, const void *tail1,
                           size_t tail1_len, const void *tail2, size_t tail2_len, const void *tail3 = nullptr,
                           size_t tail3_len = 0) {
    // The offset is relative to the start of the directory and is taken before the size grows.
    zip->central_offsets[zip->central_offsets_size++] = (uint32_t)zip->central_dir_size;
    unsigned char *rec = zip->central_dir + zip->central_dir_size;
    memcpy(rec, head, head_len);
    // A part with no length may come with a null pointer, which memcpy must not be given.
    if (tail1_len) memcpy(rec + head_len, tail1, tail1_len);
    if (tail2_len) memcpy(rec + head_len + tail1_len, tail2, tail2_len);
    if (tail3_len) memcpy(rec + head_len + tail1_len + tail2_len, tail3, tail3_len);
    zip->central_dir_size += head_len + tail1_len + tail2_len + tail3_len;
}

// ---- write functions ----

static size_t file_write(void *opaque, uint64_t offset, const void *buf, size_t n) {
    ko_zip_archive *zip = (ko_zip_archive *)opaque;
    // The offset becomes a signed off_t below, where a larger value would turn negative.
    if (offset > (uint64_t)INT64_MAX) return 0;
    off_t cur = ftello(zip->file);
    // Entries are written mostly front to back, so the seek is needed only when a header is filled
    // in or a failed entry is overwritten. Skipping it lets stdio keep its buffer.
    if (cur < 0 || (uint64_t)cur != offset) {
        if (fseeko(zip->file, (off_t)offset, SEEK_SET) != 0) return 0;
    }
    return fwrite(buf, 1, n, zip->file);
}

static size_t heap_write(void *opaque, uint64_t offset, const void *buf, size_t n) {
    ko_zip_archive *zip = (ko_zip_archive *)opaque;
    if (n == 0) return 0;
    uint64_t end = offset + n;
    // The first test catches a wrapped sum, the second a size that this platform cannot address.
    if (end < offset || end > SIZE_MAX) return 0;
    if (end > zip->heap_capacity) {
        // Starts at 64 bytes or the present capacity and doubles: 200 bytes from an empty heap go
        // 64, 128, 256.
        size_t cap = zip->heap_capacity > 64 ? zip->heap_capacity : 64;
        while (cap < end) {
            if (cap > SIZE_MAX / 2) return 0;
            cap *= 2;
        }
        void *p = realloc(zip->heap, cap);
        if (!p) return 0;
        zip->heap = (unsigned char *)p;
        zip->heap_capacity = cap;
    }
    memcpy(zip->heap + offset, buf, n);
    // Filling in a header lies inside the buffer and must not shrink it, so the size only ever
    // grows here.
    if (end > zip->heap_size) zip->heap_size = (size_t)end;
    return n;
}

static bool write_at(ko_zip_archive *zip, uint64_t offset, const void *buf, size_t n) {
    // Zero bytes succeed without a call: heap_write returns 0 for them, and data may be null then.
    return n == 0 || zip->write(zip->io_opaque, offset, buf, n) == n;
}

// Fills alignment gaps, reserved space and the place of a header whose values are not known yet.
static bool write_zeros(ko_zip_archive *zip, uint64_t offset, uint64_t n) {
    static const unsigned char zeros[ZERO_PIECE] = {0};
    while (n > 0) {
        size_t piece = n < ZERO_PIECE ? (size_t)n : ZERO_PIECE;
        if (!write_at(zip, offset, zeros, piece)) return false;
        offset += piece;
        n -= piece;
    }
    return true;
}

// ---- pure pieces ----

void ko_zip_clear(ko_zip_archive *zip) { memset(zip, 0, sizeof(*zip)); }

// Packs local time into the two MS-DOS fields. 13:45:30 on 17 May 2024 gives (13 << 11) + (45 <<
// 5) + 15 = 28079 and (44 << 9) + (5 << 5) + 17 = 22705. Seconds are halved to fit five bits, so
// odd ones are lost.
void ko_zip_dos_time(time_t t, uint16_t *dos_time, uint16_t *dos_date) {
    *dos_time = 0;
    *dos_date = 0;
    struct tm tm;
    if (!localtime_r(&t, &tm)) return;
    int year = tm.tm_year + 1900;
    // The year has seven bits counted from 1980, which ends at 1980 + 127 = 2107. Outside that
    // range both fields stay zero.
    if (year < 1980 || year > 2107) return;
    *dos_time = (uint16_t)((tm.tm_hour << 11) + (tm.tm_min << 5) + tm.tm_sec / 2);
    *dos_date = (uint16_t)(((year - 1980) << 9) + ((tm.tm_mon + 1) << 5) + tm.tm_mday);
}

// Slashes inside a name are fine, and one at the end marks a directory; only a leading one is
// refused.
bool ko_zip_name_is_valid(const char *name) { return name[0] != '/' && !strpbrk(name, "\\:"); }

static bool is_directory_name(const char *name, size_t len) { return len > 0 && name[len - 1] == '/'; }

// A non-ASCII name also goes into an Info-ZIP Unicode Path field (0x7075: version 1,
// the CRC-32 of the name as stored, the UTF-8 name): unzip translates the names of
// entries made on MS-DOS hosts from the OEM code page whatever their flag says, but
// takes this field as it is. ASCII names get no field.
static std::string unicode_path_extra(const char *name, size_t len) {
    // The field takes 9 bytes besides the name and its total must fit a 16-bit length, so names
    // above 65526 bytes get none.
    if (!ko_zip_name_wants_utf8_flag(name, len) || len + 9 > 0xffff) return std::string();
    unsigned char head[9];
    put16(head, 0x7075);
    // The length leaves out the field's own 4-byte head: version, CRC and name make 1 + 4 + len. A
    // 6-byte name records 11 and takes 15 bytes in all.
    put16(head + 2, (uint32_t)(len + 5));
    head[4] = 1;
    put32(head + 5, (uint32_t)crc32(crc32(0L, Z_NULL, 0), (const Bytef *)name, (uInt)len));
    return std::string((const char *)head, sizeof(head)) + std::string(name, len);
}

// True only for a name that has non-ASCII bytes and whose sequences all have the form of UTF-8.
// Plain ASCII needs no flag, and bytes in another encoding must not be declared as UTF-8.
bool ko_zip_name_wants_utf8_flag(const char *name, size_t len) {
    const unsigned char *p = (const unsigned char *)name, *end = p + len;
    bool ascii = true;
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80) continue;
        ascii = false;
        // Gives the number of continuation bytes after the lead byte: c3 expects 1, e2 expects 2,
        // f0 expects 3. Values from 80 to c1 cannot lead and give -1; f5 and above come out as 2
        // here, so the next line tests for them.
        int more = c >= 0xf0 && c <= 0xf4 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : -1;
        // The distance to the end is checked before the loop reads, so a name cut inside a
        // character is refused without reading past it.
        if (c >= 0xf5 || more < 0 || end - p < more) return false;
        for (int i = 0; i < more; i++)
            if ((*p++ & 0xc0) != 0x80) return false;
    }
    return !ascii;
}

// One set of values for both headers of an entry, so that the local and the central one agree. The
// comment length, attributes, header offset and host go into the central header only.
struct entry_fields {
    uint16_t flags, method, dos_time, dos_date;
    uint32_t crc, compressed_size, uncompressed_size;
    uint16_t name_len, extra_len, comment_len;
    uint32_t external_attr, local_header_offset;
    uint8_t host;
};

// Fills the fixed 30 bytes; the name and extra field are written separately, directly behind them.
static void build_local_header(unsigned char *h, const entry_fields &e) {
    memset(h, 0, LOCAL_HEADER_SIZE);
    put32(h, LOCAL_HEADER_SIG);
    // Deflate needs version 2.0 of the format to extract, recorded as 20.
    put16(h + 4, e.method == KO_ZIP_DEFLATED ? 20 : 0);
    put16(h + 6, e.flags);
    put16(h + 8, e.method);
    put16(h + 10, e.dos_time);
    put16(h + 12, e.dos_date);
    put32(h + 14, e.crc);
    put32(h + 18, e.compressed_size);
    put32(h + 22, e.uncompressed_size);
    put16(h + 26, e.name_len);
    put16(h + 28, e.extra_len);
}

// Start disk and internal attributes are never set and stay zero from the memset. Apart from the
// version made by, the host and the last fields, the values repeat those of the local header.
static void build_central_header(unsigned char *h, const entry_fields &e) {
    memset(h, 0, CENTRAL_HEADER_SIZE);
    put32(h, CENTRAL_HEADER_SIG);
    // The low byte is the format version, the high byte the host system, which tells readers how
    // to take the external attributes.
    h[4] = VERSION_MADE_BY;
    h[5] = e.host;
    put16(h + 6, e.method == KO_ZIP_DEFLATED ? 20 : 0);
    put16(h + 8, e.flags);
    put16(h + 10, e.method);
    put16(h + 12, e.dos_time);
    put16(h + 14, e.dos_date);
    put32(h + 16, e.crc);
    put32(h + 20, e.compressed_size);
    put32(h + 24, e.uncompressed_size);
    put16(h + 28, e.name_len);
    put16(h + 30, e.extra_len);
    put16(h + 32, e.comment_len);
    put32(h + 38, e.external_attr);
    put32(h + 42, e.local_header_offset);
}

// ---- beginning ----

bool ko_zip_writer_begin(ko_zip_archive *zip, uint64_t reserve) {
    // Wants a cleared struct with its write function already set. Leftover directory arrays would
    // be carried into the new archive, so they are refused as well.
    if (!zip || !zip->write || zip->mode != KO_ZIP_INVALID || zip->central_dir || zip->central_offsets)
        return false;
    // A power of two shares no bit with the number below it: 16 & 15 is 0, but 12 & 11 is 8 and is
    // refused. Zero passes and means no alignment.
    if (zip->alignment & (zip->alignment - 1)) return false;
    // Entries start behind the reserved bytes, and recorded offsets count from the start of those
    // bytes.
    zip->archive_size = reserve;
    zip->central_dir_offset = 0;
    zip->entry_count = 0;
    zip->mode = KO_ZIP_WRITING;
    return true;
}

bool ko_zip_writer_begin_file(ko_zip_archive *zip, const char *path, uint64_t reserve) {
    // Set before ko_zip_writer_begin, which refuses a struct without a write function.
    zip->write = file_write;
    zip->io_opaque = zip;
    if (!ko_zip_writer_begin(zip, reserve)) return false;
    zip->file = ko_fopen(path, "wb");
    if (!zip->file || !write_zeros(zip, 0, reserve)) {
        // Also releases the file if it was opened, and clears the struct.
        ko_zip_writer_close(zip);
        return false;
    }
    return true;
}

bool ko_zip_writer_begin_heap(ko_zip_archive *zip, uint64_t reserve, size_t initial_capacity) {
    zip->write = heap_write;
    zip->io_opaque = zip;
    if (!ko_zip_writer_begin(zip, reserve)) return false;
    size_t want = reserve > initial_capacity ? (size_t)reserve : initial_capacity;
    if (want > 0) {
        // Zeroed, so the reserved bytes read the same as those that the file variant writes.
        zip->heap = (unsigned char *)calloc(1, want);
        if (!zip->heap) {
            ko_zip_writer_close(zip);
            return false;
        }
        zip->heap_capacity = want;
        // Matches archive_size: the reserve counts as written, the rest of the block is only
        // capacity.
        zip->heap_size = (size_t)reserve;
    }
    return true;
}

// Takes over the directory of an open reader and reopens the file for writing. The reader is
// closed whether this succeeds or not, so the caller must not use or close it afterwards.
bool ko_zip_writer_resume_from_reader(ko_zip_archive *zip, ko_zip_reader *reader, const char *path) {
    const ko_zip_directory &dir = reader->dir;
    bool ok = zip->mode == KO_ZIP_INVALID && !zip->central_dir && reader->file &&
              dir.entries.size() < KO_ZIP_MAX_ENTRIES &&
              reader->file_size + LOCAL_HEADER_SIZE + CENTRAL_HEADER_SIZE <= KO_ZIP_MAX_SIZE;
    size_t total = 0;
    // Summed first so that the loop below can append every record without growing the arrays.
    for (const ko_zip_entry &e : dir.entries) total += e.raw.size();
    ok = ok && grow((void **)&zip->central_dir, &zip->central_dir_capacity, 1, total) &&
         grow((void **)&zip->central_offsets, &zip->central_offsets_capacity, sizeof(uint32_t),
              dir.entries.size());
    if (ok) {
        for (const ko_zip_entry &e : dir.entries) append_central(zip, e.raw.data(), e.raw.size(), nullptr, 0, nullptr, 0);
        // New entries go where the old directory starts and overwrite it. From the first write on,
        // that directory exists only in memory until ko_zip_writer_finish writes it back, so a
        // resumed archive must always be finished.
        zip->archive_size = dir.cd_offset;
        zip->central_dir_offset = 0;
        zip->entry_count = (uint32_t)dir.entries.size();
    }
    // Comes after the copying because it empties the entries that dir refers to.
    ko_zip_close(reader);
    // This mode keeps the existing contents, where "wb" would empty the file.
    if (ok) zip->file = ko_fopen(path, "r+b");
    if (!ok || !zip->file) {
        free(zip->central_dir);
        free(zip->central_offsets);
        ko_zip_clear(zip);
        return false;
    }
    zip->write = file_write;
    zip->io_opaque = zip;
    zip->mode = KO_ZIP_WRITING;
    return true;
}

// ---- adding ----

// Runs raw deflate over the whole input, each piece of output written where the
// data goes; the compressed size comes back in *out_size.
static bool deflate_into(ko_zip_archive *zip, z_stream *zs, const void *data, size_t len, uint64_t offset,
                         uint64_t *out_size) {
    unsigned char out[DEFLATE_PIECE];
    const unsigned char *in = (const unsigned char *)data;
    size_t left = len;
    uint64_t written = 0;
    int ret;
    do {
        // zlib counts input in 32-bit units, so very large data goes in several feeds.
        if (zs->avail_in == 0 && left > 0) {
            size_t feed = left < 0x40000000u ? left : 0x40000000u;
            zs->next_in = (Bytef *)in;
            zs->avail_in = (uInt)feed;
            in += feed;
            left -= feed;
        }
        zs->next_out = out;
        zs->avail_out = sizeof(out);
        // Z_FINISH is passed once the last feed has been handed over, and again on each round
        // until the stream ends; before that zlib may hold data back.
        ret = deflate(zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (ret == Z_STREAM_ERROR) return false;
        size_t produced = sizeof(out) - zs->avail_out;
        // A round may produce nothing while zlib gathers input; write_at accepts zero bytes.
        if (!write_at(zip, offset + written, out, produced)) return false;
        written += produced;
    } while (ret != Z_STREAM_END);
    *out_size = written;
    return true;
}

// Writes zeros for the header, then name, extra field and data, and fills in the header last, when
// the compressed size is known. Already deflated data is written as it comes and needs its
// uncompressed size and CRC-32 from the caller; otherwise both are worked out here.
bool ko_zip_writer_add_memory_ex(ko_zip_archive *zip, const char *name, const void *data, size_t len,
                                 const void *comment, uint16_t comment_len, int level_and_flags,
                                 uint64_t uncompressed_size, uint32_t crc, uint16_t unix_mode, uint8_t host) {
    // Must come before the masking: -1 & 0xf is 15, and -1 has every flag bit set too.
    if (level_and_flags < 0) level_and_flags = KO_ZIP_DEFAULT_LEVEL;
    int level = level_and_flags & 0xf;
    bool already_deflated = (level_and_flags & KO_ZIP_ALREADY_DEFLATED) != 0;
    bool store = level == 0 || already_deflated;

    if (!zip || zip->mode != KO_ZIP_WRITING || (len && !data) || !name || (comment_len && !comment)) return false;
    if (zip->entry_count >= KO_ZIP_MAX_ENTRIES || level > 10) return false;
    // A size from the caller has a meaning only for already deflated data; otherwise it is
    // replaced by len below.
    if (uncompressed_size && !already_deflated) return false;
    if ((uint64_t)len > KO_ZIP_MAX_SIZE || uncompressed_size > KO_ZIP_MAX_SIZE) return false;
    if (!ko_zip_name_is_valid(name)) return false;
    size_t name_len = strlen(name);
    if (name_len > KO_ZIP_MAX_NAME) return false;
    uint64_t gap = 0;
    // Distance to the next multiple of the alignment. With 16 and an archive of 100 bytes it is 16
    // - 4 = 12, so the header lands at 112; at 96 the outer mask turns 16 into 0.
    if (zip->alignment) gap = (zip->alignment - (zip->archive_size & (zip->alignment - 1))) & (zip->alignment - 1);
    std::string extra = unicode_path_extra(name, name_len);
    // A first check before anything is written. The extra field counts twice because both headers
    // carry it; the data is checked once its compressed size is known.
    if (zip->archive_size + gap + LOCAL_HEADER_SIZE + CENTRAL_HEADER_SIZE + name_len + 2 * extra.size() + comment_len >
        KO_ZIP_MAX_SIZE)
        return false;
    if (is_directory_name(name, name_len) && len) return false;

    entry_fields e;
    memset(&e, 0, sizeof(e));
    ko_zip_dos_time(time(nullptr), &e.dos_time, &e.dos_date);

    // Everything that can run out of memory comes before the first byte is written.
    if (!reserve_central(zip, CENTRAL_HEADER_SIZE + name_len + extra.size() + comment_len)) return false;
    if (!already_deflated) {
        // Fed in pieces because zlib's length is a 32-bit uInt. This runs over the uncompressed
        // bytes, as the reader checks them after inflating.
        crc = (uint32_t)crc32(0L, Z_NULL, 0);
        for (size_t done = 0; done < len;) {
            uInt piece = (uInt)((len - done) < 0x40000000u ? (len - done) : 0x40000000u);
            crc = (uint32_t)crc32(crc, (const Bytef *)data + done, piece);
            done += piece;
        }
        uncompressed_size = len;
        // Deflate cannot shrink a few bytes.
        if (len <= 3) store = true;
    }
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // Once deflateInit2 has succeeded, deflateEnd below must run, so no return may stand between
    // the two.
    bool compress = !store && len > 0;
    if (compress) {
        // zlib's best is 9; level 10 asks for the same.
        if (deflateInit2(&zs, level > 9 ? 9 : level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
    }

    // The header itself is aligned, not the data behind it.
    uint64_t header_at = zip->archive_size + gap;
    uint64_t data_at = header_at + LOCAL_HEADER_SIZE + name_len + extra.size();
    // Gap and header go out as one run of zeros, which keeps the writes sequential up to the end
    // of the data.
    bool ok = write_zeros(zip, zip->archive_size, gap + LOCAL_HEADER_SIZE) &&
              write_at(zip, header_at + LOCAL_HEADER_SIZE, name, name_len) &&
              write_at(zip, header_at + LOCAL_HEADER_SIZE + name_len, extra.data(), extra.size());
    uint64_t compressed = 0;
    if (ok && compress) {
        ok = deflate_into(zip, &zs, data, len, data_at, &compressed);
    } else if (ok) {
        ok = write_at(zip, data_at, data, len);
        compressed = len;
    }
    if (compress) deflateEnd(&zs);
    // Nothing is recorded on failure: archive_size and the directory are as before, and the next
    // entry starts at the same place.
    if (!ok || compressed > KO_ZIP_MAX_SIZE || data_at + compressed > KO_ZIP_MAX_SIZE) return false;

    e.flags = ko_zip_name_wants_utf8_flag(name, name_len) ? FLAG_UTF8_NAME : 0;
    // Already deflated data went through the storing branch above, but a reader still has to
    // inflate it.
    e.method = compress || already_deflated ? KO_ZIP_DEFLATED : KO_ZIP_STORED;
    e.crc = crc;
    e.compressed_size = (uint32_t)compressed;
    e.uncompressed_size = (uint32_t)uncompressed_size;
    e.name_len = (uint16_t)name_len;
    e.extra_len = (uint16_t)extra.size();
    e.comment_len = comment_len;
    // The Unix mode sits in the high half: 0x81a4, a regular file with rw-r--r--, becomes
    // 0x81a40000. The low byte is for MS-DOS readers.
    e.external_attr = ((uint32_t)unix_mode << 16) | (is_directory_name(name, name_len) ? DOS_DIRECTORY_ATTR : 0);
    e.local_header_offset = (uint32_t)header_at;
    e.host = host;

    unsigned char local[LOCAL_HEADER_SIZE];
    build_local_header(local, e);
    // Goes back over the zeros written first; only now are all its fields known.
    if (!write_at(zip, header_at, local, sizeof(local))) return false;

    unsigned char central[CENTRAL_HEADER_SIZE];
    build_central_header(central, e);
    // Last, once every write has succeeded, so the directory never names an incomplete entry. Its
    // room was reserved above.
    append_central(zip, central, sizeof(central), name, name_len, extra.data(), extra.size(), comment, comment_len);

    zip->entry_count++;
    zip->archive_size = data_at + compressed;
    return true;
}

bool ko_zip_writer_add_memory(ko_zip_archive *zip, const char *name, const void *data, size_t len,
                              int level_and_flags, uint16_t unix_mode, uint8_t host) {
    return ko_zip_writer_add_memory_ex(zip, name, data, len, nullptr, 0, level_and_flags, 0, 0, unix_mode, host);
}

static bool read_exact(FILE *f, void *buf, size_t n) { return n == 0 || fread(buf, 1, n, f) == n; }

// Streams a file in 64 KiB pieces, so its size does not matter for memory. The CRC-32 is built up
// while reading and the header filled in afterwards. There is no parameter for a Unix mode, so the
// external attributes stay zero.
bool ko_zip_writer_add_disk_file(ko_zip_archive *zip, const char *name, const char *src_path, const void *comment,
                                 uint16_t comment_len, int level_and_flags, uint8_t host) {
    if (level_and_flags < 0) level_and_flags = KO_ZIP_DEFAULT_LEVEL;
    int level = level_and_flags & 0xf;
    if (!zip || zip->mode != KO_ZIP_WRITING || !name || !src_path || (comment_len && !comment)) return false;
    // Already deflated input is refused because no CRC-32 or uncompressed size can be passed in.
    if ((level_and_flags & KO_ZIP_ALREADY_DEFLATED) || level > 10 || zip->entry_count >= KO_ZIP_MAX_ENTRIES)
        return false;
    if (!ko_zip_name_is_valid(name)) return false;
    size_t name_len = strlen(name);
    if (name_len > KO_ZIP_MAX_NAME || is_directory_name(name, name_len)) return false;
    std::string extra = unicode_path_extra(name, name_len);
    if (zip->archive_size + LOCAL_HEADER_SIZE + CENTRAL_HEADER_SIZE + name_len + 2 * extra.size() + comment_len >
        KO_ZIP_MAX_SIZE)
        return false;
    FILE *src = ko_fopen(src_path, "rb");
    if (!src) return false;
    struct stat st;
    // Only a regular file has a size that can be relied on as the number of bytes to read.
    if (fstat(fileno(src), &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > KO_ZIP_MAX_SIZE) {
        fclose(src);
        return false;
    }
    uint64_t size = (uint64_t)st.st_size;
    entry_fields e;
    memset(&e, 0, sizeof(e));
    // The entry carries the file's modification time, where ko_zip_writer_add_memory_ex records
    // the current time.
    ko_zip_dos_time(st.st_mtime, &e.dos_time, &e.dos_date);

    bool compress = level > 0 && size > 3;
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // deflateInit2 stands last, so when this branch is taken no deflate state is left to end.
    if (!reserve_central(zip, CENTRAL_HEADER_SIZE + name_len + extra.size() + comment_len) ||
        (compress && deflateInit2(&zs, level > 9 ? 9 : level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)) {
        fclose(src);
        return false;
    }
    uint64_t header_at = zip->archive_size, data_at = header_at + LOCAL_HEADER_SIZE + name_len + extra.size();
    bool ok = write_zeros(zip, header_at, LOCAL_HEADER_SIZE) && write_at(zip, header_at + LOCAL_HEADER_SIZE, name, name_len) &&
              write_at(zip, header_at + LOCAL_HEADER_SIZE + name_len, extra.data(), extra.size());
    static const size_t piece = 65536;
    unsigned char *in = (unsigned char *)malloc(piece), *out = compress ? (unsigned char *)malloc(piece) : nullptr;
    // From here on failures only clear ok, so that the single clean-up after the loop frees the
    // buffers, the deflate state and the file.
    ok = ok && in && (!compress || out);
    uint32_t crc = (uint32_t)crc32(0L, Z_NULL, 0);
    uint64_t left = size, written = 0;
    // An empty file passes through once with n = 0 and leaves at the left == 0 test.
    while (ok) {
        size_t n = left < piece ? (size_t)left : piece;
        // Exactly the size found by fstat is read: a file that has shrunk since then fails, and
        // one that has grown is cut at that size.
        if (!read_exact(src, in, n)) {
            ok = false;
            break;
        }
        // Lowered before deflate is called, so the last piece is already passed with Z_FINISH.
        left -= n;
        crc = (uint32_t)crc32(crc, in, (uInt)n);
        if (!compress) {
            ok = write_at(zip, data_at + written, in, n);
            written += n;
            if (left == 0) break;
            continue;
        }
        zs.next_in = in;
        zs.avail_in = (uInt)n;
        int ret;
        // A full output buffer means that more may be waiting, and after the last input the stream
        // has to reach its end. An extra round with nothing to do may return Z_BUF_ERROR, which is
        // harmless and produces no bytes.
        do {
            zs.next_out = out;
            zs.avail_out = (uInt)piece;
            ret = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            size_t produced = piece - zs.avail_out;
            if (ret == Z_STREAM_ERROR || !write_at(zip, data_at + written, out, produced)) ok = false;
            written += produced;
        } while (ok && (zs.avail_out == 0 || (left == 0 && ret != Z_STREAM_END)));
        if (left == 0) break;
    }
    if (compress) deflateEnd(&zs);
    free(in);
    free(out);
    fclose(src);
    if (!ok || written > KO_ZIP_MAX_SIZE || data_at + written > KO_ZIP_MAX_SIZE) return false;

    e.flags = ko_zip_name_wants_utf8_flag(name, name_len) ? FLAG_UTF8_NAME : 0;
    e.method = compress ? KO_ZIP_DEFLATED : KO_ZIP_STORED;
    e.crc = crc;
    e.compressed_size = (uint32_t)written;
    e.uncompressed_size = (uint32_t)size;
    e.name_len = (uint16_t)name_len;
    e.extra_len = (uint16_t)extra.size();
    e.comment_len = comment_len;
    e.local_header_offset = (uint32_t)header_at;
    e.host = host;
    unsigned char local[LOCAL_HEADER_SIZE], central[CENTRAL_HEADER_SIZE];
    build_local_header(local, e);
    if (!write_at(zip, header_at, local, sizeof(local))) return false;
    build_central_header(central, e);
    append_central(zip, central, sizeof(central), name, name_len, extra.data(), extra.size(), comment, comment_len);
    zip->entry_count++;
    zip->archive_size = data_at + written;
    return true;
}

// Copies an entry from another archive byte for byte, without inflating: local header, name, extra
// field and data, then its directory record with a new offset. The compression, times, attributes
// and comment stay as they were.
bool ko_zip_writer_copy_entry(ko_zip_archive *zip, ko_zip_reader *src, size_t i) {
    if (!zip || zip->mode != KO_ZIP_WRITING || !src || !src->file || i >= src->dir.entries.size()) return false;
    if (zip->entry_count >= KO_ZIP_MAX_ENTRIES) return false;
    const ko_zip_entry &ent = src->dir.entries[i];
    unsigned char lh[LOCAL_HEADER_SIZE];
    if (fseeko(src->file, (off_t)ent.local_header_offset, SEEK_SET) != 0 || !read_exact(src->file, lh, sizeof(lh)) ||
        (lh[0] | lh[1] << 8 | lh[2] << 16 | (uint32_t)lh[3] << 24) != LOCAL_HEADER_SIG)
        return false;
    // The name and extra lengths are those of the local header. A 9-byte name, no extra field and
    // 100 bytes of data make 30 + 9 + 0 + 100 = 139.
    uint64_t total = LOCAL_HEADER_SIZE + (uint64_t)(lh[26] | lh[27] << 8) + (lh[28] | lh[29] << 8) +
                     ent.compressed_size;
    // Bit 3 of the flags says that CRC and sizes follow the data in a descriptor, which has to be
    // copied along with the entry.
    bool descriptor = (ent.flags & 8) != 0;
    if ((uint64_t)ent.local_header_offset + total + (descriptor ? 12 : 0) > src->dir.cd_offset) return false;
    // The 16 allows for the longest descriptor, with its signature.
    if (zip->archive_size + total + 16 + ent.raw.size() > KO_ZIP_MAX_SIZE) return false;
    if (!reserve_central(zip, ent.raw.size())) return false;
    uint64_t at = zip->archive_size;
    unsigned char *buf = (unsigned char *)malloc(65536);
    if (!buf) return false;
    bool ok = write_at(zip, at, lh, sizeof(lh));
    uint64_t done = LOCAL_HEADER_SIZE;
    // The source was left just behind its local header, and it is read straight on from there with
    // no further seek.
    while (ok && done < total) {
        size_t n = total - done < 65536 ? (size_t)(total - done) : 65536;
        ok = read_exact(src->file, buf, n) && write_at(zip, at + done, buf, n);
        done += n;
    }
    if (ok && descriptor) {
        // The descriptor may or may not begin with its signature.
        unsigned char d[16];
        ok = read_exact(src->file, d, 12);
        size_t n = 12;
        // Without a signature the descriptor is CRC and two sizes, 12 bytes; with one, the last
        // size is still to be read and it is 16.
        if (ok && (d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24) == 0x08074b50u) {
            ok = read_exact(src->file, d + 12, 4);
            n = 16;
        }
        ok = ok && write_at(zip, at + done, d, n);
        done += n;
    }
    free(buf);
    if (!ok) return false;
    std::string rec = ent.raw;
    // Offset 42 of the record holds the position of the local header, the one field that changes
    // with the move.
    put32((unsigned char *)&rec[42], (uint32_t)at);
    append_central(zip, rec.data(), rec.size(), nullptr, 0, nullptr, 0);
    zip->entry_count++;
    zip->archive_size = at + done;
    return true;
}

// ---- finishing ----

bool ko_zip_writer_finish(ko_zip_archive *zip) {
    // Finishing is possible only once, since success changes the mode; no entry can be added
    // afterwards either.
    if (!zip || zip->mode != KO_ZIP_WRITING || zip->entry_count > KO_ZIP_MAX_ENTRIES) return false;
    if (zip->archive_size + zip->central_dir_size + END_RECORD_SIZE > KO_ZIP_MAX_SIZE) return false;
    uint64_t cd_offset = 0, cd_size = 0;
    // An archive without entries gets zero for both the directory's offset and its size, and
    // consists of the end record alone behind any reserve.
    if (zip->entry_count > 0) {
        cd_offset = zip->archive_size;
        cd_size = zip->central_dir_size;
        if (!write_at(zip, cd_offset, zip->central_dir, zip->central_dir_size)) return false;
        zip->central_dir_offset = cd_offset;
        zip->archive_size += cd_size;
    }
    unsigned char end[END_RECORD_SIZE];
    memset(end, 0, sizeof(end));
    put32(end, END_RECORD_SIG);
    // The count is written twice, for this disk and for the whole archive; ko_zip_read_directory
    // refuses archives where the two differ. The comment length stays zero.
    put16(end + 8, zip->entry_count);
    put16(end + 10, zip->entry_count);
    put32(end + 12, (uint32_t)cd_size);
    put32(end + 16, (uint32_t)cd_offset);
    if (!write_at(zip, zip->archive_size, end, sizeof(end))) return false;
    zip->archive_size += END_RECORD_SIZE;
    if (zip->file) {
        // stdio's buffer must reach the file before it is cut, or a later flush could write behind
        // the new end.
        if (fflush(zip->file) != 0) return false;
        // An archive rewritten in place may have been longer, or a failed add may
        // have left bytes past its end; past 64 KiB of them no reader finds the end
        // record.
        if (ftruncate(fileno(zip->file), (off_t)zip->archive_size) != 0) return false;
    }
    zip->mode = KO_ZIP_FINALISED;
    return true;
}

// Finishes a heap archive and hands its buffer to the caller, who releases it with free. The
// directory arrays stay with the struct, so ko_zip_writer_close is still needed.
bool ko_zip_writer_finish_heap(ko_zip_archive *zip, void **out, size_t *out_size) {
    if (!zip || zip->write != heap_write || !out || !out_size) return false;
    if (!ko_zip_writer_finish(zip)) return false;
    *out = zip->heap;
    *out_size = zip->heap_size;
    // Without this ko_zip_writer_close would free the buffer that the caller now owns.
    zip->heap = nullptr;
    zip->heap_size = zip->heap_capacity = 0;
    return true;
}

bool ko_zip_writer_close(ko_zip_archive *zip) {
    if (!zip) return false;
    bool ok = zip->mode == KO_ZIP_WRITING || zip->mode == KO_ZIP_FINALISED;
    // Buffered bytes may be written only now, so an error from fclose counts as a failed archive.
    if (zip->file && fclose(zip->file) != 0) ok = false;
    free(zip->central_dir);
    free(zip->central_offsets);
    free(zip->heap);
    // Leaves no dangling pointers, but also drops the alignment and write function, which have to
    // be set again for another archive.
    ko_zip_clear(zip);
    return ok;
}

// ---- appending to a file ----

void ko_zip_appender_init(ko_zip_appender *a, const std::string &path) {
    a->path = path;
    ko_zip_clear(&a->zip);
    a->open = false;
    a->created = false;
    a->added = 0;
    a->error.clear();
}

// The message stays until ko_zip_appender_init, even if later adds succeed, so
// ko_zip_appender_close also reports a failure from earlier on.
static bool appender_fail(ko_zip_appender *a, const std::string &why) {
    a->error = why;
    return false;
}

// Opens the archive as the first in-place add would: a new file when nothing stands at
// the path, else the archive there with its central directory in archive order.
static bool appender_open(ko_zip_appender *a) {
    struct stat st;
    const char *path = a->path.c_str();
    if (stat(path, &st) != 0) {
        // Cleared so that a failure which sets no errno is reported as EIO and not with a stale
        // code.
        errno = 0;
        if (!ko_zip_writer_begin_file(&a->zip, path, 0))
            return appender_fail(a, "cannot create " + a->path + ": " + strerror(errno ? errno : EIO));
        a->created = true;
    } else {
        ko_zip_reader reader;
        const char *reason = "unreadable";
        if (!ko_zip_open(&reader, path, &reason)) return appender_fail(a, a->path + " is not a zip archive: " + reason);
        // Resuming would refuse a full archive too, but tested here it gets a message of its own.
        if (reader.dir.entries.size() >= KO_ZIP_MAX_ENTRIES) {
            ko_zip_close(&reader);
            return appender_fail(a, a->path + " already holds 65535 entries, the most a zip archive holds");
        }
        errno = 0;
        // No ko_zip_close is needed on either outcome, because resuming has already closed the
        // reader.
        if (!ko_zip_writer_resume_from_reader(&a->zip, &reader, path))
            return appender_fail(a, "cannot open " + a->path + " for writing: " + strerror(errno ? errno : EIO));
    }
    a->open = true;
    return true;
}

// Repeats most of the writer's own checks to give each its own message. They run before the
// archive is opened, so a refused request neither creates a file nor touches an existing one.
bool ko_zip_appender_add(ko_zip_appender *a, const char *name, const void *data, size_t len, const void *comment,
                         uint16_t comment_len, int level_and_flags, uint16_t unix_mode, uint8_t host) {
    if (level_and_flags < 0) level_and_flags = KO_ZIP_DEFAULT_LEVEL;
    // Without the uncompressed size and the CRC-32 an already deflated entry would be
    // recorded wrong, and this operation cannot be given them.
    if ((level_and_flags & KO_ZIP_ALREADY_DEFLATED) || (level_and_flags & 0xf) > 10)
        return appender_fail(a, "unsupported level");
    if (!name || (len && !data) || (comment_len && !comment)) return appender_fail(a, "no data");
    if (!ko_zip_name_is_valid(name))
        return appender_fail(a, std::string("zip entry names cannot ") +
                                    (name[0] == '/' ? "begin with \"/\"" : strchr(name, ':') ? "hold \":\"" : "hold \"\\\"") +
                                    ": " + name);
    if (strlen(name) > KO_ZIP_MAX_NAME) return appender_fail(a, "the entry name is longer than 65535 bytes");
    if ((uint64_t)len > KO_ZIP_MAX_SIZE) return appender_fail(a, "the file is larger than 4 GiB, the most a zip entry holds");
    if (is_directory_name(name, strlen(name)) && len) return appender_fail(a, "a directory entry cannot hold data");
    if (!a->open && !appender_open(a)) return false;
    if (a->zip.entry_count >= KO_ZIP_MAX_ENTRIES) return appender_fail(a, "more than 65535 entries, the most a zip archive holds");
    // Tells the two kinds of failure apart below: a system call that failed sets errno, while the
    // writer's size limits leave it at zero.
    errno = 0;
    if (!ko_zip_writer_add_memory_ex(&a->zip, name, data, len, comment, comment_len, level_and_flags, 0, 0, unix_mode,
                                     host)) {
        if (errno) return appender_fail(a, "cannot write " + a->path + ": " + strerror(errno));
        return appender_fail(a, "the archive would grow past 4 GiB, the most a zip archive holds");
    }
    a->added++;
    return true;
}

bool ko_zip_appender_close(ko_zip_appender *a) {
    // Nothing was opened, so there is nothing to finish; the result still tells whether an add was
    // refused.
    if (!a->open) return a->error.empty();
    errno = 0;
    // Runs even after a failed add, because an existing archive needs its directory written back
    // over the remains of that entry.
    bool finished = ko_zip_writer_finish(&a->zip);
    // Kept here because closing the file may change errno, and the first error is the one to
    // report.
    int finish_errno = errno;
    bool closed = ko_zip_writer_close(&a->zip);
    a->open = false;
    // A new archive that got no entry is not left behind.
    if (a->created && a->added == 0) ko_delete_file(a->path.c_str());
    if (!finished || !closed) {
        int e = finish_errno ? finish_errno : errno ? errno : EIO;
        return appender_fail(a, "cannot write " + a->path + ": " + strerror(e));
    }
    return a->error.empty();
}

// ---- in place ----

bool ko_zip_add_mem_to_archive_file_in_place(const char *path, const char *name, const void *data, size_t len,
                                             const void *comment, uint16_t comment_len, int level_and_flags,
                                             uint16_t unix_mode, uint8_t host) {
    // Tested before the path is turned into a std::string, which must not be built from null.
    if (!path) return false;
    ko_zip_appender a;
    ko_zip_appender_init(&a, path);
    bool added = ko_zip_appender_add(&a, name, data, len, comment, comment_len, level_and_flags, unix_mode, host);
    // Called whatever became of the add, and before the results are combined, so that && cannot
    // skip it.
    bool closed = ko_zip_appender_close(&a);
    return added && closed;
}
