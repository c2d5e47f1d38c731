/*
 * Puts a depth comparison and a depth-write flag in force while a subtree renders, and exposes
 * such nodes to Lua. A script creates a node through the constructor or changes its fields through
 * the property accessors; render reads those fields on each traversal, so a change shows at the
 * next render. The opening function registers the enum that both the constructor and the func
 * accessors look up.
 */
#include "ko_depthbuffer.h"

#include "ko_modules.h"

// "always" needs no test at all, so it switches the test off.
void ko_depth_test_node::render(ko_render_state *rs) {
    // A copy on the C++ stack, so nested depth-test nodes each put back what their parent had set.
    ko_depth_test_state saved = rs->active_depth_test;
    rs->active_depth_test.set(func != KO_DEPTH_FUNC_ALWAYS, mask, func);
    rs->fixed_state_changed();
    render_children(rs);
    rs->active_depth_test.restore(&saved);
    // Told again because the restored record may differ from what the children drew with.
    rs->fixed_state_changed();
}

// Zero as the second argument leaves writes on, since Lua counts only nil and false as false.
static int l_depth_test(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_depth_func func = (ko_depth_func)ko_get_enum_raw(L, KO_DEPTH_FUNC_ENUM, 1);
    // A second argument counts even when it is nil.
    bool mask = nargs >= 2 ? lua_toboolean(L, 2) != 0 : true;
    ko_depth_test_node *n = ko_new_object<ko_depth_test_node>(L, KO_DEPTH_TEST_MT);
    n->tags.push_back(L, KO_TAG_DEPTH_TEST);
    n->func = func;
    n->mask = mask;
    return 1;
}

static int get_func(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_DEPTH_FUNC_ENUM, ((ko_depth_test_node *)obj)->func);
    return 1;
}
// The new value is read from stack index 3, as in set_mask.
static int set_func(lua_State *L, void *obj) {
    ((ko_depth_test_node *)obj)->func = (ko_depth_func)ko_get_enum_raw(L, KO_DEPTH_FUNC_ENUM, 3);
    return 0;
}
static int get_mask(lua_State *L, void *obj) {
    lua_pushboolean(L, ((ko_depth_test_node *)obj)->mask);
    return 1;
}
static int set_mask(lua_State *L, void *obj) {
    ((ko_depth_test_node *)obj)->mask = lua_toboolean(L, 3) != 0;
    return 0;
}

void ko_open_depthbuffer_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"depth_test", l_depth_test},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const ko_enum_value funcs_enum[] = {
        {"never", KO_DEPTH_FUNC_NEVER},   {"always", KO_DEPTH_FUNC_ALWAYS}, {"equal", KO_DEPTH_FUNC_EQUAL},
        {"notequal", KO_DEPTH_FUNC_NOTEQUAL}, {"less", KO_DEPTH_FUNC_LESS}, {"lequal", KO_DEPTH_FUNC_LEQUAL},
        {"greater", KO_DEPTH_FUNC_GREATER}, {"gequal", KO_DEPTH_FUNC_GEQUAL}, {nullptr, 0},
    };
    ko_register_enum(L, KO_DEPTH_FUNC_ENUM, funcs_enum);

    // Static, so the addresses passed below stay valid after this function returns.
    static const ko_property func_prop = {get_func, set_func};
    static const ko_property mask_prop = {get_mask, set_mask};
    ko_new_node_metatable(L);
    ko_register_property(L, "func", &func_prop);
    ko_register_property(L, "mask", &mask_prop);
    ko_register_metatable(L, "depth_test", KO_DEPTH_TEST_MT, KO_SCENE_NODE_MT);
}
