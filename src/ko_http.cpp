// ko.http and the http_request type: no transfer exists behind them in these builds,
// so the function and every property give nil.
#include "ko_modules.h"
#include "ko_userdata.h"

static int http_request(lua_State *L) {
    lua_pushnil(L);
    return 1;
}

// Holds nothing; it still checks what it is given, as every finaliser a script can reach.
static int http_req_gc(lua_State *L) {
    ko_check_metatable_id(L, KO_HTTP_REQUEST_MT, 1);
    return 0;
}

static int get_nil(lua_State *L, void *) {
    lua_pushnil(L);
    return 1;
}

static const ko_property http_req_status_property = {get_nil, nullptr};
static const ko_property http_req_response_property = {get_nil, nullptr};
static const ko_property http_req_code_property = {get_nil, nullptr};

static const luaL_Reg http_funcs[] = {
    {"http", http_request},
    {nullptr, nullptr},
};

void ko_open_http_module(lua_State *L) {
    lua_newtable(L);
    lua_pushcfunction(L, http_req_gc);
    lua_setfield(L, -2, "__gc");
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    ko_register_property(L, "status", &http_req_status_property);
    ko_register_property(L, "response", &http_req_response_property);
    ko_register_property(L, "code", &http_req_code_property);
    ko_register_metatable(L, "http_request", KO_HTTP_REQUEST_MT, 0);
    ko_open_module(L, "ko", http_funcs);
}
