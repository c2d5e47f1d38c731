// The zip writer on zlib: stored or raw-deflated entries, no zip64, no data
// descriptors, no extra fields but the Unicode Path of non-ASCII names. Every entry
// carries a Unix mode in the high half of its external attributes and a host byte in
// the version made by, so programs unpacked from a package keep their executable bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "ko_zip.h"

#define KO_ZIP_MAX_ENTRIES 0xffffu
#define KO_ZIP_MAX_NAME 0xffffu
#define KO_ZIP_MAX_SIZE 0xffffffffull
// In level and flags: the data is already raw deflate; the caller gives the
// uncompressed size and the CRC-32.
#define KO_ZIP_ALREADY_DEFLATED 0x400
#define KO_ZIP_DEFAULT_LEVEL 6
#define KO_ZIP_MODE_FILE 0100644
#define KO_ZIP_MODE_EXECUTABLE 0100755
#define KO_ZIP_HOST_DOS 0
#define KO_ZIP_HOST_UNIX 3

enum ko_zip_archive_mode {
    KO_ZIP_INVALID = 0,
    KO_ZIP_READING = 1,
    KO_ZIP_WRITING = 2,
    KO_ZIP_FINALISED = 3,
};

// (opaque, offset, bytes, count) -> count written. The writer writes at absolute
// offsets and goes back to fill in local headers.
typedef size_t (*ko_zip_write_func)(void *opaque, uint64_t offset, const void *buf, size_t n);

struct ko_zip_archive {
    uint64_t archive_size;        // where the next local header goes; after finishing, the whole size
    uint64_t central_dir_offset;  // 0 while writing
    uint32_t entry_count;
    ko_zip_archive_mode mode;
    uint32_t alignment;  // 0 or a power of two: local headers start at multiples of it
    ko_zip_write_func write;
    void *io_opaque;

    // Owned state: the central records in entry order, and each record's offset in them.
    unsigned char *central_dir;
    size_t central_dir_size, central_dir_capacity;
    uint32_t *central_offsets;
    size_t central_offsets_size, central_offsets_capacity;
    FILE *file;
    unsigned char *heap;
    size_t heap_size, heap_capacity;
};

// All-zero record: mode invalid.
void ko_zip_clear(ko_zip_archive *zip);

// MS-DOS time and date of a clock value in local time; both 0 when the local time
// cannot be had or lies outside the years the format holds (1980 to 2107).
void ko_zip_dos_time(time_t t, uint16_t *dos_time, uint16_t *dos_date);

// A name beginning with "/" or holding "\" or ":" is refused.
bool ko_zip_name_is_valid(const char *name);
// Entries whose names are well-formed UTF-8 and not plain ASCII carry the
// general-purpose flag that says the name is UTF-8 (bit 11) and an Info-ZIP Unicode
// Path extra field holding it; ASCII names carry neither.
bool ko_zip_name_wants_utf8_flag(const char *name, size_t len);

bool ko_zip_writer_begin(ko_zip_archive *zip, uint64_t reserve);
bool ko_zip_writer_begin_file(ko_zip_archive *zip, const char *path, uint64_t reserve);
bool ko_zip_writer_begin_heap(ko_zip_archive *zip, uint64_t reserve, size_t initial_capacity);
// Takes over an archive opened by the reader: the old central records are kept as
// they were and new entries overwrite the old central directory. The reader is
// closed in every case.
bool ko_zip_writer_resume_from_reader(ko_zip_archive *zip, ko_zip_reader *reader, const char *path);

bool ko_zip_writer_add_memory_ex(ko_zip_archive *zip, const char *name, const void *data, size_t len,
                                 const void *comment, uint16_t comment_len, int level_and_flags,
                                 uint64_t uncompressed_size, uint32_t crc, uint16_t unix_mode, uint8_t host);
bool ko_zip_writer_add_memory(ko_zip_archive *zip, const char *name, const void *data, size_t len,
                              int level_and_flags, uint16_t unix_mode, uint8_t host);
// The contents of a file, read in pieces; the time and date are the file's, the
// external attributes 0.
bool ko_zip_writer_add_disk_file(ko_zip_archive *zip, const char *name, const char *src_path, const void *comment,
                                 uint16_t comment_len, int level_and_flags, uint8_t host);
// Entry i of an open archive, copied as it is stored (local header, name, extra
// field, data and any data descriptor); its central record is kept but for the new
// local header offset.
bool ko_zip_writer_copy_entry(ko_zip_archive *zip, ko_zip_reader *src, size_t i);

bool ko_zip_writer_finish(ko_zip_archive *zip);
// Finishes a heap archive and hands its block (malloc'd, the caller frees it) over.
bool ko_zip_writer_finish_heap(ko_zip_archive *zip, void **out, size_t *out_size);
// False when closing the file failed.
bool ko_zip_writer_close(ko_zip_archive *zip);

// The one operation the tools call: adds an entry to the archive at path, creating
// it when the path does not exist, and finishes it. A new archive whose add fails
// is removed; an existing one keeps its entries and stays a valid archive.
bool ko_zip_add_mem_to_archive_file_in_place(const char *path, const char *name, const void *data, size_t len,
                                             const void *comment, uint16_t comment_len, int level_and_flags,
                                             uint16_t unix_mode, uint8_t host);

// Adds entries one after another to an archive file and writes the same bytes as one
// in-place add per entry would, but keeps the archive open between adds, so its
// central directory is read once and written once (linear in the entry count). A
// failed add leaves the entries before it; close then finishes the archive, which
// stays valid.
struct ko_zip_appender {
    std::string path;
    ko_zip_archive zip;
    bool open;     // zip holds the archive
    bool created;  // the first add made the file
    uint32_t added;
    std::string error;  // why the last add or the close failed, with the path
};
void ko_zip_appender_init(ko_zip_appender *a, const std::string &path);
bool ko_zip_appender_add(ko_zip_appender *a, const char *name, const void *data, size_t len, const void *comment,
                         uint16_t comment_len, int level_and_flags, uint16_t unix_mode, uint8_t host);
// Finishes and closes the archive; a file the appender created that got no entry is
// removed. False when finishing failed or an add had failed.
bool ko_zip_appender_close(ko_zip_appender *a);
