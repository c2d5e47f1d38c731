// The Xcode and Android Studio projects as a user exports them with the installed
// program: fake prebuilt libraries in the install tree, the projects read back with
// outside tools (xmllint, plistlib, json, a pbxproj parser, javac and javap).
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_run_support.h"
#include "ko_png.h"

static const std::string main_lua = "print('main of the project')\n";

// Fills a w by h image with rest, then overwrites only the first pixel with first, so a test can
// tell whether the exporter looked at that pixel or at the others. Both sizes must be at least 1,
// since the first pixel is written unconditionally. The encoder's buffer belongs to the caller and
// is released with free once its len bytes are copied into the string.
static std::string png_file(int w, int h, uint32_t first, uint32_t rest) {
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) memcpy(&px[i], &rest, 4);
    memcpy(&px[0], &first, 4);
    size_t len = 0;
    uint8_t *png = ko_png_encode_rgba(px.data(), w, h, false, 6, &len);
    std::string out((const char *)png, len);
    free(png);
    return out;
}

// Width and height from a PNG header, or -1 -1.
static std::pair<int, int> png_size(const std::string &path) {
    std::string s = slurp(path);
    // 24 bytes are the least that hold both numbers: 8 of signature, 4 of chunk length, 4 of chunk
    // type, then width at offset 16 and height at 20. A missing IHDR counts as no PNG at all.
    if (s.size() < 24 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || s.compare(12, 4, "IHDR") != 0) return {-1, -1};
    auto be = [&](size_t o) {
        // PNG numbers are big-endian, so the bytes 00 00 00 78 give 120. The casts to uint8_t keep
        // a byte of 0x80 or more from being sign-extended and spilling ones over the higher bytes.
        return (int)((uint8_t)s[o] << 24 | (uint8_t)s[o + 1] << 16 | (uint8_t)s[o + 2] << 8 | (uint8_t)s[o + 3]);
    };
    return {be(16), be(20)};
}

// Lists the regular files below root by full path, sorted, because the walk promises no order.
// Directories and symbolic links are left out; FTW_PHYS reports a link as itself and does not
// follow it. A root that does not exist gives an empty list, just as an empty directory does, so a
// test that must tell the two apart also calls exists.
static std::vector<std::string> all_files(const std::string &root) {
    // nftw takes a plain function pointer and passes no user data, so the callback can capture
    // nothing and reaches the result through this static pointer. That makes the function unfit
    // for use from two threads at once.
    static std::vector<std::string> *found;
    std::vector<std::string> out;
    found = &out;
    nftw(root.c_str(),
         [](const char *path, const struct stat *st, int type, struct FTW *) {
             if (type == FTW_F) found->push_back(path);
             // Zero tells nftw to go on; another value would end the walk early and shorten the
             // list.
             return 0;
         },
         16, FTW_PHYS);
    std::sort(out.begin(), out.end());
    return out;
}

static bool is_xml(const std::string &path) {
    for (const char *ext : {".xml", ".plist", ".storyboard", ".entitlements", ".iml"}) {
        size_t n = strlen(ext);
        // The length test comes first so that the subtraction cannot wrap around for a path
        // shorter than the extension. It also refuses a name that is nothing but the extension.
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0) return true;
    }
    return false;
}

// Every XML file of a project through xmllint; the number checked.
static size_t check_xml(const std::string &root) {
    std::vector<std::string> args = {"xmllint", "--noout"};
    for (const std::string &f : all_files(root))
        if (is_xml(f)) args.push_back(f);
    run_result r = run_in("/", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first two arguments are the command and its option, so the rest is the number of files.
    // Callers compare it with a fixed count, which catches an XML file that was never written and
    // so could not fail the parser.
    return args.size() - 2;
}

// The engine's header goes in as it is, with its own KO_ names; every other file
// was a template or is data.
static void expect_no_placeholders(const std::string &root) {
    for (const std::string &f : all_files(root)) {
        // 20 is the length of the suffix including its slash, and the slash keeps a longer name
        // with the same ending from being skipped. The search below also reads images, libraries
        // and data.pak, so test data must not contain the bytes KO_ either.
        if (f.size() > 20 && f.compare(f.size() - 20, 20, "/korvan_simple_lua.h") == 0) continue;
        EXPECT_EQ(slurp(f).find("KO_"), std::string::npos) << f;
    }
}

// Splits at line ends and drops whatever follows the last one: "a\nb" gives only "a". Empty lines
// are kept. Checks built on this therefore see only lines that were properly ended.
static std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(text.substr(pos, nl - pos));
    return out;
}

// Compares whole lines, so an expected "manifest@versionCode=1" is not satisfied by
// "manifest@versionCode=12", which a plain find would accept.
static bool has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> ls = lines_of(text);
    return std::find(ls.begin(), ls.end(), line) != ls.end();
}

// Runs one of the reader scripts from the test directory on a single file and returns its standard
// output. A failing script marks the test as failed but does not stop it; the caller goes on with
// whatever was printed.
static std::string python(const char *script, const std::string &arg) {
    run_result r = run_in("/", {"python3", std::string(KO_TEST_DIR "/") + script, arg});
    EXPECT_EQ(r.status, 0) << script << " " << arg << ": " << r.err;
    return r.out;
}

// Looks at one directory level only and returns bare names, sorted because readdir has no fixed
// order. Unlike all_files it includes directories and symbolic links, which the launch image test
// depends on. A directory that cannot be opened gives an empty list.
static std::vector<std::string> names_in(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// KO_LUA_VM_NAME has to be a string literal, since it is joined to ".a" by the compiler. The same
// macro goes into the luavm setting of the conf builders, so the library and the setting name the
// same VM.
static const char *const ios_libraries[] = {"korvan.a", "glslopt.a", "kissfft.a", KO_LUA_VM_NAME ".a", "stb.a",
                                            "tinymt.a"};
// The next two arrays run in parallel: the library built for android_platforms[i] must end up in
// jniLibs under android_abis[i]. Keep x86_64 last, because the fault test removes that build and
// expects the first three to have been copied.
static const char *const android_platforms[] = {"android_arm32", "android_arm64", "android_x86", "android_x86_64"};
static const char *const android_abis[] = {"armeabi-v7a", "arm64-v8a", "x86", "x86_64"};

// Rebuilds the ios library directory from nothing, so leftovers or removals of an earlier test
// have no effect. Each file holds its own name after the archive signature, so a library copied
// under another's name shows up as a content mismatch.
static void add_fake_ios() {
    std::string d = bin_dir("ios");
    remove_tree(d);
    for (const char *lib : ios_libraries) spit(d + "/" + lib, std::string("!<arch>\n") + lib);
}

static void add_fake_android() {
    for (const char *p : android_platforms) {
        remove_tree(bin_dir(p));
        // The literal is split because E is a hex digit: written in one piece, the escape would
        // take it in and no longer fit in a char. The platform name at the end makes the four
        // libraries differ.
        spit(bin_dir(p) + "/libkorvan.so", std::string("\x7f" "ELF ") + p);
    }
}

// Ends in a slash, so callers append a relative path directly.
static std::string templates() { return prefix() + "/share/korvan/templates/"; }

// ---- Xcode ----

static const uint32_t red = 0xff0000ffu, blue = 0xffff0000u, white = 0xffffffffu;  // RGBA bytes in memory order

static std::string ios_conf(const std::string &extra = "") {
    return "title = \"Cats & Dogs <3\"\nshortname = \"cats\"\nversion = \"1.2\"\nluavm = \"" KO_LUA_VM_NAME "\"\n"
           "icon = \"icon.png\"\nios_cert_identity = \"iPhone Developer: Tom \\\"T\\\" (X1)\"\n"
           "ios_dev_prov_profile_name = \"dev profile\"\nios_dist_prov_profile_name = \"dist profile\"\n"
           "author = \"Tom \\\\ Jerry\\nInc\"\nappid = \"org.cats.game\"\n" +
           extra;
}

// The entitlements and the project's capabilities follow game_center_enabled and
// icloud_enabled alike.
TEST(ExportXcode, EntitlementsFollowTheSettings) {
    add_fake_ios();
    struct row {
        const char *settings;
        const char *entitlements;
        const char *capabilities;
    };
    // capabilities starts in the middle of a line: it continues the SystemCapabilities text right
    // after the first GameCenter key, which the check below supplies. The first two flags are both
    // Game Center and must agree; the third is iCloud. The entitlements are compared whole, so
    // with both settings off the file must hold no keys.
    const row rows[] = {
        {"game_center_enabled = false\nicloud_enabled = false\n", "",
         "{\"enabled\": \"0\"}, \"com.apple.GameCenter.iOS\": {\"enabled\": \"0\"}, \"com.apple.iCloud\": {\"enabled\": \"0\"}"},
        {"game_center_enabled = true\nicloud_enabled = false\n", "com.apple.developer.game-center=True\n",
         "{\"enabled\": \"1\"}, \"com.apple.GameCenter.iOS\": {\"enabled\": \"1\"}, \"com.apple.iCloud\": {\"enabled\": \"0\"}"},
        {"game_center_enabled = false\nicloud_enabled = true\n",
         "com.apple.developer.icloud-container-identifiers=[]\n"
         "com.apple.developer.ubiquity-kvstore-identifier=$(TeamIdentifierPrefix)$(CFBundleIdentifier)\n",
         "{\"enabled\": \"0\"}, \"com.apple.GameCenter.iOS\": {\"enabled\": \"0\"}, \"com.apple.iCloud\": {\"enabled\": \"1\"}"},
    };
    for (const row &c : rows) {
        std::string dir = project({{"main.lua", main_lua},
                                   {"icon.png", png_file(64, 32, red, blue)},
                                   {"conf.lua", ios_conf(c.settings)}});
        run_result r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Without -o the output directory is shortname, version and platform joined by dashes:
        // cats, 1.2 and ios.
        std::string p = dir + "/cats-1.2-ios";
        EXPECT_EQ(python("plist_values.py", p + "/cats.entitlements"), c.entitlements) << c.settings;
        std::string facts = python("pbxproj_check.py", p + "/cats.xcodeproj/project.pbxproj");
        EXPECT_NE(facts.find(std::string("SystemCapabilities=[{\"com.apple.GameCenter\": ") + c.capabilities),
                  std::string::npos)
            << c.settings << facts;
    }
}

// One full export with most settings given, checked file by file. Languages, orientation and the
// iCloud switch are set here; the launch image and Game Center are left out on purpose, so their
// defaults are checked along the way.
TEST(ExportXcode, Project) {
    add_fake_ios();
    std::string dir = project({{"main.lua", main_lua},
                               {"icon.png", png_file(64, 32, red, blue)},
                               {"conf.lua", ios_conf("supported_languages = \"en, fr\"\norientation = \"hybrid\"\n"
                                                     "icloud_enabled = false\n")}});
    run_result r = run_in(dir, {program(), "export", "-ios-xcode-proj", "-datapak", "-d", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // -d puts both the project directory and data.pak under out, and the message shows the path
    // relative to where the program was started.
    EXPECT_NE(r.out.find("Generated out/cats-1.2-ios\n"), std::string::npos) << r.out;
    std::string p = dir + "/out/cats-1.2-ios";

    std::string pbx = slurp(p + "/cats.xcodeproj/project.pbxproj");
    // A check of the raw text, since the parser's result would hide the layout: the configured
    // codes are quoted, one to a line, and Base follows them.
    EXPECT_NE(pbx.find("(\n   \"en\",\n   \"fr\",\n\t\t\t\tBase,"), std::string::npos) << pbx;
    // The two ids differ in a single digit. Both must open an entry, so an export that gave the
    // two languages the same id would fail here.
    for (const char *id : {"3D8B60AC202400000040055A", "3D8B60AC202400010040055A"})
        EXPECT_NE(pbx.find(std::string("\t\t") + id + " /* "), std::string::npos) << id;
    std::string facts = python("pbxproj_check.py", p + "/cats.xcodeproj/project.pbxproj");
    const char *const want_facts[] = {
        "knownRegions=[\"en\", \"fr\", \"Base\"]",
        "variant:LaunchScreen.storyboard=[\"Base.lproj/LaunchScreen.storyboard\", \"en.lproj/LaunchScreen.strings\", "
        "\"fr.lproj/LaunchScreen.strings\"]",
        "developmentRegion=\"en\"",
        // Quotes, backslashes and line ends of conf.lua values come back exactly.
        "Debug.CODE_SIGN_IDENTITY=\"iPhone Developer: Tom \\\"T\\\" (X1)\"",
        "ORGANIZATIONNAME=\"Tom \\\\ Jerry\\nInc\"",
        "Release.CODE_SIGN_IDENTITY[sdk=iphoneos*]=\"iPhone Distribution\"",
        "Debug.PROVISIONING_PROFILE_SPECIFIER=\"dev profile\"",
        "Release.PROVISIONING_PROFILE_SPECIFIER=\"dist profile\"",
        "Release.PRODUCT_BUNDLE_IDENTIFIER=\"org.cats.game\"",
        "Release.PRODUCT_NAME=\"cats\"",
        "SystemCapabilities=[{\"com.apple.GameCenter\": {\"enabled\": \"1\"}, \"com.apple.GameCenter.iOS\": "
        "{\"enabled\": \"1\"}, \"com.apple.iCloud\": {\"enabled\": \"0\"}}]",
    };
    // Each fact is a whole line of the parser's output. The values have been unescaped by then, so
    // the match proves the round trip and not just one way of quoting.
    for (const char *f : want_facts) EXPECT_TRUE(has_line(facts, f)) << f << "\n" << facts;
    std::vector<std::string> launch = names_in(p, "launchimg_");
    // The image's name is not known beforehand, only its prefix. The test stops here unless there
    // is exactly one, because launch[0] is used in the checks that follow.
    ASSERT_EQ(launch.size(), 1u);
    // Searching with the quotes included makes the project refer to the complete file name, not to
    // a longer one that contains it.
    EXPECT_NE(facts.find("\"" + launch[0] + "\""), std::string::npos) << facts;
    EXPECT_NE(facts.find("\"" KO_LUA_VM_NAME ".a\""), std::string::npos) << facts;

    for (const char *code : {"en", "fr"}) EXPECT_EQ(slurp(p + "/" + code + ".lproj/LaunchScreen.strings"), " ");
    std::string plist = python("plist_values.py", p + "/Info.plist");
    // The ampersand and the less-than sign come back as plain characters only if the exporter
    // escaped them for XML.
    EXPECT_TRUE(has_line(plist, "CFBundleDisplayName=Cats & Dogs <3")) << plist;
    EXPECT_TRUE(has_line(plist, "CFBundleShortVersionString=1.2")) << plist;
    // "hybrid" means portrait on the phone and landscape on the tablet, hence two different lists
    // from one setting.
    EXPECT_TRUE(has_line(plist, "UISupportedInterfaceOrientations=['UIInterfaceOrientationPortrait']")) << plist;
    EXPECT_TRUE(has_line(plist, "UISupportedInterfaceOrientations~ipad=['UIInterfaceOrientationLandscapeLeft', "
                                "'UIInterfaceOrientationLandscapeRight']"))
        << plist;
    // game_center_enabled is not set in this conf.lua, so the key shows that it defaults to on.
    // The comparison covers the whole output, so a leftover iCloud key would fail it.
    EXPECT_EQ(python("plist_values.py", p + "/cats.entitlements"), "com.apple.developer.game-center=True\n");

    // The icons at their sizes, each named in Contents.json.
    std::string set = p + "/Assets.xcassets/AppIcon.appiconset";
    const std::pair<const char *, int> icons[] = {
        {"iTunesArtwork.png", 1024}, {"icon120.png", 120}, {"icon152.png", 152}, {"icon167.png", 167},
        {"icon180.png", 180},        {"icon20.png", 20},   {"icon29.png", 29},   {"icon40.png", 40},
        {"icon58.png", 58},          {"icon60.png", 60},   {"icon76.png", 76},   {"icon80.png", 80},
        {"icon87.png", 87}};
    // The source icon is 64 by 32, yet each output has to be square, and sizes up to 1024 mean it
    // is enlarged as well as reduced.
    for (const auto &i : icons) EXPECT_EQ(png_size(set + "/" + i.first), std::make_pair(i.second, i.second)) << i.first;
    // This goes from the catalog to the disk: a name listed in Contents.json without its file in
    // the set fails.
    for (const std::string &name : lines_of(python("json_files.py", set + "/Contents.json")))
        EXPECT_TRUE(exists(set + "/" + name)) << name;

    // Without launch_image: the template's own image, white at its first pixel.
    EXPECT_EQ(slurp(p + "/" + launch[0]), slurp(templates() + "ios/default_launch_image.png"));
    // The storyboard carries the image's own size and a background colour taken from its first
    // pixel. A white pixel gives 1.000000 for all three channels.
    std::string board = python("xml_values.py", p + "/Base.lproj/LaunchScreen.storyboard");
    for (const char *line : {"color@red=1.000000", "color@green=1.000000", "color@blue=1.000000", "image@width=120",
                             "image@height=180"})
        EXPECT_TRUE(has_line(board, line)) << line << "\n" << board;
    EXPECT_TRUE(has_line(board, "image@name=" + launch[0])) << board;
    EXPECT_TRUE(has_line(board, "imageView@image=" + launch[0])) << board;

    // What is copied is copied byte for byte.
    for (const char *lib : ios_libraries) EXPECT_EQ(slurp(p + "/" + lib), slurp(bin_dir("ios") + "/" + lib)) << lib;
    // The reference is the source tree and not the installed templates, so the whole way from
    // source to exported project must leave the bytes alone.
    EXPECT_EQ(slurp(p + "/korvan_custom_init.mm"), slurp(KO_SOURCE_DIR "/templates/ios/korvan_custom_init.mm"));
    EXPECT_EQ(slurp(p + "/korvan_simple_lua.h"), slurp(KO_SOURCE_DIR "/src/korvan_simple_lua.h"));
    EXPECT_EQ(slurp(p + "/data.pak"), slurp(dir + "/out/data.pak"));
    // These four bytes open a ZIP archive's first entry, so the check also rules out two equal but
    // empty files.
    EXPECT_EQ(slurp(p + "/data.pak").substr(0, 4), "PK\x03\x04");

    expect_no_placeholders(p);
    EXPECT_EQ(check_xml(p), 3u);  // Info.plist, the entitlements, the storyboard
}

// Exports over a directory that already has content. The exporter must clear out its own earlier
// launch image but touch nothing else whose name merely starts the same way, and repeating the
// export must not pile up images.
TEST(ExportXcode, SecondRunLaunchImageAndICloud) {
    add_fake_ios();
    std::string dir = project({{"main.lua", main_lua},
                               {"icon.png", png_file(16, 16, red, red)},
                               {"launch.png", png_file(30, 40, blue, red)},
                               {"conf.lua", ios_conf("launch_image = \"launch.png\"\n")}});
    std::string p = dir + "/xc/game";
    // Left by earlier runs: an old image to remove, and names that only look alike.
    spit(p + "/launchimg_1.png", "old");
    spit(p + "/launchimg_keep.txt", "keep");
    // mkdir makes a single level, so this has to come after the spit calls that put files into
    // xc/game. The directory and the link below carry the full name pattern of an image, so only
    // their file type tells them apart from one.
    mkdir((p + "/launchimg_dir.png").c_str(), 0755);
    ASSERT_EQ(symlink("../../icon.png", (p + "/launchimg_link.png").c_str()), 0);
    // The first round meets the planted old image, the second meets the image written by the
    // first. -o gives the output path as it is, with no version or platform added.
    for (int round = 0; round < 2; round++) {
        run_result r = run_in(dir, {program(), "export", "-ios-xcode-proj", "-o", "xc/game"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Generated xc/game\n"), std::string::npos) << r.out;
    }
    std::vector<std::string> launch = names_in(p, "launchimg_");
    std::vector<std::string> images;
    // Takes out the three entries that must survive; what remains should be the one image of the
    // last round.
    for (const std::string &n : launch)
        if (n != "launchimg_keep.txt" && n != "launchimg_dir.png" && n != "launchimg_link.png") images.push_back(n);
    ASSERT_EQ(images.size(), 1u) << launch.size();
    EXPECT_NE(images[0], "launchimg_1.png");
    // Three survivors and one new image. If the exporter had deleted a look-alike, the list above
    // would still hold one image, and only this count would notice.
    EXPECT_EQ(launch.size(), 4u);
    EXPECT_EQ(slurp(p + "/" + images[0]), slurp(dir + "/launch.png"));
    std::string board = python("xml_values.py", p + "/Base.lproj/LaunchScreen.storyboard");
    // launch.png is blue in its first pixel and red everywhere else, so 0, 0, 1 proves that the
    // first pixel is used and not an average or another corner.
    for (const char *line : {"color@red=0.000000", "color@green=0.000000", "color@blue=1.000000", "image@width=30",
                             "image@height=40"})
        EXPECT_TRUE(has_line(board, line)) << line << "\n" << board;

    // iCloud on (the default): both keys and enabled = 1.
    std::string ent = python("plist_values.py", p + "/cats.entitlements");
    EXPECT_TRUE(has_line(ent, "com.apple.developer.icloud-container-identifiers=[]")) << ent;
    EXPECT_TRUE(has_line(ent, "com.apple.developer.ubiquity-kvstore-identifier=$(TeamIdentifierPrefix)$(CFBundleIdentifier)"))
        << ent;
    std::string facts = python("pbxproj_check.py", p + "/cats.xcodeproj/project.pbxproj");
    EXPECT_NE(facts.find("\"com.apple.iCloud\": {\"enabled\": \"1\"}"), std::string::npos) << facts;
    // The default language list: one code.
    EXPECT_TRUE(has_line(facts, "knownRegions=[\"en\", \"Base\"]")) << facts;
    // Orientation any (the default) on both idioms.
    std::string plist = python("plist_values.py", p + "/Info.plist");
    EXPECT_TRUE(has_line(plist, "UISupportedInterfaceOrientations~ipad=['UIInterfaceOrientationPortrait', "
                                "'UIInterfaceOrientationLandscapeLeft', 'UIInterfaceOrientationLandscapeRight']"))
        << plist;
    check_xml(p);
}

// Each case must end with status 1 and a message that names the cause. Order matters in the second
// half: the last two cases damage the shared install tree, so they come after those that need it
// whole.
TEST(ExportXcode, Faults) {
    add_fake_ios();
    struct row {
        std::string conf, err;
    };
    // The settings are asked for in this order.
    const std::string icon = "icon = \"icon.png\"\n", cert = "ios_cert_identity = \"C\"\n",
                      dev = "ios_dev_prov_profile_name = \"D\"\n";
    // Each row adds the setting the row before it was missing, so the message moves on to the next
    // one. The last row has all of them and fails on the launch image file instead.
    const row settings[] = {
        {"", "Error: please set icon_ios or icon in conf.lua\n"},
        {icon, "Error: please set ios_cert_identity in conf.lua\n"},
        {icon + cert, "Error: please set ios_dev_prov_profile_name in conf.lua\n"},
        {icon + cert + dev, "Error: please set ios_dist_prov_profile_name in conf.lua\n"},
        {ios_conf("launch_image = \"nothere.png\"\n"), "Error: launch image nothere.png not found\n"},
    };
    for (const row &rw : settings) {
        std::string dir = project({{"main.lua", main_lua}, {"icon.png", png_file(8, 8, red, red)},
                                   {"conf.lua", "shortname = \"cats\"\nversion = \"1\"\n" + rw.conf}});
        run_result r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
        EXPECT_EQ(r.status, 1) << rw.conf;
        EXPECT_EQ(r.err, rw.err);
    }

    // An icon that does not decode.
    std::string dir = project({{"main.lua", main_lua}, {"icon.png", "\x89PNG\r\n\x1a\nbroken"}, {"conf.lua", ios_conf()}});
    run_result r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this means "begins with". The
    // decoder's own reason follows the colon and is left open.
    EXPECT_EQ(r.err.rfind("Error: unable to decode image icon.png: ", 0), 0u) << r.err;

    // A launch image that does not decode fails before any old one is removed.
    dir = project({{"main.lua", main_lua},
                   {"icon.png", png_file(8, 8, red, red)},
                   {"launch.png", "\x89PNG\r\n\x1a\nbroken"},
                   {"cats-1-ios/launchimg_1.png", "old"},
                   {"conf.lua", ios_conf("version = \"1\"\nlaunch_image = \"launch.png\"\n")}});
    // The extra text sets version to "1" after the "1.2" of ios_conf, so the output directory is
    // cats-1-ios, the one that holds the old image.
    r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: unable to decode image launch.png: ", 0), 0u) << r.err;
    EXPECT_EQ(slurp(dir + "/cats-1-ios/launchimg_1.png"), "old");

    // A code over 100 bytes.
    dir = project({{"main.lua", main_lua}, {"icon.png", png_file(8, 8, red, red)},
                   {"conf.lua", ios_conf("supported_languages = \"en, " + std::string(101, 'x') + "\"\n")}});
    r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("conf.lua: language id too long\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Generated"), std::string::npos) << r.out;

    // A template missing from the install tree: the file reader's message.
    std::string plist = templates() + "ios/Info.plist", saved = slurp(plist);
    // This changes the installed tree itself, not a copy. Stop here if the file cannot be removed,
    // as the run below would then succeed.
    ASSERT_EQ(unlink(plist.c_str()), 0);
    dir = project({{"main.lua", main_lua}, {"icon.png", png_file(8, 8, red, red)}, {"conf.lua", ios_conf()}});
    r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
    // Put the template back before checking anything, so that a failed check cannot leave the
    // install tree broken for later tests.
    spit(plist, saved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unable to open file " + plist + "\n");

    // No ios build in the install tree.
    remove_tree(bin_dir("ios"));
    r = run_in(dir, {program(), "export", "-ios-xcode-proj"});
    EXPECT_EQ(r.status, 1);
    // The warning goes to standard output, unlike the "Error:" messages above, which are read from
    // r.err.
    EXPECT_NE(r.out.find("WARNING: unable to find " + bin_dir("ios") + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Generated"), std::string::npos) << r.out;
}

// ---- Android Studio ----

static std::string android_conf(const std::string &extra = "") {
    return "title = \"Cats & Dogs <3\"\nshortname = \"cats\"\nversion = \"1.2 'beta' \\\\ x\"\nicon = \"icon.png\"\n"
           "appid = \"org.cats.game\"\nluavm = \"" KO_LUA_VM_NAME "\"\n" +
           extra;
}

static std::string activity_template() {
    return slurp(templates() + "android/app/src/main/java/korvanapp/KorvanActivity.java");
}

// What the engine's JNI calls depend on for one method. descriptor is the JVM form of the
// signature: "(IFF)V" takes an int and two floats and returns nothing.
struct java_method {
    std::string descriptor;
    bool is_static, is_native;
};

// The methods of the compiled activity as javap shows them, by name.
static std::map<std::string, java_method> compile_activity(const std::string &source) {
    // Compiles the activity against the stub sources, then reads the class back instead of parsing
    // Java text. A fresh directory for the classes means a class from an earlier compilation
    // cannot be mistaken for this one.
    std::string work = ko_test_make_temp_dir("ko_export_javac_");
    run_result r = run_in(work, {"javac", "-Xlint:none", "-d", work + "/classes", "-sourcepath", KO_TEST_DIR "/android_stubs",
                                 source});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // -s prints the descriptors and -p includes private members, which javap leaves out by
    // default.
    r = run_in(work, {"javap", "-s", "-p", "-cp", work + "/classes", "korvanapp.KorvanActivity"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, java_method> out;
    std::vector<std::string> ls = lines_of(r.out);
    // javap prints a declaration and its descriptor on adjacent lines, so lines are looked at in
    // pairs. The bound is written as i + 1 so that empty output does not wrap around.
    for (size_t i = 0; i + 1 < ls.size(); i++) {
        const std::string &decl = ls[i];
        size_t paren = decl.find('(');
        // Fields have a descriptor line but no parenthesis, and the class header has neither, so
        // both are skipped.
        if (paren == std::string::npos || ls[i + 1].find("descriptor: ") == std::string::npos) continue;
        // The name lies between the last space before the parenthesis and the parenthesis itself:
        // "public static native void jniStep();" gives "jniStep".
        size_t start = decl.rfind(' ', paren) + 1;
        java_method m;
        m.descriptor = ls[i + 1].substr(ls[i + 1].find("descriptor: ") + 12);
        m.is_static = decl.find(" static ") != std::string::npos;
        m.is_native = decl.find(" native ") != std::string::npos;
        // Keyed by bare name, so of several overloads only the last one printed is kept.
        out[decl.substr(start, paren - start)] = m;
    }
    return out;
}

// A full export with permissions, billing and the background layer left at their defaults. The
// project holds nested directories, a backup file and a version full of quotes, to try the copying
// of assets and the escaping together.
TEST(ExportAndroid, Project) {
    add_fake_android();
    std::string dir = project({{"main.lua", main_lua},
                               {"main.lua~", "backup"},
                               {"notes.txt", "notes"},
                               {"sub/data.json", "[1]"},
                               {"sub/deeper/x.png", png_file(2, 2, red, red)},
                               {"icon.png", png_file(64, 64, red, red)},
                               {"fg.png", png_file(20, 20, blue, blue)},
                               {"conf.lua", android_conf("supported_languages = \"en, zh-Hant, pt-BR\"\n"
                                                         "orientation = \"hybrid\"\n"
                                                         "android_adaptive_icon_fg = \"fg.png\"\n"
                                                         "google_play_services_id = \"12<34>\"\n")}});
    // Twice inside the project with -a -r: the output never goes into its own assets.
    run_result r;
    // By the second round the first round's project lies inside the directory being packed. r is
    // declared outside the loop so that the checks below read the output of that second round.
    for (int round = 0; round < 2; round++) {
        r = run_in(dir, {program(), "export", "-android-studio-proj", "-a", "-r"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    std::string p = dir + "/cats-1.2 'beta' \\ x-android";
    EXPECT_NE(r.out.find("Generated cats-1.2 'beta' \\ x-android\n"), std::string::npos) << r.out;
    std::vector<std::string> added;
    for (const std::string &l : lines_of(r.out))
        if (l.rfind("Added ", 0) == 0) added.push_back(l.substr(6));
    // data.pak's lines first, then the assets', where the backup goes in too.
    std::vector<std::string> pak = {"conf.lua",  "fg.png",        "icon.png",        "main.lua",
                                    "notes.txt", "sub/data.json", "sub/deeper/x.png"};
    std::vector<std::string> assets = {"conf.lua",  "fg.png",        "icon.png",        "main.lua", "main.lua~",
                                       "notes.txt", "sub/data.json", "sub/deeper/x.png"};
    std::vector<std::string> want = pak;
    want.insert(want.end(), assets.begin(), assets.end());
    // Compares order as well as names: 7 lines for data.pak, then 8 for the assets. A run that
    // walked into its own output would add lines and fail here.
    EXPECT_EQ(added, want);
    for (const std::string &a : assets) EXPECT_EQ(slurp(p + "/app/src/main/assets/" + a), slurp(dir + "/" + a)) << a;

    // Android has its own spelling for these: zh-Hant becomes zh-rTW and pt-BR becomes pt-rBR.
    // exists is needed next to the emptiness check because all_files is also empty for a directory
    // that is not there.
    for (const char *v : {"values-en", "values-zh-rTW", "values-pt-rBR"}) {
        EXPECT_TRUE(exists(p + "/" + v)) << v;
        EXPECT_TRUE(all_files(p + "/" + v).empty()) << v;
    }
    // Only the foreground layer: no layer images and no adaptive icon.
    std::string res = p + "/app/src/main/res/";
    const std::pair<const char *, int> densities[] = {
        {"mipmap-mdpi", 48}, {"mipmap-hdpi", 72}, {"mipmap-xhdpi", 96}, {"mipmap-xxhdpi", 144}, {"mipmap-xxxhdpi", 192}};
    for (const auto &d : densities) {
        EXPECT_EQ(png_size(res + d.first + "/ic_launcher.png"), std::make_pair(d.second, d.second)) << d.first;
        // One file means the launcher icon alone; a foreground layer written without its
        // background would make it two.
        EXPECT_EQ(all_files(res + d.first).size(), 1u) << d.first;
    }
    EXPECT_TRUE(exists(res + "mipmap-anydpi-v26"));
    EXPECT_TRUE(all_files(res + "mipmap-anydpi-v26").empty());

    std::string manifest = python("xml_values.py", p + "/app/src/main/AndroidManifest.xml");
    // On Android "hybrid" gives portrait. versionCode is not set in conf.lua, so 1 is its default.
    for (const char *line : {"application@label=Cats & Dogs <3", "activity@screenOrientation=portrait",
                             "manifest@package=org.cats.game", "manifest@versionCode=1",
                             "manifest@versionName=1.2 'beta' \\ x"})
        EXPECT_TRUE(has_line(manifest, line)) << line << "\n" << manifest;
    EXPECT_EQ(manifest.find("uses-permission"), std::string::npos) << manifest;
    EXPECT_TRUE(has_line(python("xml_values.py", res + "values/strings.xml"), "string=12<34>"));
    std::string gradle = slurp(p + "/app/build.gradle");
    EXPECT_NE(gradle.find("versionName '1.2 \\'beta\\' \\\\ x'\n"), std::string::npos) << gradle;
    EXPECT_NE(gradle.find("applicationId 'org.cats.game'\n"), std::string::npos) << gradle;
    EXPECT_EQ(gradle.find("billing"), std::string::npos) << gradle;
    EXPECT_TRUE(has_line(python("xml_values.py", p + "/cats.iml"), "module@external.linked.project.id=cats"));

    // Without billing the activity is the template, markers and all, and compiles.
    std::string activity = p + "/app/src/main/java/korvanapp/KorvanActivity.java";
    EXPECT_EQ(slurp(activity), activity_template());
    EXPECT_NE(slurp(activity).find("//BILLING"), std::string::npos);
    std::map<std::string, java_method> methods = compile_activity(activity);
    // The marker starts with //, so Java takes the rest of such a line as a comment. While the
    // markers are in place startBilling does not exist for the compiler, but cppGetProducts does,
    // as the engine calls it either way.
    EXPECT_EQ(methods.count("startBilling"), 0u);
    EXPECT_EQ(methods.count("cppGetProducts"), 1u);

    // Each fake library contains its platform's name, so a library placed under the wrong ABI
    // fails the comparison.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(slurp(p + "/app/src/main/jniLibs/" + android_abis[i] + "/libkorvan.so"),
                  slurp(bin_dir(android_platforms[i]) + "/libkorvan.so"))
            << android_abis[i];
    for (const char *f : {"app/proguard-rules.pro", "app.iml", "build.gradle", "gradle.properties", "settings.gradle"})
        EXPECT_EQ(slurp(p + "/" + f), slurp(templates() + "android/" + f)) << f;
    expect_no_placeholders(p);
    EXPECT_EQ(check_xml(p), 4u);  // manifest, strings.xml, two .iml files
}

// The opposite of the test above: both icon layers, both permissions and billing are on, and the
// version code and target SDK are given. It also pins the JNI boundary between the activity and
// the engine, with the purchase code compiled in.
TEST(ExportAndroid, AdaptiveIconsBillingAndSignatures) {
    add_fake_android();
    std::string dir = project({{"main.lua", main_lua},
                               {"icon.png", png_file(64, 64, red, red)},
                               {"fg.png", png_file(20, 20, blue, blue)},
                               {"bg.png", png_file(30, 10, white, red)},
                               {"conf.lua", android_conf("android_adaptive_icon_fg = \"fg.png\"\n"
                                                         "android_adaptive_icon_bg = \"bg.png\"\n"
                                                         "android_needs_billing_permission = true\n"
                                                         "android_needs_internet_permission = true\n"
                                                         "android_app_version_code = \"7\"\n"
                                                         "android_target_sdk_version = \"33\"\n")}});
    run_result r = run_in(dir, {program(), "export", "-android-studio-proj", "-o", "as/game"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Generated as/game\n"), std::string::npos) << r.out;
    std::string p = dir + "/as/game", res = p + "/app/src/main/res/";
    const std::pair<const char *, int> densities[] = {
        {"mipmap-mdpi", 48}, {"mipmap-hdpi", 72}, {"mipmap-xhdpi", 96}, {"mipmap-xxhdpi", 144}, {"mipmap-xxxhdpi", 192}};
    int images = 0;
    for (const auto &d : densities) {
        std::string m = res + d.first + "/";
        // An adaptive layer is 108 units wide where the plain launcher icon is 48, a ratio of 9 to
        // 4. So 48 gives 108 and 192 gives 432, and all five sizes divide without a remainder.
        int layer = d.second * 9 / 4;
        EXPECT_EQ(png_size(m + "ic_launcher.png"), std::make_pair(d.second, d.second)) << d.first;
        EXPECT_EQ(png_size(m + "ic_launcher_foreground.png"), std::make_pair(layer, layer)) << d.first;
        EXPECT_EQ(png_size(m + "ic_launcher_background.png"), std::make_pair(layer, layer)) << d.first;
        images += (int)all_files(m).size();
    }
    // Five densities with three images each; anything extra in those directories would raise the
    // count.
    EXPECT_EQ(images, 15);
    EXPECT_EQ(slurp(res + "mipmap-anydpi-v26/ic_launcher.xml"),
              slurp(templates() + "android/app/src/main/res/mipmap-anydpi-v26/ic_launcher.xml"));

    std::string manifest = python("xml_values.py", p + "/app/src/main/AndroidManifest.xml");
    for (const char *line : {"uses-permission@name=android.permission.INTERNET",
                             "uses-permission@name=com.android.vending.BILLING", "activity@screenOrientation=fullUser",
                             "manifest@versionCode=7"})
        EXPECT_TRUE(has_line(manifest, line)) << line << "\n" << manifest;
    std::string gradle = slurp(p + "/app/build.gradle");
    EXPECT_NE(gradle.find("    implementation 'com.android.billingclient:billing:2.1.0'\n"), std::string::npos) << gradle;
    // conf.lua gives the SDK version as a string, and the build file keeps it quoted and converts
    // it when Gradle runs.
    EXPECT_NE(gradle.find("targetSdkVersion '33'.toInteger()\n"), std::string::npos) << gradle;

    // Billing: every marker gone, nothing else changed; the purchase code compiles.
    std::string activity = p + "/app/src/main/java/korvanapp/KorvanActivity.java", text = slurp(activity);
    EXPECT_EQ(text.find("//BILLING"), std::string::npos);
    std::string unmarked = activity_template();
    // 9 is the length of the marker. Only the marker goes and the rest of its line stays, which
    // turns the commented code on. Each pass removes one, so the loop ends when none is left.
    for (size_t at; (at = unmarked.find("//BILLING")) != std::string::npos;) unmarked.erase(at, 9);
    EXPECT_EQ(text, unmarked);
    std::map<std::string, java_method> methods = compile_activity(activity);
    EXPECT_EQ(methods.count("startBilling"), 1u);

    // Exactly the host's entry points are native, and the engine finds each static
    // method it calls under its signature.
    const std::map<std::string, std::string> natives = {
        {"jniInit", "(Landroid/content/res/AssetManager;Ljava/lang/String;Ljava/lang/String;)V"},
        {"jniSurfaceCreated", "()V"},
        {"jniResize", "(II)V"},
        {"jniStep", "()V"},
        {"jniTeardown", "()V"},
        {"jniTouchDown", "(IFF)V"},
        {"jniTouchUp", "(IFF)V"},
        {"jniTouchMove", "(IFF)V"},
        {"jniIAPProductsRetrieved", "(Z[Ljava/lang/String;[Ljava/lang/String;)V"},
        {"jniIAPTransactionUpdated", "(Ljava/lang/String;Ljava/lang/String;)I"},
        {"jniIAPRestoreFinished", "(Z)V"},
        {"jniFillAudioBuffer", "([FI)V"},
        {"jniPause", "()V"},
        {"jniResume", "()V"},
        {"jniSetGameServicesConnected", "(I)V"},
    };
    const std::map<std::string, std::string> callbacks = {
        {"cppInitGoogleApiClient", "()V"},
        {"cppShowLeaderboard", "(Ljava/lang/String;)V"},
        {"cppSubmitLeaderboardScore", "(Ljava/lang/String;J)V"},
        {"cppSubmitAchievement", "(Ljava/lang/String;)V"},
        {"cppInitAds", "(Ljava/lang/String;)V"},
        {"cppSetAdVisible", "(I)V"},
        {"cppIsAdVisible", "()I"},
        {"cppRefreshAd", "()V"},
        {"cppGetAdHeight", "()I"},
        {"cppGetProducts", "([Ljava/lang/String;)V"},
        {"cppPurchaseProduct", "(Ljava/lang/String;)V"},
        {"cppRestorePurchases", "()V"},
    };
    std::map<std::string, std::string> got_natives, got_callbacks;
    for (const auto &m : methods) {
        if (m.second.is_native) {
            EXPECT_TRUE(m.second.is_static) << m.first;
            got_natives[m.first] = m.second.descriptor;
        }
        // Methods named cpp... that are not static are passed over here; a callback that lost its
        // static keyword would therefore be missing from the map and fail the comparison.
        if (m.first.rfind("cpp", 0) == 0 && m.second.is_static) got_callbacks[m.first] = m.second.descriptor;
    }
    // Whole maps are compared, so a missing, an added and a changed method all fail, and the
    // message shows both sides.
    EXPECT_EQ(got_natives, natives);
    EXPECT_EQ(got_callbacks, callbacks);
    expect_no_placeholders(p);
    check_xml(p);
}

// Bad settings first, each in a project of its own, then a missing library build. The second part
// also shows how far an export gets before it stops.
TEST(ExportAndroid, Faults) {
    add_fake_android();
    struct row {
        std::string conf, err_start;
    };
    // In the second row the foreground decodes and only the background is broken, so the message
    // has to name the right one of the two. err_start is only the beginning of the message, as the
    // decoder adds its own reason.
    const row rows[] = {
        {"shortname = \"cats\"\n", "Error: please set icon_android or icon in conf.lua\n"},
        {android_conf("android_adaptive_icon_fg = \"fg.png\"\nandroid_adaptive_icon_bg = \"broken.png\"\n"),
         "Error: unable to decode image broken.png: "},
        {android_conf("supported_languages = \"en " + std::string(101, 'x') + "\"\n"),
         "conf.lua: language id too long\n"},
    };
    for (const row &rw : rows) {
        std::string dir = project({{"main.lua", main_lua},
                                   {"icon.png", png_file(8, 8, red, red)},
                                   {"fg.png", png_file(8, 8, red, red)},
                                   {"broken.png", "\x89PNG\r\n\x1a\nbroken"},
                                   {"conf.lua", rw.conf}});
        run_result r = run_in(dir, {program(), "export", "-android-studio-proj"});
        EXPECT_EQ(r.status, 1) << rw.conf;
        EXPECT_EQ(r.err.rfind(rw.err_start, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("Generated"), std::string::npos) << r.out;
    }

    // No x86_64 build: the step fails after the other three libraries.
    remove_tree(bin_dir("android_x86_64"));
    std::string dir = project({{"main.lua", main_lua}, {"icon.png", png_file(8, 8, red, red)}, {"conf.lua", android_conf()}});
    run_result r = run_in(dir, {program(), "export", "-android-studio-proj", "-d", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("WARNING: unable to find " + bin_dir("android_x86_64") + "\n"), std::string::npos) << r.out;
    std::string libs = dir + "/out/cats-1.2 'beta' \\ x-android/app/src/main/jniLibs/";
    // The libraries are copied in the order of the arrays, so the first three are there when the
    // fourth is found missing.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(exists(libs + android_abis[i] + "/libkorvan.so")) << android_abis[i];
    EXPECT_FALSE(exists(libs + "x86_64/libkorvan.so"));
    // The ABI's directory is present although its library is not, so a failed export leaves a
    // partial tree behind.
    EXPECT_TRUE(exists(libs + "x86_64"));
    // The assets come after the libraries, so none were copied.
    EXPECT_TRUE(all_files(dir + "/out/cats-1.2 'beta' \\ x-android/app/src/main/assets").empty());
}
