// The zip writer: the bytes it writes, read back by our reader, by the bytes
// themselves and by outside tools (python's zipfile, unzip -t, zipinfo).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_test_host.h"
#include "ko_zip.h"
#include "ko_zip_writer.h"

// Builds archives through the writer, on disk, on the heap or by adding to an existing file, and
// then checks them three ways: by fixed offsets into the raw bytes, through ko_zip_open and
// extraction, and with outside programs. The helpers read and write whole files, run a tool and
// return its status and output, and make repeatable test text. Refused and failed adds matter as
// much as good ones: after them the archive must still finish, or stay byte for byte as it was.
// The later tests compare in-place adds with one appender kept open over many entries.
static std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<unreadable>";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// ASSERT macros need a function returning void, and a failure here leaves this helper but not the
// test that called it.
static void spit(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Runs a program from an argument vector; its exit status and standard output.
static int run_tool(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::string out_path = ko_test_make_temp_dir("ko_zip_tool_") + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output alone is redirected; a tool's error messages still appear in the test
        // log.
        FILE *o = freopen(out_path.c_str(), "wb", stdout);
        if (!o) _exit(127);
        std::vector<char *> argv;
        // The pointers borrow from args, which stays alive until execvp replaces the process.
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached when execvp fails. _exit ends the child at once, so it does not run the parent's
        // exit handlers or carry on with the tests; 127 is the shell's status for a command not
        // found.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = slurp(out_path);
    // A tool ended by a signal has no exit status and gives -1, which differs from each status
    // expected here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Little-endian, as zip stores numbers. The casts stop bytes from 0x80 up from being
// sign-extended: ED 81 must give 0x81ED.
static uint16_t get16(const std::string &s, size_t at) {
    return (uint16_t)((unsigned char)s[at] | ((unsigned char)s[at + 1] << 8));
}
static uint32_t get32(const std::string &s, size_t at) { return get16(s, at) | ((uint32_t)get16(s, at + 2) << 16); }

// The same n gives the same text every time, so tests call it again for the expected data instead
// of keeping a copy. Lines repeat after 50, and the last one is cut to make exactly n bytes.
static std::string text_of(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; i++) s += "line " + std::to_string(i % 50) + " of a text that compresses\n";
    s.resize(n);
    return s;
}

static std::string raw_deflate(const std::string &data) {
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // Negative window bits ask zlib for bare deflate data without its header and checksum, which
    // is the form a zip entry holds.
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
    // complete the stream.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = (Bytef *)data.data();
    zs.avail_in = (uInt)data.size();
    zs.next_out = (Bytef *)&out[0];
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// ---- one table of single adds ----

struct add_case {
    const char *label;
    // data is what the writer is handed; for the raw row it is already deflated and so differs
    // from read_back.
    std::string name, data;
    int level;
    uint64_t uncompressed;  // with KO_ZIP_ALREADY_DEFLATED: the size the raw data inflates to
    // Given along with uncompressed for raw data, where the writer receives just the compressed
    // bytes.
    uint32_t crc;
    uint16_t mode;
    uint8_t host;
    bool accepted;
    // Expected when accepted:
    uint16_t method, version_needed;
    // The mode sits in the upper 16 bits: 0100644 is 0x81A4, giving 0x81A40000. A directory also
    // has the DOS directory bit 0x10, so 0040755 gives 0x41ED0010.
    uint32_t external_attr;
    std::string read_back;
};

TEST(ZipWriter, SingleEntriesReadBack) {
    std::string big = text_of(5000);
    std::string deflated = raw_deflate(big);
    uint32_t big_crc = (uint32_t)crc32(0, (const Bytef *)big.data(), (uInt)big.size());
    // Level 9 is a request: the rows of 0, 1 and 3 bytes are expected stored, while the 5 bytes of
    // "x = 1" are deflated. Deflated entries need version 20 and stored ones, the directory
    // included, 0. Rows with accepted false leave the expected fields at zero, as they are not
    // looked at.
    const add_case cases[] = {
        {"empty", "e.txt", "", 9, 0, 0, 0100644, 3, true, 0, 0, 0x81A40000u, ""},
        {"one byte", "a", "x", 9, 0, 0, 0100644, 3, true, 0, 0, 0x81A40000u, "x"},
        {"three bytes", "abc", "xyz", 9, 0, 0, 0100755, 0, true, 0, 0, 0x81ED0000u, "xyz"},
        {"larger at 9", "big.lua", big, 9, 0, 0, 0100644, 3, true, 8, 20, 0x81A40000u, big},
        {"larger at 10", "big10.lua", big, 10, 0, 0, 0100644, 3, true, 8, 20, 0x81A40000u, big},
        {"larger stored", "big.png", big, 0, 0, 0, 0100644, 0, true, 0, 0, 0x81A40000u, big},
        {"negative level is 6", "neg", big, -1, 0, 0, 0100755, 3, true, 8, 20, 0x81ED0000u, big},
        {"directory", "dir/", "", 9, 0, 0, 0040755, 3, true, 0, 0, 0x41ED0010u, ""},
        {"directory with data", "dir/", "x", 9, 0, 0, 0040755, 3, false, 0, 0, 0, ""},
        {"leading slash", "/abs", "x", 9, 0, 0, 0100644, 3, false, 0, 0, 0, ""},
        {"backslash", "a\\b", "x", 9, 0, 0, 0100644, 3, false, 0, 0, 0, ""},
        {"colon", "c:x", "x", 9, 0, 0, 0100644, 3, false, 0, 0, 0, ""},
        {"subdirectory name", "sub/deeper/x.lua", "x = 1", 9, 0, 0, 0100644, 3, true, 8, 20, 0x81A40000u, "x = 1"},
        {"level 11", "l11", big, 11, 0, 0, 0100644, 3, false, 0, 0, 0, ""},
        {"uncompressed size without the raw bit", "u", big, 9, big.size(), 0, 0100644, 3, false, 0, 0, 0, ""},
        {"raw deflated data", "raw", deflated, KO_ZIP_ALREADY_DEFLATED, big.size(), big_crc, 0100644, 3, true, 8, 20,
         0x81A40000u, big},
    };
    for (const add_case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = ko_test_make_temp_dir("ko_zip_one_") + "/a.zip";
        ko_zip_archive zip;
        ko_zip_clear(&zip);
        ASSERT_TRUE(ko_zip_writer_begin_file(&zip, path.c_str(), 0));
        bool ok = ko_zip_writer_add_memory_ex(&zip, c.name.c_str(), c.data.data(), c.data.size(), nullptr, 0, c.level,
                                              c.uncompressed, c.crc, c.mode, c.host);
        EXPECT_EQ(ok, c.accepted);
        // Must succeed after a refused add as well, because a refusal is not meant to spoil the
        // archive.
        ASSERT_TRUE(ko_zip_writer_finish(&zip));
        ASSERT_TRUE(ko_zip_writer_close(&zip));
        std::string bytes = slurp(path);
        if (!c.accepted) {
            // Nothing but an empty end record.
            EXPECT_EQ(bytes.size(), 22u);
            // The signature of the end record, which is 22 bytes long without a comment. With no
            // entry it starts at offset 0.
            EXPECT_EQ(get32(bytes, 0), 0x06054B50u);
            EXPECT_EQ(get16(bytes, 8), 0);
            continue;
        }
        // The first local header starts the file. Its fixed part is 30 bytes: version at 4, method
        // at 8, time and date at 10 and 12, CRC at 14, the sizes at 18 and 22, the name and extra
        // lengths at 26 and 28. The name follows at 30.
        ASSERT_EQ(get32(bytes, 0), 0x04034B50u);
        EXPECT_EQ(get16(bytes, 4), c.version_needed);
        EXPECT_EQ(get16(bytes, 8), c.method);
        EXPECT_EQ(get16(bytes, 26), c.name.size());
        EXPECT_EQ(get16(bytes, 28), 0);  // no extra field
        EXPECT_EQ(bytes.substr(30, c.name.size()), c.name);

        ko_zip_reader r;
        const char *reason = "";
        ASSERT_TRUE(ko_zip_open(&r, path.c_str(), &reason)) << reason;
        ASSERT_EQ(r.dir.entries.size(), 1u);
        const ko_zip_entry &e = r.dir.entries[0];
        EXPECT_EQ(e.name, c.name);
        // The low byte is the zip version, 20 for 2.0, and the high byte the host system.
        EXPECT_EQ(e.version_made_by & 0xff, 20);
        EXPECT_EQ(e.version_made_by >> 8, c.host);
        EXPECT_EQ(e.version_needed, c.version_needed);
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.external_attr, c.external_attr);
        EXPECT_EQ(e.uncompressed_size, c.read_back.size());
        // The CRC covers the uncompressed data, so for the raw row it must match the inflated text
        // and not the bytes passed in.
        EXPECT_EQ(e.crc32, (uint32_t)crc32(0, (const Bytef *)c.read_back.data(), (uInt)c.read_back.size()));
        if (c.read_back.empty()) {
            EXPECT_EQ(e.crc32, 0u);
        }
        // The central record repeats the local one.
        EXPECT_EQ(get32(bytes, 14), e.crc32);
        EXPECT_EQ(get32(bytes, 18), e.compressed_size);
        EXPECT_EQ(get32(bytes, 22), e.uncompressed_size);
        EXPECT_EQ(get16(bytes, 10), e.mod_time);
        EXPECT_EQ(get16(bytes, 12), e.mod_date);
        size_t len = 0;
        char *out = ko_zip_extract_to_heap(&r, 0, &len, &reason);
        ASSERT_NE(out, nullptr) << reason;
        EXPECT_EQ(std::string(out, len), c.read_back);
        // The extracted block belongs to the caller.
        free(out);
        ko_zip_close(&r);
        std::string listing;
        // An independent check: "-t" unpacks each entry and compares its CRC, and any complaint is
        // shown with the failure.
        EXPECT_EQ(run_tool({"unzip", "-tq", path}, &listing), 0) << listing;
    }
}

TEST(ZipWriter, OutsideReadersSeeModesAndHosts) {
    std::string dir = ko_test_make_temp_dir("ko_zip_py_");
    std::string path = dir + "/m.zip";
    ko_zip_archive zip;
    ko_zip_clear(&zip);
    ASSERT_TRUE(ko_zip_writer_begin_file(&zip, path.c_str(), 0));
    std::string big = text_of(3000);
    ASSERT_TRUE(ko_zip_writer_add_memory(&zip, "run", big.data(), big.size(), 9, 0100755, 3));
    ASSERT_TRUE(ko_zip_writer_add_memory(&zip, "README.txt", "hi\n", 3, 9, 0100644, 0));
    ASSERT_TRUE(ko_zip_writer_finish(&zip));
    ASSERT_TRUE(ko_zip_writer_close(&zip));
    std::string script = dir + "/check.py";
    spit(script,
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "assert z.testzip() is None\n"
         "for i in z.infolist():\n"
         "    print(i.filename, i.create_system, i.create_version, oct(i.external_attr >> 16), i.compress_type,"
         " len(z.read(i)))\n");
    std::string out;
    ASSERT_EQ(run_tool({"python3", script, path}, &out), 0);
    // The mode comes through for both hosts. "run" is deflated, method 8, and the three bytes of
    // "hi\n" are stored, method 0.
    EXPECT_EQ(out, "run 3 20 0o100755 8 3000\nREADME.txt 0 20 0o100644 0 3\n");
    ASSERT_EQ(run_tool({"zipinfo", path}, &out), 0);
    // The blanks are zipinfo's column padding and part of the match. "unx" and "fat" are its names
    // for hosts 3 and 0.
    EXPECT_NE(out.find("-rwxr-xr-x  2.0 unx     3000"), std::string::npos) << out;
    EXPECT_NE(out.find("-rw-r--r--  2.0 fat        3"), std::string::npos) << out;
}

TEST(ZipWriter, DosTimeAndDate) {
    struct row {
        int year, month, day, hour, minute, second;
        uint16_t time, date;
    };
    // The date packs the year since 1980 into 7 bits, then month and day, so 2107 is the last year
    // that fits. Seconds are held in steps of two: 59 becomes 29, which reads back as 58. Years
    // outside the range give 0 for both values.
    const row rows[] = {
        {1980, 1, 1, 0, 0, 0, 0, (1 << 5) | 1},
        {2026, 12, 26, 13, 47, 59, (13 << 11) | (47 << 5) | 29, (46 << 9) | (12 << 5) | 26},
        {2107, 12, 31, 23, 59, 58, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
        {1979, 12, 31, 23, 59, 59, 0, 0},
        {2108, 1, 1, 0, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        // struct tm counts years from 1900 and months from 0.
        tm.tm_year = r.year - 1900;
        tm.tm_mon = r.month - 1;
        tm.tm_mday = r.day;
        tm.tm_hour = r.hour;
        tm.tm_min = r.minute;
        tm.tm_sec = r.second;
        // Lets mktime work out daylight saving time for the date; the fields are local time.
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        // Starting at 1 proves that the zeros of the out-of-range rows were written.
        uint16_t dt = 1, dd = 1;
        ko_zip_dos_time(t, &dt, &dd);
        EXPECT_EQ(dt, r.time) << r.year;
        EXPECT_EQ(dd, r.date) << r.year;
    }
}

TEST(ZipWriter, HeapArchiveHoldsAtMost65535Entries) {
    ko_zip_archive zip;
    ko_zip_clear(&zip);
    ASSERT_TRUE(ko_zip_writer_begin_heap(&zip, 0, 0));
    // 65535 is the largest count the 16-bit fields of the end record can hold. Empty entries keep
    // the test quick, and the numbers serve as unique names.
    for (unsigned i = 0; i < 65535; i++) {
        char name[16];
        snprintf(name, sizeof(name), "%u", i);
        ASSERT_TRUE(ko_zip_writer_add_memory(&zip, name, "", 0, 0, 0100644, 3)) << i;
    }
    // The refusal must leave the archive able to finish with the entries it has.
    EXPECT_FALSE(ko_zip_writer_add_memory(&zip, "one more", "", 0, 0, 0100644, 3));
    void *block = nullptr;
    size_t size = 0;
    ASSERT_TRUE(ko_zip_writer_finish_heap(&zip, &block, &size));
    ASSERT_TRUE(ko_zip_writer_close(&zip));
    // The block is read after the writer was closed: finishing hands it over, and the caller frees
    // it.
    std::string bytes((const char *)block, size);
    free(block);
    // The end record takes the last 22 bytes, and its total entry count is at offset 10.
    EXPECT_EQ(get16(bytes, size - 22 + 10), 65535);
    std::string path = ko_test_make_temp_dir("ko_zip_heap_") + "/h.zip";
    spit(path, bytes);
    ko_zip_reader r;
    const char *reason = "";
    ASSERT_TRUE(ko_zip_open(&r, path.c_str(), &reason)) << reason;
    EXPECT_EQ(r.dir.entries.size(), 65535u);
    // Numbering began at 0, so the last accepted entry is "65534" and "one more" left no trace.
    EXPECT_EQ(r.dir.entries.back().name, "65534");
    ko_zip_close(&r);
}

TEST(ZipWriter, HeapArchiveKeepsReservedBytes) {
    ko_zip_archive zip;
    ko_zip_clear(&zip);
    ASSERT_TRUE(ko_zip_writer_begin_heap(&zip, 10, 4));
    ASSERT_TRUE(ko_zip_writer_add_memory(&zip, "x", "abcd", 4, 0, 0100644, 3));
    void *block = nullptr;
    size_t size = 0;
    ASSERT_TRUE(ko_zip_writer_finish_heap(&zip, &block, &size));
    ko_zip_writer_close(&zip);
    std::string bytes((const char *)block, size);
    free(block);
    // The first 10 bytes stay free for the caller and read as zero; the first local header follows
    // them.
    EXPECT_EQ(bytes.substr(0, 10), std::string(10, '\0'));
    EXPECT_EQ(get32(bytes, 10), 0x04034B50u);
    // Reserved bytes, local header with name and data, central record with name, end record: 10 +
    // 35 + 47 + 22 = 114.
    EXPECT_EQ(size, 10u + 30 + 1 + 4 + 46 + 1 + 22);
}

// ---- in place ----

static bool add_in_place(const std::string &path, const std::string &name, const std::string &data, int level = 9) {
    return ko_zip_add_mem_to_archive_file_in_place(path.c_str(), name.c_str(), data.data(), data.size(), nullptr, 0,
                                                   level, 0100644, 3);
}

TEST(ZipInPlace, AppendsKeepEarlierCentralRecords) {
    std::string path = ko_test_make_temp_dir("ko_zip_ip_") + "/p.zip";
    ASSERT_TRUE(add_in_place(path, "one.lua", text_of(2000)));
    ASSERT_TRUE(add_in_place(path, "two.png", text_of(100), 0));
    ko_zip_reader r;
    const char *reason = "";
    ASSERT_TRUE(ko_zip_open(&r, path.c_str(), &reason)) << reason;
    std::vector<std::string> before;
    // raw holds the bytes of the central record. They are copied because the reader is closed and
    // reused below.
    for (const ko_zip_entry &e : r.dir.entries) before.push_back(e.raw);
    ko_zip_close(&r);
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(add_in_place(path, "three.json", "{}"));
    ASSERT_TRUE(ko_zip_open(&r, path.c_str(), &reason)) << reason;
    ASSERT_EQ(r.dir.entries.size(), 3u);
    // Equal bytes include the offset of the local header, so the earlier entries have not moved
    // either.
    EXPECT_EQ(r.dir.entries[0].raw, before[0]);
    EXPECT_EQ(r.dir.entries[1].raw, before[1]);
    EXPECT_EQ(r.dir.entries[2].name, "three.json");
    std::string texts[] = {text_of(2000), text_of(100), "{}"};
    for (size_t i = 0; i < 3; i++) {
        size_t len = 0;
        char *out = ko_zip_extract_to_heap(&r, i, &len, &reason);
        ASSERT_NE(out, nullptr) << reason;
        EXPECT_EQ(std::string(out, len), texts[i]);
        free(out);
    }
    ko_zip_close(&r);
    EXPECT_EQ(run_tool({"unzip", "-tq", path}), 0);
}

TEST(ZipInPlace, RefusalsLeaveFilesAsTheyWere) {
    std::string dir = ko_test_make_temp_dir("ko_zip_ref_");
    // Not a zip archive: untouched.
    std::string text = dir + "/notes.zip";
    std::string original = "not a zip archive, just text\n" + text_of(300);
    spit(text, original);
    // The name and data are fine here, so the content of the existing file alone causes the
    // refusal.
    EXPECT_FALSE(add_in_place(text, "x.lua", "x = 1"));
    EXPECT_EQ(slurp(text), original);

    // A valid archive refuses bad names and levels without changing a byte.
    std::string zip = dir + "/z.zip";
    ASSERT_TRUE(add_in_place(zip, "a.lua", text_of(500)));
    std::string before = slurp(zip);
    EXPECT_FALSE(add_in_place(zip, "/abs.lua", "x"));
    EXPECT_FALSE(add_in_place(zip, "a\\b.lua", "x"));
    EXPECT_FALSE(add_in_place(zip, "c:b.lua", "x"));
    EXPECT_FALSE(add_in_place(zip, "dir/", "x"));
    EXPECT_FALSE(add_in_place(zip, "b.lua", "x", 11));
    // Raw data needs its size and CRC, which this call has no way to pass.
    EXPECT_FALSE(add_in_place(zip, "b.lua", "x", KO_ZIP_ALREADY_DEFLATED));
    // One comparison covers all six refusals above; a single changed byte from any of them would
    // show.
    EXPECT_EQ(slurp(zip), before);

    // A failed first add leaves no file behind.
    std::string fresh = dir + "/fresh.zip";
    EXPECT_FALSE(add_in_place(fresh, "bad:name", "x"));
    struct stat st;
    // The add would have had to create the file, so stat must fail afterwards.
    EXPECT_NE(stat(fresh.c_str(), &st), 0);
    std::string unwritable = dir + "/no/such/dir.zip";
    EXPECT_FALSE(add_in_place(unwritable, "a", "x"));
}

TEST(ZipInPlace, RefusesTheEntryPastTheLimit) {
    std::string dir = ko_test_make_temp_dir("ko_zip_lim_");
    ko_zip_archive zip;
    ko_zip_clear(&zip);
    std::string path = dir + "/full.zip";
    ASSERT_TRUE(ko_zip_writer_begin_file(&zip, path.c_str(), 0));
    // Filled through one open writer, which is much quicker than 65535 in-place adds that each
    // rewrite the directory.
    for (unsigned i = 0; i < 65535; i++) {
        char name[16];
        snprintf(name, sizeof(name), "%u", i);
        ASSERT_TRUE(ko_zip_writer_add_memory(&zip, name, "", 0, 0, 0100644, 3));
    }
    ASSERT_TRUE(ko_zip_writer_finish(&zip));
    ko_zip_writer_close(&zip);
    std::string before = slurp(path);
    EXPECT_FALSE(add_in_place(path, "more", "x"));
    EXPECT_EQ(slurp(path), before);
}

// A write function that fails once a given number of bytes went through it.
struct failing_sink {
    ko_zip_write_func inner;
    void *inner_opaque;
    // Bytes that may still pass before the failure.
    uint64_t budget;
};
// With 100 bytes left, a piece of 300 puts 150 into the file and returns 0. The budget then drops
// to 0, so later pieces fail as well and the fault does not heal by itself.
static size_t failing_write(void *opaque, uint64_t offset, const void *buf, size_t n) {
    failing_sink *s = (failing_sink *)opaque;
    if (n > s->budget) {
        // Half the piece gets out before the failure, as from a full disk.
        s->inner(s->inner_opaque, offset, buf, n / 2);
        s->budget = 0;
        return 0;
    }
    s->budget -= n;
    return s->inner(s->inner_opaque, offset, buf, n);
}

TEST(ZipInPlace, FailedAddLeavesAValidArchive) {
    std::string path = ko_test_make_temp_dir("ko_zip_fail_") + "/f.zip";
    ASSERT_TRUE(add_in_place(path, "first.lua", text_of(1000)));
    ASSERT_TRUE(add_in_place(path, "second.lua", text_of(1000)));

    // Incompressible data well past 64 KiB, cut off part way: the bytes written
    // before the failure lie past the archive's end.
    std::string noise(300000, '\0');
    uint32_t x = 12345;
    // The upper byte of each step is used because the low bits of such a generator repeat quickly.
    // The fixed start makes the data the same in each run.
    for (char &c : noise) c = (char)((x = x * 1103515245u + 12345u) >> 24);
    ko_zip_reader r;
    const char *reason = "";
    ASSERT_TRUE(ko_zip_open(&r, path.c_str(), &reason)) << reason;
    ko_zip_archive zip;
    ko_zip_clear(&zip);
    ASSERT_TRUE(ko_zip_writer_resume_from_reader(&zip, &r, path.c_str()));
    // Remembers the writer's own function and its argument, both to pass data on and to put them
    // back later. The budget of 250000 is below the 300000 bytes stored at level 0, so the add
    // must fail.
    failing_sink sink = {zip.write, zip.io_opaque, 250000};
    zip.write = failing_write;
    zip.io_opaque = &sink;
    EXPECT_FALSE(ko_zip_writer_add_memory(&zip, "noise.bin", noise.data(), noise.size(), 0, 0100644, 3));
    // Restored before finishing, since the central directory has to be written too and the sink,
    // with no budget left, would refuse it.
    zip.write = sink.inner;
    zip.io_opaque = sink.inner_opaque;
    ASSERT_TRUE(ko_zip_writer_finish(&zip));
    ASSERT_TRUE(ko_zip_writer_close(&zip));

    std::string out;
    EXPECT_EQ(run_tool({"unzip", "-tq", path}, &out), 0) << out;
    ASSERT_TRUE(ko_zip_open(&r, path.c_str(), &reason)) << reason;
    // The failed entry is not listed; the two earlier ones are still there, and both hold the same
    // text.
    ASSERT_EQ(r.dir.entries.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        size_t len = 0;
        char *data = ko_zip_extract_to_heap(&r, i, &len, &reason);
        ASSERT_NE(data, nullptr) << reason;
        EXPECT_EQ(std::string(data, len), text_of(1000));
        free(data);
    }
    ko_zip_close(&r);
    // A later add still works on it.
    EXPECT_TRUE(add_in_place(path, "third.lua", "x = 3"));
    EXPECT_EQ(run_tool({"unzip", "-tq", path}), 0);
}

// ---- building blocks: files from disk, entries copied from another archive ----



TEST(ZipWriter, DiskFilesAndCopiedEntries) {
    std::string dir = ko_test_make_temp_dir("ko_zip_disk_");
    std::string big = text_of(200000);  // several read pieces
    spit(dir + "/big.txt", big);
    spit(dir + "/small", "abc");
    spit(dir + "/empty", "");
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = 2020 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 17;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    // Gives the file a known modification time, which the entry's DOS time and date are compared
    // with below.
    struct timeval times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimes((dir + "/big.txt").c_str(), times), 0);

    std::string first = dir + "/first.zip";
    ko_zip_archive zip;
    ko_zip_clear(&zip);
    ASSERT_TRUE(ko_zip_writer_begin_file(&zip, first.c_str(), 0));
    EXPECT_TRUE(ko_zip_writer_add_disk_file(&zip, "big.txt", (dir + "/big.txt").c_str(), "note", 4, 9, 3));
    EXPECT_TRUE(ko_zip_writer_add_disk_file(&zip, "small", (dir + "/small").c_str(), nullptr, 0, 9, 3));
    EXPECT_TRUE(ko_zip_writer_add_disk_file(&zip, "empty", (dir + "/empty").c_str(), nullptr, 0, 9, 0));
    // A file that cannot be read and a name that is not allowed are both refused, yet the archive
    // goes on to finish with the three good entries.
    EXPECT_FALSE(ko_zip_writer_add_disk_file(&zip, "gone", (dir + "/no such file").c_str(), nullptr, 0, 9, 3));
    EXPECT_FALSE(ko_zip_writer_add_disk_file(&zip, "a:b", (dir + "/small").c_str(), nullptr, 0, 9, 3));
    ASSERT_TRUE(ko_zip_writer_finish(&zip));
    ASSERT_TRUE(ko_zip_writer_close(&zip));
    EXPECT_EQ(run_tool({"unzip", "-tq", first}), 0);

    ko_zip_reader r;
    const char *reason = "";
    ASSERT_TRUE(ko_zip_open(&r, first.c_str(), &reason)) << reason;
    ASSERT_EQ(r.dir.entries.size(), 3u);
    // Refers into the reader's entries, so it is good until the reader is closed or opened again.
    const ko_zip_entry &b = r.dir.entries[0];
    EXPECT_EQ(b.method, KO_ZIP_DEFLATED);
    EXPECT_LT(b.compressed_size, big.size() / 4);
    // Unlike adds from memory with a mode, an entry made from a disk file is expected without
    // attributes.
    EXPECT_EQ(b.external_attr, 0u);
    // 10:20:30 in DOS form; the 30 seconds are 15 steps of two.
    EXPECT_EQ(b.mod_time, (10 << 11) | (20 << 5) | 15);
    // 2020 is year 40 counted from 1980, and tm_mon 4 is May, the fifth month.
    EXPECT_EQ(b.mod_date, (40 << 9) | (5 << 5) | 17);
    // The entry comment is the last part of a central record.
    EXPECT_EQ(b.raw.substr(b.raw.size() - 4), "note");
    EXPECT_EQ(r.dir.entries[1].method, KO_ZIP_STORED);
    EXPECT_EQ(r.dir.entries[2].uncompressed_size, 0u);
    size_t len = 0;
    char *data = ko_zip_extract_to_heap(&r, 0, &len, &reason);
    ASSERT_NE(data, nullptr) << reason;
    EXPECT_EQ(std::string(data, len), big);
    free(data);

    // Copies keep every byte of the record but the offset.
    std::string second = dir + "/second.zip";
    ko_zip_clear(&zip);
    ASSERT_TRUE(ko_zip_writer_begin_file(&zip, second.c_str(), 0));
    // Puts something in front of the copies, so that each must get another offset than in its
    // source archive.
    ASSERT_TRUE(ko_zip_writer_add_memory(&zip, "first", "shifts the offsets", 18, 0, 0100644, 3));
    for (size_t i = 0; i < 3; i++) ASSERT_TRUE(ko_zip_writer_copy_entry(&zip, &r, i)) << i;
    // The source has entries 0 to 2; an index past the end is refused and the archive stays
    // usable.
    EXPECT_FALSE(ko_zip_writer_copy_entry(&zip, &r, 3));
    std::vector<std::string> raws;
    // Saved before the reader is closed and reused for the streamed archive.
    for (const ko_zip_entry &e : r.dir.entries) raws.push_back(e.raw);
    ko_zip_close(&r);

    // Entries with data descriptors, from a writer that could not seek back.
    std::string streamed = dir + "/streamed.zip";
    std::string script = dir + "/stream.py";
    // Sink offers neither tell nor seek, which makes python's zipfile write the CRC and sizes
    // after the data instead of going back to the header.
    spit(script,
         "import sys, zipfile\n"
         "class Sink:\n"
         "    def __init__(self, f): self.f = f\n"
         "    def write(self, b): return self.f.write(b)\n"
         "    def flush(self): self.f.flush()\n"
         "with open(sys.argv[1], 'wb') as f:\n"
         "    with zipfile.ZipFile(Sink(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "        with z.open('streamed.txt', 'w') as e: e.write(b'streamed ' * 100)\n");
    ASSERT_EQ(run_tool({"python3", script, streamed}), 0);
    ASSERT_TRUE(ko_zip_open(&r, streamed.c_str(), &reason)) << reason;
    ASSERT_EQ(r.dir.entries.size(), 1u);
    // Bit 3 marks an entry with a data descriptor. Checked first, as the copy below would
    // otherwise not cover that case.
    EXPECT_TRUE(r.dir.entries[0].flags & 8);
    ASSERT_TRUE(ko_zip_writer_copy_entry(&zip, &r, 0));
    ko_zip_close(&r);
    ASSERT_TRUE(ko_zip_writer_finish(&zip));
    ASSERT_TRUE(ko_zip_writer_close(&zip));

    std::string out;
    EXPECT_EQ(run_tool({"unzip", "-tq", second}, &out), 0) << out;
    ASSERT_TRUE(ko_zip_open(&r, second.c_str(), &reason)) << reason;
    ASSERT_EQ(r.dir.entries.size(), 5u);
    for (size_t i = 0; i < 3; i++) {
        // Shifted by one, since "first" is entry 0 of the second archive.
        const std::string &raw = r.dir.entries[i + 1].raw;
        // The local header offset takes bytes 42 to 45 of a central record. What lies before and
        // after, including the name and comment, must be unchanged.
        EXPECT_EQ(raw.substr(0, 42), raws[i].substr(0, 42)) << i;
        EXPECT_EQ(raw.substr(46), raws[i].substr(46)) << i;
        EXPECT_NE(r.dir.entries[i + 1].local_header_offset, get32(raws[i], 42)) << i;
    }
    data = ko_zip_extract_to_heap(&r, 1, &len, &reason);
    ASSERT_NE(data, nullptr) << reason;
    EXPECT_EQ(std::string(data, len), big);
    free(data);
    // Entry 4 follows "first" and the three copies. Reading it shows that the streamed data
    // survived the copy.
    data = ko_zip_extract_to_heap(&r, 4, &len, &reason);
    ASSERT_NE(data, nullptr) << reason;
    std::string streamed_text;
    for (int i = 0; i < 100; i++) streamed_text += "streamed ";
    EXPECT_EQ(std::string(data, len), streamed_text);
    free(data);
    ko_zip_close(&r);
}

// ---- appending through one open archive ----

// The archive with every local header's and central record's time and date zeroed,
// so archives written a second apart compare equal; empty when the layout is broken.
static std::string without_times(std::string zip) {
    size_t at = 0;
    while (at + 30 <= zip.size() && get32(zip, at) == 0x04034B50u) {
        // Time and date, two bytes each, are at 10 in a local header and at 12 in a central
        // record.
        memset(&zip[at + 10], 0, 4);
        // Steps over the fixed 30 bytes, the name, the extra field and the data: a stored "ab"
        // named "ab" without an extra field takes 34 bytes.
        at += 30 + get16(zip, at + 26) + get16(zip, at + 28) + get32(zip, at + 18);
    }
    while (at + 46 <= zip.size() && get32(zip, at) == 0x02014B50u) {
        memset(&zip[at + 12], 0, 4);
        // Central records carry no data, but have a comment after the name and the extra field.
        at += 46 + get16(zip, at + 28) + get16(zip, at + 30) + get16(zip, at + 32);
    }
    // Exactly one end record without a comment must remain. Stray bytes between the parts or after
    // the end give the empty string.
    return at + 22 == zip.size() && get32(zip, at) == 0x06054B50u ? zip : std::string();
}

// One add to be made in both ways; the test supplies the same host and no comment for each.
struct entry_row {
    std::string name, data;
    int level;
    uint16_t mode;
};

// One appender over many entries writes what one in-place add per entry writes, on a
// new archive and on one that already holds entries.
TEST(ZipAppender, SameBytesAsOneInPlaceAddPerEntry) {
    // Mixes deflated, stored and empty data, a directory, an executable mode and a non-ASCII name,
    // so the two ways of adding are compared on each path.
    std::vector<entry_row> rows = {
        {"main.lua", text_of(3000), 9, 0100644},   {"empty.txt", "", 9, 0100644},
        {"ab", "ab", 9, 0100644},                  {"img/sprite.png", text_of(500), 0, 0100644},
        {"img/", "", 0, 040755},                   {"bin/game", text_of(70000), 6, 0100755},
        {"\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9.txt", "utf", 9, 0100644},
    };
    // Many small entries make the central directory grow over a long run of adds.
    for (size_t i = 0; i < 300; i++) rows.push_back({"many/" + std::to_string(i) + ".lua", text_of(40 + i), 9, 0100644});
    for (int existing : {0, 2}) {
        std::string dir = ko_test_make_temp_dir("ko_zip_app_");
        std::string one_by_one = dir + "/in_place.zip", appended = dir + "/appended.zip";
        for (int k = 0; k < existing; k++)
            for (const std::string &p : {one_by_one, appended})
                ASSERT_TRUE(add_in_place(p, "first" + std::to_string(k) + ".lua", text_of(100 + k)));
        for (const entry_row &r : rows)
            ASSERT_TRUE(ko_zip_add_mem_to_archive_file_in_place(one_by_one.c_str(), r.name.c_str(), r.data.data(),
                                                                r.data.size(), nullptr, 0, r.level, r.mode, 3))
                << r.name;
        ko_zip_appender a;
        // The appender stays open over the whole loop, and ko_zip_appender_close completes the
        // archive.
        ko_zip_appender_init(&a, appended);
        for (const entry_row &r : rows)
            ASSERT_TRUE(ko_zip_appender_add(&a, r.name.c_str(), r.data.data(), r.data.size(), nullptr, 0, r.level,
                                            r.mode, 3))
                << r.name << ": " << a.error;
        ASSERT_TRUE(ko_zip_appender_close(&a)) << a.error;
        std::string expected = without_times(slurp(one_by_one));
        // Two broken archives would both come back empty and compare equal, so this has to be
        // ruled out first.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(without_times(slurp(appended)), expected) << "existing entries: " << existing;
        EXPECT_EQ(run_tool({"unzip", "-tq", appended}), 0);
    }
}

// Failed adds say why, with the path; an archive that got no entry is not left, one
// that got entries is finished and stays valid.
TEST(ZipAppender, FailuresSayWhy) {
    std::string dir = ko_test_make_temp_dir("ko_zip_why_");
    spit(dir + "/notes.zip", "just text\n");
    struct row {
        std::string path, name, reason;
    };
    const row rows[] = {
        {dir + "/missing/a.zip", "a.lua", "cannot create " + dir + "/missing/a.zip: No such file or directory"},
        {dir + "/notes.zip", "a.lua", dir + "/notes.zip is not a zip archive: "},
        {dir + "/b.zip", "level:1.lua", "zip entry names cannot hold \":\": level:1.lua"},
        {dir + "/c.zip", "/abs.lua", "zip entry names cannot begin with \"/\": /abs.lua"},
        {dir + "/c.zip", "a\\b.lua", "zip entry names cannot hold \"\\\": a\\b.lua"},
    };
    for (const row &r : rows) {
        ko_zip_appender a;
        ko_zip_appender_init(&a, r.path);
        EXPECT_FALSE(ko_zip_appender_add(&a, r.name.c_str(), "x = 1", 5, nullptr, 0, 9, 0100644, 0)) << r.name;
        // Compares the beginning alone, because the text after "is not a zip archive: " is left
        // open by the row.
        EXPECT_EQ(a.error.substr(0, r.reason.size()), r.reason);
        // Closing reports the earlier failure again, so a caller that checks just the close still
        // learns of it.
        EXPECT_FALSE(ko_zip_appender_close(&a));
    }
    EXPECT_EQ(slurp(dir + "/notes.zip"), "just text\n");
    struct stat st;
    EXPECT_NE(stat((dir + "/b.zip").c_str(), &st), 0);

    ko_zip_appender a;
    ko_zip_appender_init(&a, dir + "/d.zip");
    ASSERT_TRUE(ko_zip_appender_add(&a, "good.lua", "x = 1", 5, nullptr, 0, 9, 0100644, 0));
    EXPECT_FALSE(ko_zip_appender_add(&a, "bad:name", "x", 1, nullptr, 0, 9, 0100644, 0));
    // False because of the bad name, although the archive itself is finished and holds "good.lua".
    EXPECT_FALSE(ko_zip_appender_close(&a));
    std::string out;
    // "-Z1" lists bare names, one per line, so the whole output can be compared.
    EXPECT_EQ(run_tool({"unzip", "-Z1", dir + "/d.zip"}, &out), 0);
    EXPECT_EQ(out, "good.lua\n");
}

// Non-ASCII names carry the UTF-8 flag in both headers and read back as the same text
// outside; ASCII names (and names that are not UTF-8) carry no flag.
TEST(ZipWriter, Utf8FlagOnNonAsciiNames) {
    struct row {
        std::string name;
        uint16_t flags;
    };
    // 0x800 is bit 11 of the flags, which declares the name to be UTF-8. The byte \xfc cannot
    // occur in UTF-8, so the last name must go without it.
    const row rows[] = {
        {"\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9.txt", 0x800},
        {"\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.lua", 0x800},
        {"plain/ascii.txt", 0},
        {"latin1-\xfc.txt", 0},
    };
    for (const row &r : rows) {
        std::string path = ko_test_make_temp_dir("ko_zip_utf8_") + "/n.zip";
        // Made on MS-DOS, as in data.pak and the Windows packages.
        ASSERT_TRUE(ko_zip_add_mem_to_archive_file_in_place(path.c_str(), r.name.c_str(), "hello", 5, nullptr, 0, 9,
                                                            0100644, 0));
        std::string bytes = slurp(path);
        EXPECT_EQ(get16(bytes, 6), r.flags) << r.name;
        // The offset of the central directory is at 16 in the 22-byte end record, hence 6 bytes
        // before the end of the file.
        size_t cd = get32(bytes, bytes.size() - 6);
        // The flags are at 8 in a central record but at 6 in a local header.
        EXPECT_EQ(get16(bytes, cd + 8), r.flags) << r.name;
        // The remaining checks compare names as UTF-8 text, which the rows without the flag do not
        // promise.
        if (!r.flags) continue;
        std::string out;
        EXPECT_EQ(run_tool({"python3", "-c",
                            "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).namelist()[0]"
                            ".encode('utf-8'))",
                            path},
                           &out),
                  0);
        EXPECT_EQ(out, r.name);
        // The tool inherits this setting through fork. In a UTF-8 locale unzip prints the name as
        // it is, which the search below needs.
        setenv("LC_ALL", "C.UTF-8", 1);
        EXPECT_EQ(run_tool({"unzip", "-l", path}, &out), 0);
        unsetenv("LC_ALL");
        EXPECT_NE(out.find(" " + r.name + "\n"), std::string::npos) << out;
        // The engine's reader finds it by that name, its data after the extra field.
        ko_zip_reader zr;
        const char *reason = "";
        ASSERT_TRUE(ko_zip_open(&zr, path.c_str(), &reason)) << reason;
        long i = ko_zip_locate(&zr, r.name.c_str());
        ASSERT_GE(i, 0);
        size_t len = 0;
        char *data = ko_zip_extract_to_heap(&zr, (size_t)i, &len, &reason);
        // If the extraction fails, the reason takes the place of the data and appears in the
        // failure message.
        EXPECT_EQ(data ? std::string(data, len) : std::string(reason), "hello");
        free(data);
        ko_zip_close(&zr);
    }
}
