#include "ko_actions.h"

#include "ko_engine.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_scene.h"
#include "ko_stack.h"

// Entries of the list filled since the last ko_pre_frame.
static int32_t num_actions = 0;
// Never reset, so it never equals the 0 of a node that was never collected.
static int32_t g_action_seq = 1;
// The lowest stack address the running collection may reach, and whether it stopped
// there rather than at the level count.
static const char *collect_floor = nullptr;
static bool collect_stack_cut = false;

// Copies n's actions, then its children's, into the list at stack index list. The
// mark ends cycles; the sequence number takes a node reached twice only once.
// A subtree walked whole earlier in this collection, at this depth or deeper, has
// nothing left to give: every node it reaches was collected then (nodes it skipped
// as visited lay on that path and were collected first). Shared subtrees are thus
// walked once per step, not once per parent.
//
// Returns false only when the walk saw all of n's subtree and no node in it has an
// action list; such a subtree is marked and skipped by later walks (at its depth or
// less, so the too-deep warning stays where it was) until the scene changes shape.
// Whatever the walk could not see (a paused node, a cycle back to the path, a branch
// too deep) counts as holding actions.
static bool add_actions(lua_State *L, ko_scene_node *n, int list, int depth, bool *too_deep) {
    if (n->no_actions_shape == ko_scene_shape && n->no_actions_depth >= depth) return false;
    if (n->flags & (KO_NODE_VISITED | KO_NODE_PAUSED)) return true;
    if (n->walk_seq == g_action_seq && n->walk_depth >= depth) return true;
    if (depth >= KO_MAX_SCENE_DEPTH || KO_STACK_HERE() < collect_floor) {
        if (depth < KO_MAX_SCENE_DEPTH) collect_stack_cut = true;
        *too_deep = true;
        return true;
    }
    bool found = n->actions_ref != LUA_NOREF;
    n->flags |= KO_NODE_VISITED;
    if (n->action_seq != g_action_seq && n->actions_ref != LUA_NOREF) {
        n->action_seq = g_action_seq;
        n->pushref(L, n->actions_ref);
        if (lua_istable(L, -1)) {
            for (int i = 1;; i++) {
                lua_rawgeti(L, -1, i);
                if (lua_isnil(L, -1)) {
                    lua_pop(L, 1);
                    break;
                }
                lua_rawseti(L, list, ++num_actions);
            }
        }
        lua_pop(L, 1);
    }
    bool in_children = false;
    if (n->no_child_actions_shape != ko_scene_shape || n->no_child_actions_depth < depth) {
        for (int i = 0; i < n->children.size && !*too_deep; i++) {
            if (i + 2 < n->children.size) __builtin_prefetch(n->children.items[i + 2].child);
            if (add_actions(L, n->children.items[i].child, list, depth + 1, too_deep)) in_children = true;
        }
    }
    n->flags &= ~KO_NODE_VISITED;
    if (!*too_deep) {
        n->walk_seq = g_action_seq;
        n->walk_depth = depth;
        if (!in_children) {
            n->no_child_actions_shape = ko_scene_shape;
            n->no_child_actions_depth = depth;
        }
        if (!found && !in_children) {
            n->no_actions_shape = ko_scene_shape;
            n->no_actions_depth = depth;
        }
    }
    return found || in_children || *too_deep;
}

// Pushes the list and returns the first new index; what was reached before a too
// deep branch stays collected.
static int collect(lua_State *L, ko_scene_node *root, bool *too_deep) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_ACTION_TABLE_REF);
    int list = lua_gettop(L);
    int first = num_actions + 1;
    *too_deep = false;
    collect_floor = ko_stack_floor();
    collect_stack_cut = false;
    add_actions(L, root, list, 0, too_deep);
    g_action_seq++;
    return first;
}

void ko_pre_frame(lua_State *L, double dt) {
    lua_pushnumber(L, dt);
    lua_pushnumber(L, ko_get_current_time());
    ko_call_korvan(L, "_pre_frame", 2, 0);
    num_actions = 0;
}

void ko_post_frame(lua_State *L) { ko_call_korvan(L, "_post_frame", 0, 0); }

bool ko_execute_node_actions(lua_State *L, ko_scene_node *root) {
    bool too_deep;
    int first = collect(L, root, &too_deep);
    if (too_deep && collect_stack_cut)
        ko_log(L, 0, true, "WARNING: scene graph too deep (more than the stack holds), not running actions below");
    else if (too_deep)
        ko_log(L, 0, true, "WARNING: scene graph too deep (more than %d levels), not running actions below",
               KO_MAX_SCENE_DEPTH);
    lua_pushinteger(L, first);
    lua_pushinteger(L, num_actions);
    return ko_call_korvan(L, "_execute_actions", 3, 0);
}

static int l_node_add_actions(lua_State *L) {
    ko_scene_node *n = (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, 1);
    bool too_deep;
    int first = collect(L, n, &too_deep);
    if (too_deep && collect_stack_cut) return luaL_error(L, "scene graph too deep (more than the stack holds)");
    if (too_deep) return luaL_error(L, "scene graph too deep (more than %d levels)", KO_MAX_SCENE_DEPTH);
    lua_pushinteger(L, first);
    lua_pushinteger(L, num_actions);
    return 3;
}

void ko_open_actions_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"_node_add_actions", l_node_add_actions},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
    lua_newtable(L);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_ACTION_TABLE_REF);
}
