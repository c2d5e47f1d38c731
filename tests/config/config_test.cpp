// conf.lua texts against the settings they produce.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ko_config.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_test_host.h"

// Lines of the load in progress, added through capture. load() empties it first and returns a
// copy, so no case sees the lines of another.
static std::vector<std::string> log_lines;
static void capture(const char *line) { log_lines.push_back(line); }

// Building a std::string from a null pointer is undefined, so null becomes a visible marker and a
// missing setting shows up as an ordinary mismatch.
static std::string str(const char *s) { return s ? s : "<none>"; }

// A file that cannot be opened reads as empty text, so with a missing log it is the find() checks
// that fail and not the read.
static std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Copies of what one load gave back, valid after later loads. The settings themselves are not in
// here: they stay in the ko_conf_ globals until the next load.
struct load_result {
    bool ok;
    std::string err;  // what went to stderr
    std::vector<std::string> log;
};

// Loads the project in a new directory holding conf_text as conf.lua (none when null).
static load_result load(const char *conf_text) {
    // A directory of its own for each load keeps a conf.lua of an earlier case from being found
    // when conf_text is null.
    std::string dir = ko_test_make_temp_dir("korvan_conf_");
    if (conf_text) {
        // The stream lives only in this block: its destructor flushes and closes the file before
        // ko_load_config reads it.
        std::ofstream f(dir + "/conf.lua");
        f << conf_text;
    }
    ko_test_host_set_project_dir(dir);
    log_lines.clear();
    ko_set_log_sink(capture);
    testing::internal::CaptureStderr();
    bool ok = ko_load_config();
    std::string err = testing::internal::GetCapturedStderr();
    ko_set_log_sink(nullptr);
    return {ok, err, log_lines};
}

// A load leaves flags alone unless conf.lua sets them, so values from an earlier case would leak
// into the next. The "no conf.lua" row relies on the values given here.
static void reset_flags() {
    ko_conf_game_center_enabled = true;
    ko_conf_icloud_enabled = true;
    ko_conf_android_needs_internet_permission = false;
    ko_conf_android_needs_billing_permission = false;
    ko_conf_d3dangle = false;
}

struct conf_case {
    const char *name;
    const char *conf;  // null: no conf.lua
    bool ok;
    std::function<void()> check;
};

// Rows may stand in any order, because each load replaces the texts and the flags are reset before
// it.
TEST(Config, FixtureTable) {
    const conf_case cases[] = {
        {"no conf.lua", nullptr, true,
         [] {
             // A missing conf.lua is no error: the load succeeds and fills in these defaults.
             // Shortname and display name show the default title.
             EXPECT_EQ(str(ko_conf_app_title), "Untitled");
             EXPECT_EQ(str(ko_conf_app_author), "Unknown");
             EXPECT_EQ(str(ko_conf_app_shortname), "Untitled");
             EXPECT_EQ(str(ko_conf_app_display_name), "Untitled");
             EXPECT_EQ(str(ko_conf_app_id), "unknown.app.id");
             EXPECT_EQ(str(ko_conf_app_id_ios), "unknown.app.id");
             EXPECT_EQ(str(ko_conf_app_id_mac), "unknown.app.id");
             EXPECT_EQ(str(ko_conf_app_id_android), "unknown.app.id");
             EXPECT_EQ(str(ko_conf_app_version), "0.0.0");
             EXPECT_EQ(str(ko_conf_app_dev_region), "en");
             EXPECT_EQ(str(ko_conf_app_supported_languages), "en");
             EXPECT_EQ(ko_conf_app_display_orientation, KO_ANY_ORIENTATION);
             // Settings without a default stay null, so code that reads them must test for null
             // first.
             EXPECT_EQ(ko_conf_app_icon, nullptr);
             EXPECT_EQ(ko_conf_app_icon_mac, nullptr);
             EXPECT_EQ(ko_conf_app_icon_ios, nullptr);
             EXPECT_EQ(ko_conf_app_icon_android, nullptr);
             EXPECT_EQ(ko_conf_app_launch_image, nullptr);
             EXPECT_EQ(ko_conf_luavm, nullptr);
             EXPECT_EQ(ko_conf_support_email, nullptr);
             EXPECT_EQ(str(ko_conf_copyright_message), "");
             EXPECT_EQ(str(ko_conf_mac_category), "public.app-category.games");
             EXPECT_EQ(ko_conf_ios_cert_identity, nullptr);
             EXPECT_EQ(ko_conf_ios_dev_cert_identity, nullptr);
             EXPECT_EQ(str(ko_conf_ios_code_sign_identity), "iPhone Distribution");
             EXPECT_EQ(str(ko_conf_google_play_services_id), "0");
             EXPECT_EQ(str(ko_conf_android_app_version_code), "1");
             EXPECT_EQ(str(ko_conf_android_target_sdk_version), "34");
             EXPECT_EQ(ko_conf_android_adaptive_icon_fg, nullptr);
             EXPECT_TRUE(ko_conf_game_center_enabled);
             EXPECT_TRUE(ko_conf_icloud_enabled);
             EXPECT_FALSE(ko_conf_android_needs_internet_permission);
             EXPECT_FALSE(ko_conf_d3dangle);
         }},
        {"numbers become their decimal text", "version = 2\nandroid_app_version_code = 17\nluavm = 1.5\n", true,
         [] {
             // A whole number gets no fraction (2 gives "2", not "2.0"), and 1.5 below keeps its
             // own.
             EXPECT_EQ(str(ko_conf_app_version), "2");
             EXPECT_EQ(str(ko_conf_android_app_version_code), "17");
             EXPECT_EQ(str(ko_conf_luavm), "1.5");
         }},
        {"booleans and tables count as absent", "title = true\nauthor = {}\nversion = false\nappid = print\n", true,
         [] {
             EXPECT_EQ(str(ko_conf_app_title), "Untitled");
             EXPECT_EQ(str(ko_conf_app_author), "Unknown");
             EXPECT_EQ(str(ko_conf_app_version), "0.0.0");
             // appid was set to the function print, so functions fall back to the default like
             // booleans and tables.
             EXPECT_EQ(str(ko_conf_app_id), "unknown.app.id");
         }},
        {"title feeds shortname and display name", "title = 'Star Hop'\ndisplay_name = 'Hop!'\n", true,
         [] {
             EXPECT_EQ(str(ko_conf_app_title), "Star Hop");
             EXPECT_EQ(str(ko_conf_app_shortname), "Star Hop");
             // An explicit display_name wins; only shortname, which conf.lua leaves out, takes the
             // title.
             EXPECT_EQ(str(ko_conf_app_display_name), "Hop!");
         }},
        {"an icon is copied to the platform icons", "icon = 'icon.png'\nicon_ios = 'ios.png'\n", true,
         [] {
             EXPECT_EQ(str(ko_conf_app_icon), "icon.png");
             EXPECT_EQ(str(ko_conf_app_icon_mac), "icon.png");
             EXPECT_EQ(str(ko_conf_app_icon_android), "icon.png");
             EXPECT_EQ(str(ko_conf_app_icon_ios), "ios.png");
             // Copies, not shared pointers: each is freed on its own.
             EXPECT_NE(ko_conf_app_icon_mac, ko_conf_app_icon);
             EXPECT_NE(ko_conf_app_icon_android, ko_conf_app_icon_mac);
         }},
        {"appid and the certificate identity feed their variants",
         "appid = 'com.example.hop'\nappid_mac = 'com.example.hopmac'\nios_cert_identity = 'Dev Team'\n"
         "ios_appstore_cert_identity = 'Store Team'\n",
         true,
         [] {
             EXPECT_EQ(str(ko_conf_app_id_ios), "com.example.hop");
             EXPECT_EQ(str(ko_conf_app_id_android), "com.example.hop");
             // appid fills only the variants that are absent: iOS and Android take it, mac keeps
             // its own.
             EXPECT_EQ(str(ko_conf_app_id_mac), "com.example.hopmac");
             EXPECT_EQ(str(ko_conf_ios_dev_cert_identity), "Dev Team");
             EXPECT_EQ(str(ko_conf_ios_appstore_cert_identity), "Store Team");
         }},
        {"orientation portrait", "orientation = 'portrait'", true,
         [] { EXPECT_EQ(ko_conf_app_display_orientation, KO_PORTRAIT); }},
        {"orientation landscape", "orientation = 'landscape'", true,
         [] { EXPECT_EQ(ko_conf_app_display_orientation, KO_LANDSCAPE); }},
        {"orientation hybrid", "orientation = 'hybrid'", true,
         [] { EXPECT_EQ(ko_conf_app_display_orientation, KO_HYBRID_ORIENTATION); }},
        {"flags take the truth of any value", "game_center_enabled = 0\nicloud_enabled = false\n"
                                              "android_needs_internet_permission = 'yes'\n",
         true,
         [] {
             // Lua treats only nil and false as false, so 0 switches the flag on.
             EXPECT_TRUE(ko_conf_game_center_enabled);
             EXPECT_FALSE(ko_conf_icloud_enabled);
             EXPECT_TRUE(ko_conf_android_needs_internet_permission);
             EXPECT_FALSE(ko_conf_android_needs_billing_permission);
         }},
        {"d3dangle has no meaning here", "d3dangle = true", true, [] { EXPECT_FALSE(ko_conf_d3dangle); }},
        {"conf.lua is free to use locals and functions",
         "local base = 'Hop'\nlocal function v(n) return n .. '.0' end\ntitle = base\nversion = v(3)\n", true,
         [] {
             EXPECT_EQ(str(ko_conf_app_title), "Hop");
             // v(3) joins 3 and '.0' to the string "3.0" before the loader sees it.
             EXPECT_EQ(str(ko_conf_app_version), "3.0");
         }},
    };
    for (const conf_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must run before load(): afterwards it would wipe the flags that check is about to read.
        reset_flags();
        load_result r = load(c.conf);
        EXPECT_EQ(r.ok, c.ok);
        c.check();
    }
}

TEST(Config, UnknownOrientationFails) {
    load_result r = load("title = 'Hop'\norientation = 'sideways'\nmac_category = 'x'\n");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("Invalid orientation in conf.lua: sideways\n"), std::string::npos) << r.err;
    // What was read before the orientation stays; nothing after it is read.
    EXPECT_EQ(str(ko_conf_app_title), "Hop");
    // Null, and neither 'x' nor the usual default: the failed load stopped before this setting and
    // left no text from an earlier load either.
    EXPECT_EQ(ko_conf_mac_category, nullptr);
}

TEST(Config, RaisingConfLogsTracebackAndFails) {
    load_result r = load("title = 'Hop'\nlocal t = nil\nlocal function f() return t.x end\nf()\n");
    EXPECT_FALSE(r.ok);
    ASSERT_FALSE(r.log.empty());
    std::string all;
    // Joined, so the checks hold whether the traceback arrives as one log line or as several.
    for (auto &l : r.log) all += l + "\n";
    EXPECT_NE(all.find("conf.lua:3:"), std::string::npos) << all;
    EXPECT_NE(all.find("stack traceback:"), std::string::npos) << all;
    EXPECT_NE(all.find("conf.lua:4: in main chunk"), std::string::npos) << all;
    // Frames of C functions, which Lua prints as [C], must not appear in the traceback.
    EXPECT_EQ(all.find("[C]"), std::string::npos) << all;

    // The same text went to log.txt in the data directory.
    char *data = ko_get_data_path();
    // "log.txt" is appended directly, so the data path must end in a separator.
    std::string logged = read_text(std::string(data) + "log.txt");
    // The caller owns the returned path and releases it with free.
    free(data);
    EXPECT_NE(logged.find("conf.lua:3:"), std::string::npos) << logged;
    EXPECT_NE(logged.find("conf.lua:4: in main chunk"), std::string::npos) << logged;
}

TEST(Config, SyntaxErrorFails) {
    load_result r = load("title = = 'x'\n");
    EXPECT_FALSE(r.ok);
    ASSERT_FALSE(r.log.empty());
    EXPECT_NE(r.log[0].find("conf.lua:1:"), std::string::npos) << r.log[0];
}

TEST(Config, ReloadReplacesTextsAndKeepsFlags) {
    // Flags outlive a test as well as a load, so start from known values.
    reset_flags();
    ASSERT_TRUE(load("title = 'First'\nicon = 'a.png'\ngame_center_enabled = false\nsupport_email = 'a@b.c'\n").ok);
    EXPECT_EQ(str(ko_conf_app_title), "First");
    EXPECT_EQ(str(ko_conf_support_email), "a@b.c");
    EXPECT_FALSE(ko_conf_game_center_enabled);

    ASSERT_TRUE(load("author = 'Second'\n").ok);
    EXPECT_EQ(str(ko_conf_app_title), "Untitled");
    EXPECT_EQ(str(ko_conf_app_author), "Second");
    EXPECT_EQ(ko_conf_app_icon, nullptr);
    // The first load had copied a.png here from icon, so the copies must go with the original.
    EXPECT_EQ(ko_conf_app_icon_ios, nullptr);
    EXPECT_EQ(ko_conf_support_email, nullptr);
    // A flag the new conf.lua leaves alone keeps the earlier value.
    EXPECT_FALSE(ko_conf_game_center_enabled);

    ASSERT_TRUE(load("game_center_enabled = true\n").ok);
    EXPECT_TRUE(ko_conf_game_center_enabled);
}
