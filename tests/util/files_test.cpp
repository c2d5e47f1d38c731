// File helpers: reading, writing, directories, and the messages of their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ko_test_host.h"
#include "ko_util.h"

// Tests the file helpers on a real file system: their results, what they leave on disk, and the
// exact text they print to standard error when they fail. slurp and spit go through standard
// streams instead of the helpers, so an error in a helper cannot cancel itself out by reading back
// what it wrote. Each test has its own temporary directory, and a FIFO and device files bring
// about failures that plain files cannot.
static std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The stream closes when the function returns, so the bytes can be read by whatever the test calls
// next.
static void spit(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

class Files : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = ko_test_make_temp_dir("korvan_files_"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Files, ReadFileReturnsBytesWithNul) {
    // The explicit length keeps the constructor from stopping at the NUL after "ab".
    std::string bytes("ab\0cd\n", 6);
    spit(dir + "/data.bin", bytes);
    // A value that no case expects, so a call that leaves len unset is noticed.
    size_t len = 99;
    char *buf = ko_read_file((dir + "/data.bin").c_str(), &len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::string(buf, len), bytes);
    // One more byte than len counts is allocated and set to 0, so text can be used as a C string.
    // The buffer belongs to the caller, who frees it with free.
    EXPECT_EQ(buf[len], 0);
    free(buf);
    // The length out is optional.
    buf = ko_read_file((dir + "/data.bin").c_str(), nullptr);
    ASSERT_NE(buf, nullptr);
    free(buf);
}

TEST_F(Files, ReadEmptyFile) {
    spit(dir + "/empty", "");
    size_t len = 99;
    char *buf = ko_read_file((dir + "/empty").c_str(), &len);
    // An empty file is a success: the buffer holds just the terminator, and a null pointer is kept
    // for failures.
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf[0], 0);
    free(buf);
}

TEST_F(Files, ReadFailures) {
    std::string missing = dir + "/missing.txt";
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "Error: unable to open file " + missing + "\n"},
        // A FIFO would block the open and has no size; a directory and a device
        // have no size worth trusting either.
        {fifo, "Error: unable to read file " + fifo + "\n"},
        {dir, "Error: unable to read file " + dir + "\n"},
        {"/dev/zero", "Error: unable to read file /dev/zero\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        size_t len = 99;
        testing::internal::CaptureStderr();
        char *buf = ko_read_file(c.path.c_str(), &len);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(buf, nullptr);
        // Does nothing for the expected null; it releases the buffer if the expectation above did
        // not hold.
        free(buf);
        // A failure has to overwrite the 99, so a caller that looks at the length alone sees no
        // bytes.
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(err, c.message);
    }
}

TEST_F(Files, WriteTextAndBinary) {
    std::string text = dir + "/out.txt";
    ASSERT_TRUE(ko_write_text_file(text.c_str(), "line 1\nline 2\n"));
    EXPECT_EQ(slurp(text), "line 1\nline 2\n");
    // Rewriting truncates.
    ASSERT_TRUE(ko_write_text_file(text.c_str(), "x"));
    EXPECT_EQ(slurp(text), "x");
    // Writing nothing still creates the file, or empties an existing one.
    ASSERT_TRUE(ko_write_text_file(text.c_str(), ""));
    EXPECT_TRUE(ko_file_exists(text.c_str()));
    EXPECT_EQ(slurp(text), "");

    std::string bin = dir + "/out.bin";
    // NULs, 0xff and a newline: a writer that used the string length would stop at once, and one
    // in text mode could alter the newline on some platforms.
    const unsigned char bytes[] = {0, 1, 0xff, 0, '\n', 7};
    ASSERT_TRUE(ko_write_bin_file(bin.c_str(), bytes, sizeof(bytes)));
    EXPECT_EQ(slurp(bin), std::string((const char *)bytes, sizeof(bytes)));
}

TEST_F(Files, WriteFailures) {
    spit(dir + "/plain", "x");
    // Missing parent directories are not created; the write fails instead.
    std::string under_missing = dir + "/no/such/dir/f.txt";
    // Here a regular file stands where the path needs a directory.
    std::string under_file = dir + "/plain/f.txt";
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {under_missing, "Error: unable to create file " + under_missing + "\n"},
        {under_file, "Error: unable to create file " + under_file + "\n"},
        // The open works and the bytes fail when they are flushed.
        {"/dev/full", "Error writing to file /dev/full\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        bool text_ok = ko_write_text_file(c.path.c_str(), "hello");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(text_ok);
        EXPECT_EQ(err, c.message);
        // The capture starts afresh, so the binary writer's message is compared on its own; it
        // must match the text writer's word for word.
        testing::internal::CaptureStderr();
        bool bin_ok = ko_write_bin_file(c.path.c_str(), "hello", 5);
        err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(bin_ok);
        EXPECT_EQ(err, c.message);
    }
}

TEST_F(Files, WriteIntoUnwritableDirectory) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    std::string locked = dir + "/locked";
    // Mode 0500 lets the owner list and enter the directory but not create anything in it.
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    std::string path = locked + "/f.txt";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ko_write_text_file(path.c_str(), "x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unable to create file " + path + "\n");
    // Write permission comes back so that TearDown could also remove a file created here against
    // expectation.
    chmod(locked.c_str(), 0700);
}

TEST_F(Files, DirectoriesAndDeletion) {
    std::string sub = dir + "/sub";
    // The process mask is cleared so that the mode seen is the one ko_make_dir asks for; under a
    // mask of 022, 0770 would come out as 0750. It is restored straight after the call because it
    // applies to the whole process.
    mode_t old = umask(0);
    EXPECT_EQ(ko_make_dir(sub.c_str()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Owner and group get full access, others none.
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    EXPECT_TRUE(ko_file_exists(sub.c_str()));
    EXPECT_NE(ko_make_dir(sub.c_str()), 0);  // already there

    std::string f = sub + "/f";
    spit(f, "x");
    EXPECT_TRUE(ko_file_exists(f.c_str()));
    EXPECT_NE(ko_delete_empty_dir(sub.c_str()), 0);  // not empty
    // The refused deletion must leave the directory in place.
    EXPECT_TRUE(ko_file_exists(sub.c_str()));
    EXPECT_NE(ko_delete_file(sub.c_str()), 0);  // a directory is not a file
    EXPECT_EQ(ko_delete_file(f.c_str()), 0);
    EXPECT_FALSE(ko_file_exists(f.c_str()));
    EXPECT_EQ(ko_delete_empty_dir(sub.c_str()), 0);
    EXPECT_FALSE(ko_file_exists(sub.c_str()));
    // Deleting a file that is already gone counts as a failure, so callers cannot repeat the call
    // and expect 0.
    EXPECT_NE(ko_delete_file(f.c_str()), 0);
}
