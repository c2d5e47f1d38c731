// The Android Studio project: the android templates filled from conf.lua, launcher
// icons, libkorvan.so for four processor families and the project's data files as
// loose assets (the Android host reads resources through the asset manager).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_export.h"
#include "ko_util.h"

// Builds a whole project tree on disk in one pass that stops at the first failure, leaving what
// was already written in place. ko_gen_android_studio_proj checks the settings, creates the
// directories, fills and copies the templates, writes the icons, copies the native libraries and
// ends with the recursive copy of the project's data. The small escaping and naming functions turn
// configuration values into text that suits the target file's syntax. The directories have to
// exist before the copies run, and the project directory has to be in cfg.excluded before the data
// copy starts, since the output may lie inside the directory being read.
static bool is_set(const char *s) { return s && *s; }

// ---- pure pieces ----

std::string ko_groovy_escape(const std::string &text) {
    // One pass over the input, so the backslashes added here are not escaped a second time: it's
    // becomes it\'s. A dollar sign passes through unchanged because single-quoted Groovy strings
    // do not interpolate.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

const char *ko_export_android_orientation_str(int orientation) {
    // Values of android:screenOrientation. Anything but 1 and 2, out-of-range numbers included,
    // falls back to portrait.
    switch (orientation) {
    case 1: return "landscape";
    case 2: return "fullUser";
    default: return "portrait";
    }
}

std::string ko_export_android_language_dir(const std::string &code) {
    // The two Chinese scripts are mapped to a region by hand, because the general rule below would
    // give zh-rHant, and a script is not a region in this qualifier form.
    if (code == "zh-Hant") return "zh-rTW";
    if (code == "zh-Hans") return "zh-rCN";
    // Splits at the first dash: for pt-BR, dash is 2, so the result is pt + -r + BR. A code
    // without a dash, such as de, is returned as it is.
    size_t dash = code.find('-');
    if (dash == std::string::npos) return code;
    return code.substr(0, dash) + "-r" + code.substr(dash + 1);
}

std::string ko_export_android_project_dir(const ko_export_config &cfg) {
    // An explicit output path wins and is used unchanged. Otherwise out_dir, which is empty or
    // ends in a slash, joins directly: out/, game and 1.0 give out/game-1.0-android.
    if (!cfg.out_path.empty()) return cfg.out_path;
    return cfg.out_dir + cfg.shortname + "-" + cfg.version + "-android";
}

// ---- copies ----

static bool make_dir(const std::string &path) {
    if (ko_export_make_dirs(path)) return true;
    fprintf(stderr, "Error: unable to create directory %s\n", path.c_str());
    return false;
}

static bool copy_platform_bin_file(const std::string &dest_dir, const ko_export_config &cfg, const char *platform) {
    std::string bin;
    // A missing install directory fails the export here, whereas the desktop and web packages
    // treat it as a warning and carry on.
    if (!ko_export_get_bin_path(cfg, platform, &bin)) return false;
    return ko_copy_bin_file((bin + "/libkorvan.so").c_str(), (dest_dir + "/libkorvan.so").c_str());
}

static bool copy_files_to_dir(const ko_export_config &cfg, const std::string &dest, const std::string &dir,
                              const char *pattern) {
    for (const std::string &path : ko_export_list(cfg, dir, pattern, KO_EXPORT_LIST_FILES)) {
        // Cuts off the project directory and its slash, so with /p as the project, /p/img/a.png
        // becomes img/a.png. This needs dir to be project_dir or a path below it. The matching
        // directory under dest must already exist, which copy_data_files_2 sees to before it calls
        // this.
        std::string rel = path.substr(cfg.project_dir.size() + 1);
        if (!ko_copy_bin_file(path.c_str(), (dest + "/" + rel).c_str())) return false;
        printf("Added %s\n", rel.c_str());
    }
    return true;
}

// Backups ending in "~" go in too, unlike data.pak; the output and scratch
// directories never do (the listing leaves out cfg.excluded).
static bool copy_data_files_2(const ko_export_config &cfg, int depth, const std::string &dir,
                              const std::string &dest) {
    // The project root is depth 0, so directories down to depth 19 are copied. One at depth 20
    // fails the whole export instead of being left out silently.
    if (depth >= KO_EXPORT_MAX_DEPTH) {
        fprintf(stderr, "Error: maximum directory recursion depth reached (%d)\n", KO_EXPORT_MAX_DEPTH);
        return false;
    }
    // The root is skipped because its counterpart, the assets directory, was made by the caller. A
    // subdirectory is created even when none of its files match afterwards.
    if (dir.size() > cfg.project_dir.size() && !make_dir(dest + "/" + dir.substr(cfg.project_dir.size() + 1)))
        return false;
    if (cfg.all_files) {
        if (!copy_files_to_dir(cfg, dest, dir, "*")) return false;
    } else {
        // The extensions do not overlap, so a file is copied once at most.
        static const char *const patterns[] = {"*.lua", "*.png",  "*.jpg",  "*.ogg",
                                               "*.obj", "*.json", "*.frag", "*.vert"};
        for (const char *p : patterns)
            if (!copy_files_to_dir(cfg, dest, dir, p)) return false;
    }
    if (!cfg.recurse) return true;
    // dest stays the assets root at all depths, because the relative paths are computed from
    // project_dir and already contain the subdirectories.
    for (const std::string &sub : ko_export_list(cfg, dir, "*", KO_EXPORT_LIST_DIRS))
        if (!copy_data_files_2(cfg, depth + 1, sub, dest)) return false;
    return true;
}

// A layer that is not set gives no pixels and no failure.
static bool load_layer(const char *path, uint8_t **pixels, int *w, int *h) {
    *pixels = nullptr;
    // Returning true with null pixels lets write_icons tell a layer that is not configured from
    // one that failed to decode, which returns false.
    if (!is_set(path)) return true;
    *pixels = ko_export_load_image(path, w, h);
    return *pixels != nullptr;
}

// Loads the images first, then runs the remaining steps under one ok flag instead of returning
// early, so the three buffers are freed on all paths. The launcher icon itself must be configured;
// the caller checks that, since this function would otherwise pass null pixels to the resizer.
static bool write_icons(const std::string &res, const std::string &templates) {
    struct density_row {
        const char *dir;
        int icon, layer;
    };
    // Pixel sizes of a 48 dp icon and a 108 dp adaptive layer at densities 1, 1.5, 2, 3 and 4. For
    // hdpi that is 48 * 1.5 = 72 and 108 * 1.5 = 162.
    static const density_row rows[] = {{"mipmap-mdpi", 48, 108},    {"mipmap-hdpi", 72, 162},
                                       {"mipmap-xhdpi", 96, 216},   {"mipmap-xxhdpi", 144, 324},
                                       {"mipmap-xxxhdpi", 192, 432}};
    int iw = 0, ih = 0, fw = 0, fh = 0, bw = 0, bh = 0;
    uint8_t *icon = nullptr, *fg = nullptr, *bg = nullptr;
    // The chain stops at the first failed load. Later pointers are then still null, which free
    // accepts.
    bool ok = load_layer(ko_conf_app_icon_android, &icon, &iw, &ih) &&
              load_layer(ko_conf_android_adaptive_icon_fg, &fg, &fw, &fh) &&
              load_layer(ko_conf_android_adaptive_icon_bg, &bg, &bw, &bh);
    for (const density_row &r : rows)
        if (ok) ok = make_dir(res + "/" + r.dir);
    if (ok) ok = make_dir(res + "/mipmap-anydpi-v26");
    for (const density_row &r : rows)
        if (ok) ok = ko_resize_image(icon, iw, ih, (res + "/" + r.dir).c_str(), "ic_launcher.png", r.icon, r.icon);
    // An adaptive icon needs both layers. With one or none, just the plain icons are written and
    // the anydpi directory stays empty.
    if (ok && fg && bg) {
        for (const density_row &r : rows)
            if (ok)
                ok = ko_resize_image(fg, fw, fh, (res + "/" + r.dir).c_str(), "ic_launcher_foreground.png", r.layer,
                                     r.layer);
        for (const density_row &r : rows)
            if (ok)
                ok = ko_resize_image(bg, bw, bh, (res + "/" + r.dir).c_str(), "ic_launcher_background.png", r.layer,
                                     r.layer);
        // Android 8 and later prefer this XML to the plain PNG files, and it relies on the layer
        // images, so it is copied only after both sets were written.
        const char *anydpi = "mipmap-anydpi-v26/ic_launcher.xml";
        if (ok)
            ok = ko_copy_text_file((templates + "android/app/src/main/res/" + anydpi).c_str(),
                                   (res + "/" + anydpi).c_str(), nullptr);
    }
    free(icon);
    free(fg);
    free(bg);
    return ok;
}

// ---- the step ----

bool ko_gen_android_studio_proj(ko_export_config &cfg) {
    // Both required settings are checked before anything is created, so a missing one leaves the
    // disk untouched. The check on the application id also guards the escaping calls below, which
    // build a std::string from the pointer and must not get null.
    if (!is_set(ko_conf_app_icon_android)) {
        fprintf(stderr, "Error: please set icon_android or icon in conf.lua\n");
        return false;
    }
    if (!is_set(ko_conf_app_id_android)) {
        fprintf(stderr, "Error: please set appid_android or appid in conf.lua\n");
        return false;
    }
    std::string templates;
    if (!ko_export_get_template_path(cfg, &templates)) return false;

    std::string project = ko_export_android_project_dir(cfg);
    std::string main_dir = project + "/app/src/main", res = main_dir + "/res", package = main_dir + "/java/korvanapp";
    std::string assets = main_dir + "/assets", jni_libs = main_dir + "/jniLibs";
    // Order matters: abis[i] is paired with platforms[i] when the native libraries are copied
    // below.
    static const char *const abis[] = {"armeabi-v7a", "arm64-v8a", "x86", "x86_64"};
    for (const std::string &d : {res + "/values", package, assets})
        if (!make_dir(d)) return false;
    for (const char *abi : abis)
        if (!make_dir(jni_libs + "/" + abi)) return false;
    // Now that it exists: the copy into the assets below must not reach it.
    cfg.excluded.push_back(ko_export_canonical_path(project));

    std::string t = templates + "android/";
    const bool billing = ko_conf_android_needs_billing_permission;
    // Values are escaped for the file they go into: XML for the .iml, manifest and strings files,
    // Groovy for build.gradle. The pair arrays hold bare pointers into these strings, so the
    // strings have to stay alive and unmodified until the templates are written.
    const std::string sn = ko_xml_escape(cfg.shortname);
    const char *iml_pairs[] = {"KO_SHORTNAME", sn.c_str(), nullptr};
    const std::string g_id = ko_groovy_escape(ko_conf_app_id_android),
                      g_code = ko_groovy_escape(is_set(ko_conf_android_app_version_code) ? ko_conf_android_app_version_code : ""),
                      g_sdk = ko_groovy_escape(is_set(ko_conf_android_target_sdk_version) ? ko_conf_android_target_sdk_version : ""),
                      g_version = ko_groovy_escape(cfg.version);
    // KO_APPVERSION is a prefix of KO_APPVERSION_CODE, so the longer key is listed first here and
    // in the manifest pairs. Keep that order, so that a replacement trying the pairs in turn
    // cannot match the short key inside the long one.
    const char *gradle_pairs[] = {"KO_APPID",
                                  g_id.c_str(),
                                  "KO_APPVERSION_CODE",
                                  g_code.c_str(),
                                  "KO_TARGET_SDK_VER",
                                  g_sdk.c_str(),
                                  "KO_APPVERSION",
                                  g_version.c_str(),
                                  "KO_BILLING_DEPENDENCY",
                                  billing ? "implementation 'com.android.billingclient:billing:2.1.0'" : "",
                                  nullptr};
    const std::string x_id = ko_xml_escape(ko_conf_app_id_android),
                      x_code = ko_xml_escape(is_set(ko_conf_android_app_version_code) ? ko_conf_android_app_version_code : ""),
                      x_version = ko_xml_escape(cfg.version), x_title = ko_xml_escape(cfg.title);
    const char *manifest_pairs[] = {
        "KO_APPID",
        x_id.c_str(),
        "KO_APPVERSION_CODE",
        x_code.c_str(),
        "KO_APPVERSION",
        x_version.c_str(),
        "KO_TITLE",
        x_title.c_str(),
        "KO_ORIENTATION",
        ko_export_android_orientation_str(cfg.orientation),
        "KO_INTERNET_PERMISSION",
        ko_conf_android_needs_internet_permission ? "<uses-permission android:name=\"android.permission.INTERNET\"/>"
                                                  : "",
        "KO_BILLING_PERMISSION",
        billing ? "<uses-permission android:name=\"com.android.vending.BILLING\" />" : "",
        nullptr};
    // Optional settings that are null become an empty string, so the placeholder disappears from
    // the output instead of staying in it.
    const std::string services_id = ko_xml_escape(is_set(ko_conf_google_play_services_id) ? ko_conf_google_play_services_id : "");
    const char *strings_pairs[] = {"KO_GOOGLE_PLAY_GAME_SERVICES_ID", services_id.c_str(), nullptr};
    struct template_row {
        std::string src, dst;
        const char *const *pairs;
    };
    const template_row filled[] = {
        {t + "Project.iml", project + "/" + cfg.shortname + ".iml", iml_pairs},
        {t + "app/build.gradle", project + "/app/build.gradle", gradle_pairs},
        {t + "app/src/main/AndroidManifest.xml", main_dir + "/AndroidManifest.xml", manifest_pairs},
        {t + "app/src/main/res/values/strings.xml", res + "/values/strings.xml", strings_pairs},
    };
    for (const template_row &r : filled)
        if (!ko_copy_text_file(r.src.c_str(), r.dst.c_str(), r.pairs)) return false;

    std::vector<std::string> codes;
    if (!ko_export_parse_languages(cfg.supported_languages.c_str(), &codes)) return false;
    for (const std::string &code : codes)
        if (!make_dir(project + "/values-" + ko_export_android_language_dir(code))) return false;

    if (!write_icons(res, templates)) return false;

    // Deleting the marker turns the Java lines that begin with //BILLING into live code. Without
    // the billing permission no pairs are passed and those lines remain comments. The same flag
    // controls the Gradle dependency and the manifest permission, so the three agree.
    const char *billing_pairs[] = {"//BILLING", "", nullptr};
    const template_row copied[] = {
        {t + "app/proguard-rules.pro", project + "/app/proguard-rules.pro", nullptr},
        {t + "app/src/main/java/korvanapp/KorvanActivity.java", package + "/KorvanActivity.java",
         billing ? billing_pairs : nullptr},
        {t + "app.iml", project + "/app.iml", nullptr},
        {t + "build.gradle", project + "/build.gradle", nullptr},
        {t + "gradle.properties", project + "/gradle.properties", nullptr},
        {t + "settings.gradle", project + "/settings.gradle", nullptr},
    };
    for (const template_row &r : copied)
        if (!ko_copy_text_file(r.src.c_str(), r.dst.c_str(), r.pairs)) return false;

    static const char *const platforms[] = {"android_arm32", "android_arm64", "android_x86", "android_x86_64"};
    // Libraries for all four processor families are required; the first one missing ends the
    // export.
    for (int i = 0; i < 4; i++)
        if (!copy_platform_bin_file(jni_libs + "/" + abis[i], cfg, platforms[i])) return false;

    // Runs last and reads the project directory, which may contain the output. The entry added to
    // cfg.excluded above keeps the copy from descending into its own result.
    if (!copy_data_files_2(cfg, 0, cfg.project_dir, assets)) return false;
    printf("Generated %s\n", project.c_str());
    return true;
}
