/*
 * Draws a subtree under a chosen blend mode and offers that node to Lua scripts. Scripts create it
 * and change its mode through the Lua functions; render reads the mode on each draw, puts it into
 * the shared render state for the children, then restores what was there.
 */
#include "ko_blending.h"

#include "ko_modules.h"

// Only the active record changes: a draw below sends what differs.
void ko_blend_node::render(ko_render_state *rs) {
    // A sprite: its own blend node over the chain it shares with sprites like it.
    ko_scene_node *chain = nullptr;
    // Several children, a hidden child or a spent recursion_limit leave chain null, which skips
    // both merge calls.
    if (children.size == 1 && recursion_limit > 0 && !(children.items[0].child->flags & KO_NODE_HIDDEN))
        chain = children.items[0].child;
    ko_merge_mark mark = KO_MERGE_MARK(rs);
    // Returns before active_blend is touched, so this path has nothing to restore.
    if (chain && ko_merge_repeat(rs, chain, mode, mark)) return;
    // For an add node inside an alpha node, this holds alpha, which returns for the outer node's
    // remaining children.
    ko_blend_state saved = rs->active_blend;
    rs->active_blend.set_mode(mode);
    rs->fixed_state_changed();
    render_children(rs);
    rs->active_blend = saved;
    rs->fixed_state_changed();
    if (chain) ko_merge_note_chain(rs, chain, mode, mark);
}

static int l_blend(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_blend_mode mode = (ko_blend_mode)ko_get_enum_raw(L, KO_BLEND_MODE_ENUM, 1);
    ko_blend_node *n = ko_new_object<ko_blend_node>(L, KO_BLEND_MT);
    n->tags.push_back(L, KO_TAG_BLEND);
    n->mode = mode;
    return 1;
}

static int get_mode(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_BLEND_MODE_ENUM, ((ko_blend_node *)obj)->mode);
    return 1;
}
// The new value is at index 3, after the object and key, as in a __newindex call.
static int set_mode(lua_State *L, void *obj) {
    ((ko_blend_node *)obj)->mode = (ko_blend_mode)ko_get_enum_raw(L, KO_BLEND_MODE_ENUM, 3);
    return 0;
}

void ko_open_blending_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"blend", l_blend},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const ko_enum_value modes[] = {
        {"off", KO_BLEND_MODE_OFF},
        {"alpha", KO_BLEND_MODE_ALPHA},
        {"premult", KO_BLEND_MODE_PREMULT},
        {"add", KO_BLEND_MODE_ADD},
        {"subtract", KO_BLEND_MODE_SUBTRACT},
        {"add_alpha", KO_BLEND_MODE_ADD_ALPHA},
        {"subtract_alpha", KO_BLEND_MODE_SUBTRACT_ALPHA},
        {"multiply", KO_BLEND_MODE_MULTIPLY},
        {"invert", KO_BLEND_MODE_INVERT},
        {nullptr, 0},
    };
    // l_blend and the mode property convert through this enum id.
    ko_register_enum(L, KO_BLEND_MODE_ENUM, modes);

    static const ko_property mode_prop = {get_mode, set_mode};
    ko_new_node_metatable(L);
    ko_register_property(L, "mode", &mode_prop);
    ko_register_metatable(L, "blend", KO_BLEND_MT, KO_SCENE_NODE_MT);
}
