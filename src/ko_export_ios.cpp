// The Xcode project: the ios templates filled from conf.lua, the icons and launch
// screen, the prebuilt static libraries and the staged data.pak. Nothing is built.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_export.h"
#include "ko_util.h"

static bool is_set(const char *s) { return s && *s; }

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// ---- pure pieces ----

std::string ko_pbxproj_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

#define ORIENT_KEY "<key>UISupportedInterfaceOrientations</key>"
#define ORIENT_IPAD_KEY "<key>UISupportedInterfaceOrientations~ipad</key>"
#define PORTRAIT "<string>UIInterfaceOrientationPortrait</string>"
#define LANDSCAPE "<string>UIInterfaceOrientationLandscapeLeft</string><string>UIInterfaceOrientationLandscapeRight</string>"

const char *ko_export_ios_orientation_xml(int orientation) {
    switch (orientation) {
    case 0: return ORIENT_KEY "<array>" PORTRAIT "</array>" ORIENT_IPAD_KEY "<array>" PORTRAIT "</array>";
    case 1: return ORIENT_KEY "<array>" LANDSCAPE "</array>" ORIENT_IPAD_KEY "<array>" LANDSCAPE "</array>";
    case 2:
        return ORIENT_KEY "<array>" PORTRAIT LANDSCAPE "</array>" ORIENT_IPAD_KEY "<array>" PORTRAIT LANDSCAPE
                          "</array>";
    case 3: return ORIENT_KEY "<array>" PORTRAIT "</array>" ORIENT_IPAD_KEY "<array>" LANDSCAPE "</array>";
    default: return "";
    }
}

ko_ios_language_texts ko_export_ios_language_texts(const std::vector<std::string> &codes) {
    ko_ios_language_texts t;
    char id[32];
    for (size_t n = 0; n < codes.size(); n++) {
        const std::string &c = codes[n];
        snprintf(id, sizeof(id), "3D8B60AC2024%04X0040055A", (unsigned)n & 0xffffu);
        t.lang_list += "   \"" + c + "\",\n";
        t.strings_entries += std::string("\t\t") + id + " /* " + c +
                             " */ = {isa = PBXFileReference; lastKnownFileType = text.plist.strings; name = \"" + c +
                             "\"; path = \"" + c + ".lproj/LaunchScreen.strings\"; sourceTree = \"<group>\"; };\n";
        t.children += std::string("\t\t\t\t") + id + " /* " + c + " */,\n";
    }
    return t;
}

std::string ko_export_ios_capabilities(bool game_center, bool icloud) {
    char *s = ko_format("{\n    com.apple.GameCenter = {\n            enabled = %d;\n    };\n"
                        "    com.apple.GameCenter.iOS = {\n            enabled = %d;\n    };\n"
                        "    com.apple.iCloud = {\n            enabled = %d;\n    };\n}\n",
                        game_center ? 1 : 0, game_center ? 1 : 0, icloud ? 1 : 0);
    std::string out = s ? s : "";
    free(s);
    return out;
}

std::string ko_export_ios_project_dir(const ko_export_config &cfg) {
    if (!cfg.out_path.empty()) return cfg.out_path;
    return cfg.out_dir + cfg.shortname + "-" + cfg.version + "-ios";
}

// ---- copies ----

static bool copy_ios_xcode_bin_file(const std::string &project, const ko_export_config &cfg, const char *name) {
    std::string bin;
    if (!ko_export_get_bin_path(cfg, "ios", &bin)) return false;
    return ko_copy_bin_file((bin + "/" + name).c_str(), (project + "/" + name).c_str());
}

static bool copy_ios_xcode_template_file(const std::string &project, const ko_export_config &cfg,
                                         const char *name) {
    std::string templates;
    if (!ko_export_get_template_path(cfg, &templates)) return false;
    return ko_copy_text_file((templates + "ios/" + name).c_str(), (project + "/" + name).c_str(), nullptr);
}

static bool make_dir(const std::string &path) {
    if (ko_export_make_dirs(path)) return true;
    fprintf(stderr, "Error: unable to create directory %s\n", path.c_str());
    return false;
}

// Old launch images of earlier runs: regular files of the project directory only.
static void remove_old_launch_images(const std::string &project) {
    DIR *d = opendir(project.c_str());
    if (!d) return;
    std::vector<std::string> doomed;
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name.rfind("launchimg_", 0) != 0 || !ends_with(name, ".png")) continue;
        std::string path = project + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) doomed.push_back(path);
    }
    closedir(d);
    for (const std::string &path : doomed) ko_delete_file(path.c_str());
}

static bool write_launch_screen(const std::string &project, const std::string &templates, const ko_export_config &cfg,
                                const std::string &launch_name) {
    std::string image = templates + "ios/default_launch_image.png";
    if (!cfg.launch_image.empty()) {
        image = cfg.launch_image;
        struct stat st;
        if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "Error: launch image %s not found\n", image.c_str());
            return false;
        }
    }
    int w = 0, h = 0;
    uint8_t *pixels = ko_export_load_image(image.c_str(), &w, &h);
    if (!pixels) return false;
    char red[32], green[32], blue[32], width[16], height[16];
    snprintf(red, sizeof(red), "%f", (double)((float)pixels[0] * 0.003921569f));
    snprintf(green, sizeof(green), "%f", (double)((float)pixels[1] * 0.003921569f));
    snprintf(blue, sizeof(blue), "%f", (double)((float)pixels[2] * 0.003921569f));
    snprintf(width, sizeof(width), "%d", w);
    snprintf(height, sizeof(height), "%d", h);
    free(pixels);

    remove_old_launch_images(project);
    std::string base = project + "/Base.lproj";
    if (!make_dir(base)) return false;
    std::string xml_name = ko_xml_escape(launch_name);
    const char *pairs[] = {"KO_LAUNCH_BG_RED", red,   "KO_LAUNCH_BG_GREEN", green,  "KO_LAUNCH_BG_BLUE", blue,
                           "KO_LAUNCH_IMG_W",  width, "KO_LAUNCH_IMG_H",    height, "KO_LAUNCH_IMG_NAME", xml_name.c_str(),
                           nullptr};
    return ko_copy_text_file((templates + "ios/LaunchScreen.storyboard").c_str(),
                             (base + "/LaunchScreen.storyboard").c_str(), pairs) &&
           ko_copy_bin_file(image.c_str(), (project + "/" + launch_name).c_str());
}

static bool write_icons(const std::string &icon_set) {
    struct icon_row {
        const char *name;
        int size;
    };
    static const icon_row rows[] = {
        {"iTunesArtwork.png", 1024}, {"icon120.png", 120}, {"icon152.png", 152}, {"icon167.png", 167},
        {"icon180.png", 180},        {"icon20.png", 20},   {"icon29.png", 29},   {"icon40.png", 40},
        {"icon58.png", 58},          {"icon60.png", 60},   {"icon76.png", 76},   {"icon80.png", 80},
        {"icon87.png", 87},
    };
    int w = 0, h = 0;
    uint8_t *pixels = ko_export_load_image(ko_conf_app_icon_ios, &w, &h);
    if (!pixels) return false;
    bool ok = true;
    for (const icon_row &r : rows)
        if (ok) ok = ko_resize_image(pixels, w, h, icon_set.c_str(), r.name, r.size, r.size);
    free(pixels);
    return ok;
}

// ---- the step ----

bool ko_gen_ios_xcode_proj(ko_export_config &cfg) {
    struct setting_row {
        const char *value, *message;
    };
    const setting_row settings[] = {
        {ko_conf_app_icon_ios, "Error: please set icon_ios or icon in conf.lua\n"},
        {ko_conf_ios_cert_identity, "Error: please set ios_cert_identity in conf.lua\n"},
        {ko_conf_ios_dev_prov_profile_name, "Error: please set ios_dev_prov_profile_name in conf.lua\n"},
        {ko_conf_ios_dist_prov_profile_name, "Error: please set ios_dist_prov_profile_name in conf.lua\n"},
    };
    for (const setting_row &s : settings) {
        if (!is_set(s.value)) {
            fputs(s.message, stderr);
            return false;
        }
    }
    std::string templates;
    if (!ko_export_get_template_path(cfg, &templates)) return false;

    std::string project = ko_export_ios_project_dir(cfg);
    std::string icon_set = project + "/Assets.xcassets/AppIcon.appiconset";
    if (!make_dir(project) || !make_dir(project + "/" + cfg.shortname + ".xcodeproj") || !make_dir(icon_set))
        return false;

    // A code over the limit ends the list here; the .lproj step below fails on it.
    std::vector<std::string> codes;
    ko_export_parse_languages(cfg.supported_languages.c_str(), &codes);
    ko_ios_language_texts langs = ko_export_ios_language_texts(codes);

    const char *vm = ko_export_vm_name("ios");
    char launch_name[64];
    snprintf(launch_name, sizeof(launch_name), "launchimg_%u.png", (unsigned)cfg.time_stamp);
    auto q = [](const char *s) { return ko_pbxproj_escape(s ? s : ""); };
    const std::string app_name = q(cfg.shortname.c_str()), app_id = q(ko_conf_app_id_ios),
                      author = q(ko_conf_app_author), dev_cert = q(ko_conf_ios_dev_cert_identity),
                      store_cert = q(ko_conf_ios_appstore_cert_identity),
                      sign_id = q(ko_conf_ios_code_sign_identity), dev_prof = q(ko_conf_ios_dev_prov_profile_name),
                      dist_prof = q(ko_conf_ios_dist_prov_profile_name), region = q(cfg.dev_region.c_str()),
                      vm_name = q(vm), capabilities = ko_export_ios_capabilities(ko_conf_game_center_enabled,
                                                                                  ko_conf_icloud_enabled);
    const char *pbx_pairs[] = {"KO_APPNAME",
                               app_name.c_str(),
                               "KO_APPID",
                               app_id.c_str(),
                               "KO_AUTHOR",
                               author.c_str(),
                               "KO_DEV_CERT_ID",
                               dev_cert.c_str(),
                               "KO_APPSTORE_CERT_ID",
                               store_cert.c_str(),
                               "KO_CODE_SIGN_IDENTITY",
                               sign_id.c_str(),
                               "KO_DEV_PROV_PROFILE_NAME",
                               dev_prof.c_str(),
                               "KO_DIST_PROV_PROFILE_NAME",
                               dist_prof.c_str(),
                               "KO_LANG_LIST",
                               langs.lang_list.c_str(),
                               "KO_DEV_REGION",
                               region.c_str(),
                               "KO_LAUNCHSCREEN_STORYBOARD_STRINGS_ENTRIES",
                               langs.strings_entries.c_str(),
                               "KO_LAUNCHSCREEN_STORYBOARD_CHILDREN",
                               langs.children.c_str(),
                               "KO_LUAVM",
                               vm_name.c_str(),
                               "KO_LAUNCH_IMG",
                               launch_name,
                               "KO_SYSTEM_CAPABILITIES",
                               capabilities.c_str(),
                               nullptr};
    std::string pbxproj = project + "/" + cfg.shortname + ".xcodeproj/project.pbxproj";
    if (!ko_copy_text_file((templates + "ios/project.pbxproj").c_str(), pbxproj.c_str(), pbx_pairs)) return false;

    const std::string display = ko_xml_escape(cfg.display_name), version = ko_xml_escape(cfg.version);
    const char *plist_pairs[] = {"KO_APPDISPLAYNAME", display.c_str(), "KO_APPVERSION", version.c_str(),
                                 "KO_APPORIENTATIONS", ko_export_ios_orientation_xml(cfg.orientation), nullptr};
    if (!ko_copy_text_file((templates + "ios/Info.plist").c_str(), (project + "/Info.plist").c_str(), plist_pairs))
        return false;

    const char *icloud = ko_conf_icloud_enabled
                             ? "    <key>com.apple.developer.icloud-container-identifiers</key>\n    <array/>\n"
                               "    <key>com.apple.developer.ubiquity-kvstore-identifier</key>\n"
                               "    <string>$(TeamIdentifierPrefix)$(CFBundleIdentifier)</string>\n"
                             : "";
    // Game Center follows its setting as iCloud does, as the project's capabilities do.
    const char *game_center =
        ko_conf_game_center_enabled ? "    <key>com.apple.developer.game-center</key>\n    <true/>" : "";
    const char *ent_pairs[] = {"KO_GAME_CENTER_ENTITLEMENT", game_center, "KO_ICLOUD_ENTITLEMENT", icloud, nullptr};
    if (!ko_copy_text_file((templates + "ios/app.entitlements").c_str(),
                           (project + "/" + cfg.shortname + ".entitlements").c_str(), ent_pairs))
        return false;

    if (!ko_export_parse_languages(cfg.supported_languages.c_str(), &codes)) return false;
    for (const std::string &code : codes) {
        std::string lproj = project + "/" + code + ".lproj";
        if (!make_dir(lproj) || !ko_write_text_file((lproj + "/LaunchScreen.strings").c_str(), " ")) return false;
    }

    if (!write_icons(icon_set)) return false;
    if (!ko_copy_text_file((templates + "ios/AppIconContents.json").c_str(), (icon_set + "/Contents.json").c_str(),
                           nullptr))
        return false;
    if (!write_launch_screen(project, templates, cfg, launch_name)) return false;

    std::string vm_lib = std::string(vm) + ".a";
    const char *libraries[] = {"korvan.a", "glslopt.a", "kissfft.a", vm_lib.c_str(), "stb.a", "tinymt.a"};
    for (const char *lib : libraries)
        if (!copy_ios_xcode_bin_file(project, cfg, lib)) return false;
    for (const char *src : {"korvan_custom_init.mm", "korvan_simple_lua.h"})
        if (!copy_ios_xcode_template_file(project, cfg, src)) return false;
    if (!ko_copy_bin_file(cfg.pak_path.c_str(), (project + "/data.pak").c_str())) return false;
    printf("Generated %s\n", project.c_str());
    return true;
}
