// The JSON reader on arbitrary bytes: it must return a value or nil and a message,
// never crash, and whatever it accepted must be written back as text it accepts again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_json.h"

static lua_State *state() {
    static lua_State *L = nullptr;
    if (!L) {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    return L;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lua_State *L = state();
    std::string text((const char *)data, size);  // the reader stops at the first zero byte
    int n = ko_parse_json_text(L, text.c_str());
    if (n == 2) {
        if (!lua_isnil(L, -2) || !lua_isstring(L, -1)) abort();
    } else if (n == 1 && lua_gettop(L) == 1) {
        ko_push_json_text(L, 1);
        std::string written = lua_tostring(L, -1);
        if (ko_parse_json_text(L, written.c_str()) != 1) {
            fprintf(stderr, "our own output does not read back: %s\n", written.c_str());
            abort();
        }
    } else {
        abort();
    }
    lua_settop(L, 0);
    return 0;
}
