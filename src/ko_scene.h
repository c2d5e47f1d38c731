// Scene nodes: children and tags kept in Lua-owned arrays, the tag registry, the
// search and editing operations every node has, the ^ chain, group and wrap nodes.
#pragma once
#include <cstdint>

#include "ko_lua.h"
#include "ko_lua_array.h"
#include "ko_stack.h"
#include "ko_userdata.h"

struct ko_render_state;
struct ko_scene_node;

struct ko_scene_node_child {
    int32_t ref;  // slot of the parent's field table that keeps the child alive
    ko_scene_node *child;
};

#define KO_NODE_VISITED 1  // set only while a traversal runs
#define KO_NODE_HIDDEN 2
#define KO_NODE_PAUSED 4
// Part of a chain that several sprites share (see ko_unshare_child): never handed to a
// script nor changed; whatever would do either takes a copy of its own first.
#define KO_NODE_SHARED 8

// Deepest nesting any traversal follows. Cycles end through the recursion limit well
// before this. Traversals also stop earlier where the thread's stack runs short
// (ko_stack.h), since a level's frame differs by node kind and by build.
#define KO_MAX_SCENE_DEPTH 10000

struct ko_scene_node : ko_nonatomic_userdata {
    // What a traversal reads of every node comes first, so that it shares the vtable's
    // cache line: the limit, the flags and the children's list with its inline child.
    int32_t recursion_limit;
    int32_t flags;
    ko_lua_array<ko_scene_node_child> children;
    ko_lua_array<unsigned short> tags;
    int32_t actions_ref;
    int32_t action_seq;
    // The action collection that last walked this subtree whole, and at what depth.
    int32_t walk_seq;
    int32_t walk_depth;
    // The scene's shape (ko_scene_shape) when a walk found no action anywhere below
    // this node, and the depth of that walk; a later walk at that depth or less skips it
    // while the shape is unchanged.
    uint64_t no_actions_shape;
    int32_t no_actions_depth;
    // The same for the children alone, so a node with actions of its own over many
    // children without any (a group of sprites) is not a walk over all of them each step.
    int32_t no_child_actions_depth;
    uint64_t no_child_actions_shape;

    ko_scene_node();
    virtual void render(ko_render_state *rs);
    // Inline for the common level (one child, depth and stack well within bounds):
    // every node of a chain passes here.
    inline void render_children(ko_render_state *rs);
    void render_children_slow(ko_render_state *rs);

    bool has_tag(unsigned short tag) const;
    // Adds a child, keeping the child userdata at stack index idx alive from this node.
    void append_child(lua_State *L, int idx, ko_scene_node *child);
    void insert_child(lua_State *L, int pos, int idx, ko_scene_node *child);
    void remove_child_at(lua_State *L, int pos);
    // Puts the child userdata at stack index idx in the place of child pos.
    void set_child_at(lua_State *L, int pos, int idx, ko_scene_node *child);
    int find_child(ko_scene_node *child) const;  // first index, -1 when absent
};

// Nesting of render_children calls on the current path, across all roots, and the
// lowest stack address the traversal may reach (set when a traversal starts).
extern int ko_render_depth;
extern const char *ko_render_floor;

inline void ko_scene_node::render_children(ko_render_state *rs) {
    if (children.size == 1 && recursion_limit > 0 && ko_render_depth > 0 &&
        ko_render_depth < KO_MAX_SCENE_DEPTH - 1 && KO_STACK_HERE() >= ko_render_floor) {
        ko_scene_node *c = children.items[0].child;
        if (c->flags & KO_NODE_HIDDEN) return;
        ko_render_depth++;
        recursion_limit--;
        c->render(rs);
        recursion_limit++;
        ko_render_depth--;
        return;
    }
    render_children_slow(rs);
}

// Changes whenever a node's children or its action list change anywhere.
extern uint64_t ko_scene_shape;
void ko_scene_shape_changed();

struct ko_wrap_node : ko_scene_node {
    ko_scene_node *wrapped;
    int32_t wrapped_ref;
    bool in_wrap;

    ko_wrap_node() : wrapped(nullptr), wrapped_ref(LUA_NOREF), in_wrap(false) {}
    void render(ko_render_state *rs) override;
};

// Built-in tag ids, the same in every engine.
extern unsigned short KO_TAG_GROUP;
extern unsigned short KO_TAG_BIND;
extern unsigned short KO_TAG_USE_PROGRAM;
extern unsigned short KO_TAG_TRANSLATE;
extern unsigned short KO_TAG_ROTATE;
extern unsigned short KO_TAG_SCALE;
extern unsigned short KO_TAG_TRANSFORM;
extern unsigned short KO_TAG_BILLBOARD;
extern unsigned short KO_TAG_LOOKAT;
extern unsigned short KO_TAG_BLEND;
extern unsigned short KO_TAG_DRAW;
extern unsigned short KO_TAG_VIEWPORT;
extern unsigned short KO_TAG_COLOR_MASK;
extern unsigned short KO_TAG_CULL_FACE;
extern unsigned short KO_TAG_DEPTH_TEST;
extern unsigned short KO_TAG_STENCIL_TEST;
extern unsigned short KO_TAG_CULL_SPHERE;
extern unsigned short KO_TAG_CULL_BOX;
extern unsigned short KO_TAG_READ_UNIFORM;

// Interns the tag name (a string) at stack index idx; raises "too many tags" when full.
unsigned short ko_lookup_tag(lua_State *L, int idx);

// First node in pre-order from n (n included) carrying the tag; *parent is its parent,
// null when the match is n. Null when none. Sets *too_deep instead of overflowing.
// A match inside a chain several sprites share is given in the copy the path takes.
ko_scene_node *ko_find_tag(lua_State *L, ko_scene_node *n, unsigned short tag, ko_scene_node **parent,
                           bool *too_deep);

// Sprites of one picture, tint and program share the program, bind and draw nodes below
// their own top node. ko_unshare_child puts a copy of its own in place of the parent's
// child i, which is the top of such a chain (KO_NODE_SHARED), and returns it: done
// wherever a script could reach or change the chain, so scripts only see the nodes of
// each sprite's own.
ko_scene_node *ko_unshare_child(lua_State *L, ko_scene_node *parent, int i);

int ko_scene_node_index(lua_State *L);
int ko_scene_node_newindex(lua_State *L);
// Pushes a new table with the node __index and __newindex, for a node metatable being built.
void ko_new_node_metatable(lua_State *L);
void ko_open_scene_module(lua_State *L);
