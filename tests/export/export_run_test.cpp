// `korvan export` as a user runs it: the program installed with cmake --install into
// a fresh prefix, fake prebuilt directories for the platforms this machine cannot
// build, projects in fresh directories, and the outputs read back by outside tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ko_export.h"
#include "export_run_support.h"
#include "ko_test_host.h"
#include "ko_util.h"
#include "ko_zip.h"


// Runs the installed exporter on small throwaway projects and checks its exit status, messages and
// archives. A test fills the platform directories it needs with add_fake, writes a project, starts
// the program through run_in, then compares added_lines with the expected order, listing with the
// archive's names and modes, and entry with the contents. The platform directories lie in the one
// install tree of the process, so what a test fakes or removes there stays for the tests after it,
// and tests set up or delete the directories their result depends on. linux64 is the real
// installed build.
static const char plist_template[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>CFBundleName</key><string>%s</string>\n"
    "<key>CFBundleDisplayName</key><string>%s</string>\n"
    "<key>CFBundleDevelopmentRegion</key><string>%s</string>\n"
    "<key>CFBundleShortVersionString</key><string>%s</string>\n"
    "<key>CFBundleVersion</key><string>%s</string>\n"
    "<key>CFBundleIdentifier</key><string>%s</string>\n"
    "<key>LSApplicationCategoryType</key><string>%s</string>\n"
    "<key>NSHumanReadableCopyright</key><string>%s</string>\n"
    "<key>Progress</key><string>100%%</string>\n"
    "</dict></plist>\n";

// Prebuilt directories of the platforms this machine cannot build, made of
// stand-in files.
static void add_fake(const std::string &platform, const std::string &vm = KO_LUA_VM_NAME) {
    // bin_dir triggers the install on first use. The directory is then emptied, so a template or
    // page changed by an earlier test cannot leak into this one.
    std::string d = bin_dir(platform, vm);
    remove_tree(d);
    spit(d + "/korvan_license.txt", platform + " licence\nsecond line\n");
    if (platform == "msvc32" || platform == "msvc64") {
        spit(d + "/korvan.exe", "MZ " + platform + " program");
        spit(d + "/SDL2.dll", "MZ sdl");
        spit(d + "/lua51.dll", "MZ lua");
    } else if (platform == "osx") {
        spit(d + "/korvan", "mac program", 0755);
        spit(d + "/libSDL2.dylib", "mac sdl", 0755);
        spit(d + "/Info.plist.tmpl", plist_template);
        spit(d + "/korvan.icns", "icns stand-in");
    } else if (platform == "linux32") {
        spit(d + "/korvan", "i686 program", 0755);
        spit(d + "/libSDL2-2.0.so.0", "i686 sdl", 0755);
        spit(d + "/libplain.so", "i686 plain", 0755);
    } else if (platform == "html") {
        spit(d + "/korvan.js", "// runtime stand-in\n");
        // The explicit length keeps the embedded zero bytes; built from the pointer alone, the
        // string would end at the leading zero and be empty.
        spit(d + "/korvan.wasm", std::string("\0asm\1\0\0\0", 8));
        spit(d + "/player.html", "<!doctype html><canvas></canvas>\n");
    }
}

// ---- projects and archives ----

static std::string conf_lua(const std::string &extra = "") {
    // shortname and version give the names tests look for, such as cats-1.2-linux.zip, and luavm
    // matches the default of bin_dir, so the faked directories are the ones used. extra comes
    // last, so a title assigned there overrides this one, as in MacFaults.
    return "title = \"Cats & Dogs\"\nshortname = \"cats\"\nversion = \"1.2\"\nluavm = \"" KO_LUA_VM_NAME "\"\n" +
           extra;
}

static std::string listing(const std::string &zip) {
    // Prints a line per entry, in archive order: name, a number, the mode, and deflated or stored.
    // The number is 0 in data.pak and the Windows packages and 3 in the mac, Linux and html ones.
    run_result r = run_in("/", {"python3", KO_TEST_DIR "/zip_listing.py", zip});
    return r.status == 0 ? r.out : "<listing failed: " + r.err + ">";
}

// One entry read back through our reader.
static std::string entry(const std::string &zip, const std::string &name) {
    ko_zip_reader r;
    const char *reason = "";
    if (!ko_zip_open(&r, zip.c_str(), &reason)) return std::string("<no archive: ") + reason + ">";
    long i = ko_zip_locate(&r, name.c_str());
    // Set beforehand, so it is the result both when the name is not found and when extraction
    // fails; data stays null in either case and free accepts that.
    std::string out = "<no entry " + name + ">";
    size_t len = 0;
    char *data = i < 0 ? nullptr : ko_zip_extract_to_heap(&r, (size_t)i, &len, &reason);
    if (data) out.assign(data, len);
    free(data);
    ko_zip_close(&r);
    return out;
}

static std::vector<std::string> added_lines(const std::string &out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = out.substr(pos, nl - pos);
        // rfind at position 0 is a starts-with test, and 6 is the length of "Added " with its
        // blank. Text after the last newline is not looked at.
        if (line.rfind("Added ", 0) == 0) lines.push_back(line.substr(6));
    }
    return lines;
}

static const std::string main_lua = "print('main of the project')\n";

// ---- data.pak ----

TEST(ExportDataPak, OrderLevelsAndModes) {
    // a.PNG and b.png differ in case and content: the default patterns take b.png and leave a.PNG,
    // while -a takes both. main.lua~ and .hidden.lua stay out either way.
    std::string dir = project({{"main.lua", main_lua},
                               {"conf.lua", conf_lua()},
                               {"b.lua", "return 'b'\n"},
                               {"A.lua", "return 'A'\n"},
                               {"a.PNG", std::string(200, 'p')},
                               {"b.png", std::string(200, 'q')},
                               {"main.lua~", "backup"},
                               {".hidden.lua", "hidden"},
                               {"notes.txt", "notes\n"},
                               {"x.json", "{}"},
                               {"sub/c.lua", "return 'c'\n"},
                               {"sub/img.png", std::string(100, 'i')},
                               {"sub/deeper/d.json", "[1, 2, 3]"}});
    // The default patterns, one after the other, each sorted ignoring case; the
    // subdirectories after the directory's own files.
    run_result r = run_in(dir, {program(), "export", "-r", "-datapak", "-d", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Pattern by pattern: A, b, conf and main from the Lua files, then b.png, then x.json. A
    // single sort over the whole directory would have put b.png ahead of conf.lua, which is what
    // the -a run below expects.
    std::vector<std::string> want = {"A.lua",     "b.lua",       "conf.lua", "main.lua", "b.png",
                                     "x.json",    "sub/c.lua",   "sub/img.png", "sub/deeper/d.json"};
    EXPECT_EQ(added_lines(r.out), want);
    EXPECT_EQ(r.out.rfind("Exporting project...\n", 0), 0u);
    EXPECT_NE(r.out.find("Generated out/data.pak\n"), std::string::npos) << r.out;
    std::string pak = dir + "/out/data.pak";
    // The .png entries are stored because of their name. x.json is stored too although
    // sub/deeper/d.json is deflated: it holds 2 bytes against 9.
    EXPECT_EQ(listing(pak),
              "A.lua 0 100644 deflated\nb.lua 0 100644 deflated\nconf.lua 0 100644 deflated\n"
              "main.lua 0 100644 deflated\nb.png 0 100644 stored\nx.json 0 100644 stored\n"
              "sub/c.lua 0 100644 deflated\nsub/img.png 0 100644 stored\nsub/deeper/d.json 0 100644 deflated\n");
    EXPECT_EQ(entry(pak, "sub/deeper/d.json"), "[1, 2, 3]");
    EXPECT_FALSE(exists(dir + "/.korvan_tmp"));

    // -a: every file, one listing; the stored test is case-sensitive; backups never go in.
    r = run_in(dir, {program(), "export", "-a", "-datapak", "-d", "out/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Generated out/data.pak\n"), std::string::npos) << r.out;
    want = {"A.lua", "a.PNG", "b.lua", "b.png", "conf.lua", "main.lua", "notes.txt", "x.json"};
    EXPECT_EQ(added_lines(r.out), want);
    // The archive from the first run is replaced, not added to: without -r the sub entries are
    // gone.
    EXPECT_EQ(listing(pak),
              "A.lua 0 100644 deflated\na.PNG 0 100644 deflated\nb.lua 0 100644 deflated\nb.png 0 100644 stored\n"
              "conf.lua 0 100644 deflated\nmain.lua 0 100644 deflated\nnotes.txt 0 100644 deflated\n"
              "x.json 0 100644 stored\n");
    EXPECT_EQ(entry(pak, "a.PNG"), std::string(200, 'p'));

    // -o names the file; a missing -d directory is made; one that cannot be made fails.
    r = run_in(dir, {program(), "export", "-datapak", "-o", "game.pak"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entry(dir + "/game.pak", "main.lua"), main_lua);
    r = run_in(dir, {program(), "export", "-datapak", "-d", "new/nested"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entry(dir + "/new/nested/data.pak", "main.lua"), main_lua);
    // notes.txt is a regular file, so making a directory below it fails with ENOTDIR whatever the
    // permissions, even for root.
    r = run_in(dir, {program(), "export", "-datapak", "-d", "notes.txt/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unable to create directory notes.txt/x: Not a directory\n");
}

TEST(ExportDataPak, ProjectElsewhereAndSmallFiles) {
    // The program runs one level above the project. Entry names are relative to game, while
    // data.pak lands in the directory the program was started in.
    std::string dir = project({{"game/main.lua", "x=1"}, {"game/conf.lua", conf_lua()}});
    run_result r = run_in(dir, {program(), "export", "-datapak", "game/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(added_lines(r.out), (std::vector<std::string>{"conf.lua", "main.lua"}));
    // Three bytes are stored whatever the level.
    EXPECT_EQ(listing(dir + "/data.pak"), "conf.lua 0 100644 deflated\nmain.lua 0 100644 stored\n");

    r = run_in(dir, {program(), "export", "-datapak", "nowhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: could not find main.lua in directory nowhere\n");
}

TEST(ExportDataPak, DepthAndLinkedDirectories) {
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}});
    std::string deep = dir;
    // Builds d1/d2 and so on down to d19 below the project. The leaf at level 19 must still be
    // found, and the d20 added further down must stop the export.
    for (int i = 1; i <= 19; i++) deep += "/d" + std::to_string(i);
    spit(deep + "/leaf.lua", "return 19\n");
    // A link back to the project is no directory to walk.
    ASSERT_EQ(symlink(".", (dir + "/loop").c_str()), 0);
    run_result r = run_in(dir, {program(), "export", "-r", "-datapak"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entry(dir + "/data.pak", deep.substr(dir.size() + 1) + "/leaf.lua"), "return 19\n");
    // conf.lua, main.lua and the leaf. Following the loop link would list the same files again
    // under loop/, or hit the depth limit.
    EXPECT_EQ(added_lines(r.out).size(), 3u);

    spit(deep + "/d20/leaf.lua", "return 20\n");
    r = run_in(dir, {program(), "export", "-r", "-datapak", "-o", "deep.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: maximum directory recursion depth reached (20)\n");
    EXPECT_FALSE(exists(dir + "/deep.pak"));
}

TEST(ExportDataPak, OutputsNeverGoIn) {
    add_fake("html");
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}});
    // Twice each, so the second run finds the first run's outputs in the project.
    for (int round = 0; round < 2; round++) {
        // Round 0 writes data.pak and cats-1.2-html.zip into the project itself, and -a with -r
        // would otherwise pick them up in round 1, putting old outputs inside the new archive.
        run_result r = run_in(dir, {program(), "export", "-a", "-r", "-html", "-datapak"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(added_lines(r.out), (std::vector<std::string>{"conf.lua", "main.lua"})) << round;
    }
    // Outputs of earlier runs, of any version and any package, stay out too, wherever
    // in the project they are; files only named alike, or of another project, go in.
    spit(dir + "/cats-0.9-linux.zip", "old linux package");
    spit(dir + "/cats-0.9-windows64.zip", "old package");
    spit(dir + "/cats-0.9-mac-app-store.pkg", "old installer");
    // For the ios and android outputs it is the directory that bears the output name, so the files
    // below it must stay out although their own names are ordinary.
    spit(dir + "/cats-0.9-ios/cats.xcodeproj/project.pbxproj", "old project");
    spit(dir + "/cats-0.9-android/app/build.gradle", "old project");
    // The near misses that must go in: another shortname, no version between the name and the
    // platform, and a suffix after .zip.
    spit(dir + "/dogs-1.0-linux.zip", "another game's");
    spit(dir + "/cats-linux.zip", "not an output name");
    spit(dir + "/cats-1.2-linux.zip.bak", "not an output name");
    spit(dir + "/sub/cats-0.9-html.zip", "below the project");
    for (int round = 0; round < 2; round++) {
        run_result r = run_in(dir, {program(), "export", "-a", "-r", "-html", "-d", "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(added_lines(r.out),
                  (std::vector<std::string>{"cats-1.2-linux.zip.bak", "cats-linux.zip", "conf.lua", "dogs-1.0-linux.zip",
                                            "main.lua"}))
            << round;
        EXPECT_NE(r.out.find("Generated out/cats-1.2-html.zip\n"), std::string::npos) << r.out;
    }
    // Run from a subdirectory, where the outputs then land: the same.
    run_result r = run_in(dir + "/sub", {program(), "export", "-a", "-r", "-datapak", ".."});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(added_lines(r.out), (std::vector<std::string>{"cats-1.2-linux.zip.bak", "cats-linux.zip", "conf.lua",
                                                            "dogs-1.0-linux.zip", "main.lua"}));
    // Both files date from round 1 of the first loop, where one run wrote them; the runs after it
    // wrote into out and sub. So the html package must hold the very bytes of that run's data.pak.
    EXPECT_EQ(entry(dir + "/cats-1.2-html.zip", "cats/data.pak"), slurp(dir + "/data.pak"));
}

TEST(ExportDataPak, DefaultsWithoutConf) {
    // Without conf.lua the VM is the exporter's own default, so the directory is faked for luajit
    // by name and not for the VM this build was configured with.
    add_fake("msvc32", "luajit");
    std::string dir = project({{"main.lua", main_lua}});
    run_result r = run_in(dir, {program(), "export", "-windows"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Generated Untitled-0.0.0-windows.zip\n"), std::string::npos) << r.out;
    EXPECT_EQ(entry(dir + "/Untitled-0.0.0-windows.zip", "Untitled/Untitled.exe"), "MZ msvc32 program");
}

// Failures name the file, the archive and the system's reason.
TEST(ExportDataPak, FailuresSayWhy) {
    remove_tree(bin_dir("linux32"));
    struct row {
        std::map<std::string, std::string> files;
        std::vector<std::string> args;
        std::string err;
    };
    // The rows fail at different steps: an entry name the zip code refuses, a package that cannot
    // be created, and a data.pak that cannot be created. Unlike -d, -o makes no missing
    // directories. The Linux row has no README.txt, so the licence is the entry its message names.
    const row rows[] = {
        {{{"level:1.lua", "return 1\n"}}, {"-datapak"},
         "Error: failed to add ./level:1.lua to archive .korvan_tmp/data.pak: zip entry names cannot hold \":\": "
         "level:1.lua\n"},
        {{}, {"-linux", "-o", "nowhere/x/cats.zip"},
         "Error: failed to add " + bin_dir("linux64") +
             "/korvan_license.txt to archive nowhere/x/cats.zip: cannot create nowhere/x/cats.zip: No such file or "
             "directory\n"},
        {{}, {"-datapak", "-o", "nowhere/x/data.pak"},
         "Error: unable to create file nowhere/x/data.pak: No such file or directory\n"},
    };
    for (const row &c : rows) {
        std::map<std::string, std::string> files = c.files;
        files["main.lua"] = main_lua;
        files["conf.lua"] = conf_lua();
        std::string dir = project(files);
        std::vector<std::string> args = {program(), "export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_in(dir, args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Names that are not ASCII read back as the same text outside, in data.pak and in a
// Windows package.
TEST(ExportPackages, NonAsciiNames) {
    add_fake("msvc32");
    // The literal is split where a letter that is also a hex digit follows an escape: \xaf
    // followed by c would otherwise be read as one longer escape, and \xb6 followed by d likewise.
    const std::string name = "\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9.txt";
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}, {name, "hello\n"}});
    run_result r = run_in(dir, {program(), "export", "-a", "-windows", "-datapak"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct row {
        std::string zip, entry;
    };
    const row rows[] = {{dir + "/data.pak", name}, {dir + "/cats-1.2-windows.zip", "cats/" + name}};
    for (const row &z : rows) {
        // Prints just the names with characters outside ASCII, so one exact comparison also shows
        // that there is no second, garbled copy. The encoding is set so that printing does not
        // depend on the locale.
        r = run_in("/", {"python3", "-c",
                         "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                         "print('\\n'.join(n for n in z.namelist() if not n.isascii()))",
                         z.zip},
                   {"PYTHONIOENCODING=utf-8"});
        EXPECT_EQ(r.out, z.entry + "\n") << r.err;
        // unzip converts names to the locale, so it needs a UTF-8 one to print and to match this
        // name.
        r = run_in("/", {"unzip", "-l", z.zip}, {"LC_ALL=C.UTF-8"});
        EXPECT_NE(r.out.find(" " + z.entry + "\n"), std::string::npos) << r.out;
        r = run_in("/", {"unzip", "-p", z.zip, z.entry}, {"LC_ALL=C.UTF-8"});
        EXPECT_TRUE(r.out == "hello\n" || r.out == "hello\r\n") << r.out;
    }
}

// ---- packages ----

static const std::string readme = "Read me\nsecond line\n";

TEST(ExportPackages, EveryPlatform) {
    for (const char *p : {"msvc32", "msvc64", "osx", "linux32", "html"}) add_fake(p);
    std::string dir = project({{"main.lua", main_lua},
                               {"conf.lua", conf_lua("supported_languages = \"en, de\"\nappid = \"org.cats\"\n"
                                                     "copyright_message = \"(c) <Cats>\"\n")},
                               {"README.txt", readme}});
    run_result r = run_in(dir, {program(), "export", "-windows", "-windows64", "-mac", "-linux", "-html"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    size_t w = r.out.find("Generated cats-1.2-windows.zip\n"), w64 = r.out.find("Generated cats-1.2-windows64.zip\n"),
           m = r.out.find("Generated cats-1.2-mac.zip\n"), l = r.out.find("Generated cats-1.2-linux.zip\n"),
           h = r.out.find("Generated cats-1.2-html.zip\n");
    ASSERT_NE(h, std::string::npos) << r.out;
    // npos is the largest size_t, so with h known to be found the chain of comparisons also proves
    // that the other four were: one missing would break it.
    EXPECT_TRUE(w < w64 && w64 < m && m < l && l < h) << r.out;

    std::string crlf_readme = "Read me\r\nsecond line\r\n";
    for (const char *name : {"windows", "windows64"}) {
        std::string zip = dir + "/cats-1.2-" + name + ".zip";
        std::string platform = std::string(name) == "windows" ? "msvc32" : "msvc64";
        EXPECT_EQ(listing(zip),
                  "cats/README.txt 0 100644 deflated\ncats/korvan_license.txt 0 100644 deflated\n"
                  "cats/cats.exe 0 100755 deflated\ncats/lua51.dll 0 100755 deflated\ncats/SDL2.dll 0 100755 deflated\n"
                  "cats/data.pak 0 100644 stored\n")
            << name;
        EXPECT_EQ(entry(zip, "cats/README.txt"), crlf_readme);
        EXPECT_EQ(entry(zip, "cats/korvan_license.txt"), platform + " licence\r\nsecond line\r\n");
        EXPECT_EQ(entry(zip, "cats/cats.exe"), "MZ " + platform + " program");
    }

    std::string mac = dir + "/cats-1.2-mac.zip";
    std::string app = "cats/Cats & Dogs.app/Contents/";
    // A language becomes a directory through a one-byte file x inside it, and the blank in "en,
    // de" must not end up in the name de.lproj. korvan.icns arrives under the name icon.icns.
    EXPECT_EQ(listing(mac), "cats/README.txt 3 100644 deflated\ncats/korvan_license.txt 3 100644 deflated\n" +
                                app + "MacOS/korvan 3 100755 deflated\n" + app +
                                "MacOS/libSDL2.dylib 3 100755 deflated\n" + app +
                                "Resources/data.pak 3 100644 stored\n" + app + "Info.plist 3 100644 deflated\n" +
                                app + "Resources/icon.icns 3 100644 deflated\n" + app +
                                "Resources/en.lproj/x 3 100644 stored\n" + app + "Resources/de.lproj/x 3 100644 stored\n");
    EXPECT_EQ(entry(mac, "cats/README.txt"), readme);
    EXPECT_EQ(entry(mac, app + "Resources/icon.icns"), "icns stand-in");
    EXPECT_EQ(entry(mac, app + "Resources/de.lproj/x"), "x");
    // The values are compared after parsing: an ampersand or angle bracket put into the XML
    // unescaped would make the file malformed.
    run_result p = run_in("/", {"python3", KO_TEST_DIR "/plist_values.py", mac, app + "Info.plist"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out,
              "CFBundleDevelopmentRegion=en\nCFBundleDisplayName=Cats & Dogs\nCFBundleIdentifier=org.cats\n"
              "CFBundleName=Cats & Dogs\nCFBundleShortVersionString=1.2\nCFBundleVersion=1.2\n"
              "LSApplicationCategoryType=public.app-category.games\nNSHumanReadableCopyright=(c) <Cats>\n"
              "Progress=100%\n");
    EXPECT_FALSE(exists(dir + "/.korvan_tmp/Info.plist"));

    std::string linux_zip = dir + "/cats-1.2-linux.zip";
    std::string lines = listing(linux_zip);
    // Compares just the beginning, since the libraries of the real linux64 build follow and their
    // names and number vary with that build.
    EXPECT_EQ(lines.rfind("cats/README.txt 3 100644 deflated\ncats/korvan_license.txt 3 100644 deflated\n"
                          "cats/data.pak 3 100644 stored\ncats/cats.i686 3 100755 deflated\n"
                          "cats/lib.i686/libplain.so 3 100755 deflated\n"
                          "cats/lib.i686/libSDL2-2.0.so.0 3 100755 deflated\ncats/cats.x86_64 3 100755 deflated\n"
                          "cats/cats 3 100755 deflated\n",
                          0),
              0u)
        << lines;
    EXPECT_NE(lines.find("cats/lib.x86_64/libSDL2-2.0.so.0 3 100755 deflated\n"), std::string::npos) << lines;
    EXPECT_EQ(entry(linux_zip, "cats/README.txt"), readme);
    EXPECT_EQ(entry(linux_zip, "cats/korvan_license.txt"), slurp(bin_dir("linux64") + "/korvan_license.txt"));
    EXPECT_EQ(entry(linux_zip, "cats/cats.i686"), "i686 program");

    std::string html = dir + "/cats-1.2-html.zip";
    EXPECT_EQ(listing(html),
              "cats/README.txt 3 100644 deflated\ncats/korvan_license.txt 3 100644 deflated\n"
              "cats/korvan.js 3 100644 deflated\ncats/korvan.wasm 3 100644 deflated\n"
              "cats/index.html 3 100644 deflated\ncats/data.pak 3 100644 stored\n");
    EXPECT_EQ(entry(html, "cats/index.html"), "<!doctype html><canvas></canvas>\n");
    // Every package carries the same staged archive.
    std::string pak = entry(html, "cats/data.pak");
    EXPECT_EQ(entry(linux_zip, "cats/data.pak"), pak);
    EXPECT_EQ(entry(mac, app + "Resources/data.pak"), pak);
    // The equalities alone could pass on entry's missing-entry text, which is the same for the
    // html and Linux packages; the zip signature shows that real contents were compared.
    EXPECT_EQ(pak.substr(0, 4), "PK\x03\x04");
    EXPECT_FALSE(exists(dir + "/.korvan_tmp"));
}

TEST(ExportPackages, NoZipDirMissingDirsAndDefaults) {
    for (const char *p : {"msvc32", "osx"}) add_fake(p);
    remove_tree(bin_dir("linux32"));
    remove_tree(bin_dir("html"));
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}, {"README.txt", readme}});

    // -nozipdir drops the leading cats/ from the entry names and changes neither their order nor
    // their modes.
    run_result r = run_in(dir, {program(), "export", "-windows", "-nozipdir", "-d", "flat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(dir + "/flat/cats-1.2-windows.zip"),
              "README.txt 0 100644 deflated\nkorvan_license.txt 0 100644 deflated\ncats.exe 0 100755 deflated\n"
              "lua51.dll 0 100755 deflated\nSDL2.dll 0 100755 deflated\ndata.pak 0 100644 stored\n");

    // No html build: a warning and no zip, and an old one is gone.
    spit(dir + "/cats-1.2-html.zip", "old");
    // A missing platform build gives a warning and status 0, not an error. The old zip has to go,
    // or it would pass for the result of this run.
    r = run_in(dir, {program(), "export", "-html"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("WARNING: unable to find " + bin_dir("html") + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(dir + "/cats-1.2-html.zip"));

    // No flags: Windows, macOS and Linux, in that order; no 32-bit Linux build, no i686.
    r = run_in(dir, {program(), "export"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t w = r.out.find("Generated cats-1.2-windows.zip\n"), m = r.out.find("Generated cats-1.2-mac.zip\n"),
           l = r.out.find("Generated cats-1.2-linux.zip\n");
    ASSERT_NE(l, std::string::npos) << r.out;
    EXPECT_TRUE(w < m && m < l) << r.out;
    std::string lines = listing(dir + "/cats-1.2-linux.zip");
    EXPECT_EQ(lines.find("i686"), std::string::npos) << lines;
    EXPECT_NE(lines.find("cats/cats.x86_64 3 100755"), std::string::npos) << lines;
}

TEST(ExportPackages, MacFaults) {
    add_fake("osx");
    // A title that cannot name a bundle fails before anything is written.
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua("title = \"AC/DC\"\n")}});
    // conf_lua sets its own title earlier, and the AC/DC line after it wins. The slash would split
    // the bundle's name into two path parts.
    run_result r = run_in(dir, {program(), "export", "-mac"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: the title 'AC/DC' cannot name a macOS application\n");
    EXPECT_FALSE(exists(dir + "/cats-1.2-mac.zip"));

    // A template that would read past its values.
    spit(bin_dir("osx") + "/Info.plist.tmpl", "%s %s %s %s %s %s %s %s %s");
    dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}});
    r = run_in(dir, {program(), "export", "-mac"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + bin_dir("osx") + "/Info.plist.tmpl must hold exactly eight %s and no other conversion\n");
    EXPECT_FALSE(exists(dir + "/.korvan_tmp"));

    // A language code past 100 bytes.
    add_fake("osx");
    dir = project({{"main.lua", main_lua},
                   {"conf.lua", conf_lua("supported_languages = \"en," + std::string(101, 'x') + "\"\n")}});
    r = run_in(dir, {program(), "export", "-mac"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "conf.lua: language id too long\n");
}

// ---- Mac App Store ----

static std::string recording_tools() {
    std::string bin = ko_test_make_temp_dir("ko_export_tools_");
    for (const char *tool : {"codesign", "productbuild"}) {
        // The script appends a line per call: its name, the working directory and the arguments in
        // brackets, so that Dev ID: Cats (A1) passed as one argument can be told from four
        // separate ones. It signs and builds nothing.
        spit(bin + "/" + tool,
             std::string("#!/bin/sh\n{ printf '%s in %s:' ") + tool +
                 " \"$(pwd)\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$KO_TOOL_LOG\"\n",
             0755);
    }
    return bin;
}

TEST(ExportPackages, MacAppStore) {
    add_fake("osx");
    std::string tools = recording_tools();
    std::string log = tools + "/log";
    std::vector<std::string> env = {"PATH=" + tools + ":" + getenv("PATH"), "KO_TOOL_LOG=" + log};
    std::string ids = "mac_application_cert_identity = \"Dev ID: Cats (A1)\"\n"
                      "mac_installer_cert_identity = \"Inst ID: Cats (B2)\"\n";
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua(ids)}});
    // The scripts log pwd, which can come out with links resolved, so the expected text uses the
    // real path. realpath allocates its result, hence the free.
    char *real = realpath(dir.c_str(), nullptr);
    std::string rdir = real;
    free(real);

    run_result r = run_in(dir, {program(), "export", "-mac-app-store", "-linux"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Generated cats-1.2-mac-app-store.pkg\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Generated cats-1.2-mac.zip"), std::string::npos) << r.out;
    // The tools run inside .korvan_tmp/cats and their paths are relative to it:
    // ../cats.entitlements lies in .korvan_tmp and ../../cats-1.2-mac-app-store.pkg in the
    // project. Signing has to come before packaging, as the package takes the signed bundle.
    EXPECT_EQ(slurp(log),
              "codesign in " + rdir + "/.korvan_tmp/cats: [-f] [--deep] [-s] [Dev ID: Cats (A1)] [--entitlements] "
              "[../cats.entitlements] [Cats & Dogs.app]\n"
              "productbuild in " + rdir + "/.korvan_tmp/cats: [--component] [Cats & Dogs.app] [/Applications] "
              "[--sign] [Inst ID: Cats (B2)] [../../cats-1.2-mac-app-store.pkg]\n");
    EXPECT_FALSE(exists(dir + "/cats-1.2-mac.zip"));
    // A store export leaves its scratch directory behind, unlike the plain packages in
    // EveryPlatform, where it is gone afterwards. The checks below read the files in it.
    EXPECT_TRUE(exists(dir + "/.korvan_tmp/cats/Cats & Dogs.app/Contents/MacOS/korvan"));
    run_result p = run_in("/", {"python3", KO_TEST_DIR "/plist_values.py", dir + "/.korvan_tmp/cats.entitlements"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "com.apple.security.app-sandbox=True\n");
    EXPECT_EQ(slurp(dir + "/.korvan_tmp/cats.entitlements").find('\n'), std::string::npos);
    // The Linux package after it still has the staged archive.
    EXPECT_EQ(entry(dir + "/cats-1.2-linux.zip", "cats/data.pak").substr(0, 4), "PK\x03\x04");

    // An absolute output path goes to productbuild as it is; a second run empties
    // the scratch directory first, without following a link out of it.
    std::string outside = ko_test_make_temp_dir("ko_export_outside_");
    spit(outside + "/keep.txt", "keep");
    // Planted inside the directory the next run empties: the link has to go, while keep.txt behind
    // it has to stay.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/.korvan_tmp/link").c_str()), 0);
    unlink(log.c_str());
    r = run_in(dir, {program(), "export", "-mac-app-store", "-o", outside + "/store.pkg"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(log).find("[" + outside + "/store.pkg]\n"), std::string::npos) << slurp(log);
    EXPECT_EQ(slurp(outside + "/keep.txt"), "keep");
    EXPECT_FALSE(exists(dir + "/.korvan_tmp/link"));

    // -nozipdir: no directory named after the project to sign in.
    r = run_in(dir, {program(), "export", "-mac-app-store", "-nozipdir"}, env);
    EXPECT_EQ(r.status, 1);
    // The recording codesign would have succeeded, so the failure comes from the missing directory
    // it should run in. The message joins the arguments with blanks and adds no quotes.
    EXPECT_EQ(r.err, "Error running shell command: codesign -f --deep -s Dev ID: Cats (A1) --entitlements "
                     "../cats.entitlements Cats & Dogs.app\n");

    // Each identity is asked for.
    struct row {
        std::string conf, message;
    };
    // The application identity is asked for first: with neither set its message appears, and with
    // that one set the installer's does.
    const row rows[] = {
        {"", "Error: please set mac_application_cert_identity in conf.lua\n"},
        {"mac_application_cert_identity = \"A\"\n", "Error: please set mac_installer_cert_identity in conf.lua\n"},
    };
    for (const row &rw : rows) {
        std::string d = project({{"main.lua", main_lua}, {"conf.lua", conf_lua(rw.conf)}});
        r = run_in(d, {program(), "export", "-mac-app-store"}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, rw.message);
    }
}

// ---- the Linux package runs ----

TEST(ExportLinux, UnpackedGameRunsItsDataPak) {
    remove_tree(bin_dir("linux32"));
    std::string dir = project({{"main.lua", "local m = require 'sub.mod'\nprint('MARKER ' .. m.answer)\n"},
                               {"sub/mod.lua", "return {answer = 42}\n"},
                               {"conf.lua", conf_lua()}});
    run_result r = run_in(dir, {program(), "export", "-linux", "-r"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string unpacked = ko_test_make_temp_dir("ko_export_unpacked_");
    r = run_in(unpacked, {"unzip", "-q", dir + "/cats-1.2-linux.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct mode_row {
        const char *name;
        mode_t mode;
    };
    const mode_row modes[] = {{"cats/cats", 0755}, {"cats/cats.x86_64", 0755}, {"cats/data.pak", 0644},
                              {"cats/korvan_license.txt", 0644}};
    for (const mode_row &m : modes) {
        struct stat st;
        ASSERT_EQ(stat((unpacked + "/" + m.name).c_str(), &st), 0) << m.name;
        EXPECT_EQ(st.st_mode & 0777, m.mode) << m.name;
    }

    // Started from elsewhere: the launcher's own directory, its own libraries.
    std::string elsewhere = project({{"main.lua", "print('WRONG main.lua')\n"}});
    // LD_DEBUG=libs makes the dynamic loader report on stderr the libraries it initialises with
    // their full paths, which the checks below search. offscreen replaces the dummy driver that
    // run_in sets.
    r = run_in(elsewhere, {unpacked + "/cats/cats"}, {"LD_DEBUG=libs", "SDL_VIDEODRIVER=offscreen"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MARKER 42\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WRONG"), std::string::npos) << r.out;
    std::string libs = unpacked + "/cats/lib.x86_64/";
    EXPECT_NE(r.err.find("calling init: " + libs + "libSDL2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("calling init: " + libs + (std::string(KO_LUA_VM_NAME) == "luajit" ? "libluajit" : "liblua")),
              std::string::npos)
        << r.err;
}

// A game as a game maker ships it: conf.lua, a sprite sheet packed with a font,
// modules in subdirectories. Its first frame drawn, it draws its sprite into a
// framebuffer, prints the centre pixel and closes its window.
static std::vector<std::string> files_matching(const std::string &pattern) {
    std::vector<std::string> paths;
    ko_glob_add(paths, pattern.c_str(), KO_GLOB_FILES_ONLY);
    ko_glob_sort(paths);
    return paths;
}

// Writes the Lua files, makes a red 8 by 8 star.png, packs it with the font into assets/sheet and
// deletes the picture. The action returns early on its first call, so drawing and printing happen
// on the second. The centre of the 16 by 16 buffer is pixel (8, 8), at byte (8 * 16 + 8) * 4 =
// 544, read as v[545] to v[548] because the view counts from 1.
static std::string shipped_game() {
    std::string dir = project({{"conf.lua", conf_lua()},
                               {"lib/words.lua", "return {hello = 'Hi'}\n"},
                               {"main.lua", R"(
local sheet = require "assets.sheet"
local words = require "lib.words"
local win = ko.window{title = "Cats", width = 64, height = 64}
win.scene = ko.group(ko.sprite(sheet.star), ko.text(sheet.DejaVuSans16, words.hello))
local img = ko.image_buffer(16, 16)
local fb = ko.framebuffer(ko.texture2d(img))
local frames = 0
win.scene:action(function()
    frames = frames + 1
    if frames < 2 then return end
    fb:render(ko.sprite(sheet.star))
    fb:read_back()
    local v = img.buffer:view("ubyte")
    local i = (8 * 16 + 8) * 4
    print(string.format("FIRST FRAME %d %d %d %d", v[i + 1], v[i + 2], v[i + 3], v[i + 4]))
    win:close()
    return true
end)
)"}});
    run_result r = run_in(dir, {"python3", KO_SOURCE_DIR "/tests/pack/pack_tool.py", "image", dir + "/star.png", "8",
                                "8", "color:255,0,0,255"});
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function returning a string.
    EXPECT_EQ(r.status, 0) << r.err;
    mkdir((dir + "/assets").c_str(), 0755);
    // The font has to be installed at this system path. Its name and the size after @ give
    // sheet.DejaVuSans16, which main.lua uses.
    r = run_in(dir, {program(), "pack", "-png", "assets/sheet.png", "-lua", "assets/sheet.lua",
                     "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf@16", "star.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Removed so that the exported game can get its sprite from the packed sheet alone.
    unlink((dir + "/star.png").c_str());
    return dir;
}

// Exports with -r, since a game's modules and assets can lie in subdirectories, and returns the
// unpacked directory that holds the launcher. Failures are recorded but the path is returned all
// the same, so callers go on after a broken export.
static std::string unpacked_linux_game(const std::string &dir) {
    remove_tree(bin_dir("linux32"));
    run_result r = run_in(dir, {program(), "export", "-linux", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string unpacked = ko_test_make_temp_dir("ko_export_unpacked_");
    r = run_in(unpacked, {"unzip", "-q", dir + "/cats-1.2-linux.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    return unpacked + "/cats";
}

// Unpacked where only the system's libraries are (dist/linux_system_libs.txt and what
// they load; no build tree, install tree, checkout or project), the game starts with
// its bundled libraries and draws. Without any one of them it cannot start, so none
// came from elsewhere.
TEST(ExportLinux, RunsWhereOnlyTheSystemLibrariesAre) {
    std::string game = unpacked_linux_game(shipped_game());
    std::string projects = ko_test_make_temp_dir("ko_export_elsewhere_");
    // Runs the launcher through player_machine.py with the source, build and install trees hidden.
    // The same run is repeated below for each library taken away. projects is an empty directory,
    // so nothing in it can help the game.
    auto on_player_machine = [&]() {
        return run_in(projects, {"python3", KO_TEST_DIR "/player_machine.py", KO_SOURCE_DIR "/dist/linux_system_libs.txt",
                                 "--hide", KO_SOURCE_DIR, "--hide", KO_BINARY_DIR, "--hide", prefix(), "--",
                                 game + "/cats"},
                      {"SDL_VIDEODRIVER=offscreen"});
    };
    run_result r = on_player_machine();
    if (r.status == 77) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("FIRST FRAME 255 0 0 255\n"), std::string::npos) << r.out << r.err;

    std::vector<std::string> bundled = files_matching(game + "/lib.x86_64/*");
    ASSERT_FALSE(bundled.empty());
    for (const std::string &lib : bundled) {
        std::string name = lib.substr(lib.rfind('/') + 1), aside = game + "/" + name + ".aside";
        ASSERT_EQ(rename(lib.c_str(), aside.c_str()), 0) << lib;
        r = on_player_machine();
        // 127 alone could also come from run_in failing to start something; the loader's message
        // naming this library settles the cause.
        EXPECT_EQ(r.status, 127) << name << ": " << r.out;
        EXPECT_NE(r.err.find("error while loading shared libraries: " + name + ":"), std::string::npos) << r.err;
        // Put back before the next turn, so exactly one library is missing at a time.
        ASSERT_EQ(rename(aside.c_str(), lib.c_str()), 0) << lib;
    }
}

// The launcher started through links, absolute and relative, from another directory:
// the game beside the link's target runs, named after the target.
TEST(ExportLinux, LauncherThroughALink) {
    std::string game = unpacked_linux_game(project({{"main.lua", "print('MARKER ' .. ko.platform)\n"},
                                                    {"conf.lua", conf_lua()}}));
    std::string links = ko_test_make_temp_dir("ko_export_links_");
    mkdir((links + "/bin").c_str(), 0755);
    ASSERT_EQ(symlink((game + "/cats").c_str(), (links + "/play").c_str()), 0);
    // bin/game points to play, which points to the launcher, so the second case follows two links.
    // ../play is relative to the link's own directory: taken from /, where the program is started,
    // it would lead to /play.
    ASSERT_EQ(symlink("../play", (links + "/bin/game").c_str()), 0);
    for (const char *link : {"play", "bin/game"}) {
        run_result r = run_in("/", {links + "/" + link}, {"SDL_VIDEODRIVER=offscreen"});
        EXPECT_EQ(r.status, 0) << link << ": " << r.err;
        EXPECT_NE(r.out.find("MARKER linux\n"), std::string::npos) << link << ": " << r.out << r.err;
    }
}

// The programs export copies carry no debugging information (their symbols lie
// beside them in korvan.debug, which no package takes).
TEST(ExportInstallTree, ProgramIsStripped) {
    std::string bin = bin_dir("linux64");
    run_result r = run_in("/", {"readelf", "-S", "-W", bin + "/korvan"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Shows that readelf listed sections at all; the two absences checked next would also hold for
    // empty output.
    EXPECT_NE(r.out.find(" .text "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".debug_info"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << r.out;
    r = run_in("/", {"readelf", "-S", "-W", bin + "/korvan.debug"});
    EXPECT_NE(r.out.find(".debug_info"), std::string::npos) << r.out;
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}});
    r = run_in(dir, {program(), "export", "-linux"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entry(dir + "/cats-1.2-linux.zip", "cats/cats.x86_64"), slurp(bin + "/korvan"));
    EXPECT_EQ(listing(dir + "/cats-1.2-linux.zip").find("debug"), std::string::npos);
}

// Every package's licence file names what the program links or holds, and the Linux
// one each library it bundles. The other platforms' install directories ship
// dist/korvan_license.txt, as their builds install it.
TEST(ExportPackages, LicencesNameEveryLibrary) {
    for (const char *p : {"msvc32", "msvc64", "osx", "html"}) {
        add_fake(p);
        spit(bin_dir(p) + "/korvan_license.txt", slurp(KO_SOURCE_DIR "/dist/korvan_license.txt"));
    }
    remove_tree(bin_dir("linux32"));
    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}});
    run_result r = run_in(dir, {program(), "export", "-windows", "-windows64", "-mac", "-linux", "-html"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *const pieces[] = {"SDL2", "LuaJIT", "Lua 5.1", "Lua 5.2", "glslang", "FreeType", "libpng",
                                  "libjpeg-turbo", "zlib", "kissfft", "stb_vorbis, the Vorbis decoder", "GLM",
                                  "Permission is hereby granted"};
    std::vector<std::string> bundled;
    for (const std::string &lib : files_matching(bin_dir("linux64") + "/lib*.so*")) bundled.push_back(lib.substr(lib.rfind('/') + 1));
    // Guards the loop below: with an empty or nearly empty list it would pass without checking
    // much.
    ASSERT_GE(bundled.size(), 5u);
    for (const char *package : {"windows", "windows64", "mac", "linux", "html"}) {
        std::string text = entry(dir + "/cats-1.2-" + package + ".zip", "cats/korvan_license.txt");
        for (const char *piece : pieces)
            EXPECT_NE(text.find(piece), std::string::npos) << package << " names no " << piece;
        if (std::string(package) != "linux") continue;
        for (const std::string &lib : bundled) {
            EXPECT_NE(text.find("  " + lib + ": Debian package "), std::string::npos) << lib;
            // Its notice is there: under its own heading or under its package's.
            size_t at = text.find("  " + lib + ": Debian package ");
            // Cuts the package name out of the line: 19 is the two leading blanks plus the 17
            // characters of ": Debian package " with its last blank, and the name ends at the next
            // blank. If the line is missing, pkg is empty and the check below fails, where substr
            // from npos could throw.
            std::string pkg = at == std::string::npos ? "" : text.substr(at + lib.size() + 19);
            pkg = pkg.substr(0, pkg.find(' '));
            EXPECT_NE(text.find("(Debian package " + pkg + ") ===="), std::string::npos) << lib << " " << pkg;
        }
    }
    EXPECT_EQ(slurp(bin_dir("linux64") + "/korvan_license.txt"),
              entry(dir + "/cats-1.2-linux.zip", "cats/korvan_license.txt"));
}

// ---- the web package shows ----

// The centre pixel of a page as headless chromium renders it, or 0 on failure.
static uint32_t page_centre(const std::string &root) {
    std::string work = ko_test_make_temp_dir("ko_export_browser_");
    std::string port_file = work + "/port";
    // The server runs in a child of its own while chromium runs to its end, and reports its port
    // through port_file.
    pid_t server = fork();
    if (server == 0) {
        execlp("python3", "python3", KO_TEST_DIR "/serve.py", root.c_str(), port_file.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Up to 200 waits of 50 ms, 10 seconds in all. If the file has still not come, slurp's error
    // text lands in the URL, the browser gets no page and the caller's pixel comparison fails.
    for (int i = 0; i < 200 && !exists(port_file); i++) usleep(50000);
    std::string port = slurp(port_file);
    std::string shot = work + "/shot.png";
    run_result r = run_in(work, {"timeout", "120", "chromium", "--headless", "--no-sandbox", "--use-angle=swiftshader",
                                 "--enable-unsafe-swiftshader", "--user-data-dir=" + work + "/profile",
                                 "--window-size=200,200", "--virtual-time-budget=10000", "--screenshot=" + shot,
                                 "http://127.0.0.1:" + port + "/index.html"});
    // Stopped and reaped as soon as the browser is done, ahead of the early return below, so that
    // no server outlives the call.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    int w = 0, h = 0;
    uint8_t *px = ko_export_load_image(shot.c_str(), &w, &h);
    if (!px) {
        ADD_FAILURE() << "no screenshot: " << r.err;
        return 0;
    }
    uint32_t c;
    // Four bytes per pixel, row by row: for 200 by 200 the centre is at (100 * 200 + 100) * 4 =
    // 80400. The cast does the product in size_t, and memcpy keeps the memory order without
    // needing alignment.
    memcpy(&c, px + ((size_t)(h / 2) * w + w / 2) * 4, 4);
    free(px);
    return c;
}

TEST(ExportWeb, HtmlPackageShowsInABrowser) {
    // The runtime itself cannot be built for the web here; a probe compiled with
    // emscripten stands in for korvan.js and korvan.wasm beside the real page.
    std::string bin = bin_dir("html");
    remove_tree(bin);
    spit(bin + "/korvan_license.txt", "licence\n");
    spit(bin + "/player.html", slurp(KO_SOURCE_DIR "/web/player.html"));
    // Naming korvan.js as the output makes emcc write korvan.wasm beside it, in the directory the
    // html export takes its files from. The probe stays in the shared tree afterwards; add_fake
    // empties the directory for tests that need the plain files.
    run_result r = run_in(bin, {"emcc", "-O0", KO_TEST_DIR "/web_probe.c", "-o", "korvan.js", "-sFORCE_FILESYSTEM=1",
                                "-sEXPORTED_RUNTIME_METHODS=FS"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string dir = project({{"main.lua", main_lua}, {"conf.lua", conf_lua()}});
    r = run_in(dir, {program(), "export", "-html"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string site = ko_test_make_temp_dir("ko_export_site_");
    r = run_in(site, {"unzip", "-q", dir + "/cats-1.2-html.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    // On a little-endian machine 0xff00ff00 is the bytes 00 ff 00 ff: no red, full green, no blue,
    // opaque. 0xff0000ff is ff 00 00 ff.
    const uint32_t green = 0xff00ff00u, red = 0xff0000ffu;  // RGBA bytes in memory order
    EXPECT_EQ(page_centre(site + "/cats"), green);

    // Opened from disk, the page says it must be served over http, and why.
    std::string work = ko_test_make_temp_dir("ko_export_file_");
    // The same unpacked page through a file URL. --dump-dom prints the document after its scripts
    // have run, so a notice they make visible can be searched for.
    r = run_in(work, {"timeout", "120", "chromium", "--headless", "--no-sandbox", "--user-data-dir=" + work + "/profile",
                      "--virtual-time-budget=5000", "--dump-dom", "file://" + site + "/cats/index.html"});
    EXPECT_NE(r.out.find("<div id=\"notice\" style=\"display: block;\">This game must be served over http, not "
                         "opened from disk.\nBrowsers do not let a page opened as a file load the game's data.pak"),
              std::string::npos)
        << r.out << r.err;

    // An archive without main.lua: the probe says so in red, so green above came
    // from the fetched data.pak.
    std::string other = project({{"x.lua", "return 1\n"}});
    // Written under a new name because zip adds to an existing archive, which would leave main.lua
    // in data.pak; the rename then replaces the whole archive.
    r = run_in(other, {"zip", "-q", site + "/cats/data.pak.new", "x.lua"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(rename((site + "/cats/data.pak.new").c_str(), (site + "/cats/data.pak").c_str()), 0);
    EXPECT_EQ(page_centre(site + "/cats"), red);
}
