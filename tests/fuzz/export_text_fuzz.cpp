// The texts export reads from the install tree and conf.lua: the property-list
// template, the supported-language list, and text files given Windows line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ko_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    const std::string values[8] = {"T & U", "", "en", "1.0", "1.0", "<id>", "cat", "'c'"};
    std::string out;
    if (ko_fill_plist_template(text, "fuzz", values, &out) && out.find("%s") != std::string::npos &&
        text.find("%%s") == std::string::npos)
        __builtin_trap();  // every %s was to be replaced
    std::vector<std::string> codes;
    if (ko_export_parse_languages(text.c_str(), &codes)) {
        for (const std::string &c : codes)
            if (c.empty() || c.size() > KO_EXPORT_MAX_LANGUAGE || c.find_first_of("/., ") != std::string::npos)
                __builtin_trap();
    }
    std::string crlf = ko_export_crlf(text);
    if (ko_export_crlf(crlf) != crlf) __builtin_trap();  // converting twice changes nothing
    return 0;
}
