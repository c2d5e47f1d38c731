// The pieces every export output shares, driven directly: the install-tree root,
// listings, languages, escaping, the property-list template, line ends, icons.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_export.h"
#include "ko_png.h"
#include "ko_test_host.h"


// Writes the bytes unchanged in binary mode. A failed ASSERT returns from this helper alone, so
// the calling test goes on with its failure recorded.
static void spit(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Standard error of one call, captured through a file.
template <typename F>
static std::string capture_stderr(F f) {
    // Redirects descriptor 2 itself, so output from the code under test is caught without its
    // cooperation. `f` must return normally, because stderr is restored after it and not by a
    // destructor.
    std::string path = ko_test_make_temp_dir("ko_export_err_") + "/err";
    // Flushing before the switch keeps earlier output out of the capture; the second flush, before
    // descriptor 2 is restored, puts what `f` wrote into the file and not on the real stderr.
    fflush(stderr);
    int saved = dup(2);
    FILE *tmp = fopen(path.c_str(), "wb");
    dup2(fileno(tmp), 2);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(tmp);
    FILE *in = fopen(path.c_str(), "rb");
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) s.append(buf, n);
    fclose(in);
    return s;
}

// A program directory ending in bin/ maps to share/korvan/ beside it. For the temporary trees this
// depends on the disk: `prefix` has the directory and is redirected, `bare` lacks it and keeps its
// own path. The two /usr rows expect the shared path although the test creates nothing there. A
// directory not named bin is returned unchanged.
TEST(ExportPieces, BasePath) {
    std::string prefix = ko_test_make_temp_dir("ko_export_prefix_");
    mkdir((prefix + "/bin").c_str(), 0755);
    mkdir((prefix + "/share").c_str(), 0755);
    mkdir((prefix + "/share/korvan").c_str(), 0755);
    std::string bare = ko_test_make_temp_dir("ko_export_bare_");
    mkdir((bare + "/bin").c_str(), 0755);
    struct row {
        std::string program_dir, base;
    };
    const row rows[] = {
        {"/usr/local/bin/", "/usr/local/share/korvan/"},
        {"/usr/bin/", "/usr/share/korvan/"},
        {prefix + "/bin/", prefix + "/share/korvan/"},
        {bare + "/bin/", bare + "/bin/"},  // no share/korvan beside it
        {"/opt/game/", "/opt/game/"},
    };
    for (const row &r : rows) EXPECT_EQ(ko_export_base_path(r.program_dir), r.base) << r.program_dir;
}

// Commas, blanks, semicolons, tabs, newlines, dots and slashes all end a code, while a hyphen
// stays inside it. Runs of separators produce no empty codes: "  en,,  fr ,de-CH" gives three. A
// text without codes still succeeds, with an empty list.
TEST(ExportPieces, Languages) {
    struct row {
        const char *text;
        std::vector<std::string> codes;
    };
    const row rows[] = {
        {"en", {"en"}},
        {"en, de", {"en", "de"}},
        {"  en,,  fr ,de-CH", {"en", "fr", "de-CH"}},
        {"en fr", {"en", "fr"}},  // a blank separates too
        {"en;fr\tpt-BR\n", {"en", "fr", "pt-BR"}},
        {"../x", {"x"}},  // no code can climb out of the bundle
        {"", {}},
        {" , ", {}},
    };
    for (const row &r : rows) {
        // A fresh vector for each row, so the comparison does not depend on whether the parser
        // clears its output or appends to it.
        std::vector<std::string> codes;
        EXPECT_TRUE(ko_export_parse_languages(r.text, &codes)) << r.text;
        EXPECT_EQ(codes, r.codes) << r.text;
    }
    // The two sides of the limit: a code of 100 characters is accepted, one of 101 fails the whole
    // call even though a valid "en" comes before it.
    std::string hundred(100, 'a'), long_one(101, 'a');
    std::vector<std::string> codes;
    EXPECT_TRUE(ko_export_parse_languages(hundred.c_str(), &codes));
    EXPECT_EQ(codes.size(), 1u);
    std::string err = capture_stderr([&] { EXPECT_FALSE(ko_export_parse_languages(("en," + long_one).c_str(), &codes)); });
    EXPECT_EQ(err, "conf.lua: language id too long\n");
}

// Each of the five special characters becomes one entity. The ampersands that the entities
// themselves bring in must not be escaped again, or "<" would end up as "&amp;lt;". A title
// holding a slash, backslash or colon cannot serve as the app's name, while blanks and "&" can.
TEST(ExportPieces, XmlEscapeAndTitles) {
    EXPECT_EQ(ko_xml_escape("Cats & Dogs <\"'>"), "Cats &amp; Dogs &lt;&quot;&apos;&gt;");
    EXPECT_EQ(ko_xml_escape("plain"), "plain");
    EXPECT_TRUE(ko_export_title_names_app("Cats & Dogs"));
    for (const char *t : {"a/b", "a\\b", "c:d"}) EXPECT_FALSE(ko_export_title_names_app(t)) << t;
}

TEST(ExportPieces, PlistTemplate) {
    // The values fill the template strictly in order. The first and last contain XML characters,
    // so the rows also show that values are escaped on insertion while the template's own text is
    // copied as it is.
    const std::string values[8] = {"T & U", "D", "en", "1.0", "1.0", "id", "cat", "<c>"};
    struct row {
        std::string tmpl;
        bool ok;
        std::string out;
    };
    const row rows[] = {
        {"%s|%s|%s|%s|%s|%s|%s|%s", true, "T &amp; U|D|en|1.0|1.0|id|cat|&lt;c&gt;"},
        {"100%% %s%s%s%s%s%s%s%s", true, "100% T &amp; UDen1.01.0idcat&lt;c&gt;"},
        {"%s%s%s%s%s%s%s", false, ""},          // seven
        {"%s%s%s%s%s%s%s%s%s", false, ""},      // nine: never past the values
        {"%s%s%s%s%s%s%s%s %d", false, ""},     // another conversion
        {"%s%s%s%s%s%s%s%s %n", false, ""},
        {"%s%s%s%s%s%s%s%s %", false, ""},      // a lone % at the end
    };
    for (const row &r : rows) {
        // The old content makes a failed call visible: it must empty the output, not leave the
        // stale text or a half-filled template behind.
        std::string out = "stale";
        std::string err = capture_stderr([&] { EXPECT_EQ(ko_fill_plist_template(r.tmpl, "T.tmpl", values, &out), r.ok); });
        EXPECT_EQ(out, r.out) << r.tmpl;
        // Every rejected row gives the same message, whether there are too few conversions, too
        // many or a foreign one. The file name in it is the second argument of the call.
        EXPECT_EQ(err, r.ok ? "" : "Error: T.tmpl must hold exactly eight %s and no other conversion\n") << r.tmpl;
    }
}

// A line feed gains a carriage return just when none precedes it, so text that is already
// converted passes through unchanged. A carriage return without a line feed is kept as it is, also
// at the very end of the text.
TEST(ExportPieces, CrLf) {
    struct row {
        std::string in, out;
    };
    const row rows[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\rb", "a\rb"},
        {"\n\n", "\r\n\r\n"},
        {"end\r", "end\r"},
        {"", ""},
    };
    for (const row &r : rows) EXPECT_EQ(ko_export_crlf(r.in), r.out);
}

// ---- icons ----

static std::vector<uint8_t> solid_with_corner(int w, int h, uint32_t fill, uint32_t corner) {
    // The cast comes first so that the whole product is computed in size_t, not int.
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) memcpy(&px[i], &fill, 4);
    // Written after the fill, so the top-left pixel alone differs. The resizing code takes its
    // border colour from there, which lets a test tell border from picture.
    memcpy(&px[0], &corner, 4);
    return px;
}

// Returns an empty vector when the file cannot be decoded, so callers should check the size or the
// contents before they read a pixel. The loader hands over its buffer, which is freed here after
// the copy; free() accepts null.
static std::vector<uint8_t> read_png(const std::string &path, int *w, int *h) {
    uint8_t *p = ko_export_load_image(path.c_str(), w, h);
    std::vector<uint8_t> out;
    if (p) out.assign(p, p + (size_t)*w * *h * 4);
    free(p);
    return out;
}

// Copies the four bytes of column x in row y into an integer, which avoids a misaligned read.
// There is no range check, so x and y must lie inside the image.
static uint32_t pixel(const std::vector<uint8_t> &px, int w, int x, int y) {
    uint32_t v;
    memcpy(&v, &px[((size_t)y * w + x) * 4], 4);
    return v;
}

TEST(ExportPieces, ResizeImage) {
    std::string dir = ko_test_make_temp_dir("ko_export_icon_");
    // On a little-endian machine 0xff0000ff lies in memory as ff 00 00 ff, which is opaque red,
    // and 0xffff0000 as 00 00 ff ff, which is opaque blue.
    const uint32_t red = 0xff0000ffu, blue = 0xffff0000u;  // RGBA bytes in memory order
    int w = 0, h = 0;

    // Square to square: stretched, no border.
    std::vector<uint8_t> sq = solid_with_corner(512, 512, red, red);
    ASSERT_TRUE(ko_resize_image(sq.data(), 512, 512, dir.c_str(), "sq.png", 48, 48));
    std::vector<uint8_t> out = read_png(dir + "/sq.png", &w, &h);
    ASSERT_EQ(w, 48);
    ASSERT_EQ(h, 48);
    EXPECT_EQ(pixel(out, w, 0, 0), red);
    EXPECT_EQ(pixel(out, w, 47, 47), red);

    // 2:1 into a square: a 48 x 24 band at row 12 on the top-left colour.
    std::vector<uint8_t> wide = solid_with_corner(512, 256, red, blue);
    ASSERT_TRUE(ko_resize_image(wide.data(), 512, 256, dir.c_str(), "wide.png", 48, 48));
    out = read_png(dir + "/wide.png", &w, &h);
    ASSERT_EQ(w, 48);
    ASSERT_EQ(h, 48);
    for (int x : {0, 24, 47}) {
        EXPECT_EQ(pixel(out, w, x, 0), blue) << x;
        EXPECT_EQ(pixel(out, w, x, 11), blue) << x;
        EXPECT_EQ(pixel(out, w, x, 36), blue) << x;
        EXPECT_EQ(pixel(out, w, x, 47), blue) << x;
        EXPECT_EQ(pixel(out, w, x, 24), red) << x;
        EXPECT_EQ(pixel(out, w, x, 35), red) << x;
    }
    // The first band row is checked in the middle, not in the loop above, because the blue source
    // corner can tint the scaled pixel at its left end.
    EXPECT_EQ(pixel(out, w, 24, 12), red);

    // So thin that the fitted side rounds to 0: one row stays.
    std::vector<uint8_t> thin = solid_with_corner(1000, 1, red, red);
    // The fitted height is 1 * 16 / 1000, which rounds to 0, so a minimum of one row is needed for
    // the call to succeed. The border takes the same red, so the two middle rows are red wherever
    // the band lies.
    ASSERT_TRUE(ko_resize_image(thin.data(), 1000, 1, dir.c_str(), "thin.png", 16, 16));
    out = read_png(dir + "/thin.png", &w, &h);
    ASSERT_EQ(w, 16);
    EXPECT_EQ(pixel(out, w, 8, 7), red);
    EXPECT_EQ(pixel(out, w, 8, 8), red);

    std::string err =
        capture_stderr([&] { EXPECT_FALSE(ko_resize_image(sq.data(), 512, 512, "/no/such/dir", "x.png", 16, 16)); });
    EXPECT_EQ(err, "Error: cannot open x.png for writing\n");
}

TEST(ExportPieces, LoadImageAndIconSet) {
    std::string dir = ko_test_make_temp_dir("ko_export_iconset_");
    // The signature is that of a real PNG and the rest is not, so the file is recognised and then
    // fails in decoding.
    spit(dir + "/bad.png", "\x89PNG\r\n\x1a\nnot really");
    int w = 0, h = 0;
    std::string err = capture_stderr([&] { EXPECT_EQ(ko_export_load_image((dir + "/bad.png").c_str(), &w, &h), nullptr); });
    EXPECT_EQ(err.rfind("Error: unable to decode image " + dir + "/bad.png: ", 0), 0u) << err;
    // The message must be longer than its fixed parts, which means that the decoder's reason
    // between them is not empty.
    EXPECT_GT(err.size(), ("Error: unable to decode image " + dir + "/bad.png: \n").size());

    // An icon on disk, decoded top row first and written as all twelve sizes.
    std::vector<uint8_t> px = solid_with_corner(64, 32, 0xff00ff00u, 0xff0000ffu);
    size_t len = 0;
    uint8_t *png = ko_png_encode_rgba(px.data(), 64, 32, false, 6, &len);
    ASSERT_NE(png, nullptr);
    // The length is passed explicitly because PNG data contains zero bytes and would be cut short
    // as a C string.
    spit(dir + "/icon.png", std::string((const char *)png, len));
    free(png);
    uint8_t *pixels = ko_export_load_image((dir + "/icon.png").c_str(), &w, &h);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    uint32_t first;
    memcpy(&first, pixels, 4);
    // The corner colour in the first pixel shows that the top row comes first; an upside-down
    // image would start with the fill colour.
    EXPECT_EQ(first, 0xff0000ffu);
    std::string set = dir + "/icon.iconset";
    // The output directory is created by the caller before the icons are written.
    mkdir(set.c_str(), 0755);
    ASSERT_TRUE(ko_write_mac_iconset(pixels, w, h, set.c_str()));
    free(pixels);
    struct row {
        const char *name;
        int size;
    };
    const row rows[] = {{"icon_16x16.png", 16},         {"icon_16x16@2x.png", 32},   {"icon_32x32.png", 32},
                        {"icon_32x32@2x.png", 64},      {"icon_64x64.png", 64},      {"icon_64x64@2x.png", 128},
                        {"icon_128x128.png", 128},      {"icon_128x128@2x.png", 256}, {"icon_256x256.png", 256},
                        {"icon_256x256@2x.png", 512},   {"icon_512x512.png", 512},   {"icon_512x512@2x.png", 1024}};
    for (const row &r : rows) {
        std::vector<uint8_t> img = read_png(set + "/" + r.name, &w, &h);
        EXPECT_EQ(w, r.size) << r.name;
        EXPECT_EQ(h, r.size) << r.name;
        // Letterboxed on the corner colour.
        ASSERT_FALSE(img.empty()) << r.name;
        // The source is 64 x 32, so each square has a border above the picture: at size 16 the
        // band is 8 rows high and starts at row 4. Pixel (0, 0) is border in every size.
        EXPECT_EQ(pixel(img, w, 0, 0), 0xff0000ffu) << r.name;
    }
}

// ---- listings ----

TEST(ExportPieces, Listings) {
    std::string dir = ko_test_make_temp_dir("ko_export_list_");
    // Names that come close to "*.lua" without belonging to the result: the upper-case ending
    // fails since matching respects case, the hidden file is left out despite its ending, and the
    // backup file ends in "~".
    for (const char *f : {"b.lua", "A.lua", "c.LUA", ".hidden.lua", "main.lua~", "x.png"}) spit(dir + "/" + f, "x");
    mkdir((dir + "/sub").c_str(), 0755);
    mkdir((dir + "/Out").c_str(), 0755);
    mkdir((dir + "/.git").c_str(), 0755);
    // A link to its own directory would make a recursive walk endless, so linked directories are
    // left out of the listing. The link to a file, made next, is listed like a file.
    ASSERT_EQ(symlink(".", (dir + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("b.lua", (dir + "/link.lua").c_str()), 0);

    ko_export_config cfg;
    std::vector<std::string> files = ko_export_list(cfg, dir, "*.lua", KO_EXPORT_LIST_FILES);
    // The order is by byte value, so "A.lua" comes before "b.lua". Each result keeps the directory
    // as the caller wrote it.
    std::vector<std::string> want = {dir + "/A.lua", dir + "/b.lua", dir + "/link.lua"};
    EXPECT_EQ(files, want);
    std::vector<std::string> dirs = ko_export_list(cfg, dir, "*", KO_EXPORT_LIST_DIRS);
    want = {dir + "/Out", dir + "/sub"};
    EXPECT_EQ(dirs, want);
    EXPECT_EQ(ko_export_list(cfg, dir, "x.png", KO_EXPORT_LIST_FILES), std::vector<std::string>{dir + "/x.png"});
    EXPECT_TRUE(ko_export_list(cfg, dir, "none.png", KO_EXPORT_LIST_FILES).empty());
    // "sub" exists but is a directory, so asking for files gives nothing; the kind is checked even
    // when the pattern is an exact name.
    EXPECT_TRUE(ko_export_list(cfg, dir, "sub", KO_EXPORT_LIST_FILES).empty());

    // Exclusions by canonical path, however the directory is spelled.
    char *real = realpath(dir.c_str(), nullptr);
    // The exclusion list must hold canonical paths, hence realpath(), which also resolves links in
    // the temporary directory's own path.
    cfg.excluded = {std::string(real) + "/Out", std::string(real) + "/b.lua"};
    free(real);
    want = {dir + "/sub"};
    // "Out" is excluded although the directory is reached through "sub/..", so entries are
    // compared in canonical form. The returned path still has the caller's spelling.
    EXPECT_EQ(ko_export_list(cfg, dir + "/sub/..", "*", KO_EXPORT_LIST_DIRS), std::vector<std::string>{dir + "/sub/../sub"});
    EXPECT_EQ(ko_export_list(cfg, dir, "*", KO_EXPORT_LIST_DIRS), want);
    // link.lua stays although it points to the excluded b.lua: an exclusion applies to the entry's
    // own location, not to the target of a link.
    want = {dir + "/A.lua", dir + "/link.lua"};
    EXPECT_EQ(ko_export_list(cfg, dir, "*.lua", KO_EXPORT_LIST_FILES), want);
}

// ---- the platform projects ----

TEST(ExportPieces, ProjectEscapes) {
    // The two formats quote differently. The first escapes double quotes and leaves single ones,
    // the second does the reverse; both double a backslash and write line breaks as two
    // characters. XML characters stay untouched, because neither result is XML.
    struct row {
        std::string in, pbx, groovy;
    };
    const row rows[] = {
        {"plain", "plain", "plain"},
        {"Tom \"T\" \\ x", "Tom \\\"T\\\" \\\\ x", "Tom \"T\" \\\\ x"},
        {"it's", "it's", "it\\'s"},
        {"a\nb\r", "a\\nb\\r", "a\\nb\\r"},
        {"Cats & Dogs <3", "Cats & Dogs <3", "Cats & Dogs <3"},
        {"", "", ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ko_pbxproj_escape(r.in), r.pbx) << r.in;
        EXPECT_EQ(ko_groovy_escape(r.in), r.groovy) << r.in;
    }
}

TEST(ExportPieces, Orientations) {
    const std::string portrait = "<string>UIInterfaceOrientationPortrait</string>",
                      landscape = "<string>UIInterfaceOrientationLandscapeLeft</string>"
                                  "<string>UIInterfaceOrientationLandscapeRight</string>",
                      iphone = "<key>UISupportedInterfaceOrientations</key>",
                      ipad = "<key>UISupportedInterfaceOrientations~ipad</key>";
    struct row {
        int orientation;
        std::string ios;
        const char *android;
    };
    // Values 0, 1 and 2 give iPhone and iPad the same list: portrait, landscape or both. Value 3
    // splits them, portrait on the phone and landscape on the tablet, and Android then follows the
    // phone. An unknown value such as 7 gives no iOS keys at all, while Android falls back to
    // portrait.
    const row rows[] = {
        {0, iphone + "<array>" + portrait + "</array>" + ipad + "<array>" + portrait + "</array>", "portrait"},
        {1, iphone + "<array>" + landscape + "</array>" + ipad + "<array>" + landscape + "</array>", "landscape"},
        {2, iphone + "<array>" + portrait + landscape + "</array>" + ipad + "<array>" + portrait + landscape + "</array>",
         "fullUser"},
        {3, iphone + "<array>" + portrait + "</array>" + ipad + "<array>" + landscape + "</array>", "portrait"},
        {7, "", "portrait"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ko_export_ios_orientation_xml(r.orientation), r.ios) << r.orientation;
        EXPECT_STREQ(ko_export_android_orientation_str(r.orientation), r.android) << r.orientation;
    }
}

TEST(ExportPieces, LanguageTexts) {
    struct row {
        const char *code, *android_dir;
    };
    // The two Chinese script codes are mapped to a region. Other codes get an "r" after the first
    // hyphen, and later hyphens stay as they are. The match is exact in case, so "zh-hant" misses
    // the special mapping and follows the general rule.
    const row rows[] = {{"en", "en"},           {"zh-Hant", "zh-rTW"}, {"zh-Hans", "zh-rCN"},
                        {"pt-BR", "pt-rBR"},    {"zh-HK", "zh-rHK"},   {"sr-Latn-RS", "sr-rLatn-RS"},
                        {"zh-hant", "zh-rhant"}};
    for (const row &r : rows) EXPECT_EQ(ko_export_android_language_dir(r.code), r.android_dir) << r.code;

    ko_ios_language_texts t = ko_export_ios_language_texts({"en", "fr"});
    EXPECT_EQ(t.lang_list, "   \"en\",\n   \"fr\",\n");
    // Each object id is built from a fixed start, the language's index in four digits and a fixed
    // end, so "en" has 0000 and "fr" has 0001. The children list must use the same ids, since it
    // refers to these entries by them.
    EXPECT_EQ(t.strings_entries,
              "\t\t3D8B60AC202400000040055A /* en */ = {isa = PBXFileReference; lastKnownFileType = text.plist.strings; "
              "name = \"en\"; path = \"en.lproj/LaunchScreen.strings\"; sourceTree = \"<group>\"; };\n"
              "\t\t3D8B60AC202400010040055A /* fr */ = {isa = PBXFileReference; lastKnownFileType = text.plist.strings; "
              "name = \"fr\"; path = \"fr.lproj/LaunchScreen.strings\"; sourceTree = \"<group>\"; };\n");
    EXPECT_EQ(t.children, "\t\t\t\t3D8B60AC202400000040055A /* en */,\n\t\t\t\t3D8B60AC202400010040055A /* fr */,\n");
    // The index is upper-case hexadecimal.
    std::vector<std::string> many(27, "x");
    // With 27 languages the last index is 26, which is 1A in hexadecimal and so appears as 001A in
    // the id.
    EXPECT_NE(ko_export_ios_language_texts(many).children.find("3D8B60AC2024001A0040055A"), std::string::npos);
    EXPECT_EQ(ko_export_ios_language_texts({}).lang_list, "");

    // The first flag sets both Game Center entries and the second sets iCloud. A disabled
    // capability is still written out with enabled = 0, not dropped.
    EXPECT_EQ(ko_export_ios_capabilities(true, false),
              "{\n    com.apple.GameCenter = {\n            enabled = 1;\n    };\n    com.apple.GameCenter.iOS = {\n"
              "            enabled = 1;\n    };\n    com.apple.iCloud = {\n            enabled = 0;\n    };\n}\n");
    EXPECT_NE(ko_export_ios_capabilities(false, true).find("GameCenter.iOS = {\n            enabled = 0;"),
              std::string::npos);
}

// The same config is extended step by step, so the order shows which field wins. Without any
// output setting the name is shortname, version and platform. out_dir is put in front as written,
// including its slash. out_path then replaces the whole result although out_dir is still set, and
// both platforms get the same path.
TEST(ExportPieces, ProjectDirectories) {
    ko_export_config cfg;
    cfg.shortname = "cats";
    cfg.version = "1.2";
    EXPECT_EQ(ko_export_ios_project_dir(cfg), "cats-1.2-ios");
    EXPECT_EQ(ko_export_android_project_dir(cfg), "cats-1.2-android");
    cfg.out_dir = "out/";
    EXPECT_EQ(ko_export_ios_project_dir(cfg), "out/cats-1.2-ios");
    EXPECT_EQ(ko_export_android_project_dir(cfg), "out/cats-1.2-android");
    cfg.out_path = "there/proj";
    EXPECT_EQ(ko_export_ios_project_dir(cfg), "there/proj");
    EXPECT_EQ(ko_export_android_project_dir(cfg), "there/proj");
}
