/*
 * Packs a project's files into one data.pak and passes it to a generator for each requested
 * platform. ko_build_exports fills a ko_export_config that the other functions read, and lists the
 * outputs to leave out before it walks the project. The pak must be closed before a generator
 * starts, since generators get only its path. The rest are helpers for paths, listings, images,
 * text and external tools. Failures travel up as false and stop the run.
 */
#include "ko_export.h"
#include "ko_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_host.h"
#include "ko_options.h"
#include "ko_png.h"
#include "ko_util.h"
#include "ko_zip_writer.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

extern char **environ;

// ---- paths ----

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// stat follows links, so a link to a directory counts as one.
static bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives one spelling per file so that paths can be compared as strings. An output often does not
// exist yet, and realpath fails on it; then the parent is resolved and the last name appended.
// With "out" resolving to /home/p/out, "out/a.zip" becomes /home/p/out/a.zip. If the parent is
// missing too, the path comes back unchanged.
std::string ko_export_canonical_path(const std::string &path) {
    if (char *r = realpath(path.c_str(), nullptr)) {
        std::string out = r;
        free(r);
        return out;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char *d = realpath(dir.c_str(), nullptr);
    if (!d) return path;
    std::string out = d;
    free(d);
    if (out != "/") out += "/";
    return out + name;
}

std::string ko_export_base_path(const std::string &program_dir) {
    if (program_dir == "/usr/local/bin/") return "/usr/local/share/korvan/";
    if (program_dir == "/usr/bin/") return "/usr/share/korvan/";
    // Any prefix an install went to: <prefix>/bin/ beside <prefix>/share/korvan/.
    if (ends_with(program_dir, "/bin/")) {
        // Cutting four characters removes "bin/" and keeps the slash before it: "/opt/k/bin/"
        // becomes "/opt/k/". If no share directory is there, the program's own directory is the
        // base.
        std::string share = program_dir.substr(0, program_dir.size() - 4) + "share/korvan/";
        if (is_dir(share)) return share;
    }
    return program_dir;
}

// A configured VM overrides the choice for every platform. Otherwise the platforms listed get
// luajit and the others, such as msvc64, get lua51.
const char *ko_export_vm_name(const char *platform) {
    if (ko_conf_luavm && *ko_conf_luavm) return ko_conf_luavm;
    static const char *const luajit_platforms[] = {"msvc32", "linux32", "linux64", "osx"};
    for (const char *p : luajit_platforms)
        if (strcmp(p, platform) == 0) return "luajit";
    return "lua51";
}

bool ko_export_get_bin_path(const ko_export_config &cfg, const char *platform, std::string *path) {
    *path = cfg.base_path + "builds/" + platform + "/" + ko_export_vm_name(platform) + "/" + cfg.build_type + "/bin";
    // The path is filled in even when the directory is missing; only the return value tells the
    // two apart.
    if (is_dir(*path)) return true;
    printf("WARNING: unable to find %s\n", path->c_str());
    return false;
}

bool ko_export_get_template_path(const ko_export_config &cfg, std::string *path) {
    *path = cfg.base_path + "templates/";
    if (is_dir(*path)) return true;
    printf("WARNING: unable to find %s\n", path->c_str());
    return false;
}

// ---- listings ----

static bool has_wildcard(const char *pattern) { return strpbrk(pattern, "*?[") != nullptr; }

// Compares plain strings, so the argument must be spelled the way ko_export_canonical_path spells
// the entries.
static bool is_excluded(const ko_export_config &cfg, const std::string &canonical) {
    for (const std::string &e : cfg.excluded)
        if (e == canonical) return true;
    return false;
}

// Named like an output of an export of this project: any version, any earlier run,
// wherever it was put inside the project.
static bool is_earlier_output(const ko_export_config &cfg, const char *name, ko_export_list_kind kind) {
    static const char *const file_tails[] = {"windows.zip", "windows64.zip", "mac.zip",           "linux.zip",
                                             "html.zip",    "mac-app-store.pkg"};
    static const char *const dir_tails[] = {"ios", "android"};
    if (kind == KO_EXPORT_LIST_FILES && strcmp(name, "data.pak") == 0) return true;
    std::string prefix = cfg.shortname + "-";
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    // With shortname "demo", the name "demo-1.2-linux.zip" leaves "1.2-linux.zip". It ends in
    // "linux.zip" with a hyphen before it, so it matches. "demo-linux.zip" has no version part and
    // does not match. Hyphens inside the version do no harm, because the tail is compared from the
    // end.
    const char *rest = name + prefix.size();  // version "-" tail
    auto matches = [&](const char *tail) {
        size_t n = strlen(rest), t = strlen(tail);
        return n >= t + 1 && rest[n - t - 1] == '-' && strcmp(rest + n - t, tail) == 0;
    };
    if (kind == KO_EXPORT_LIST_FILES) {
        for (const char *t : file_tails)
            if (matches(t)) return true;
    } else {
        for (const char *t : dir_tails)
            if (matches(t)) return true;
    }
    return false;
}

std::vector<std::string> ko_export_list(const ko_export_config &cfg, const std::string &dir, const char *pattern,
                                        ko_export_list_kind kind) {
    std::vector<std::string> out;
    // A pattern without wildcards names one entry, which is looked up directly. It skips the
    // checks for hidden names and earlier outputs, but not the exclusion list.
    if (!has_wildcard(pattern)) {
        std::string path = dir + "/" + pattern;
        struct stat st;
        bool wanted = kind == KO_EXPORT_LIST_FILES ? stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                                   : lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (wanted && !is_excluded(cfg, ko_export_canonical_path(path))) out.push_back(path);
        return out;
    }
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list, not an error.
    if (!d) return out;
    std::string dir_canonical = ko_export_canonical_path(dir);
    if (dir_canonical != "/") dir_canonical += "/";
    while (struct dirent *ent = readdir(d)) {
        const char *name = ent->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // FNM_PERIOD keeps "*" from matching a leading dot, so hidden files and directories such
        // as .git stay out of the pak.
        if (fnmatch(pattern, name, FNM_PERIOD) != 0) continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // Files may be links to files; directories are walked only when real.
        bool wanted = kind == KO_EXPORT_LIST_FILES ? stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                                   : lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // The directory was resolved once before the loop, so adding the name is enough to compare
        // with the exclusion list. Linked directories were already dropped by lstat; one pointing
        // back to a parent would otherwise be walked again and again.
        if (!wanted || is_excluded(cfg, dir_canonical + name)) continue;
        if (is_earlier_output(cfg, name, kind)) continue;
        out.push_back(path);
    }
    closedir(d);
    // readdir returns entries in no fixed order; sorting gives the pak the same order on each run.
    ko_glob_sort(out);
    return out;
}

// ---- shared pieces ----

bool ko_copy_bin_file(const char *src, const char *dst) {
    size_t len = 0;
    char *data = ko_read_file(src, &len);
    if (!data) return false;
    bool ok = ko_write_bin_file(dst, data, len);
    free(data);
    return ok;
}

// pairs may be null for a plain copy. The writer gets no length, so data that may contain zero
// bytes belongs in ko_copy_bin_file.
bool ko_copy_text_file(const char *src, const char *dst, const char *const *pairs) {
    size_t len = 0;
    char *text = ko_read_file(src, &len);
    if (!text) return false;
    if (pairs) {
        char *replaced = ko_replace_strings(text, pairs);
        free(text);
        if (!replaced) return false;
        text = replaced;
    }
    bool ok = ko_write_text_file(dst, text);
    free(text);
    return ok;
}

uint8_t *ko_export_load_image(const char *path, int *width, int *height) {
    size_t len = 0;
    char *bytes = ko_read_file(path, &len);
    if (!bytes) return nullptr;
    // The engine's decoder: the same formats and size limits as a running game.
    const char *reason = "file too large";
    // The decoder takes an int length, so a larger file is turned away before the cast, with the
    // reason set above.
    uint8_t *pixels = len > (size_t)INT32_MAX ? nullptr
                                               : ko_decode_image_top_row_first((const uint8_t *)bytes, (int)len, width,
                                                                               height, &reason);
    free(bytes);
    if (!pixels) {
        fprintf(stderr, "Error: unable to decode image %s: %s\n", path, reason);
        return nullptr;
    }
    return pixels;
}

// Writes a PNG of exactly the target size from RGBA pixels. If the aspect ratios differ by less
// than 0.05, the image is stretched to fit. Otherwise it is scaled whole and centred on a
// background in the colour of its first pixel. A 128x64 image going to 64x64 has ratios 2 and 1,
// so the scale is 0.5, the scaled image 64x32, and it starts at row 16.
bool ko_resize_image(const uint8_t *pixels, int width, int height, const char *dir, const char *name,
                     int target_width, int target_height) {
    if (!pixels || width <= 0 || height <= 0 || target_width <= 0 || target_height <= 0) return false;
    // The cast comes first so that the product is computed in size_t and not in int.
    size_t target_bytes = (size_t)target_width * target_height * 4;
    uint8_t *target = (uint8_t *)malloc(target_bytes);
    if (!target) return false;
    double ratio = (double)width / height, target_ratio = (double)target_width / target_height;
    if (fabs(ratio - target_ratio) < 0.05) {
        stbir_resize_uint8(pixels, width, height, 0, target, target_width, target_height, 0, 4);
    } else {
        uint32_t corner;
        memcpy(&corner, pixels, 4);
        for (size_t i = 0; i < target_bytes; i += 4) memcpy(target + i, &corner, 4);
        // The smaller of the two scales makes both sides fit.
        double s = std::min((double)target_width / width, (double)target_height / height);
        // A very thin image still keeps one row or column.
        int sw = std::max(1, (int)floor(width * s)), sh = std::max(1, (int)floor(height * s));
        // Staying within the target keeps x0 and y0 from going negative, so the row copies below
        // remain inside the buffer.
        sw = std::min(sw, target_width);
        sh = std::min(sh, target_height);
        uint8_t *scaled = (uint8_t *)malloc((size_t)sw * sh * 4);
        if (!scaled) {
            free(target);
            return false;
        }
        stbir_resize_uint8(pixels, width, height, 0, scaled, sw, sh, 0, 4);
        int x0 = (target_width - sw) / 2, y0 = (target_height - sh) / 2;
        for (int y = 0; y < sh; y++)
            memcpy(target + ((size_t)(y0 + y) * target_width + x0) * 4, scaled + (size_t)y * sw * 4, (size_t)sw * 4);
        free(scaled);
    }
    size_t png_len = 0;
    uint8_t *png = ko_png_encode_rgba(target, target_width, target_height, false, KO_PNG_DEFAULT_LEVEL, &png_len);
    free(target);
    if (!png) return false;
    std::string path = std::string(dir) + "/" + name;
    FILE *f = ko_fopen(path.c_str(), "wb");
    if (!f) {
        free(png);
        fprintf(stderr, "Error: cannot open %s for writing\n", name);
        return false;
    }
    bool ok = fwrite(png, 1, png_len, f) == png_len;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after
    // fwrite succeeded.
    if (fclose(f) != 0) ok = false;
    free(png);
    if (!ok) fprintf(stderr, "Error writing to file %s\n", path.c_str());
    return ok;
}

static bool is_language_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Any byte other than a letter, digit or hyphen separates ids, so "en, pt-BR" gives "en" and
// "pt-BR", while "pt_BR" gives "pt" and "BR". Null or empty text succeeds with no ids. On failure,
// codes keeps the ids read before the one that was too long.
bool ko_export_parse_languages(const char *text, std::vector<std::string> *codes) {
    codes->clear();
    if (!text) return true;
    for (const char *p = text; *p;) {
        if (!is_language_byte((unsigned char)*p)) {
            p++;
            continue;
        }
        const char *start = p;
        while (*p && is_language_byte((unsigned char)*p)) p++;
        if (p - start > KO_EXPORT_MAX_LANGUAGE) {
            fprintf(stderr, "conf.lua: language id too long\n");
            return false;
        }
        codes->emplace_back(start, p - start);
    }
    return true;
}

// Each input byte is handled once, so the ampersands added here are not escaped again. Text that
// is already escaped gets escaped a second time. The bytes of multibyte UTF-8 characters pass
// through unchanged.
std::string ko_xml_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Runs a program found through PATH and waits for it; argv must end with a null. No shell is
// involved, so arguments with spaces need no quoting. The joined line is used only in the error
// message.
bool ko_run_export_tool(const char *const *argv, const char *cwd) {
    std::string line;
    for (int i = 0; argv[i]; i++) {
        if (i) line += ' ';
        line += argv[i];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory change happens in the child, so this process keeps its own working directory.
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    pid_t pid;
    int err = argv[0] ? posix_spawnp(&pid, argv[0], &actions, nullptr, (char *const *)argv, environ) : ENOENT;
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (err == 0) {
        // A signal can interrupt the wait while the child is still running, so EINTR means wait
        // again.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    // Only a normal exit with code 0 succeeds; a tool killed by a signal fails the WIFEXITED test.
    if (err != 0 || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "Error running shell command: %s\n", line.c_str());
        return false;
    }
    return true;
}

// ---- data.pak ----

static bool add_files_to_pak(ko_export_config &cfg, const std::string &dir, const char *pattern) {
    for (const std::string &path : ko_export_list(cfg, dir, pattern, KO_EXPORT_LIST_FILES)) {
        size_t len = 0;
        char *data = ko_read_file(path.c_str(), &len);
        if (!data) return false;
        // Listed paths begin with project_dir and a slash, and dropping both gives the name inside
        // the pak. With project ".", "./gfx/a.png" becomes "gfx/a.png". The dir passed in must
        // therefore be project_dir or lie below it.
        std::string name = path.substr(cfg.project_dir.size() + 1);
        for (char &c : name)
            if (c == '\\') c = '/';
        // Names ending in a tilde, as editors give their backups, are left out. The data has
        // already been read and must be freed here.
        if (name.size() >= 2 && ends_with(name, "~")) {
            free(data);
            continue;
        }
        // These formats are already compressed, so deflating them again would cost time and gain
        // little. The test is case sensitive: "A.PNG" is compressed at level 9.
        bool stored = name.size() >= 5 && (ends_with(name, ".png") || ends_with(name, ".jpg") || ends_with(name, ".ogg"));
        bool ok = ko_zip_appender_add(cfg.pak, name.c_str(), data, len, nullptr, 0, stored ? 0 : 9, KO_ZIP_MODE_FILE,
                                      KO_ZIP_HOST_DOS);
        free(data);
        if (!ok) {
            fprintf(stderr, "Error: failed to add %s to archive %s: %s\n", path.c_str(), cfg.pak_path.c_str(),
                    cfg.pak->error.c_str());
            return false;
        }
        printf("Added %s\n", name.c_str());
    }
    return true;
}

static bool add_data_files_to_zip(ko_export_config &cfg, const std::string &dir) {
    if (cfg.all_files) return add_files_to_pak(cfg, dir, "*");
    // The extensions all differ, so no file matches two patterns and is added twice.
    static const char *const patterns[] = {"*.lua", "*.png", "*.jpg", "*.ogg", "*.obj", "*.json", "*.frag", "*.vert"};
    for (const char *p : patterns)
        if (!add_files_to_pak(cfg, dir, p)) return false;
    return true;
}

// Adds the files of dir, then those of its subdirectories. The project itself is depth 0. Reaching
// the limit fails the export instead of leaving out the deeper files.
bool ko_build_data_pak(ko_export_config &cfg, int depth, const std::string &dir) {
    if (depth >= KO_EXPORT_MAX_DEPTH) {
        fprintf(stderr, "Error: maximum directory recursion depth reached (%d)\n", KO_EXPORT_MAX_DEPTH);
        return false;
    }
    if (!add_data_files_to_zip(cfg, dir)) return false;
    if (!cfg.recurse) return true;
    for (const std::string &sub : ko_export_list(cfg, dir, "*", KO_EXPORT_LIST_DIRS))
        if (!ko_build_data_pak(cfg, depth + 1, sub)) return false;
    return true;
}

// ---- the run ----

bool ko_export_make_dirs(const std::string &path) {
    if (is_dir(path)) return true;
    // Creates the parents from the top: for "a/b/c" first "a", then "a/b", with the last part made
    // after the loop. Starting at 1 skips the root slash of an absolute path. EEXIST is accepted
    // because another process may create the directory between the check and the call.
    for (size_t p = 1; p < path.size(); p++) {
        if (path[p] != '/') continue;
        std::string part = path.substr(0, p);
        if (!is_dir(part) && ko_make_dir(part.c_str()) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path) || ko_make_dir(path.c_str()) == 0 || is_dir(path);
}

static std::string conf_string(const char *s) { return s ? s : ""; }

static bool copy_data_pak(const ko_export_config &cfg) {
    // out_path names the file itself and wins over out_dir. out_dir is either empty or ends in a
    // slash, so the name can be appended directly.
    std::string dest = !cfg.out_path.empty() ? cfg.out_path : cfg.out_dir + "data.pak";
    size_t len = 0;
    char *data = ko_read_file(cfg.pak_path.c_str(), &len);
    if (!data) return false;
    // The output path is the user's: say why it cannot be written.
    FILE *f = ko_fopen(dest.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "Error: unable to create file %s: %s\n", dest.c_str(), strerror(errno));
        free(data);
        return false;
    }
    bool ok = fwrite(data, 1, len, f) == len;
    // errno is saved now because fclose may change it.
    int err = ok ? 0 : errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    free(data);
    if (!ok) {
        fprintf(stderr, "Error writing to file %s: %s\n", dest.c_str(), strerror(err ? err : EIO));
        return false;
    }
    printf("Generated %s\n", dest.c_str());
    return true;
}

// Runs the whole export: settings, exclusions, pak, then the requested generators. It returns true
// only if each requested step succeeded.
bool ko_build_exports(ko_export_flags *flags) {
    std::string project = ko_opt_data_dir ? ko_opt_data_dir : ".";
    if (!ko_file_exists((project + "/main.lua").c_str())) {
        fprintf(stderr, "Error: could not find main.lua in directory %s\n", project.c_str());
        return false;
    }
    ko_make_dir(KO_EXPORT_SCRATCH_DIR);
    if (!ko_load_config()) return false;

    ko_export_config cfg;
    cfg.pak_path = KO_EXPORT_PAK_PATH;
    cfg.title = conf_string(ko_conf_app_title);
    cfg.shortname = conf_string(ko_conf_app_shortname);
    // This pointer borrows the buffer of cfg.shortname, so shortname must not change afterwards.
    cfg.zip_dir = flags->zip_dir ? cfg.shortname.c_str() : nullptr;
    cfg.version = conf_string(ko_conf_app_version);
    cfg.display_name = conf_string(ko_conf_app_display_name);
    cfg.dev_region = conf_string(ko_conf_app_dev_region);
    cfg.supported_languages = conf_string(ko_conf_app_supported_languages);
    cfg.orientation = ko_conf_app_display_orientation;
    cfg.launch_image = conf_string(ko_conf_app_launch_image);
    cfg.time_stamp = time(nullptr);
    cfg.build_type = flags->debug ? "debug" : "release";
    char *program_dir = ko_get_base_path();
    cfg.base_path = ko_export_base_path(program_dir ? program_dir : "./");
    free(program_dir);
    cfg.mac_category = conf_string(ko_conf_mac_category);
    cfg.recurse = flags->recurse;
    if (flags->out_dir) {
        cfg.out_dir = flags->out_dir;
        if (!ends_with(cfg.out_dir, "/")) cfg.out_dir += "/";
        if (!ko_export_make_dirs(cfg.out_dir.substr(0, cfg.out_dir.size() - 1))) {
            fprintf(stderr, "Error: unable to create directory %s: %s\n", flags->out_dir, strerror(errno));
            return false;
        }
    }
    cfg.out_path = flags->out_path ? flags->out_path : "";
    cfg.all_files = flags->all_files;
    cfg.project_dir = project;

    // Outputs default to the project directory, which the listings read.
    cfg.excluded.push_back(ko_export_canonical_path(KO_EXPORT_SCRATCH_DIR));
    // Keeps the walk out of an output directory inside the project. If it is the project directory
    // itself this entry has no effect, because the root is walked without being looked up; the
    // entries for single outputs below cover that case.
    if (flags->out_dir) cfg.excluded.push_back(ko_export_canonical_path(cfg.out_dir.substr(0, cfg.out_dir.size() - 1)));
    struct output_row {
        bool wanted;
        const char *package_name;
    };
    // Either mac flag excludes the mac package.
    const output_row packages[] = {
        {flags->windows, "windows"}, {flags->windows64, "windows64"}, {flags->mac || flags->mac_app_store, "mac"},
        {flags->linux, "linux"},     {flags->html, "html"},
    };
    for (const output_row &row : packages)
        if (row.wanted) cfg.excluded.push_back(ko_export_canonical_path(ko_export_package_path(cfg, row.package_name)));
    if (flags->mac_app_store) cfg.excluded.push_back(ko_export_canonical_path(ko_export_mac_app_store_path(cfg)));
    if (flags->ios_xcode_proj) cfg.excluded.push_back(ko_export_canonical_path(ko_export_ios_project_dir(cfg)));
    if (flags->android_studio_proj)
        cfg.excluded.push_back(ko_export_canonical_path(ko_export_android_project_dir(cfg)));
    if (flags->datapak)
        cfg.excluded.push_back(ko_export_canonical_path(!cfg.out_path.empty() ? cfg.out_path : cfg.out_dir + "data.pak"));

    // A pak left from an earlier run is deleted so that its contents cannot mix with the new one.
    if (ko_file_exists(cfg.pak_path.c_str())) ko_delete_file(cfg.pak_path.c_str());
    printf("Exporting project...\n");
    ko_zip_appender pak;
    ko_zip_appender_init(&pak, cfg.pak_path);
    cfg.pak = &pak;
    bool built = ko_build_data_pak(cfg, 0, project);
    // Closed even after a failed build, but a close error is reported only if the build itself
    // went through.
    bool closed = ko_zip_appender_close(&pak);
    // pak is a local object, and the generators must not add to the closed archive.
    cfg.pak = nullptr;
    if (built && !closed) fprintf(stderr, "Error: failed to write archive %s: %s\n", cfg.pak_path.c_str(), pak.error.c_str());
    if (!built || !closed) return false;

    // The first failure skips the generators after it, while packages already written stay where
    // they are.
    bool ok = true;
    if (ok && flags->windows) ok = ko_gen_windows_export(cfg, "windows", "msvc32");
    if (ok && flags->windows64) ok = ko_gen_windows_export(cfg, "windows64", "msvc64");
    if (ok && flags->mac) ok = ko_gen_mac_export(cfg, true);
    if (ok && flags->mac_app_store) ok = ko_gen_mac_app_store_export(cfg);
    if (ok && flags->ios_xcode_proj) ok = ko_gen_ios_xcode_proj(cfg);
    if (ok && flags->android_studio_proj) ok = ko_gen_android_studio_proj(cfg);
    if (ok && flags->linux) ok = ko_gen_linux_export(cfg);
    if (ok && flags->html) ok = ko_gen_html_export(cfg);
    if (ok && flags->datapak) ok = copy_data_pak(cfg);

    // Reached after a failed generator too, so the temporary pak is removed either way.
    ko_delete_file(cfg.pak_path.c_str());
    ko_delete_empty_dir(KO_EXPORT_SCRATCH_DIR);
    return ok;
}
