// conf.lua values as the platform projects place them: inside quoted pbxproj
// strings, single-quoted Groovy strings and XML, and language codes as directory
// names. Each escape must decode back to its input and leave no bare delimiter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ko_export.h"

// Undoes a backslash escape of \\, the quote, \n and \r; false on anything else.
static bool unescape(const std::string &s, char quote, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == quote || c == '\n' || c == '\r') return false;  // bare delimiter or line end
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i == s.size()) return false;
        char e = s[i];
        if (e == '\\' || e == quote) *out += e;
        else if (e == 'n') *out += '\n';
        else if (e == 'r') *out += '\r';
        else return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    std::string back;
    if (!unescape(ko_pbxproj_escape(text), '"', &back) || back != text) __builtin_trap();
    if (!unescape(ko_groovy_escape(text), '\'', &back) || back != text) __builtin_trap();
    if (ko_xml_escape(text).find_first_of("<>\"'") != std::string::npos) __builtin_trap();
    std::vector<std::string> codes;
    if (ko_export_parse_languages(text.c_str(), &codes)) {
        for (const std::string &c : codes) {
            std::string d = ko_export_android_language_dir(c);
            if (d.empty() || d.find('/') != std::string::npos || d == "." || d == "..") __builtin_trap();
        }
        ko_ios_language_texts t = ko_export_ios_language_texts(codes);
        if (t.lang_list.find('\\') != std::string::npos) __builtin_trap();
    }
    return 0;
}
