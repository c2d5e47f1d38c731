// ko.language: chosen once per process, from -lang or the host's preference.
#include "ko_i18n.h"

#include <cstring>
#include <string>

#include "ko_config.h"
#include "ko_host.h"
#include "ko_modules.h"
#include "ko_util.h"

static bool is_word_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

// A minus sign is part of a word ("zh-Hans"); anything else but letters separates.
static bool has_word(const char *list, const std::string &word) {
    if (word.empty()) return false;
    size_t list_len = strlen(list);
    for (const char *p = strstr(list, word.c_str()); p; p = strstr(p + 1, word.c_str())) {
        bool start_ok = p == list || !is_word_byte(p[-1]);
        size_t end = (size_t)(p - list) + word.size();
        bool end_ok = end == list_len || !is_word_byte(list[end]);
        if (start_ok && end_ok) return true;
    }
    return false;
}

char *ko_get_supported_language(const char *tag_text, const char *list) {
    std::string tag = tag_text ? tag_text : "";
    if (!list || tag.empty()) return ko_format("%s", "en");
    if (has_word(list, tag)) return ko_format("%s", tag.c_str());
    size_t minus = tag.find('-');
    if (minus != std::string::npos) {
        std::string first = tag.substr(0, minus);
        if (has_word(list, first)) return ko_format("%s", first.c_str());
    }
    if (tag == "zh-CN" && has_word(list, "zh-Hans")) return ko_format("%s", "zh-Hans");
    if (tag == "zh-TW" && has_word(list, "zh-Hant")) return ko_format("%s", "zh-Hant");
    return ko_format("%s", "en");
}

// Kept for the life of the process: a restarted engine speaks the same language.
static char *chosen_language = nullptr;

static int language(lua_State *L) {
    if (!chosen_language) {
        const char *tag = ko_conf_test_lang ? ko_conf_test_lang : ko_preferred_language();
        chosen_language = ko_get_supported_language(tag, ko_conf_app_supported_languages);
    }
    lua_pushstring(L, chosen_language);
    return 1;
}

static const luaL_Reg i18n_funcs[] = {
    {"language", language},
    {nullptr, nullptr},
};

void ko_open_i18n_module(lua_State *L) { ko_open_module(L, "ko", i18n_funcs); }
