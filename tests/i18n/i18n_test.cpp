// The language choice: the matching rules as a table, the once-per-process choice,
// and the -lang option of the program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_i18n.h"
#include "ko_test_host.h"

// Checks how a language tag is matched against a supported list and how long the choice lasts.
// match calls the matcher directly and frees the string it returns, while language_of asks a
// running engine through its Lua state. Because the first choice holds for the process, the -lang
// option is tested in a forked child that executes the program with its output sent to a file.
static std::string match(const char *tag, const char *list) {
    char *r = ko_get_supported_language(tag, list);
    std::string s = r;
    free(r);
    return s;
}

TEST(Language, MatchingRules) {
    struct {
        const char *list, *tag, *want;
    } rows[] = {
        {"en,fr,de", "fr", "fr"},
        {"en,fr,de", "fr-CA", "fr"},
        {"en fr", "FR", "en"},
        {"en,zh-Hans", "zh-CN", "zh-Hans"},
        {"en,zh-Hant", "zh-TW", "zh-Hant"},
        {"en,zh-Hans", "zh-TW", "en"},
        {"en,zh", "zh-CN", "zh"},
        {"pt-BR", "pt", "en"},
        {"pt-BR", "pt-BR", "pt-BR"},
        {"pt-BR,pt", "pt", "pt"},
        {"en,fr", "", "en"},
        {"de", "fr", "en"},
        {"de", "de", "de"},
        {"de_1fr", "fr", "fr"},
        {"fren", "fr", "en"},
        {"en,fr-", "fr", "en"},
        {"zh-Hansx", "zh-CN", "en"},
    };
    // A region falls back to its language, fr-CA to fr, but pt does not pick pt-BR. The fallback
    // is en even when the list holds only de.
    for (auto &r : rows) EXPECT_EQ(match(r.tag, r.list), r.want) << r.list << " / " << r.tag;
    EXPECT_EQ(match("fr", nullptr), "en");
    EXPECT_EQ(match(nullptr, "en,fr"), "en");
}

static std::string language_of(lua_State *L) {
    lua_getglobal(L, "ko");
    lua_getfield(L, -1, "language");
    lua_call(L, 0, 1);
    // Copied before the pop, after which Lua may collect the string.
    std::string s = lua_tostring(L, -1);
    lua_pop(L, 2);
    return s;
}

// The first call decides for the whole process, restarts included.
TEST(Language, ChosenOncePerProcess) {
    const char *old_lang = ko_conf_test_lang;
    const char *old_list = ko_conf_app_supported_languages;
    ko_conf_test_lang = "de-AT";
    ko_conf_app_supported_languages = "en,de";
    ko_engine *e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(language_of(e->L), "de");
    // Neither this change nor the new engine below may alter the answer.
    ko_conf_test_lang = "en";
    EXPECT_EQ(language_of(e->L), "de");
    ko_destroy_engine(e);
    e = ko_init_engine(true, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(language_of(e->L), "de");
    ko_destroy_engine(e);
    ko_conf_test_lang = old_lang;
    ko_conf_app_supported_languages = old_list;
}

TEST(Language, LangOptionOfTheProgram) {
    std::string dir = ko_test_make_temp_dir("korvan_lang_");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the fork.
    std::ofstream(dir + "/conf.lua") << "supported_languages = \"en,fr\"\n";
    std::ofstream(dir + "/main.lua") << "print(ko.language())\nprint(ko.language())\n";
    std::string out = dir + "/out.txt", xdg = dir + "/xdg";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child at once, so it never carries on into the parent's remaining tests.
        if (o < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        execl(KO_PROGRAM, KO_PROGRAM, "-lang", "fr-CA", "main.lua", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::stringstream ss;
    ss << std::ifstream(out).rdbuf();
    EXPECT_EQ(ss.str(), "fr\nfr\n");
}
