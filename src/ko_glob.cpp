// ko.glob: the files and directories matching a list of patterns, in one sorted list.
#include <string>
#include <vector>

#include "ko_modules.h"
#include "ko_util.h"

static int glob(lua_State *L) {
    ko_check_nargs(L, 1);
    if (!lua_istable(L, 1)) return luaL_typerror(L, 1, "table");
    std::vector<std::string> matches;
    for (int i = 1;; i++) {
        lua_rawgeti(L, 1, i);
        int t = lua_type(L, -1);
        if (t != LUA_TSTRING && t != LUA_TNUMBER) {
            lua_pop(L, 1);
            break;
        }
        ko_glob_add(matches, lua_tostring(L, -1), KO_GLOB_MARK_DIRS);
        lua_pop(L, 1);
    }
    ko_glob_sort(matches);
    lua_createtable(L, (int)matches.size(), 0);
    int n = 0;
    for (size_t i = 0; i < matches.size(); i++) {
        // Equal paths sort side by side: a pattern given twice yields its matches once.
        if (i > 0 && matches[i] == matches[i - 1]) continue;
        std::string path = matches[i];
        for (char &c : path)
            if (c == '\\') c = '/';
        lua_pushlstring(L, path.data(), path.size());
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

static const luaL_Reg glob_funcs[] = {
    {"glob", glob},
    {nullptr, nullptr},
};

void ko_open_glob_module(lua_State *L) { ko_open_module(L, "ko", glob_funcs); }
