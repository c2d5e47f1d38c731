// ko.eval_js: script evaluation in the page exists only in the web runtime; here it
// gives nil, which the save functions read as "no such item".
#include "ko_modules.h"

static int eval_js(lua_State *L) {
    lua_pushnil(L);
    return 1;
}

static const luaL_Reg browser_funcs[] = {
    {"eval_js", eval_js},
    {nullptr, nullptr},
};

void ko_open_browser_module(lua_State *L) { ko_open_module(L, "ko", browser_funcs); }
