// The pack command, run as the real program. Its sheet is decoded by Python's zlib,
// its module loaded by a stock lua5.3, and glyph pixels compared with FreeType's own
// rendering of the same glyphs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include "ko_spritepack.h"
#include "ko_test_host.h"

namespace {

// The status is the exit code, or 128 plus the signal number when the program was killed, so a
// crash cannot pass for the status 1 that the error cases expect.
struct run_result {
    std::string out, err;
    int status;
};

// A file that cannot be opened gives a marker text with its path instead of an empty string, so a
// failed comparison shows which file was absent.
std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<unreadable " + path + ">";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Any kind of file counts, and every failure of stat reads as absent.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a program (looked up on PATH) in dir, capturing both streams.
run_result run_in(const std::string &dir, const std::vector<std::string> &args) {
    // The captures live in dir itself, so each run in the same directory replaces the output of
    // the one before.
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    std::vector<char *> argv;
    // The pointers borrow the strings in args, which stay alive until the child has replaced
    // itself. The closing null is what execvp takes as the end of the list.
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before chdir, so a relative dir means the same place here as in
        // the parent's slurp calls. O_TRUNC drops what a longer earlier run left behind.
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves through _exit because exit would flush its copy of the parent's stdio
        // buffers and print them twice. 127 is the shell's code for a command that could not be
        // run.
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        // execvp returns only when it fails, so the line after it is reached just in that case.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // The captures are complete only once the child has ended, so the wait has to come before they
    // are read.
    waitpid(pid, &status, 0);
    run_result r;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    // A program killed by signal 11 gives 128 + 11 = 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Takes args by value to put the program and its subcommand in front. Relative names in args mean
// files in dir, since run_in changes to it before starting the program.
run_result pack(const std::string &dir, std::vector<std::string> args) {
    args.insert(args.begin(), {KO_PROGRAM, "pack"});
    return run_in(dir, args);
}

// Asks dpkg which files the font package installed and remembers the path for later calls. Without
// the package the path stays empty and the next call asks again; ModuleText turns that into a
// readable failure.
std::string font_path() {
    static std::string path;
    if (path.empty()) {
        run_result r = run_in(ko_test_make_temp_dir("korvan_pack_"), {"dpkg", "-L", "fonts-dejavu-core"});
        std::istringstream lines(r.out);
        // The ending compared is 15 characters long and includes the slash, so only a file of
        // exactly that name matches. The size is tested first because l.size() - 15 would wrap
        // around on a shorter line.
        for (std::string l; std::getline(lines, l);)
            if (l.size() > 15 && l.compare(l.size() - 15, 15, "/DejaVuSans.ttf") == 0) path = l;
    }
    return path;
}

// Has the Python helper draw a w by h picture described by spec. A failed ASSERT here leaves only
// this function, so the calling test still runs on and fails at its next step.
void image(const std::string &dir, const std::string &name, int w, int h, const std::string &spec) {
    run_result r = run_in(dir, {"python3", KO_TEST_DIR "/pack_tool.py", "image", dir + "/" + name, std::to_string(w),
                                std::to_string(h), spec});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Decoded sheet, four bytes per pixel, with row 0 at the top. Texture t coordinates run the other
// way, so the tests turn them round with 1 - t.
struct sheet_pixels {
    int W = 0, H = 0;
    std::string rgba;
    // The cast to size_t comes first so that the offset is not computed in int. There is no bounds
    // check: x and y must lie within W and H.
    const uint8_t *at(int x, int y) const { return (const uint8_t *)rgba.data() + ((size_t)y * W + x) * 4; }
};

// The helper prints the width and height on stdout and writes the raw pixels to a side file. If it
// prints nothing, W and H stay 0.
sheet_pixels read_sheet(const std::string &dir, const std::string &name) {
    sheet_pixels s;
    run_result r = run_in(dir, {"python3", KO_TEST_DIR "/pack_tool.py", "sheet", dir + "/" + name, dir + "/.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    sscanf(r.out.c_str(), "%d %d", &s.W, &s.H);
    s.rgba = slurp(dir + "/.raw");
    // This ties the pixel data to the printed size; at() relies on the two agreeing.
    EXPECT_EQ(s.rgba.size(), (size_t)s.W * s.H * 4);
    return s;
}

// Runs the module under lua5.3 and splits each line the dump script prints at its tabs. Empty
// fields are kept, and a line break inside a value starts a new record, which FileNames has to
// allow for.
std::vector<std::vector<std::string>> dump(const std::string &dir, const std::string &module) {
    run_result r = run_in(dir, {"lua5.3", KO_TEST_DIR "/module_dump.lua", dir + "/" + module});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        std::vector<std::string> fields;
        size_t start = 0, tab;
        while ((tab = l.find('\t', start)) != std::string::npos) {
            fields.push_back(l.substr(start, tab - start));
            start = tab + 1;
        }
        // What follows the last tab is a field too. Even an empty line therefore gives one field,
        // and callers can read f[0] without a check.
        fields.push_back(l.substr(start));
        records.push_back(fields);
    }
    return records;
}

// The image record's fields after its file name: x1 y1 x2 y2 s1 t1 s2 t2 width height.
std::vector<double> image_record(const std::vector<std::vector<std::string>> &d) {
    // Uses the first image record. When there is none, the caller gets ten times -1, so its
    // indexes up to v[9] stay within the vector while the test is already marked as failed.
    for (auto &f : d)
        if (f[0] == "image") {
            std::vector<double> v;
            for (size_t i = 3; i < f.size(); i++) v.push_back(std::stod(f[i]));
            return v;
        }
    ADD_FAILURE() << "no image record";
    return std::vector<double>(10, -1);
}

// Reads the codes from the module's text, since a loaded Lua table no longer shows the order in
// which its entries were written. atoi stops at the bracket: "chrs[32] = {" gives 32.
std::vector<int> chars_in_text_order(const std::string &module) {
    std::vector<int> codes;
    for (size_t p = 0; (p = module.find("chrs[", p)) != std::string::npos; p += 5) codes.push_back(atoi(module.c_str() + p + 5));
    return codes;
}

// Counts occurrences that do not overlap. The text searched for must not be empty, or p would
// never move forward.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) n++;
    return n;
}

// How a module starts when no filter or premultiply option is given.
const char *header = "local font_data = {\n    minfilter = \"linear\",\n    magfilter = \"linear\",\n    is_premult = true,\n";

}  // namespace

// Compares the start, first font entry and end of the module as exact text, then loads it in Lua.
// The second half repeats this for -default, where the module assigns ko.default_font instead of
// returning a value.
TEST(Pack, ModuleText) {
    ASSERT_FALSE(font_path().empty()) << "fonts-dejavu-core is not installed";
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    run_result r = pack(dir, {"-png", "s.png", "-lua", "s.lua", font_path() + "@16"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string m = slurp(dir + "/s.lua");
    // rfind with position 0 can only match at the very start, so this is a starts-with test.
    EXPECT_EQ(m.rfind(header, 0), 0u) << m.substr(0, 200);
    std::string entry = "    {\n        is_font = true,\n        size = 16,\n        mono = false,\n        filename = \"" +
                        font_path() + "\",\n        face = 0,\n        chars = (function()\n            local chrs = {}\n"
                                      "            (function()\n                chrs[32] = {\n";
    EXPECT_EQ(m.compare(strlen(header), entry.size(), entry), 0) << m.substr(0, 400);
    std::string tail = "            end)();\n            return chrs\n        end)(),\n    },\n}\n\n"
                       "return ko._init_fonts(font_data, \"s.png\")";
    // Without this check a module shorter than the tail would make the subtraction below wrap
    // around.
    ASSERT_GT(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
    std::vector<int> codes = chars_in_text_order(m);
    // A font spec without a range list means codes 32 to 126, 95 characters in ascending order,
    // with the space written once.
    std::vector<int> expected;
    for (int c = 32; c <= 126; c++) expected.push_back(c);
    EXPECT_EQ(codes, expected);
    auto d = dump(dir, "s.lua");
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[0], (std::vector<std::string>{"call", "s.png", "nil", "atlas", "false"}));

    // With -default the module names lua/default_font.png whatever -png says, and passes true as
    // one more argument. Only the minfilter is given here, so the magfilter must keep its default.
    r = pack(dir, {"-default", "-png", "other.png", "-lua", "d.lua", "-minfilter", "nearest", font_path() + "@16:a-a"});
    ASSERT_EQ(r.status, 0) << r.err;
    m = slurp(dir + "/d.lua");
    std::string last = "}\n\nko.default_font = ko._init_fonts(font_data, \"lua/default_font.png\", true)\n";
    EXPECT_EQ(m.substr(m.size() - last.size()), last);
    EXPECT_EQ(count(m, "return ko."), 0u);
    d = dump(dir, "d.lua");
    EXPECT_EQ(d[0], (std::vector<std::string>{"call", "lua/default_font.png", "true", "nil", "true"}));
    EXPECT_EQ(d[1], (std::vector<std::string>{"options", "nearest", "linear", "true"}));
}

// Ranges are written in the order of the spec, not sorted, and the space is added at the end when
// no range holds it.
TEST(Pack, RangeLists) {
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    run_result r = pack(dir, {"-png", "s.png", "-lua", "s.lua", font_path() + "@16:A-Z,0-9"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> expected;
    for (int c = 'A'; c <= 'Z'; c++) expected.push_back(c);
    for (int c = '0'; c <= '9'; c++) expected.push_back(c);
    expected.push_back(32);
    EXPECT_EQ(chars_in_text_order(slurp(dir + "/s.lua")), expected);

    // 20,992 codepoints and the space: 83 functions of 256 list positions; the
    // font has none of them, so only the space is written.
    r = pack(dir, {"-png", "c.png", "-lua", "c.lua", font_path() + "@16:0x4E00-0x9FFF"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string m = slurp(dir + "/c.lua");
    // The twelve spaces in front keep the outer "chars = (function()" from being counted. 82
    // functions take exactly 82 * 256 = 20,992 positions, so the space is left alone in the 83rd.
    EXPECT_EQ(count(m, "            (function()\n"), 83u);
    EXPECT_EQ(count(m, "            end)();\n"), 83u);
    EXPECT_EQ(chars_in_text_order(m), std::vector<int>{32});
    size_t last_fn = m.rfind("            (function()\n");
    // The 16 is the indentation before the entry, so nothing else may stand between the function's
    // opening line and the space.
    EXPECT_EQ(m.find("chrs[32]"), last_fn + strlen("            (function()\n") + 16) << "the space in the last function";
}

TEST(Pack, Images) {
    // The record counts y upwards from the bottom, while the box spec counts rows from the top,
    // both ends included. In an image 10 high, rows 2 to 4 become y1 = 10 - 5 = 5 and y2 = 10 - 2
    // = 8. With a border the trimmed box first grows by one pixel per side, as far as the image
    // reaches, giving 2,4,7,9. The ring then makes the 5 x 5 box a 7 x 7 rectangle.
    struct image_case {
        const char *what;
        int w, h;
        const char *spec;
        std::vector<std::string> options;
        std::vector<double> record;  // x1 y1 x2 y2 width height
        // Size of the rectangle taken up in the sheet, with the ring if there is one.
        int rect_w, rect_h;
    } cases[] = {
        {"opaque with border", 10, 10, "opaque", {}, {0, 0, 10, 10, 10, 10}, 12, 12},
        {"opaque without border", 10, 10, "opaque", {"-no-border"}, {0, 0, 10, 10, 10, 10}, 10, 10},
        {"margin kept", 10, 10, "box:3,2,5,4", {"-keep-padding"}, {0, 0, 10, 10, 10, 10}, 12, 12},
        {"box 3..5 trimmed", 10, 10, "box:3,2,5,4", {}, {2, 4, 7, 9, 10, 10}, 7, 7},
        {"box 3..5 without border", 10, 10, "box:3,2,5,4", {"-no-border"}, {3, 5, 6, 8, 10, 10}, 3, 3},
        {"fully transparent", 10, 10, "clear", {}, {8, 8, 10, 10, 10, 10}, 4, 4},
        {"fully transparent without border", 10, 10, "clear", {"-no-border"}, {9, 9, 10, 10, 10, 10}, 1, 1},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so a sheet or module from the previous case cannot stand
        // in for one that was not written.
        std::string dir = ko_test_make_temp_dir("korvan_pack_");
        image(dir, "img.png", c.w, c.h, c.spec);
        std::vector<std::string> args = {"-png", "s.png", "-lua", "s.lua", "img.png"};
        // The options go after the image name here, so the cases also need the command to accept
        // them behind a spec.
        args.insert(args.end(), c.options.begin(), c.options.end());
        run_result r = pack(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        sheet_pixels s = read_sheet(dir, "s.png");
        EXPECT_EQ(s.W, 128);
        EXPECT_EQ(s.H, 64);
        std::vector<double> v = image_record(dump(dir, "s.lua"));
        // The texture coordinates v[4] to v[7] are left out because they depend on where the
        // rectangle was placed; they are checked against the sheet below.
        EXPECT_EQ((std::vector<double>{v[0], v[1], v[2], v[3], v[8], v[9]}), c.record);
        // The ring's width follows from the table: 12 - 10 = 2 gives 1, and 3 - 3 = 0 gives 0. Any
        // other difference also gives 0, and then the next two checks fail.
        int b = c.rect_w - (int)(v[2] - v[0]) == 2 ? 1 : 0;
        EXPECT_EQ((int)(v[2] - v[0]) + 2 * b, c.rect_w);
        EXPECT_EQ((int)(v[3] - v[1]) + 2 * b, c.rect_h);
        // The quad's texture region is box-sized and lies b pixels inside the rectangle.
        EXPECT_DOUBLE_EQ((v[6] - v[4]) * s.W, v[2] - v[0]);
        EXPECT_DOUBLE_EQ((v[7] - v[5]) * s.H, v[3] - v[1]);
        // Finds the rectangle's top left corner in sheet rows. The top of the quad is t2, so its
        // row is (1 - t2) * H: with H = 64 and t2 = 63/64 that is row 1, and a ring of 1 moves it
        // to row 0. lround removes the floating point error.
        int rx = (int)std::lround(v[4] * s.W) - b, ry = (int)std::lround((1 - v[7]) * s.H) - b;
        // Only the rectangle holds pixels; it copies the image around the box,
        // its ring repeating the edge.
        int lit = 0;
        for (int y = 0; y < s.H; y++)
            for (int x = 0; x < s.W; x++) {
                bool inside = x >= rx && x < rx + c.rect_w && y >= ry && y < ry + c.rect_h;
                // Checked for every pixel outside the rectangle, so stray writes elsewhere in the
                // sheet are caught as well.
                if (!inside) ASSERT_EQ(s.at(x, y)[3], 0) << x << "," << y;
                if (s.at(x, y)[3]) lit++;
            }
        // With a border the ring repeats opaque edge pixels and counts as lit: 12 * 12 = 144
        // against 100 without it. The corner read below is then a ring pixel, so its colour shows
        // that the edge was copied.
        if (strcmp(c.spec, "opaque") == 0) {
            EXPECT_EQ(lit, c.rect_w * c.rect_h);
            const uint8_t *p = s.at(rx, ry);
            EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{200, 100, 50, 255}))
                << "opaque pixels keep their colour";
        }
        // The 3 x 3 box stays at 9 lit pixels in all its cases: trimming loses none, and with a
        // border the ring repeats the clear pixels around the box.
        if (strcmp(c.spec, "box:3,2,5,4") == 0) EXPECT_EQ(lit, 9);
        if (strcmp(c.spec, "clear") == 0) EXPECT_EQ(lit, 0);
    }
}

// Each picture has a single colour, so one pixel of the quad stands for the whole image.
TEST(Pack, Premultiply) {
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    image(dir, "half.png", 2, 2, "color:255,128,0,128");
    image(dir, "full.png", 2, 2, "color:255,1,254,255");
    image(dir, "none.png", 2, 2, "color:255,255,255,0");
    struct {
        const char *file;
        bool premult;
        // For half.png 255 * 128 / 255 = 128 and 128 * 128 / 255 = 64.25, stored as 64. At full
        // alpha 1 and 254 must come through unchanged, and at zero alpha white becomes 0.
        std::vector<int> pixel;
    } cases[] = {
        {"half.png", true, {128, 64, 0, 128}},  {"half.png", false, {255, 128, 0, 128}},
        {"full.png", true, {255, 1, 254, 255}}, {"none.png", true, {0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.premult ? " premultiplied" : " as it is"));
        // Without -keep-padding the clear none.png would be trimmed down to one pixel, as the
        // clear case in Images shows.
        std::vector<std::string> args = {"-png", "s.png", "-lua", "s.lua", "-keep-padding", "-no-border", c.file};
        if (!c.premult) args.push_back("-no-premult");
        run_result r = pack(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        sheet_pixels s = read_sheet(dir, "s.png");
        std::vector<double> v = image_record(dump(dir, "s.lua"));
        const uint8_t *p = s.at((int)std::lround(v[4] * s.W), (int)std::lround((1 - v[7]) * s.H));
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), c.pixel);
    }
}

TEST(Pack, SheetSize) {
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    // 200 wide fits neither 128 x 64 nor 128 x 128.
    image(dir, "wide.png", 200, 10, "opaque");
    run_result r = pack(dir, {"-png", "s.png", "-lua", "s.lua", "-no-border", "wide.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    sheet_pixels s = read_sheet(dir, "s.png");
    // The sheet grows in steps, width and height doubling in turn, so 256 x 128 follows the two
    // sizes that are too narrow.
    EXPECT_EQ(s.W, 256);
    EXPECT_EQ(s.H, 128);

    image(dir, "huge.png", 4095, 1, "opaque");  // 4,097 wide with its border
    r = pack(dir, {"-png", "h.png", "-lua", "h.lua", "huge.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "max texture size of 4096 exceeded while trying to pack font\n");
    // The size error must come before any output is opened: neither the sheet nor the module may
    // be left behind.
    EXPECT_FALSE(exists(dir + "/h.png"));
    EXPECT_FALSE(exists(dir + "/h.lua"));
    // Without the ring the same image is 4,095 wide and fits the largest sheet.
    r = pack(dir, {"-png", "h.png", "-lua", "h.lua", "-no-border", "huge.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string png = slurp(dir + "/h.png");
    // Bytes 0 to 23 hold the PNG signature, the header chunk's length and name, and then width and
    // height.
    ASSERT_GT(png.size(), 24u);
    // Both sizes are big-endian, so 10 00 is 4096 and 08 00 is 2048. The explicit length of 12 is
    // needed because the text contains zero bytes.
    EXPECT_EQ(png.substr(12, 12), std::string("IHDR\0\0\x10\0\0\0\x08\0", 12)) << "4096 x 2048";
}

// Renders each glyph again with the same font and pixel size and compares it with the sheet pixel
// by pixel, along with its quad, advance and clear margin.
TEST(Pack, GlyphPixelsAreFreeTypes) {
    FT_Library ft;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(ft, font_path().c_str(), 0, &face), 0);
    // A height of 0 means the same as the width, so this is the 16 of the font spec used below.
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 16, 0), 0);
    struct {
        const char *what;
        std::vector<std::string> options;
        bool premult, mono;
    } modes[] = {
        {"premultiplied", {}, true, false},
        {"as rendered", {"-no-premult"}, false, false},
        {"monochrome", {"-mono"}, true, true},
    };
    for (auto &mode : modes) {
        SCOPED_TRACE(mode.what);
        std::string dir = ko_test_make_temp_dir("korvan_pack_");
        // Three capitals, g, the percent sign and the full block make six glyphs; the space that
        // the command adds is the seventh.
        std::vector<std::string> args = {"-png", "s.png", "-lua", "s.lua", font_path() + "@16:A-C,g-g,%-%,0x2588-0x2588"};
        args.insert(args.end(), mode.options.begin(), mode.options.end());
        run_result r = pack(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        sheet_pixels s = read_sheet(dir, "s.png");
        int glyphs = 0, partial = 0;
        for (auto &f : dump(dir, "s.lua")) {
            if (f[0] != "char") continue;
            // The code is the third field. The numbers behind it are x1 y1 x2 y2 s1 t1 s2 t2 and
            // the advance, so g[8] is the advance.
            int c = std::stoi(f[2]);
            SCOPED_TRACE(c);
            glyphs++;
            std::vector<double> g;
            for (size_t i = 3; i < f.size(); i++) g.push_back(std::stod(f[i]));
            if (mode.mono) {
                // The mono target changes the hinting and so the outline itself. It has to be
                // given when loading, not only when rendering, or the shapes would differ from the
                // sheet's.
                ASSERT_EQ(FT_Load_Char(face, c, FT_LOAD_TARGET_MONO), 0);
                ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO), 0);
            } else {
                ASSERT_EQ(FT_Load_Char(face, c, FT_LOAD_RENDER), 0);
            }
            // The slot belongs to the face and is overwritten by the next FT_Load_Char, so the
            // bitmap is only good within this round of the loop.
            FT_GlyphSlot slot = face->glyph;
            FT_Bitmap &bm = slot->bitmap;
            int w = (int)bm.width, rows = (int)bm.rows;
            // The quad has a margin of one pixel around the bitmap: a bitmap 10 wide that starts
            // at 1 gives x from 0 to 12. Its height is rows + 2 in the same way, running from
            // bitmap_top - rows to bitmap_top + 2.
            EXPECT_EQ(g[0], slot->bitmap_left - 1);
            EXPECT_EQ(g[2], slot->bitmap_left + w + 1);
            EXPECT_EQ(g[1], slot->bitmap_top - rows);
            EXPECT_EQ(g[3], slot->bitmap_top + 2);
            // FreeType gives the advance in 64ths of a pixel, so 704 means 11.
            EXPECT_EQ(g[8], slot->advance.x / 64.0);
            EXPECT_DOUBLE_EQ((g[6] - g[4]) * s.W, w + 2);
            EXPECT_DOUBLE_EQ((g[7] - g[5]) * s.H, rows + 2);
            // This corner is the margin's, which is why bitmap pixel 0,0 is looked up one further
            // right and down.
            int x0 = (int)std::lround(g[4] * s.W), y0 = (int)std::lround((1 - g[7]) * s.H);
            // Running from -1 up to and including rows and w takes in the margin, where a stays 0.
            for (int y = -1; y <= rows; y++)
                for (int x = -1; x <= w; x++) {
                    int a = 0;
                    if (x >= 0 && y >= 0 && x < w && y < rows) {
                        // Rows are pitch bytes apart, which need not equal the width.
                        const uint8_t *row = bm.buffer + y * bm.pitch;
                        // Monochrome rows hold eight pixels to a byte, leftmost in the highest
                        // bit: x = 10 is byte 1 shifted right by 5. A set bit becomes 255.
                        a = mode.mono ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
                    }
                    if (a > 0 && a < 255) partial++;
                    // Glyphs are white, so premultiplying yields the alpha itself, rounded: for a
                    // = 100, (25500 + 127) / 255 = 100. Without it the colour stays 255 and only
                    // the alpha varies.
                    int v = a == 0 && mode.premult ? 0 : (mode.premult ? (255 * a + 127) / 255 : 255);
                    const uint8_t *p = s.at(x0 + 1 + x, y0 + 1 + y);
                    if (a == 0) {
                        ASSERT_EQ(p[3], 0) << "margin or clear pixel " << x << "," << y;
                        // With -no-premult the colour of a clear pixel is left unchecked.
                        if (mode.premult) ASSERT_EQ(p[0], 0);
                    } else {
                        ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{v, v, v, a}))
                            << x << "," << y;
                    }
                }
        }
        EXPECT_EQ(glyphs, 7);  // A B C g % full block, space
        // Monochrome glyphs may have no in-between alpha. The other modes must have some, or the
        // rounding above would never have been put to the test.
        if (mode.mono) EXPECT_EQ(partial, 0);
        else EXPECT_GT(partial, 0);
    }
    // The face goes first, because FT_Done_FreeType also frees the faces still open in the
    // library.
    FT_Done_Face(face);
    FT_Done_FreeType(ft);
}

// Each bad command line must give exactly one message on stderr, nothing on stdout, status 1 and
// no output files.
TEST(Pack, BadInput) {
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    image(dir, "ok.png", 2, 2, "opaque");
    {
        // The extension says image but the content does not, so this file gets as far as the image
        // loader and fails there.
        FILE *f = fopen((dir + "/bad.png").c_str(), "wb");
        fputs("this is no picture\n", f);
        fclose(f);
    }
    std::string usage =
        "Usage: korvan pack -png filename.png -lua filename.lua [-mono] [-minfiler <filter>] [-magfilter <filter>] "
        "[-no-premult] [-keep-padding] <spec> ...\n  where <spec> is either an image file or a font spec of the form:\n"
        "  font.ttf@16[:A-Z,0x20-0x2F]\n";
    std::string f = font_path();
    // The first four rows lack a spec, a module name or the value of -png. f.ttf does not exist,
    // so its rows show that a spec is parsed completely before a font is opened. x.PNG counts as a
    // font because the extension is matched by case, 0x110000 is one past the last Unicode
    // codepoint, and the codes 1 and 6 are FreeType's for a file it cannot open and an invalid
    // argument.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-png", "a.png", "-lua", "a.lua"}, usage},
        {{"-png", "a.png", "-lua", "a.lua", "-mono"}, usage},
        {{"-png", "a.png", "-mono", "-mono", "ok.png"}, usage},
        {{"-lua", "a.lua", "-mono", "ok.png", "-png"}, usage},
        {{"-png", "a.png", "-lua", "a.lua", "x.PNG"}, "no size specified for font 'x.PNG'\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf#0@16"}, "font face must be positive\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf#2x@16"}, "unexpected character: 'x'\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16x"}, "unexpected character: 'x' (expecting ':')\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16:A"}, "invalid char range spec\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16:A-"}, "invalid char range spec\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16:A-Z,"}, "invalid char range spec\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16:0x20-0x110000"}, "invalid char range spec\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16:Z-A"}, "invalid range spec: 5a-41\n"},
        {{"-png", "a.png", "-lua", "a.lua", "f.ttf@16:A-Z;a-z"}, "unexpected range separator: ;\n"},
        {{"-png", "a.png", "-lua", "a.lua", "missing.ttf@16"}, "error loading font 'missing.ttf': 1\n"},
        {{"-png", "a.png", "-lua", "a.lua", f + "#2@16"}, "error loading font '" + f + "': 6\n"},
        {{"-png", "a.png", "-lua", "a.lua", f + "@0"}, "unable to set size 0\n"},
        {{"-png", "a.png", "-lua", "a.lua", "bad.png"}, "error loading image file bad.png: unknown image type\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = pack(dir, c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(dir + "/a.png"));
        EXPECT_FALSE(exists(dir + "/a.lua"));
    }
    // For an absent image only the file name and the final line break are fixed; the rest of the
    // wording is left open.
    run_result r = pack(dir, {"-png", "a.png", "-lua", "a.lua", "nothere.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothere.png"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

// Names pass through the command line, the file system and a Lua string, and have to survive all
// three. The second half checks what is left when one of the two outputs cannot be written.
TEST(Pack, FileNames) {
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    mkdir((dir + "/sub").c_str(), 0755);
    // A quote and a line break in a name must not end the string (or inject code).
    std::string odd = "q\"uo\\te\nx\").png";
    image(dir, odd, 3, 3, "opaque");
    image(dir, "sub/abs.png", 4, 4, "opaque");
    std::string abs = dir + "/sub/abs.png";
    // The sheet's name and the filter carry quotes too, since each of them ends up in a Lua string
    // of the module.
    run_result r = pack(dir, {"-png", "o\"dd.png", "-lua", "s.lua", "-magfilter", "near\"est", odd, abs});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = dump(dir, "s.lua");
    // Five lines from four records: the call, the options, the first image split in two by its
    // line break, and the second image.
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0][1], "o\"dd.png");
    EXPECT_EQ(d[1][2], "near\"est");
    // The module keeps the spec's name with backslashes turned into slashes.
    EXPECT_EQ(d[2][2] + "\n" + d[3][0], "q\"uo/te\nx\").png") << "the name and the line its line break starts";
    ASSERT_GE(d[4].size(), 3u);
    EXPECT_EQ(d[4][2], abs);
    EXPECT_EQ(read_sheet(dir, "o\"dd.png").W, 128);

    // An unwritable module: a message and status 1, and the sheet still gets its pixels.
    r = pack(dir, {"-png", "t.png", "-lua", "none/t.lua", "sub/abs.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to open none/t.lua for writing: No such file or directory\n");
    sheet_pixels s = read_sheet(dir, "t.png");
    int lit = 0;
    // Starts at the first alpha byte and steps by whole pixels. The 4 x 4 image with its ring
    // lights 6 * 6 = 36.
    for (int i = 3; i < (int)s.rgba.size(); i += 4) lit += s.rgba[i] != 0;
    EXPECT_EQ(lit, 36);
    r = pack(dir, {"-png", "none/t.png", "-lua", "t.lua", "sub/abs.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to open none/t.png for writing: No such file or directory\n");
    // The earlier run wrote no t.lua, so this one must have, although its sheet failed.
    EXPECT_TRUE(exists(dir + "/t.lua"));
    // /dev/full opens normally and refuses the data, so this reaches the write error rather than
    // the open error.
    r = pack(dir, {"-png", "/dev/full", "-lua", "t.lua", "sub/abs.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing /dev/full: No space left on device\n");
}

TEST(Pack, LuaStringLiterals) {
    // Every byte value, and control bytes before digits: lua5.3 must read back the same.
    std::string all;
    // Starts at 1 because the text is passed as a C string, which a zero byte would end.
    for (int c = 1; c < 256; c++) all.push_back((char)c);
    // The third text puts byte 1 before the digits 23: written in Lua as \1 they would run
    // together into \123, a different character. The C++ literal is split for the same reason, as
    // \x01 would take in the digits.
    std::vector<std::string> texts = {"plain/name.png", all, std::string("\x01") + "23\t9\r\n\"\\", ""};
    std::string dir = ko_test_make_temp_dir("korvan_pack_");
    for (const std::string &t : texts) {
        std::string lit;
        ko_pack_append_lua_string(&lit, t.c_str());
        if (t == "plain/name.png") EXPECT_EQ(lit, "\"plain/name.png\"");
        FILE *f = fopen((dir + "/w.lua").c_str(), "wb");
        std::string code = "io.write(" + lit + ")";
        fwrite(code.data(), 1, code.size(), f);
        fclose(f);
        run_result r = run_in(dir, {"lua5.3", dir + "/w.lua"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, t);
        // Lua would also accept a backslash followed by a real line break, so reading back
        // correctly is not enough to show that the literal stays on one line.
        EXPECT_EQ(lit.find('\n'), std::string::npos);
    }
}
