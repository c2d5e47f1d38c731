/*
 * Checks how resources are read from zip archives, from loose files and from SDL streams. A Python
 * script writes the archives once into a shared temporary directory before the first test; after
 * that the tests only read them, so they can run in any order. Each test opens its own package and
 * closes it again, while two small helpers turn the returned buffers, lengths and messages into
 * plain values and free them. The tests go from intact archives to ones that fail to open, then to
 * entries that fail to read, and end with the rule that chooses between archive and disk.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko_package.h"
#include "ko_test_host.h"

// POSIX leaves this declaration to the program. Passing it on gives the child the same PATH and
// other settings as the test.
extern char **environ;

// Set once by SetUpTestSuite and only read after that.
static std::string fixtures;

// An unreadable file comes back empty. The one comparison that uses this expects a large entry, so
// it would still fail.
static std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// A failed ASSERT leaves only this function; the calling test carries on without the file.
static void spit(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

class Package : public ::testing::Test {
  protected:
    // Runs once for the whole suite, not before each test, so no test may change the archives.
    static void SetUpTestSuite() {
        fixtures = ko_test_make_temp_dir("korvan_pak_");
        std::string script = std::string(KO_TEST_DIR) + "/make_fixtures.py";
        // The pointers borrow script and fixtures, which both outlive the spawn.
        const char *argv[] = {"python3", script.c_str(), fixtures.c_str(), nullptr};
        pid_t pid;
        // posix_spawnp returns the error number itself, with 0 for success. Whether the script
        // worked is known only from the exit status below.
        ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, (char *const *)argv, environ), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fixture script failed";
    }
    // Returns a new string each time, so callers keep it in a variable before taking its c_str().
    static std::string fx(const char *name) { return fixtures + "/" + name; }
};

// ok is kept apart from data because an empty entry is a successful read with no bytes.
struct read_result {
    bool ok;
    std::string data;
    std::string message;
};

// Reads one entry and takes over both heap blocks, data and message, which the caller of the C
// function has to free.
static read_result read_entry(ko_package *pkg, const char *name) {
    int len = -1;
    char *err = nullptr;
    char *data = ko_read_package_resource(pkg, name, &len, &err);
    // The string is built from len and not up to a zero byte, so binary entries keep their full
    // length. len is looked at only when there is data.
    read_result r{data != nullptr, data ? std::string(data, (size_t)len) : "", err ? err : ""};
    if (data) {
        // A successful read must not leave a message behind, or a caller that frees it only on
        // failure would leak it.
        EXPECT_EQ(err, nullptr);
    }
    free(data);
    free(err);
    return r;
}

TEST_F(Package, EntriesComeOutWholeAndExact) {
    char *err = nullptr;
    std::string path = fx("good.zip");
    ko_package *pkg = ko_open_package(path.c_str(), &err);
    ASSERT_NE(pkg, nullptr) << (err ? err : "");
    EXPECT_EQ(err, nullptr);

    std::string lines;
    // This has to stay the same text that the fixture script stores, to the byte.
    for (int i = 0; i < 400; i++) lines += "line " + std::to_string(i) + " of a module that compresses well\n";
    EXPECT_EQ(read_entry(pkg, "stored.txt").data, "hello stored\n");
    EXPECT_EQ(read_entry(pkg, "deflated.lua").data, lines);
    // Only the length is checked here; the next test compares the content.
    EXPECT_EQ(read_entry(pkg, "noise.bin").data.size(), 200000u);
    EXPECT_EQ(read_entry(pkg, "dir/x").data, "x in dir");
    // Names that differ only in case are separate entries.
    EXPECT_EQ(read_entry(pkg, "Readme.txt").data, "upper");
    EXPECT_EQ(read_entry(pkg, "readme.txt").data, "lower");

    // An empty entry must come back as a non-null buffer of length 0, since null means failure.
    for (const char *empty : {"empty.txt", "empty_deflated.txt"}) {
        read_result r = read_entry(pkg, empty);
        EXPECT_TRUE(r.ok) << empty;
        EXPECT_EQ(r.data.size(), 0u) << empty;
    }

    read_result wrong_case = read_entry(pkg, "STORED.TXT");
    EXPECT_FALSE(wrong_case.ok);
    // An entry that is not there gives the message without a reason, unlike the damaged entries
    // further down.
    EXPECT_EQ(wrong_case.message, "unable to read entry STORED.TXT from package " + path);

    // Only the full, exact name of an entry exists. "dir" does not, although "dir/x" lies below
    // it, nor does a name cut short, one with a slash added, or the empty name.
    struct {
        const char *name;
        bool exists;
    } probes[] = {
        {"dir/x", true}, {"dir", false}, {"dir/", false}, {"Readme.txt", true},
        {"README.TXT", false}, {"stored.tx", false}, {"stored.txt/", false}, {"", false},
    };
    for (auto &p : probes) EXPECT_EQ(ko_package_resource_exists(pkg, p.name), p.exists) << p.name;
    EXPECT_FALSE(read_entry(pkg, "dir").ok);
    ko_close_package(pkg);
}

TEST_F(Package, NoiseEntryMatchesPython) {
    // Cross-check a large deflated entry against python's own reading of it.
    std::string out = fixtures + "/noise_from_python.bin";
    std::string code = "import zipfile,sys; open(sys.argv[2],'wb').write(zipfile.ZipFile(sys.argv[1]).read('noise.bin'))";
    std::string zip = fx("good.zip");
    // With -c Python puts "-c" in sys.argv[0], so the archive is argv[1] and the output file
    // argv[2].
    const char *argv[] = {"python3", "-c", code.c_str(), zip.c_str(), out.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, (char *const *)argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char *err = nullptr;
    ko_package *pkg = ko_open_package(zip.c_str(), &err);
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(read_entry(pkg, "noise.bin").data, slurp(out));
    ko_close_package(pkg);
}

// Damage to the archive's structure has to be found on opening, with a null package and a message.
// Only the two unsupported kinds add a reason to it.
TEST_F(Package, BrokenArchivesFailToOpen) {
    struct {
        const char *file;
        const char *suffix;  // after "unable to open file <path>"
    } cases[] = {
        {"truncated.zip", ""},
        {"truncated_tail.zip", ""},
        {"cd_past_end.zip", ""},
        {"cd_too_long.zip", ""},
        {"cd_cut.zip", ""},
        {"name_past_end.zip", ""},
        {"not_a_zip.zip", ""},
        {"tiny.zip", ""},
        {"missing.zip", ""},
        {"zip64.zip", ": zip64 archives are not supported"},
        {"multidisk.zip", ": multi-disk archives are not supported"},
    };
    for (auto &c : cases) {
        std::string path = fx(c.file);
        char *err = nullptr;
        ko_package *pkg = ko_open_package(path.c_str(), &err);
        EXPECT_EQ(pkg, nullptr) << c.file;
        // Has to stop the test here, because building a std::string from null is undefined.
        ASSERT_NE(err, nullptr) << c.file;
        EXPECT_EQ(std::string(err), "unable to open file " + path + c.suffix) << c.file;
        free(err);
        // pkg is null at this point, so the loop also requires that closing a null package does
        // nothing harmful.
        ko_close_package(pkg);
    }
    // A directory is not an archive either.
    char *err = nullptr;
    EXPECT_EQ(ko_open_package(fixtures.c_str(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "unable to open file " + fixtures);
    free(err);
}

// These archives open normally, since the lie concerns one entry and shows only when that entry is
// read. The message then ends in a colon and the reason.
TEST_F(Package, LyingEntriesFailToRead) {
    struct {
        const char *file;
        const char *entry;
        const char *reason;
    } cases[] = {
        {"uncompressed_size_too_big.zip", "deflated.lua", "entry inflates to a size other than the recorded one"},
        {"uncompressed_size_too_small.zip", "deflated.lua", "entry inflates to a size other than the recorded one"},
        {"uncompressed_size_huge.zip", "deflated.lua", "entry claims an impossible size"},
        {"compressed_size_past_end.zip", "deflated.lua", "entry data runs past the end of the archive"},
        {"local_offset_wrong.zip", "deflated.lua", "bad local header"},
        {"bad_crc.zip", "stored.txt", "entry fails its checksum"},
        // 2.7 MB recorded as 2.5 GiB: refused on the recorded size, before inflating
        {"huge_entry.zip", "main.lua", "entry too large"},
        // what this reader cannot decode, named
        {"methods.zip", "main.lua", "encrypted entries are not supported"},
        {"methods.zip", "bzip2.lua", "unsupported compression method"},
        {"methods.zip", "lzma.lua", "unsupported compression method"},
        {"methods.zip", "deflate64.lua", "unsupported compression method"},
    };
    for (auto &c : cases) {
        std::string path = fx(c.file);
        char *err = nullptr;
        ko_package *pkg = ko_open_package(path.c_str(), &err);
        // The message is printed only if there is one, as streaming a null char pointer is not
        // allowed.
        ASSERT_NE(pkg, nullptr) << c.file << ": " << (err ? err : "");
        read_result r = read_entry(pkg, c.entry);
        EXPECT_FALSE(r.ok) << c.file;
        EXPECT_EQ(r.message, std::string("unable to read entry ") + c.entry + " from package " + path + ": " + c.reason)
            << c.file;
        // The archive's other entries are still readable.
        EXPECT_EQ(read_entry(pkg, "dir/x").data, "x in dir") << c.file;
        ko_close_package(pkg);
    }
}

TEST_F(Package, ASizeLimitIsJudgedOnTheRecordedSize) {
    std::string path = fx("good.zip");
    char *err = nullptr;
    ko_package *pkg = ko_open_package(path.c_str(), &err);
    ASSERT_NE(pkg, nullptr);
    // The limits below are taken from the actual length, so the test holds if the fixture's text
    // changes.
    size_t whole = read_entry(pkg, "deflated.lua").data.size();
    ASSERT_GT(whole, 1000u);
    // The limit is inclusive: "hello stored\n" has 13 bytes, so 13 reads it and 12 refuses it. An
    // empty entry passes even with a limit of 0.
    struct {
        const char *entry;
        size_t limit;
        const char *reason;  // null: read whole
    } cases[] = {
        {"deflated.lua", whole, nullptr},
        {"deflated.lua", whole - 1, "entry too large"},
        {"stored.txt", 13, nullptr},
        {"stored.txt", 12, "entry too large"},
        {"empty.txt", 0, nullptr},
    };
    for (auto &c : cases) {
        // 99 is a value no case expects, so a length left untouched is noticed; a refusal must set
        // it to 0.
        size_t len = 99;
        const char *reason = nullptr;
        char *data = ko_zip_extract_to_heap_within(&pkg->zip, (size_t)ko_zip_locate(&pkg->zip, c.entry), c.limit, &len,
                                                   &reason);
        if (c.reason) {
            EXPECT_EQ(data, nullptr) << c.entry << " within " << c.limit;
            EXPECT_STREQ(reason, c.reason) << c.entry << " within " << c.limit;
            EXPECT_EQ(len, 0u);
        } else {
            ASSERT_NE(data, nullptr) << c.entry << " within " << c.limit << ": " << reason;
            // The successful cases use the entry's exact size as the limit, so the two must be
            // equal.
            EXPECT_EQ(len, c.limit) << c.entry;
        }
        free(data);
    }
    ko_close_package(pkg);
}

// An archive with nothing in it is valid: it opens, and every lookup in it fails in the ordinary
// way.
TEST_F(Package, ArchiveWithoutEntries) {
    std::string path = fx("no_entries.zip");
    char *err = nullptr;
    ko_package *pkg = ko_open_package(path.c_str(), &err);
    ASSERT_NE(pkg, nullptr);
    EXPECT_FALSE(ko_package_resource_exists(pkg, "main.lua"));
    EXPECT_FALSE(read_entry(pkg, "main.lua").ok);
    ko_close_package(pkg);
}

// ---- the host's resource rule ----

static read_result read_project(ko_package *pkg, const std::string &dir, const std::string &name) {
    // Works like read_entry, but pkg may be null, and then names are looked up under dir.
    int len = -1;
    char *err = nullptr;
    char *data = ko_read_project_resource(pkg, dir.c_str(), name.c_str(), &len, &err);
    read_result r{data != nullptr, data ? std::string(data, (size_t)len) : "", err ? err : ""};
    if (data) {
        EXPECT_EQ(err, nullptr);
    }
    free(data);
    free(err);
    return r;
}

TEST_F(Package, WithAnArchivePlainNamesNeverReachTheDisk) {
    std::string dir = ko_test_make_temp_dir("korvan_res_");
    // One name exists only on disk and the other in both places with different text, so the
    // content tells which source was used.
    spit(dir + "/only_on_disk.txt", "disk");
    spit(dir + "/stored.txt", "the disk copy");
    std::string zip = fx("good.zip");
    char *err = nullptr;
    ko_package *pkg = ko_open_package(zip.c_str(), &err);
    ASSERT_NE(pkg, nullptr);

    EXPECT_EQ(read_project(pkg, dir, "stored.txt").data, "hello stored\n");
    read_result r = read_project(pkg, dir, "only_on_disk.txt");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "unable to read entry only_on_disk.txt from package " + zip);
    // Paths that would leave the project on disk are just names the archive lacks.
    r = read_project(pkg, dir, "../" + dir.substr(dir.rfind('/') + 1) + "/only_on_disk.txt");
    // The path leads out of the project directory and back into it, to a file that does exist. A
    // success here would mean that the disk had been searched.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("unable to read entry ", 0), 0u) << r.message;
    // "@" names a file of the file system, archive or not.
    EXPECT_EQ(read_project(pkg, dir, "@" + dir + "/only_on_disk.txt").data, "disk");
    ko_close_package(pkg);

    // Without the archive, plain names are files under the project directory.
    EXPECT_EQ(read_project(nullptr, dir, "stored.txt").data, "the disk copy");
    EXPECT_EQ(read_project(nullptr, dir, "only_on_disk.txt").data, "disk");
}

TEST_F(Package, LooseFilesAreRegularFilesOfIntSize) {
    std::string dir = ko_test_make_temp_dir("korvan_res_");
    spit(dir + "/empty.txt", "");
    std::string big(300000, 'b');
    spit(dir + "/big.bin", big);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/dir.lua").c_str(), 0755), 0);
    // Sparse: takes no space, but its size is past the int range.
    std::string huge = dir + "/huge.bin";
    spit(huge, "");
    // The cast comes before the addition, because INT_MAX + 10 would overflow in int.
    ASSERT_EQ(truncate(huge.c_str(), (off_t)INT_MAX + 10), 0);

    read_result r = read_project(nullptr, dir, "empty.txt");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data.size(), 0u);
    EXPECT_EQ(read_project(nullptr, dir, "big.bin").data, big);

    // Two directories, one of them named like a script, a file that is too large and one that is
    // absent all give the same message.
    for (const char *name : {"sub", "dir.lua", "huge.bin", "missing.txt"}) {
        r = read_project(nullptr, dir, name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.message, "unable to read file " + dir + "/" + name) << name;
    }
    r = read_project(nullptr, dir, "@" + dir + "/sub");
    EXPECT_FALSE(r.ok);
    // The "@" only selects the file system and is not part of the path in the message.
    EXPECT_EQ(r.message, "unable to read file " + dir + "/sub");

    // The message is cut to the 1023 characters of its buffer.
    std::string long_name(2000, 'n');
    r = read_project(nullptr, dir, long_name);
    EXPECT_FALSE(r.ok);
    // A buffer of 1024 bytes leaves 1023 for text beside the closing zero. The name alone has
    // 2,000 characters, so the cut falls inside it.
    EXPECT_EQ(r.message.size(), 1023u);
    EXPECT_EQ(r.message, ("unable to read file " + dir + "/" + long_name).substr(0, 1023));
}

// The expected size comes from outside the stream and may be wrong. Too few bytes make the read
// fail, while an unknown or zero size means reading on to the end.
TEST_F(Package, StreamsThatEndEarlyAreFailedReads) {
    std::string bytes(5000, 'q');
    struct {
        int64_t expected;
        bool ok;
    } cases[] = {
        {5000, true},   // the size the file system reported
        {-1, true},     // unknown size: the buffer grows from 1024
        {0, true},      // a reported 0 can still hold data
        {5001, false},  // one byte short
        {20000, false},
    };
    for (auto &c : cases) {
        // SDL reads straight from this memory without copying it, so bytes has to outlive the
        // stream.
        SDL_RWops *rw = SDL_RWFromConstMem(bytes.data(), (int)bytes.size());
        ASSERT_NE(rw, nullptr);
        int len = -1;
        char *err = nullptr;
        char *data = ko_read_resource_stream(rw, c.expected, "some/file", &len, &err);
        EXPECT_EQ(data != nullptr, c.ok) << c.expected;
        if (c.ok) {
            EXPECT_EQ(std::string(data, (size_t)len), bytes) << c.expected;
        } else {
            // Stops before the comparison if no message was set. The name appears in it just as it
            // was passed in, as the stream itself knows no path.
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(err, "unable to read file some/file");
        }
        free(data);
        free(err);
    }
}
