// The Windows forms of the conversions and file helpers, run under wine. GoogleTest
// has no mingw build here, so this is a plain runner printing "N passed, N failed".
// Run from an empty directory: the files it leaves behind ("text-Ü.txt",
// "binary-Ü.bin") are checked byte for byte from the Linux side afterwards.
//
// Two child modes serve ko_execute_shell_cmd's tests:
//   ko_win_tests --echo OUT ARG...  writes the ARGs as CommandLineToArgvW splits
//                                   them, each ended by a NUL, to OUT
//   ko_win_tests --exit N           exits with status N
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ko_util.h"
#include "ko_windows.h"

// Runs a table of test functions in order and judges each by whether this shared counter grew
// while it ran. The check helpers print a failure, raise the counter and return the result, so a
// test goes on after a failure and guards by hand the steps that depend on it. Messages on the
// error stream are compared by pointing descriptor 2 at a file for the length of one call. The
// same program also serves as the child process for the command tests, which main decides before
// it runs any test.
static int checks_failed = 0;

// Hands ok back so that callers can write "if (!CHECK(p != nullptr)) continue;" and skip what
// needs p. Failures go to standard output, which keeps them out of the text capture_stderr
// collects when a check runs inside its callback.
static bool check(bool ok, const char *what, const char *file, int line) {
    if (!ok) {
        printf("  %s:%d: check failed: %s\n", file, line, what);
        checks_failed++;
    }
    return ok;
}
#define CHECK(cond) check((cond), #cond, __FILE__, __LINE__)

// Makes bytes printable for failure lines: "Ü" comes out as \xc3\x9c. The backslash is escaped as
// well, so an escape in the output cannot be mistaken for literal text.
static std::string show(const std::string &s) {
    std::string out;
    // Unsigned, because a sign-extended 0xc3 would fail to print as two hex digits.
    for (unsigned char c : s) {
        char buf[8];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += (char)c;
        else {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

static bool check_eq(const std::string &got, const std::string &want, const char *what, const char *file,
                     int line) {
    if (got == want) return true;
    printf("  %s:%d: %s: got \"%s\", want \"%s\"\n", file, line, what, show(got).c_str(), show(want).c_str());
    checks_failed++;
    return false;
}
#define CHECK_EQ(got, want) check_eq((got), (want), #got, __FILE__, __LINE__)

// Bytes as the file holds them, read with the plain binary open.
static std::string file_bytes(const char *path, bool *ok = nullptr) {
    size_t len = 0;
    char *buf = ko_read_file(path, &len);
    // Tells a file that cannot be read from an empty one, since both give an empty string.
    if (ok) *ok = buf != nullptr;
    std::string s = buf ? std::string(buf, len) : std::string();
    free(buf);
    return s;
}

// What the call wrote to the standard error stream.
static std::string capture_stderr(const std::function<void()> &fn) {
    // Pushes out text buffered earlier, which would otherwise land in the capture file.
    fflush(stderr);
    int saved = _dup(2);
    // Binary mode keeps "\n" as one byte; the expected messages are written that way.
    int fd = _wopen(L"stderr-capture.txt", _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    // The marker text matches none of the expected messages, so a caller's comparison fails even
    // though fn was not run.
    if (saved < 0 || fd < 0) return "(stderr not captured)";
    _dup2(fd, 2);
    _close(fd);
    fn();
    // Must come before descriptor 2 is restored, or text still in the buffer would go to the real
    // error stream and be missing from the capture.
    fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
    std::string s = file_bytes("stderr-capture.txt");
    _wunlink(L"stderr-capture.txt");
    return s;
}

static std::string self_path() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    // A return value equal to the buffer size means the path was cut short, so it counts as a
    // failure like 0.
    if (n == 0 || n >= 32768) return "";
    char *utf8 = wide_to_utf8(buf);
    std::string s = utf8 ? utf8 : "";
    free(utf8);
    return s;
}

// ---- conversions ----

static void conversions_round_trip() {
    struct row {
        const char *utf8;
        const wchar_t *wide;
        // Counted in UTF-16 units, not characters: U+1F600 is one character but the two units d83d
        // de00.
        size_t units;
    } rows[] = {
        {"", L"", 0},
        {"A", L"A", 1},
        {"\xc3\x9c", L"\u00dc", 1},                          // 2 bytes
        {"\xe2\x82\xac\xe6\x97\xa5", L"\u20ac\u65e5", 2},    // 3 bytes each
        {"\xf0\x9f\x98\x80", L"\xd83d\xde00", 2},            // 4 bytes, a surrogate pair
        {"\xf0\xa0\x80\x8b", L"\xd840\xdc0b", 2},            // a CJK character beyond the BMP
        {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", L"a\u00e9\u20ac\xd83d\xde00z", 6},
    };
    for (const row &r : rows) {
        wchar_t *w = utf8_to_wide(r.utf8);
        if (!CHECK(w != nullptr)) continue;
        CHECK(wcslen(w) == r.units);
        CHECK(wcscmp(w, r.wide) == 0);
        char *back = wide_to_utf8(w);
        if (CHECK(back != nullptr)) CHECK_EQ(std::string(back), std::string(r.utf8));
        free(back);
        free(w);
    }
}

static void invalid_utf8_is_refused() {
    const char *bad[] = {
        "\x80",              // a continuation byte alone
        "\xc3",              // cut short
        "a\xe2\x82",         // cut short after a letter
        "\xc0\xaf",          // overlong "/"
        "\xed\xa0\x80",      // an encoded surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xff",
    };
    for (const char *s : bad) {
        // A refusal is a null result for the whole string, even when a valid letter comes before
        // the bad bytes. The free below accepts null.
        wchar_t *w = utf8_to_wide(s);
        if (!CHECK(w == nullptr)) printf("    accepted \"%s\"\n", show(s).c_str());
        free(w);
    }
}

// Without the refusal the bad byte would turn into U+FFFD and open this other file.
static void invalid_path_reports_as_not_openable() {
    const char *replaced = "bad-\xef\xbf\xbd.txt";  // bad-U+FFFD.txt
    const char *bad = "bad-\xff.txt";
    // Plants the file that a lenient conversion would reach. If any call below replaced \xff by
    // U+FFFD, it would read, overwrite or delete this one.
    CHECK(ko_write_bin_file(replaced, "other", 5));
    std::string err = capture_stderr([&] { CHECK(ko_read_file(bad, nullptr) == nullptr); });
    // The message repeats the caller's bytes as given, invalid ones included.
    CHECK_EQ(err, std::string("Error: unable to open file ") + bad + "\n");
    err = capture_stderr([&] { CHECK(!ko_write_text_file(bad, "x")); });
    CHECK_EQ(err, std::string("Error: unable to create file ") + bad + "\n");
    err = capture_stderr([&] { CHECK(!ko_write_bin_file(bad, "x", 1)); });
    CHECK_EQ(err, std::string("Error: unable to create file ") + bad + "\n");
    CHECK(ko_fopen(bad, "rb") == nullptr);
    CHECK(!ko_file_exists(bad));
    CHECK(ko_delete_file(bad) != 0);
    CHECK(ko_make_dir("dir-\xc3") != 0);
    CHECK(ko_delete_empty_dir("dir-\xc3") != 0);
    // Still "other" after the refused writes and the refused delete, so none of them touched the
    // planted file.
    CHECK_EQ(file_bytes(replaced), "other");
    CHECK(ko_delete_file(replaced) == 0);
}

// ---- files ----

static void text_writes_crlf_binary_does_not() {
    const char *text = "text-\xc3\x9c.txt";
    const char *bin = "binary-\xc3\x9c.bin";
    CHECK(ko_write_text_file(text, "one\ntwo\n\nend"));
    CHECK(ko_write_bin_file(bin, "one\ntwo\n\nend", 12));
    // Each of the three "\n" gained a "\r", also the one on the empty line; the missing newline at
    // the end was not added.
    CHECK_EQ(file_bytes(text), "one\r\ntwo\r\n\r\nend");
    CHECK_EQ(file_bytes(bin), "one\ntwo\n\nend");
    CHECK(ko_file_exists(text));
    // ko_fopen passes the caller's mode through.
    FILE *f = ko_fopen(text, "r");
    if (CHECK(f != nullptr)) {
        char line[16] = {0};
        CHECK(fgets(line, sizeof(line), f) != nullptr);
        CHECK_EQ(std::string(line), "one\n");
        fclose(f);
    }
}

static void empty_file_reads_as_one_nul() {
    const char *path = "empty-\xe6\x97\xa5.txt";
    CHECK(ko_write_text_file(path, ""));
    // Starts at a wrong value so that the 0 checked below must have been written by the call.
    size_t len = 99;
    char *buf = ko_read_file(path, &len);
    if (CHECK(buf != nullptr)) {
        CHECK(len == 0);
        CHECK(buf[0] == 0);
    }
    free(buf);
    CHECK(ko_delete_file(path) == 0);
    CHECK(!ko_file_exists(path));
    std::string err = capture_stderr([&] { CHECK(ko_read_file(path, &len) == nullptr); });
    CHECK_EQ(err, std::string("Error: unable to open file ") + path + "\n");
    CHECK(len == 0);
}

static void non_ascii_directory_listed_and_removed() {
    // Mixes 2-, 3- and 4-byte UTF-8 characters, the last of which becomes a surrogate pair in the
    // wide path.
    const std::string dir = "Verzeichnis-\xc3\x84rger-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80";
    if (!CHECK(ko_make_dir(dir.c_str()) == 0)) return;
    CHECK(ko_file_exists(dir.c_str()));
    const char *files[] = {"b.txt", "\xc3\xb6l.txt", "A.txt"};  // b, öl, A
    // Each file holds its own name, which lets a later read prove that a listed path opens the
    // right file.
    for (const char *f : files) CHECK(ko_write_text_file((dir + "/" + f).c_str(), f));
    CHECK(ko_make_dir((dir + "/Sub").c_str()) == 0);

    std::vector<std::string> paths;
    ko_glob_add(paths, (dir + "/*").c_str(), KO_GLOB_MARK_DIRS);
    ko_glob_sort(paths);
    std::string got;
    // Windows file names cannot contain "|", so the joined text shows the order and the limits of
    // each path without doubt.
    for (const std::string &p : paths) got += p + "|";
    // The order ignores ASCII case: "b.txt" comes before "Sub/", while plain byte order would put
    // "S" first. "öl.txt" sorts after the ASCII names. The directory carries the "/" asked for by
    // KO_GLOB_MARK_DIRS.
    CHECK_EQ(got, dir + "/A.txt|" + dir + "/b.txt|" + dir + "/Sub/|" + dir + "/\xc3\xb6l.txt|");

    paths.clear();
    ko_glob_add(paths, (dir + "\\*.txt").c_str(), KO_GLOB_FILES_ONLY);
    ko_glob_sort(paths);
    got.clear();
    for (const std::string &p : paths) got += p + "|";
    // The separator comes back as the pattern had it, here a backslash.
    CHECK_EQ(got, dir + "\\A.txt|" + dir + "\\b.txt|" + dir + "\\\xc3\xb6l.txt|");

    // The names come back openable, and the expansion of the command line sees them too.
    if (CHECK(paths.size() == 3)) CHECK_EQ(file_bytes(paths[2].c_str()), "\xc3\xb6l.txt");
    std::string pattern = dir + "/*";
    const char *args[] = {"prog.exe", pattern.c_str(), "-mute"};
    int argc = 3;
    char **argv = (char **)args;
    // Replaces argc and argv by an expanded vector, which ko_free_expanded_args releases later.
    // The pattern turns into the three files; "Sub" is left out and "-mute" passes through.
    ko_expand_args(&argc, &argv);
    got.clear();
    for (int i = 0; i < argc; i++) got += std::string(argv[i]) + "|";
    CHECK_EQ(got, "prog.exe|" + dir + "/A.txt|" + dir + "/b.txt|" + dir + "/\xc3\xb6l.txt|-mute|");
    ko_free_expanded_args(argc, argv);

    // Tried while the files and "Sub" are still there, to show that a directory with content is
    // refused. The deletions below then go from the inside out.
    CHECK(ko_delete_empty_dir(dir.c_str()) != 0);  // not empty yet
    for (const char *f : files) CHECK(ko_delete_file((dir + "/" + f).c_str()) == 0);
    CHECK(ko_delete_empty_dir((dir + "/Sub").c_str()) == 0);
    CHECK(ko_delete_empty_dir(dir.c_str()) == 0);
    CHECK(!ko_file_exists(dir.c_str()));
    paths.clear();
    ko_glob_add(paths, (dir + "/*").c_str(), 0);
    // A pattern in a directory that is gone adds no path.
    CHECK(paths.empty());
}

// ---- commands ----

static void arguments_reach_the_child_unchanged() {
    std::string self = self_path();
    if (!CHECK(!self.empty())) return;
    const char *sent[] = {
        "plain",
        "with space",
        "",
        "quote\"inside",
        "\"quoted\"",
        "trailing\\",
        "two trailing \\\\",
        "back\\\\slashes\\\"and quote",
        "C:\\Program Files\\game\\",
        "tab\there",
        "\xc3\x9c" "ber \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80",
    };
    const size_t n = sizeof(sent) / sizeof(sent[0]);
    const char *out = "echo-\xc3\x9c.bin";
    // The child is this same program. The output name is non-ASCII too, so it has to survive the
    // command line like the arguments under test.
    std::vector<const char *> argv = {self.c_str(), "--echo", out};
    argv.insert(argv.end(), sent, sent + n);
    // The vector has no count; a null pointer ends it.
    argv.push_back(nullptr);
    std::string err = capture_stderr([&] { CHECK(ko_execute_shell_cmd(argv.data())); });
    CHECK_EQ(err, "");
    bool ok = false;
    std::string got = file_bytes(out, &ok);
    if (!CHECK(ok)) return;
    std::string want;
    // A NUL after each argument keeps the empty one visible and shows where arguments with blanks
    // begin and end.
    for (const char *s : sent) want += std::string(s) + '\0';
    CHECK_EQ(got, want);
    CHECK(ko_delete_file(out) == 0);
}

static void failing_command_reports() {
    std::string self = self_path();
    const char *exit3[] = {self.c_str(), "--exit", "3", nullptr};
    // Set to the opposite of what is expected. The later calls alternate as well where they can:
    // false before the "--exit 0" run, true before the missing program.
    bool result = true;
    std::string err = capture_stderr([&] { result = ko_execute_shell_cmd(exit3); });
    CHECK(!result);
    // The message shows the command line with quotes around arguments that hold a space, so the
    // expected text depends on where the tests are installed.
    std::string line = self.find(' ') == std::string::npos ? self : "\"" + self + "\"";
    CHECK_EQ(err, "Error running shell command: " + line + " --exit 3\n");

    const char *exit0[] = {self.c_str(), "--exit", "0", nullptr};
    err = capture_stderr([&] { result = ko_execute_shell_cmd(exit0); });
    CHECK(result);
    CHECK_EQ(err, "");

    const char *missing[] = {"ko-no-such-program.exe", "a b", nullptr};
    err = capture_stderr([&] { result = ko_execute_shell_cmd(missing); });
    CHECK(!result);
    CHECK_EQ(err, "Error running shell command: ko-no-such-program.exe \"a b\"\n");

    // The bad byte makes the call fail although "--exit 0" would succeed; the message still shows
    // the byte itself.
    const char *bad[] = {self.c_str(), "--exit", "0", "\xff", nullptr};
    err = capture_stderr([&] { result = ko_execute_shell_cmd(bad); });
    CHECK(!result);
    CHECK_EQ(err, "Error running shell command: " + line + " --exit 0 \xff\n");
}

// ---- entry point ----

// Wine fills in an empty command line, but a blank one reaches the program as is.
static void blank_command_line_gives_the_module_path() {
    std::string self = self_path();
    // The probe is expected beside this program: everything up to the last backslash is kept and
    // the file name replaced.
    std::string probe = self.substr(0, self.find_last_of('\\') + 1) + "ko_win_probe.exe";
    wchar_t *wprobe = utf8_to_wide(probe.c_str());
    if (!CHECK(wprobe != nullptr)) return;
    // An array rather than a literal, because CreateProcessW may write into the command line it is
    // given.
    wchar_t cmdline[] = L" \t ";
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    // Stays 99 if the process cannot be started, so the status check below fails too.
    DWORD status = 99;
    if (CHECK(CreateProcessW(wprobe, cmdline, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    free(wprobe);
    CHECK(status == 0);
    // The child inherits the current directory, which is why its file is found by a bare name.
    CHECK_EQ(file_bytes("probe-argv0.txt"), probe);
    CHECK(ko_delete_file("probe-argv0.txt") == 0);
}

// ---- runner ----

static int child_mode(int argc, wchar_t **argv) {
    // "--exit" is handled here; main lets just the two modes in, so the rest is "--echo" with at
    // least OUT present.
    if (argc >= 3 && wcscmp(argv[1], L"--exit") == 0) return _wtoi(argv[2]);
    // --echo OUT ARG...
    std::string bytes;
    for (int i = 3; i < argc; i++) {
        char *utf8 = wide_to_utf8(argv[i]);
        if (!utf8) return 9;
        // The NUL is appended as a character; as part of a C string it would be lost.
        bytes += std::string(utf8) + '\0';
        free(utf8);
    }
    char *out = wide_to_utf8(argv[2]);
    bool ok = out && ko_write_bin_file(out, bytes.data(), bytes.size());
    free(out);
    return ok ? 0 : 8;
}

int main() {
    int wargc = 0;
    // Splits with the system's own function, not with parse_command_line, so the child gives an
    // independent view of what ko_execute_shell_cmd passed on.
    wchar_t **wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    // Has to be decided before the tests run, or a child would start the whole run again, children
    // included.
    if (wargv && wargc >= 3 && (wcscmp(wargv[1], L"--echo") == 0 || wcscmp(wargv[1], L"--exit") == 0))
        return child_mode(wargc, wargv);

    struct test {
        const char *name;
        void (*fn)();
    } tests[] = {
        {"conversions_round_trip", conversions_round_trip},
        {"invalid_utf8_is_refused", invalid_utf8_is_refused},
        {"invalid_path_reports_as_not_openable", invalid_path_reports_as_not_openable},
        {"text_writes_crlf_binary_does_not", text_writes_crlf_binary_does_not},
        {"empty_file_reads_as_one_nul", empty_file_reads_as_one_nul},
        {"non_ascii_directory_listed_and_removed", non_ascii_directory_listed_and_removed},
        {"arguments_reach_the_child_unchanged", arguments_reach_the_child_unchanged},
        {"failing_command_reports", failing_command_reports},
        {"blank_command_line_gives_the_module_path", blank_command_line_gives_the_module_path},
    };
    int passed = 0, failed = 0;
    for (const test &t : tests) {
        // A test passes when the count is the same afterwards, so one with three failed checks
        // still counts as one failed test.
        int before = checks_failed;
        t.fn();
        bool ok = checks_failed == before;
        printf("%s %s\n", ok ? "ok  " : "FAIL", t.name);
        (ok ? passed : failed)++;
    }
    printf("%d passed, %d failed\n", passed, failed);
    fflush(stdout);
    return failed == 0 ? 0 : 1;
}
