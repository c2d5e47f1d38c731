// The export command: distribution packages and data.pak for the project in
// ko_opt_data_dir, built from the install tree beside the program. The pieces the
// platform outputs share (listings, templates, icons, languages, escaping, tools)
// are here for every output to reuse.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "ko_zip_writer.h"

// GNU modes predefine the old macro `linux`, which would eat the field name.
#ifdef linux
#undef linux
#endif

struct ko_export_flags {
    bool windows;
    bool windows64;
    bool mac;
    bool mac_app_store;
    bool linux;
    bool html;
    bool ios_xcode_proj;
    bool android_studio_proj;
    bool datapak;
    bool debug;
    bool recurse;
    bool all_files;
    bool zip_dir;
    const char *out_dir;   // null: the current directory
    const char *out_path;  // null: named after the project
};

#define KO_EXPORT_SCRATCH_DIR ".korvan_tmp"
#define KO_EXPORT_PAK_PATH ".korvan_tmp/data.pak"
#define KO_EXPORT_MAX_DEPTH 20
#define KO_EXPORT_MAX_LANGUAGE 100

// The state of one run.
struct ko_export_config {
    std::string pak_path;
    std::string title, shortname;
    const char *zip_dir;  // the shortname, or null with -nozipdir
    std::string version, display_name, dev_region, supported_languages;
    int orientation;
    std::string launch_image;  // empty: none
    time_t time_stamp;
    const char *build_type;  // "release" or "debug"
    std::string base_path;   // ends in "/"
    std::string mac_category;
    bool recurse;
    std::string out_dir;   // empty, or ends in "/"
    std::string out_path;  // empty: none
    bool all_files;
    std::string project_dir;
    // Canonical paths that no listing returns: the scratch directory, this run's
    // outputs and the output directory. Export reads the directories it writes to.
    std::vector<std::string> excluded;
    // The staged archive while it is built.
    ko_zip_appender *pak = nullptr;
};

// Prints its own messages; true when every requested output was produced.
bool ko_build_exports(ko_export_flags *flags);

// The install tree root for a program in program_dir (which ends in "/"):
// "/usr/local/bin/" and "/usr/bin/" map to their share/korvan/, as does any "bin/"
// whose sibling "share/korvan/" exists; else the program's own directory.
std::string ko_export_base_path(const std::string &program_dir);
// "<base>builds/<platform>/<vm>/<build type>/bin" when it exists, else false after
// "WARNING: unable to find <path>" on the standard output.
bool ko_export_get_bin_path(const ko_export_config &cfg, const char *platform, std::string *path);
bool ko_export_get_template_path(const ko_export_config &cfg, std::string *path);
// The vm part of a platform's install directory: luavm from conf.lua, else the
// platform's default.
const char *ko_export_vm_name(const char *platform);
// The canonical form of a path that may not exist yet: its directory resolved,
// its name kept.
std::string ko_export_canonical_path(const std::string &path);
// mkdir -p: each missing parent in turn.
bool ko_export_make_dirs(const std::string &path);

// What a listing returns.
enum ko_export_list_kind { KO_EXPORT_LIST_FILES, KO_EXPORT_LIST_DIRS };
// The entries of dir matching the pattern, as dir + "/" + name, sorted by path
// ignoring case. Files and directories named like any export's outputs of this
// project (<shortname>-<version>-<package>.zip, the .pkg, data.pak, the -ios and
// -android project directories) never match a wildcard. Names beginning with "." never match a wildcard; a pattern without
// wildcards names one file. Directories are only real ones (a link to a directory
// is not one), so a link to "." cannot recurse.
std::vector<std::string> ko_export_list(const ko_export_config &cfg, const std::string &dir, const char *pattern,
                                        ko_export_list_kind kind);

// A byte-for-byte copy; the file functions print what failed.
bool ko_copy_bin_file(const char *src, const char *dst);
// The source with the pairs replaced (ko_replace_strings), written as text.
bool ko_copy_text_file(const char *src, const char *dst, const char *const *pairs);
// Writes an RGBA image scaled to the target size as dir/name (PNG, level 6): the
// whole image stretched when the aspect ratios are close, else scaled to fit and
// centred on a field of the top-left pixel's colour.
bool ko_resize_image(const uint8_t *pixels, int width, int height, const char *dir, const char *name,
                     int target_width, int target_height);
// Decodes an image file as 8-bit RGBA, top row first; prints
// "Error: unable to decode image <path>: <reason>" on failure. Free with free().
uint8_t *ko_export_load_image(const char *path, int *width, int *height);

// Language codes of a list such as "en, de": runs of ASCII letters, digits and "-";
// every other byte separates. False after "conf.lua: language id too long" for a
// code over 100 bytes.
bool ko_export_parse_languages(const char *text, std::vector<std::string> *codes);
// & < > " ' as entities.
std::string ko_xml_escape(const std::string &text);

// Starts the program with the arguments (argv[0] looked up on PATH, no shell) in the
// working directory (null: the current one); true when it exits with status 0,
// else false after "Error running shell command: <argv joined by blanks>".
bool ko_run_export_tool(const char *const *argv, const char *cwd);

// ---- the data.pak builder ----
bool ko_build_data_pak(ko_export_config &cfg, int depth, const std::string &dir);

// ---- desktop and web packages ----

// Adds every file of src_dir matching the pattern to the package: entry name
// zip_dir + "/" (when given) + new_name + suffix (when new_name is given) or the
// path below src_dir. Host 0 gives ".txt" files CR LF line ends.
bool ko_add_files_to_dist(const ko_export_config &cfg, ko_zip_appender &package, const std::string &src_dir,
                          const char *pattern, const char *zip_dir, const char *new_name, const char *suffix,
                          bool compress, bool executable, uint8_t host);
// The package path of a package name ("windows", "mac", "linux"...).
std::string ko_export_package_path(const ko_export_config &cfg, const char *package_name);
std::string ko_export_mac_app_store_path(const ko_export_config &cfg);
bool ko_gen_windows_export(ko_export_config &cfg, const char *package_name, const char *platform);
bool ko_gen_mac_export(ko_export_config &cfg, bool print);
bool ko_gen_mac_app_store_export(ko_export_config &cfg);
bool ko_gen_linux_export(ko_export_config &cfg);
bool ko_gen_html_export(ko_export_config &cfg);

// Info.plist.tmpl with exactly eight "%s" replaced in order by the values,
// XML-escaped; "%%" gives "%". Any other conversion fails with
// "Error: <path> must hold exactly eight %s and no other conversion".
bool ko_fill_plist_template(const std::string &tmpl, const char *path, const std::string values[8],
                            std::string *out);
// The twelve images of a macOS icon set written into dir.
bool ko_write_mac_iconset(const uint8_t *pixels, int width, int height, const char *dir);
// CR LF line ends for a Windows text file.
std::string ko_export_crlf(const std::string &text);
// The title names a file inside a bundle, so it cannot hold a path separator.
bool ko_export_title_names_app(const std::string &title);

// ---- the Xcode project ----

std::string ko_export_ios_project_dir(const ko_export_config &cfg);
bool ko_gen_ios_xcode_proj(ko_export_config &cfg);
// The contents of a quoted pbxproj string: "\" and '"' escaped, line ends as \n.
std::string ko_pbxproj_escape(const std::string &text);
// Info.plist's UISupportedInterfaceOrientations keys for an orientation.
const char *ko_export_ios_orientation_xml(int orientation);
// The three language texts of project.pbxproj: the known regions, the storyboard
// strings file references and the variant group's children.
struct ko_ios_language_texts {
    std::string lang_list, strings_entries, children;
};
ko_ios_language_texts ko_export_ios_language_texts(const std::vector<std::string> &codes);
std::string ko_export_ios_capabilities(bool game_center, bool icloud);

// ---- the Android Studio project ----

std::string ko_export_android_project_dir(const ko_export_config &cfg);
bool ko_gen_android_studio_proj(ko_export_config &cfg);
// The contents of a single-quoted Groovy string: "\" and "'" escaped, line ends
// as \n and \r.
std::string ko_groovy_escape(const std::string &text);
const char *ko_export_android_orientation_str(int orientation);
// The resource qualifier of a language code: zh-Hant gives zh-rTW, pt-BR pt-rBR.
std::string ko_export_android_language_dir(const std::string &code);
