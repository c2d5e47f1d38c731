// The packages a user unpacks and runs: Windows, macOS (and the Mac App Store
// installer), Linux and the web, each the project's text files, the staged data.pak
// and the prebuilt files of one install directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_export.h"
#include "ko_util.h"
#include "ko_zip_writer.h"

// Produces one archive per platform, with the Mac App Store route unpacking the macOS archive
// again to sign it and wrap it in an installer. The generators share a sequence: work out the
// package path, delete what stands there, find the prebuilt files, add entries through
// ko_add_files_to_dist and finish with close_package. A platform whose prebuilt files are absent
// is skipped with success after a warning. The staged data.pak must exist before a generator runs,
// and the macOS steps also use the scratch directory for temporary files, so they depend on
// relative paths from the current directory.
#define ICONUTIL_PATH "/usr/bin/iconutil"

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    // The length test comes first because s.size() - n would wrap around for a string shorter than
    // the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// ---- pure pieces ----

std::string ko_export_crlf(const std::string &text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    // A bare LF gains a CR, so a LF b becomes a CR LF b. Text that already has CR LF comes out
    // unchanged, so converting it twice does no harm.
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\r') {
            // A CR goes out with whatever follows it, so CR LF stays as it was.
            out += c;
            // Consumes the following byte as well; otherwise the LF of a CR LF pair would reach
            // the next branch and get a second CR.
            if (i + 1 < text.size()) out += text[++i];
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

bool ko_export_title_names_app(const std::string &title) {
    // The title becomes the directory name title.app inside the archive. With a slash, A/B would
    // turn into a directory A holding B.app, and the later signing steps could not find the bundle
    // by its name.
    return title.find_first_of("/\\:") == std::string::npos;
}

bool ko_fill_plist_template(const std::string &tmpl, const char *path, const std::string values[8],
                            std::string *out) {
    out->clear();
    // Counts the values placed so far and also indexes the next one, so the order of the values
    // must match the order of the placeholders in the template.
    int used = 0;
    bool ok = true;
    for (size_t i = 0; i < tmpl.size() && ok; i++) {
        char c = tmpl[i];
        if (c != '%') {
            *out += c;
            continue;
        }
        // A percent sign at the very end of the template reads as followed by 0, matches neither
        // form and is rejected.
        char next = i + 1 < tmpl.size() ? tmpl[i + 1] : 0;
        if (next == '%') {
            *out += '%';
            i++;
        } else if (next == 's' && used < 8) {
            *out += ko_xml_escape(values[used++]);
            i++;
        } else {
            // Reached for any other conversion and for a ninth %s, since used is then 8 and
            // indexing values would run past its end.
            ok = false;
        }
    }
    // Also catches a template with too few placeholders. The partial output is cleared, so a
    // caller cannot write out half a property list.
    if (!ok || used != 8) {
        fprintf(stderr, "Error: %s must hold exactly eight %%s and no other conversion\n", path);
        out->clear();
        return false;
    }
    return true;
}

bool ko_write_mac_iconset(const uint8_t *pixels, int width, int height, const char *dir) {
    struct icon_row {
        const char *name;
        int size;
    };
    static const icon_row rows[] = {
        {"icon_16x16.png", 16},       {"icon_16x16@2x.png", 32},   {"icon_32x32.png", 32},
        {"icon_32x32@2x.png", 64},    {"icon_64x64.png", 64},      {"icon_64x64@2x.png", 128},
        {"icon_128x128.png", 128},    {"icon_128x128@2x.png", 256}, {"icon_256x256.png", 256},
        {"icon_256x256@2x.png", 512}, {"icon_512x512.png", 512},   {"icon_512x512@2x.png", 1024},
    };
    for (const icon_row &r : rows)
        if (!ko_resize_image(pixels, width, height, dir, r.name, r.size, r.size)) return false;
    return true;
}

std::string ko_export_package_path(const ko_export_config &cfg, const char *package_name) {
    // An explicit output path is used for whichever package is asked for. Otherwise the name is
    // assembled, for example out/, game, 1.0 and windows give out/game-1.0-windows.zip.
    if (!cfg.out_path.empty()) return cfg.out_path;
    return cfg.out_dir + cfg.shortname + "-" + cfg.version + "-" + package_name + ".zip";
}

std::string ko_export_mac_app_store_path(const ko_export_config &cfg) {
    // With an explicit output path this is the same path as that of the intermediate macOS
    // archive, which is why that archive is deleted before the installer is built.
    if (!cfg.out_path.empty()) return cfg.out_path;
    return cfg.out_dir + cfg.shortname + "-" + cfg.version + "-mac-app-store.pkg";
}

// ---- adding files ----

bool ko_add_files_to_dist(const ko_export_config &cfg, ko_zip_appender &package, const std::string &src_dir,
                          const char *pattern, const char *zip_dir, const char *new_name, const char *suffix,
                          bool compress, bool executable, uint8_t host) {
    // A pattern that matches nothing adds nothing and still succeeds, so optional files such as
    // *.dll need no special case, and a missing named file is not reported here either.
    for (const std::string &path : ko_export_list(cfg, src_dir, pattern, KO_EXPORT_LIST_FILES)) {
        size_t len = 0;
        char *data = ko_read_file(path.c_str(), &len);
        if (!data) return false;
        // Copies into a string so the buffer can be released at once, leaving the error returns
        // below with nothing to free.
        std::string bytes(data, len);
        free(data);
        // Decided by the source file's name, not by the entry name, and applied before the size is
        // taken, so the archive records the converted length.
        if (host == KO_ZIP_HOST_DOS && path.size() > 4 && ends_with(path, ".txt")) bytes = ko_export_crlf(bytes);
        std::string name = zip_dir ? std::string(zip_dir) + "/" : std::string();
        // All matches would get this same entry name, so new_name belongs with patterns that match
        // a single file. Without it, src_dir and its slash are cut off: lib/a.dll found in lib is
        // stored as a.dll.
        if (new_name) {
            name += new_name;
            if (suffix) name += suffix;
        } else {
            name += path.substr(src_dir.size() + 1);
        }
        // Level 0 stores the bytes as they are, which the callers choose for data.pak; other files
        // use level 9. The mode carries the executable bit that programs and libraries need after
        // unpacking on Unix systems.
        if (!ko_zip_appender_add(&package, name.c_str(), bytes.data(), bytes.size(), nullptr, 0, compress ? 9 : 0,
                                 executable ? KO_ZIP_MODE_EXECUTABLE : KO_ZIP_MODE_FILE, host)) {
            fprintf(stderr, "Error: failed to add %s to archive %s: %s\n", path.c_str(), package.path.c_str(),
                    package.error.c_str());
            return false;
        }
    }
    return true;
}

// Deletes whatever file stands at the package path.
static void clear_package_path(const std::string &path) {
    struct stat st;
    // lstat looks at the link itself, so a symbolic link whose target is gone is still noticed and
    // removed.
    if (lstat(path.c_str(), &st) == 0) ko_delete_file(path.c_str());
}

// Finishes the package's archive. After a failed add the archive is still finished
// (it holds the entries before the failure), and the add's message has been printed.
static bool close_package(ko_zip_appender &pkg, bool ok) {
    // Closes whether or not the adds succeeded. The close error is printed only if no earlier
    // failure was, so the user sees the first cause.
    bool closed = ko_zip_appender_close(&pkg);
    if (ok && !closed) fprintf(stderr, "Error: failed to write archive %s: %s\n", pkg.path.c_str(), pkg.error.c_str());
    return ok && closed;
}

// ---- Windows ----

bool ko_gen_windows_export(ko_export_config &cfg, const char *package_name, const char *platform) {
    std::string pkg = ko_export_package_path(cfg, package_name);
    // Happens before the search for prebuilt files, so a skipped platform does not leave a package
    // from an earlier run that looks current. The other generators keep the same order.
    clear_package_path(pkg);
    std::string bin;
    // The lookup has already printed a warning. Returning true lets the remaining outputs go
    // ahead.
    if (!ko_export_get_bin_path(cfg, platform, &bin)) return true;
    const char *zd = cfg.zip_dir;
    const uint8_t host = KO_ZIP_HOST_DOS;
    ko_zip_appender zip;
    ko_zip_appender_init(&zip, pkg);
    bool ok = ko_add_files_to_dist(cfg, zip, cfg.project_dir, "*.txt", zd, nullptr, nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "korvan_license.txt", zd, nullptr, nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "korvan.exe", zd, cfg.shortname.c_str(), ".exe", true, true, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "*.dll", zd, nullptr, nullptr, true, true, host) &&
              ko_add_files_to_dist(cfg, zip, ".", cfg.pak_path.c_str(), zd, "data.pak", nullptr, false, false, host);
    ok = close_package(zip, ok);
    if (ok) printf("Generated %s\n", pkg.c_str());
    return ok;
}

// ---- macOS ----

static bool write_info_plist(const ko_export_config &cfg, const std::string &bin, const std::string &plist) {
    // The output is created before the template is read, so a bad template leaves an empty file
    // behind. ko_gen_mac_export deletes it on failure.
    FILE *f = ko_fopen(plist.c_str(), "w");
    if (!f) {
        fprintf(stderr, "Error: unable to create file %s\n", plist.c_str());
        return false;
    }
    std::string tmpl_path = bin + "/Info.plist.tmpl";
    size_t len = 0;
    char *tmpl = ko_read_file(tmpl_path.c_str(), &len);
    std::string text;
    // In the order of the template's eight placeholders. The version appears twice because it
    // fills two of them. The settings that may be null are replaced by empty strings, as a
    // std::string cannot be built from null.
    const std::string values[8] = {cfg.title,         cfg.display_name,  cfg.dev_region,
                                   cfg.version,       cfg.version,       ko_conf_app_id_mac ? ko_conf_app_id_mac : "",
                                   cfg.mac_category, ko_conf_copyright_message ? ko_conf_copyright_message : ""};
    bool ok = tmpl && ko_fill_plist_template(std::string(tmpl, len), tmpl_path.c_str(), values, &text);
    free(tmpl);
    if (ok && fwrite(text.data(), 1, text.size(), f) != text.size()) ok = false;
    // Buffered data may not reach the disk until the close, so a full disk can show up only here.
    if (fclose(f) != 0) ok = false;
    return ok;
}

// The icon converted from the project's icon where this machine can, else null.
static bool make_mac_icon(std::string *icns) {
    // False here is not an error for the export: add_mac_entries then packs the prebuilt
    // korvan.icns. This is the normal case on machines without iconutil.
    if (!ko_conf_app_icon_mac || !*ko_conf_app_icon_mac || !ko_file_exists(ICONUTIL_PATH)) return false;
    int w = 0, h = 0;
    uint8_t *pixels = ko_export_load_image(ko_conf_app_icon_mac, &w, &h);
    if (!pixels) return false;
    std::string iconset = std::string(KO_EXPORT_SCRATCH_DIR) + "/icon.iconset";
    ko_make_dir(iconset.c_str());
    bool ok = ko_write_mac_iconset(pixels, w, h, iconset.c_str());
    free(pixels);
    const char *argv[] = {ICONUTIL_PATH, "-c", "icns", iconset.c_str(), nullptr};
    ok = ok && ko_run_export_tool(argv, nullptr);
    // No output name was given to iconutil, which by default writes the .icns beside the icon set
    // under the same base name.
    if (ok) *icns = std::string(KO_EXPORT_SCRATCH_DIR) + "/icon.icns";
    return ok;
}

static bool add_mac_entries(ko_export_config &cfg, ko_zip_appender &pkg, const std::string &bin) {
    const char *zd = cfg.zip_dir;
    const uint8_t host = KO_ZIP_HOST_UNIX;
    // Two kinds of prefix are in use. app and the directories built from it already include the
    // zip directory and are passed in its place, while in_app omits it because
    // ko_add_files_to_dist puts it in front. With game and the title Game, both lead to
    // game/Game.app/Contents.
    std::string app = zd ? std::string(zd) + "/" + cfg.title + ".app" : cfg.title + ".app";
    std::string macos_dir = app + "/Contents/MacOS", resources_dir = app + "/Contents/Resources";
    std::string in_app = cfg.title + ".app/Contents/";
    std::string icns;
    std::string icon_dir = bin, icon_name = "korvan.icns";
    // Either source is stored as icon.icns in the bundle, so the property list does not depend on
    // which one was used.
    if (make_mac_icon(&icns)) {
        icon_dir = KO_EXPORT_SCRATCH_DIR;
        icon_name = "icon.icns";
    }
    bool ok =
        ko_add_files_to_dist(cfg, pkg, cfg.project_dir, "*.txt", zd, nullptr, nullptr, true, false, host) &&
        ko_add_files_to_dist(cfg, pkg, bin, "korvan_license.txt", zd, nullptr, nullptr, true, false, host) &&
        ko_add_files_to_dist(cfg, pkg, bin, "korvan", macos_dir.c_str(), "korvan", nullptr, true, true, host) &&
        ko_add_files_to_dist(cfg, pkg, bin, "*.dylib", macos_dir.c_str(), nullptr, nullptr, true, true, host) &&
        ko_add_files_to_dist(cfg, pkg, ".", cfg.pak_path.c_str(), zd, (in_app + "Resources/data.pak").c_str(), nullptr,
                             false, false, host) &&
        ko_add_files_to_dist(cfg, pkg, KO_EXPORT_SCRATCH_DIR, "Info.plist", zd, (in_app + "Info.plist").c_str(),
                             nullptr, true, false, host) &&
        ko_add_files_to_dist(cfg, pkg, icon_dir, icon_name.c_str(), zd, (in_app + "Resources/icon.icns").c_str(),
                             nullptr, true, false, host);
    if (!ok) return false;
    std::vector<std::string> codes;
    if (!ko_export_parse_languages(cfg.supported_languages.c_str(), &codes)) return false;
    for (const std::string &code : codes) {
        // A one-byte entry makes the language directory exist after unpacking. macOS takes the
        // .lproj directories of a bundle as its list of supported languages.
        std::string name = resources_dir + "/" + code + ".lproj/x";
        if (!ko_zip_appender_add(&pkg, name.c_str(), "x", 1, nullptr, 0, 0, KO_ZIP_MODE_FILE, host)) {
            fprintf(stderr, "Error: failed to add %s to archive %s: %s\n", name.c_str(), pkg.path.c_str(),
                    pkg.error.c_str());
            return false;
        }
    }
    return true;
}

bool ko_gen_mac_export(ko_export_config &cfg, bool print) {
    // Checked before the old package is deleted, so an unusable title leaves the earlier output
    // alone.
    if (!ko_export_title_names_app(cfg.title)) {
        fprintf(stderr, "Error: the title '%s' cannot name a macOS application\n", cfg.title.c_str());
        return false;
    }
    std::string pkg = ko_export_package_path(cfg, "mac");
    clear_package_path(pkg);
    std::string bin;
    if (!ko_export_get_bin_path(cfg, "osx", &bin)) return true;
    std::string plist = std::string(KO_EXPORT_SCRATCH_DIR) + "/Info.plist";
    // add_mac_entries picks Info.plist up from the scratch directory, so it has to be written
    // before the archive is filled.
    if (!write_info_plist(cfg, bin, plist)) {
        ko_delete_file(plist.c_str());
        return false;
    }
    ko_zip_appender zip;
    ko_zip_appender_init(&zip, pkg);
    bool ok = close_package(zip, add_mac_entries(cfg, zip, bin));
    // The temporary file is removed whether or not packing worked. print is false when the archive
    // is just a step on the way to the App Store installer.
    ko_delete_file(plist.c_str());
    if (ok && print) printf("Generated %s\n", pkg.c_str());
    return ok;
}

// ---- Mac App Store ----

// Removes a file, a link or a whole directory; links are removed, never followed.
static bool remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    // Because lstat was used, a link to a directory counts as a non-directory and is unlinked,
    // leaving its target untouched.
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    bool ok = true;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *ent = readdir(d)) {
            if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
            // A failure is remembered but the loop goes on, so as much as possible is removed. The
            // final rmdir fails anyway while something is left inside.
            if (!remove_tree(path + "/" + ent->d_name)) ok = false;
        }
        closedir(d);
    }
    return rmdir(path.c_str()) == 0 && ok;
}

static void empty_scratch_dir(const ko_export_config &cfg) {
    // Drops the scratch directory and its slash: .korvan_tmp/data.pak leaves data.pak. This
    // requires pak_path to lie directly in the scratch directory. The archive is kept because
    // outputs built later in the run still read it.
    std::string keep = cfg.pak_path.substr(strlen(KO_EXPORT_SCRATCH_DIR) + 1);
    DIR *d = opendir(KO_EXPORT_SCRATCH_DIR);
    if (!d) return;
    // Names are gathered first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> names;
    while (struct dirent *ent = readdir(d)) {
        const char *n = ent->d_name;
        if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0 && keep != n) names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) remove_tree(std::string(KO_EXPORT_SCRATCH_DIR) + "/" + n);
}

// The App Sandbox entitlement, which the Mac App Store requires of the applications it accepts.
#define ENTITLEMENTS                                                                                            \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"                                                                \
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">" \
    "<plist version=\"1.0\"><dict><key>com.apple.security.app-sandbox</key> <true/></dict></plist>"

// Builds the ordinary macOS archive, unpacks it in the scratch directory, signs the bundle and
// wraps it in a signed installer. Both signing identities are checked first, so a missing one is
// reported before any package is built or deleted.
bool ko_gen_mac_app_store_export(ko_export_config &cfg) {
    const char *app_id = ko_conf_mac_application_cert_identity, *inst_id = ko_conf_mac_installer_cert_identity;
    if (!app_id || !*app_id) {
        fprintf(stderr, "Error: please set mac_application_cert_identity in conf.lua\n");
        return false;
    }
    if (!inst_id || !*inst_id) {
        fprintf(stderr, "Error: please set mac_installer_cert_identity in conf.lua\n");
        return false;
    }
    if (!ko_gen_mac_export(cfg, false)) return false;
    std::string pkg = ko_export_package_path(cfg, "mac");
    // Leftovers of an earlier bundle would mix with the new one, and unzip asks before overwriting
    // existing files. It runs before the entitlements file is written, which it would otherwise
    // delete.
    empty_scratch_dir(cfg);
    std::string entitlements = std::string(KO_EXPORT_SCRATCH_DIR) + "/" + cfg.shortname + ".entitlements";
    if (!ko_write_text_file(entitlements.c_str(), ENTITLEMENTS)) return false;

    const char *unzip[] = {"unzip", pkg.c_str(), "-d", KO_EXPORT_SCRATCH_DIR, nullptr};
    bool unzipped = ko_run_export_tool(unzip, nullptr);
    // The archive was just an intermediate product, so it goes even when unpacking failed. It must
    // be gone before productbuild runs, as both may share one explicit output path.
    ko_delete_file(pkg.c_str());
    if (!unzipped) return false;

    // The tools run inside the unpacked directory, so the bundle can be named by title alone. The
    // entitlements file lies one level up, hence the ../ in its argument.
    std::string cwd = std::string(KO_EXPORT_SCRATCH_DIR) + "/" + cfg.shortname;
    std::string ent_arg = "../" + cfg.shortname + ".entitlements";
    std::string app = cfg.title + ".app";
    const char *codesign[] = {"codesign", "-f", "--deep", "-s", app_id, "--entitlements", ent_arg.c_str(),
                              app.c_str(), nullptr};
    if (!ko_run_export_tool(codesign, cwd.c_str())) return false;
    std::string installer = ko_export_mac_app_store_path(cfg);
    // A relative path must climb out of the two directory levels of cwd: out/game.pkg becomes
    // ../../out/game.pkg. An absolute path is passed unchanged.
    std::string installer_arg = installer[0] == '/' ? installer : "../../" + installer;
    const char *productbuild[] = {"productbuild", "--component", app.c_str(), "/Applications", "--sign",
                                  inst_id,         installer_arg.c_str(), nullptr};
    if (!ko_run_export_tool(productbuild, cwd.c_str())) return false;
    printf("Generated %s\n", installer.c_str());
    return true;
}

// ---- Linux ----

// Bundled libraries keep their versioned sonames, which "*.so" never matches.
static bool add_shared_libraries(const ko_export_config &cfg, ko_zip_appender &pkg, const std::string &bin,
                                 const std::string &lib_dir) {
    // The two patterns complement each other: libx.so matches the first and libx.so.1 the second.
    return ko_add_files_to_dist(cfg, pkg, bin, "*.so", lib_dir.c_str(), nullptr, nullptr, true, true,
                                KO_ZIP_HOST_UNIX) &&
           ko_add_files_to_dist(cfg, pkg, bin, "*.so.*", lib_dir.c_str(), nullptr, nullptr, true, true,
                                KO_ZIP_HOST_UNIX);
}

bool ko_gen_linux_export(ko_export_config &cfg) {
    std::string pkg = ko_export_package_path(cfg, "linux");
    clear_package_path(pkg);
    std::string bin64, bin32;
    // Both lookups run before the decision, so a warning appears for each missing architecture.
    // One of them is enough to build a package.
    bool has64 = ko_export_get_bin_path(cfg, "linux64", &bin64);
    bool has32 = ko_export_get_bin_path(cfg, "linux32", &bin32);
    if (!has64 && !has32) return true;
    const char *zd = cfg.zip_dir;
    const uint8_t host = KO_ZIP_HOST_UNIX;
    // Library directories are passed as the zip directory, so the prefix has to be part of them.
    // With game they become game/lib.i686 and game/lib.x86_64, which keeps equally named libraries
    // of the two architectures apart.
    std::string prefix = zd ? std::string(zd) + "/" : std::string();
    const char *sn = cfg.shortname.c_str();
    ko_zip_appender zip;
    ko_zip_appender_init(&zip, pkg);
    bool ok = ko_add_files_to_dist(cfg, zip, cfg.project_dir, "*.txt", zd, nullptr, nullptr, true, false, host) &&
              (!has64 ||
               ko_add_files_to_dist(cfg, zip, bin64, "korvan_license.txt", zd, nullptr, nullptr, true, false, host)) &&
              ko_add_files_to_dist(cfg, zip, ".", cfg.pak_path.c_str(), zd, "data.pak", nullptr, false, false, host);
    if (ok && has32)
        ok = ko_add_files_to_dist(cfg, zip, bin32, "korvan", zd, sn, ".i686", true, true, host) &&
             add_shared_libraries(cfg, zip, bin32, prefix + "lib.i686");
    if (ok && has64)
        ok = ko_add_files_to_dist(cfg, zip, bin64, "korvan", zd, sn, ".x86_64", true, true, host) &&
             ko_add_files_to_dist(cfg, zip, bin64, "korvan.sh", zd, sn, nullptr, true, true, host) &&
             add_shared_libraries(cfg, zip, bin64, prefix + "lib.x86_64");
    ok = close_package(zip, ok);
    if (ok) printf("Generated %s\n", pkg.c_str());
    return ok;
}

// ---- web ----

bool ko_gen_html_export(ko_export_config &cfg) {
    std::string pkg = ko_export_package_path(cfg, "html");
    clear_package_path(pkg);
    std::string bin;
    // Skipped with success when the web files are not installed, like the other packages.
    if (!ko_export_get_bin_path(cfg, "html", &bin)) return true;
    const char *zd = cfg.zip_dir;
    const uint8_t host = KO_ZIP_HOST_UNIX;
    ko_zip_appender zip;
    ko_zip_appender_init(&zip, pkg);
    bool ok = ko_add_files_to_dist(cfg, zip, cfg.project_dir, "*.txt", zd, nullptr, nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "korvan_license.txt", zd, nullptr, nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "korvan.js", zd, nullptr, nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "korvan.wasm", zd, nullptr, nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, bin, "player.html", zd, "index.html", nullptr, true, false, host) &&
              ko_add_files_to_dist(cfg, zip, ".", cfg.pak_path.c_str(), zd, "data.pak", nullptr, false, false, host);
    ok = close_package(zip, ok);
    if (ok) printf("Generated %s\n", pkg.c_str());
    return ok;
}
