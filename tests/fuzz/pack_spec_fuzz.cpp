// Font specs of the pack command come from its command line: whatever the text, the
// parser must accept it with a usable spec or refuse it with one message line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_spritepack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, strnlen((const char *)data, size));
    ko_pack_spec spec;
    std::string err;
    if (ko_pack_parse_font_spec(text.c_str(), &spec, &err)) {
        // The space is always packed, and every codepoint is a real one.
        bool space = false;
        for (int c : spec.chars) {
            if (c < 0 || c > 0x10FFFF) abort();
            space = space || c == 32;
        }
        if (!space || spec.face < 0 || spec.filename.size() > text.size()) abort();
        if (!err.empty()) abort();
    } else if (err.empty() || err.back() != '\n') {
        abort();
    }
    std::string lit;
    ko_pack_append_lua_string(&lit, text.c_str());
    if (lit.find('\n') != std::string::npos || lit.find('\r') != std::string::npos) abort();
    return 0;
}
