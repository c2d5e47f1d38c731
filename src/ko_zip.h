// A small zip reader on zlib: the central directory is read once and checked
// against the file, entries come out whole on the heap. Only single-disk archives
// without zip64 records are accepted, which is what the export command writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

// Compression methods this reader can extract.
#define KO_ZIP_STORED 0
#define KO_ZIP_DEFLATED 8

// One central-directory record, as stored.
struct ko_zip_entry {
    std::string name;
    uint16_t version_made_by;  // high byte: host system (3 = Unix)
    uint16_t version_needed;
    uint16_t flags;
    uint16_t method;
    uint16_t mod_time, mod_date;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint16_t internal_attr;
    uint32_t external_attr;  // high 16 bits: Unix file mode
    uint32_t local_header_offset;
    // The whole record as stored (header, name, extra field, comment): a writer
    // appending to the archive writes it again unchanged.
    std::string raw;
};

// What the end record and the central directory say about an archive. Kept apart
// from the open file so that a writer appending to an archive can reuse it.
struct ko_zip_directory {
    std::vector<ko_zip_entry> entries;  // in directory order
    uint64_t cd_offset;                 // where the central directory starts
    uint64_t cd_size;
    uint64_t end_record_offset;         // where the end record starts
    std::string comment;
};

struct ko_zip_reader {
    FILE *file;
    uint64_t file_size;
    ko_zip_directory dir;
    std::unordered_map<std::string, size_t> index;  // name -> first entry of that name
};

// Reads and checks the end record and the central directory of an open file.
// On failure returns false with *reason set to a static description.
bool ko_zip_read_directory(FILE *file, uint64_t file_size, ko_zip_directory *dir, const char **reason);

// Opens the archive at path; false with a static reason on failure (nothing stays open).
bool ko_zip_open(ko_zip_reader *zip, const char *path, const char **reason);
void ko_zip_close(ko_zip_reader *zip);

// Index of the entry whose name is exactly `name` (case-sensitive), or -1.
long ko_zip_locate(const ko_zip_reader *zip, const char *name);

// The uncompressed bytes of entry i in a new malloc'd buffer (at least one byte is
// allocated, so an empty entry is not null); null with a static reason on failure.
char *ko_zip_extract_to_heap(ko_zip_reader *zip, size_t i, size_t *len, const char **reason);
// The same for an entry of at most max_size bytes: a larger recorded size is refused
// before anything is allocated or inflated.
char *ko_zip_extract_to_heap_within(ko_zip_reader *zip, size_t i, size_t max_size, size_t *len, const char **reason);
