// Stand-in until the vectorised math exists: later scripts rely on the global table.
#include "ko_modules.h"

void ko_open_mathv_module(lua_State *L) {
    static const luaL_Reg funcs[] = {{nullptr, nullptr}};
    ko_open_module(L, "mathv", funcs);
}
