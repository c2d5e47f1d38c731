// luaL_typerror: the 5.1 name engine code uses, supplied where the VM (5.2) lacks it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ko_lua.h"

// luaL_typerror raises a Lua error and does not come back here; the return only satisfies the
// compiler. lua_isnumber also accepts numeric strings, so the failing row passes 'x' and not
// something like '1'.
static int expects_number_then_table(lua_State *L) {
    if (!lua_isnumber(L, 1)) return luaL_typerror(L, 1, "number");
    if (!lua_istable(L, 2)) return luaL_typerror(L, 2, "table");
    lua_pushliteral(L, "fine");
    return 1;
}

TEST(TypeError, NamesArgumentFunctionAndTypes) {
    struct {
        const char *call, *message;
    } rows[] = {
        {"local r = f('x', {}) return r", "[string \"chunk\"]:1: bad argument #1 to 'f' (number expected, got string)"},
        {"local r = f(1, nil) return r", "[string \"chunk\"]:1: bad argument #2 to 'f' (table expected, got nil)"},
        {"local r = f(1, true) return r", "[string \"chunk\"]:1: bad argument #2 to 'f' (table expected, got boolean)"},
        {"local r = f(1, {}) return r", "fine"},
    };
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "f", expects_number_then_table);
    for (auto &r : rows) {
        // The calls assign to a local first because a tail call would drop the frame that supplies
        // the position and the name 'f'.
        ASSERT_EQ(luaL_loadbuffer(L, r.call, strlen(r.call), "chunk"), 0);
        // The status can be ignored: success and failure both leave exactly one string to compare.
        lua_pcall(L, 0, 1, 0);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), r.message) << r.call;
        lua_pop(L, 1);
    }
    lua_close(L);
}
