// The script reference under docs/reference/ stays complete: every name a script can
// reach (ko, mathv, the engine's globals and library additions, every metatable's
// methods and properties) and every conf.lua setting has an entry, and every entry
// names something that still exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_test_host.h"

namespace fs = std::filesystem;

// Where a documented name was found, so that a problem can point to its page and line.
struct entry {
    std::string file;
    int line;
};

// A heading's backticked spans, each cut to the name it starts with: "ko.window{...}"
// gives "ko.window", "window:close()" gives "window.close". Command-line spans
// ("korvan export", "-mute") name no script value and are left out.
static std::vector<std::string> heading_names(const std::string &line) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (true) {
        size_t open = line.find('`', pos);
        // Backticks are taken in pairs from left to right; one without a partner ends the scan,
        // and the names found so far are kept.
        if (open == std::string::npos) break;
        size_t close = line.find('`', open + 1);
        if (close == std::string::npos) break;
        std::string span = line.substr(open + 1, close - open - 1);
        pos = close + 1;
        if (span.rfind("korvan", 0) == 0 || span.rfind("-", 0) == 0) continue;
        size_t n = 0;
        // For "window:close()" this stops at the parenthesis with n = 12, leaving "window:close",
        // whose colon then becomes a dot. Methods and fields thus share one spelling, the one the
        // engine walk is compared with. A span that starts with any other character gives an empty
        // name and is dropped.
        while (n < span.size() && (isalnum((unsigned char)span[n]) || span[n] == '_' || span[n] == '.' || span[n] == ':'))
            n++;
        std::string name = span.substr(0, n);
        std::replace(name.begin(), name.end(), ':', '.');
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Maps each name in a "### " heading to its place, reading only the .md files directly inside dir.
// A name found on two pages is added to problems and keeps its first place.
static std::map<std::string, entry> documented_names(const fs::path &dir, std::vector<std::string> &problems) {
    std::map<std::string, entry> names;
    std::vector<fs::path> pages;
    for (const auto &f : fs::directory_iterator(dir))
        if (f.path().extension() == ".md") pages.push_back(f.path());
    // Directory order is unspecified; sorting makes the page that counts as first, and so the
    // messages, the same on every run.
    std::sort(pages.begin(), pages.end());
    for (const fs::path &page : pages) {
        std::ifstream in(page);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            number++;
            // The trailing space matters: a deeper "#### " heading has a fourth # there and does
            // not match.
            if (line.rfind("### ", 0) != 0) continue;
            for (const std::string &name : heading_names(line)) {
                std::string file = page.filename().string();
                auto found = names.find(name);
                // A repeat within one page is allowed, for instance for overloads, and the later
                // line number replaces the earlier one.
                if (found != names.end() && found->second.file != file)
                    problems.push_back(name + " is documented twice: " + found->second.file + " and " + file);
                else
                    names[name] = {file, number};
            }
        }
    }
    return names;
}

// What the engine really offers: required names must have an entry, exists holds the names an
// entry may use, and owners the valid first parts of dotted names.
struct script_names {
    std::vector<std::string> required;
    std::set<std::string> exists, owners;
};

// Runs script_names.lua inside a full engine.
static script_names walk_engine() {
    script_names out;
    ko_test_host_set_project_dir(ko_test_make_temp_dir("ko_docs_"));
    ko_engine *e = ko_init_engine(false, 0, nullptr);
    EXPECT_NE(e, nullptr);
    if (!e) return out;
    lua_State *L = e->L;
    std::string path = std::string(KO_TEST_DIR) + "/script_names.lua";
    // The script returns three tables, left on the stack as required at -3, exists at -2 and
    // owners at -1. A failure is recorded and gives an empty result, which the caller's size check
    // then catches.
    if (luaL_loadfile(L, path.c_str()) != 0 || lua_pcall(L, 0, 3, 0) != 0) {
        ADD_FAILURE() << lua_tostring(L, -1);
        ko_destroy_engine(e);
        return out;
    }
    int n = (int)lua_objlen(L, -3);
    for (int i = 1; i <= n; i++) {
        lua_rawgeti(L, -3, i);
        out.required.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    for (int t = -2; t <= -1; t++) {
        lua_pushnil(L);
        // The key on top shifts the tables down by one, hence t - 1: exists, at -2, is reached at
        // -3. When lua_next finishes it pops the key, so the offsets hold again for the next
        // table.
        while (lua_next(L, t - 1) != 0) {
            // Dropping the value leaves the key on top, both to be copied here and to let lua_next
            // continue from it.
            lua_pop(L, 1);
            (t == -2 ? out.exists : out.owners).insert(lua_tostring(L, -1));
        }
    }
    lua_pop(L, 3);
    ko_destroy_engine(e);
    // Settings come from the config code, not the Lua walk; the list ends at the first null key.
    // Each goes into both sets, so it needs an entry and its entry counts as current.
    for (int i = 0; ko_conf_setting_key(i); i++) {
        std::string name = std::string("conf.") + ko_conf_setting_key(i);
        out.required.push_back(name);
        out.exists.insert(name);
    }
    return out;
}

TEST(Reference, EveryScriptNameAndSettingIsDocumented) {
    std::vector<std::string> problems;
    auto docs = documented_names(fs::path(KO_SOURCE_DIR) / "docs" / "reference", problems);
    script_names engine = walk_engine();
    // A broken walk would otherwise surface as a flood of stale entries, hiding the real cause.
    ASSERT_GT(engine.required.size(), 100u) << "the walk found almost nothing: is the engine complete?";
    for (const std::string &name : engine.required)
        if (!docs.count(name)) problems.push_back("undocumented: " + name);
    // The reverse direction: an entry must match something in the engine. A bare word has itself
    // as owner but skips the owner test, so it can only be reported as no longer existing.
    for (const auto &[name, where] : docs) {
        std::string owner = name.substr(0, name.find('.'));
        // Metamethods (`scene_node:__pow`) and internal names are not walked.
        size_t last = name.rfind('.');
        // Only the part after the last dot is tested, so "scene_node.__pow" is skipped here. If
        // the walk lists such a name as required, the loop above still demands its entry.
        if (last != std::string::npos && name.compare(last + 1, 1, "_") == 0) continue;
        bool dotted = name.find('.') != std::string::npos;
        // A bare word is an engine global; a dotted name needs a known owner.
        if (engine.exists.count(name)) continue;
        if (dotted && !engine.owners.count(owner)) {
            problems.push_back(where.file + ":" + std::to_string(where.line) + ": " + name +
                               " has an owner the engine does not have (use the metatable's name)");
            continue;
        }
        problems.push_back(where.file + ":" + std::to_string(where.line) + ": " + name + " no longer exists");
    }
    // All problems are joined into one failure message, so a single run shows everything to be
    // corrected.
    std::string all;
    for (const std::string &p : problems) all += p + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << all;
}

TEST(Reference, HeadingSpansNameWhatTheyStartWith) {
    struct {
        const char *line;
        std::vector<std::string> names;
    } cases[] = {
        {"### `ko.window{title, width, height}`", {"ko.window"}},
        {"### `window:close()`", {"window.close"}},
        {"### `window.width`, `window.height`", {"window.width", "window.height"}},
        {"### `vec3(x, y, z)`", {"vec3"}},
        {"### `korvan export` and `-mute`", {}},
        {"### `conf.title`", {"conf.title"}},
        {"### Plain words", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(heading_names(c.line), c.names) << c.line;
}
