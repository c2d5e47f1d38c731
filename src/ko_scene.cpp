#include "ko_scene.h"

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_stack.h"

unsigned short KO_TAG_GROUP;
unsigned short KO_TAG_BIND;
unsigned short KO_TAG_USE_PROGRAM;
unsigned short KO_TAG_TRANSLATE;
unsigned short KO_TAG_ROTATE;
unsigned short KO_TAG_SCALE;
unsigned short KO_TAG_TRANSFORM;
unsigned short KO_TAG_BILLBOARD;
unsigned short KO_TAG_LOOKAT;
unsigned short KO_TAG_BLEND;
unsigned short KO_TAG_DRAW;
unsigned short KO_TAG_VIEWPORT;
unsigned short KO_TAG_COLOR_MASK;
unsigned short KO_TAG_CULL_FACE;
unsigned short KO_TAG_DEPTH_TEST;
unsigned short KO_TAG_STENCIL_TEST;
unsigned short KO_TAG_CULL_SPHERE;
unsigned short KO_TAG_CULL_BOX;
unsigned short KO_TAG_READ_UNIFORM;

#define MAX_TAG 65535

static int32_t next_tag = 1;

// Nesting of render_children calls on the current path, across all roots, and the
// lowest stack address the traversal may reach (set when a traversal starts).
int ko_render_depth = 0;
const char *ko_render_floor = nullptr;

static const char *too_deep_message = "scene graph too deep (more than %d levels)";
static const char *stack_too_deep_message = "scene graph too deep (more than the stack holds)";

// The searches and the chain below run one at a time on the script thread: the floor
// of the one running, and whether it stopped at the floor (not at the level count).
static const char *walk_floor = nullptr;
static bool walk_stack_cut = false;

static void start_walk() {
    walk_floor = ko_stack_floor();
    walk_stack_cut = false;
}

// True when a walk at this depth must stop: too many levels, or too little stack left.
static inline bool walk_too_deep(int depth) {
    if (depth >= KO_MAX_SCENE_DEPTH) return true;
    if (KO_STACK_HERE() >= walk_floor) return false;
    walk_stack_cut = true;
    return true;
}

static void raise_walk_too_deep(lua_State *L) {
    if (walk_stack_cut) luaL_error(L, "%s", stack_too_deep_message);
    luaL_error(L, too_deep_message, KO_MAX_SCENE_DEPTH);
}

// ---- the node record ----

ko_scene_node::ko_scene_node()
    : recursion_limit(ko_conf_default_recursion_limit),
      flags(0),
      children(this),
      tags(this),
      actions_ref(LUA_NOREF),
      action_seq(0),
      walk_seq(0),
      walk_depth(0),
      no_actions_shape(0),
      no_actions_depth(0),
      no_child_actions_depth(0),
      no_child_actions_shape(0) {}

// Starts above the 0 a new node holds, and 64 bits of changes never wrap back to a
// value an old mark holds.
uint64_t ko_scene_shape = 1;

void ko_scene_shape_changed() { ko_scene_shape++; }

void ko_scene_node::render(ko_render_state *rs) { render_children(rs); }

// The lines a render reads: the header with the children's list (wherever the node
// starts in a line), and the first 64 bytes of the kind's own fields (a transform's
// values, a blend mode) just past the base record.
static inline void prefetch_node(const ko_scene_node *node) {
    const char *p = (const char *)node;
    const char *own = p + sizeof(ko_scene_node);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 63);
    __builtin_prefetch(own);
    __builtin_prefetch(own + 63);
}

// Every level of a traversal passes here first. Frames differ by node kind (a bind
// node saves its values on the stack), so besides the level count the traversal stops
// where the stack left would not hold a draw at the bottom.
static inline bool enter_render_level() {
    if (ko_render_depth == 0) ko_render_floor = ko_stack_floor();
    if (ko_render_depth >= KO_MAX_SCENE_DEPTH) {
        ko_log(nullptr, 0, true, "WARNING: scene graph too deep (more than %d levels), not drawing below",
               KO_MAX_SCENE_DEPTH);
        return false;
    }
    if (KO_STACK_HERE() < ko_render_floor) {
        ko_log(nullptr, 0, true, "WARNING: %s, not drawing below", stack_too_deep_message);
        return false;
    }
    ko_render_depth++;
    return true;
}

void ko_scene_node::render_children_slow(ko_render_state *rs) {
    if (recursion_limit < 0) return;
    if (!enter_render_level()) return;
    recursion_limit--;
    // A long list of children (a group of sprites) is a walk over cold nodes, each the
    // head of a short chain (translate, rotate, a sprite, then a shared subtree). Asking
    // early for the nodes a few children ahead, one level deeper for each child nearer,
    // hides most of the wait for them: each step reads only what the one before asked for.
    int n = children.size;
    ko_scene_node_child *items = children.items;
    for (int i = 0; i < n; i++) {
        if (i + 3 < n) prefetch_node(items[i + 3].child);
        if (i + 2 < n) {
            ko_scene_node *ahead = items[i + 2].child;
            if (ahead->children.size > 0) prefetch_node(ahead->children.items[0].child);
        }
        if (i + 1 < n) {
            ko_scene_node *next = items[i + 1].child;
            if (next->children.size > 0) {
                ko_scene_node *below = next->children.items[0].child;
                if (below->children.size > 0) prefetch_node(below->children.items[0].child);
            }
        }
        ko_scene_node *c = items[i].child;
        if (!(c->flags & KO_NODE_HIDDEN)) c->render(rs);
    }
    recursion_limit++;
    ko_render_depth--;
}

bool ko_scene_node::has_tag(unsigned short tag) const {
    for (int i = 0; i < tags.size; i++)
        if (tags.items[i] == tag) return true;
    return false;
}

void ko_scene_node::append_child(lua_State *L, int idx, ko_scene_node *child) {
    ko_scene_shape_changed();
    ko_scene_node_child c;
    c.ref = ref(L, idx);
    c.child = child;
    children.push_back(L, c);
}

void ko_scene_node::insert_child(lua_State *L, int pos, int idx, ko_scene_node *child) {
    ko_scene_shape_changed();
    ko_scene_node_child c;
    c.ref = ref(L, idx);
    c.child = child;
    children.insert(L, pos, c);
}

void ko_scene_node::remove_child_at(lua_State *L, int pos) {
    ko_scene_shape_changed();
    unref(L, children.items[pos].ref);
    children.remove(pos);
}

void ko_scene_node::set_child_at(lua_State *L, int pos, int idx, ko_scene_node *child) {
    ko_scene_shape_changed();
    reref(L, children.items[pos].ref, idx);
    children.items[pos].child = child;
}

int ko_scene_node::find_child(ko_scene_node *child) const {
    for (int i = 0; i < children.size; i++)
        if (children.items[i].child == child) return i;
    return -1;
}

// Draws as the wrapped subtree; coming back through one of its leaves draws the wrap
// node's own children there.
// Wraps of wraps nest without a render_children between them: each counts a level.
void ko_wrap_node::render(ko_render_state *rs) {
    if (!enter_render_level()) return;
    bool saved = in_wrap;
    if (!in_wrap) {
        in_wrap = true;
        if (wrapped) wrapped->render(rs);
    } else {
        in_wrap = false;
        render_children(rs);
    }
    in_wrap = saved;
    ko_render_depth--;
}

// ---- tags and searches ----

unsigned short ko_lookup_tag(lua_State *L, int idx) {
    idx = ko_absindex(L, idx);
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_TAG_TABLE_REF);
    lua_pushvalue(L, idx);
    lua_rawget(L, -2);
    if (lua_isnumber(L, -1)) {
        unsigned short tag = (unsigned short)ko_to_integer(L, -1);
        lua_pop(L, 2);
        return tag;
    }
    lua_pop(L, 1);
    if (next_tag > MAX_TAG) {
        lua_pop(L, 1);
        luaL_error(L, "too many tags (max %d)", MAX_TAG);
        return 0;
    }
    unsigned short tag = (unsigned short)next_tag;
    lua_pushvalue(L, idx);
    lua_pushinteger(L, tag);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    next_tag++;
    return tag;
}

static unsigned short intern_builtin_tag(lua_State *L, const char *name) {
    lua_pushstring(L, name);
    unsigned short tag = ko_lookup_tag(L, -1);
    lua_pop(L, 1);
    return tag;
}

// Whether the chain below a shared node (one child a level) carries the tag.
static bool chain_has_tag(ko_scene_node *c, unsigned short tag) {
    for (int steps = 0; c && steps < KO_MAX_SCENE_DEPTH; steps++) {
        if (c->has_tag(tag)) return true;
        c = c->children.size > 0 ? c->children.items[0].child : nullptr;
    }
    return false;
}

// n's child i for a search of tag: a shared chain holding no match is skipped (null),
// one holding a match is made n's own first.
static ko_scene_node *child_for_search(lua_State *L, ko_scene_node *n, int i, unsigned short tag) {
    ko_scene_node *c = n->children.items[i].child;
    if (!(c->flags & KO_NODE_SHARED)) return c;
    return chain_has_tag(c, tag) ? ko_unshare_child(L, n, i) : nullptr;
}

// Where a search went into a chain several sprites share: the node it hangs below and
// the child's index.
struct shared_entry {
    ko_scene_node *parent;
    int index;
};

// The mark means "on the current search path"; it is cleared on the way out. A match
// inside a shared chain is left for ko_find_tag to give in a copy, once no mark is set.
static ko_scene_node *find_tag(ko_scene_node *n, unsigned short tag, ko_scene_node **parent, int depth,
                               bool *too_deep, shared_entry *shared) {
    if (n->has_tag(tag)) {
        *parent = nullptr;
        n->flags &= ~KO_NODE_VISITED;
        return n;
    }
    ko_scene_node *hit = nullptr;
    if (walk_too_deep(depth)) {
        *too_deep = true;
    } else {
        for (int i = 0; i < n->children.size; i++) {
            ko_scene_node *c = n->children.items[i].child;
            bool into_shared = (c->flags & KO_NODE_SHARED) != 0;
            if ((into_shared && !chain_has_tag(c, tag)) || (c->flags & KO_NODE_VISITED)) continue;
            c->flags |= KO_NODE_VISITED;
            hit = find_tag(c, tag, parent, depth + 1, too_deep, shared);
            if (hit) {
                if (!*parent) *parent = n;
                // Set on the way up: the outermost entry into the chain is kept.
                if (into_shared) *shared = {n, i};
                break;
            }
            if (*too_deep) break;
        }
    }
    n->flags &= ~KO_NODE_VISITED;
    return hit;
}

ko_scene_node *ko_find_tag(lua_State *L, ko_scene_node *n, unsigned short tag, ko_scene_node **parent,
                           bool *too_deep) {
    *parent = nullptr;
    *too_deep = false;
    start_walk();
    if (n->flags & KO_NODE_VISITED) return nullptr;
    n->flags |= KO_NODE_VISITED;
    shared_entry shared = {nullptr, 0};
    ko_scene_node *hit = find_tag(n, tag, parent, 0, too_deep, &shared);
    if (*too_deep) return nullptr;
    if (!hit || !shared.parent) return hit;
    // The match lies k levels below the shared chain's top (one child a level): the
    // same place in the copy.
    ko_scene_node *m = shared.parent->children.items[shared.index].child;
    int k = 0;
    while (m != hit && m->children.size > 0 && k < KO_MAX_SCENE_DEPTH) {
        m = m->children.items[0].child;
        k++;
    }
    ko_scene_node *copy = ko_unshare_child(L, shared.parent, shared.index);
    *parent = shared.parent;
    hit = copy;
    for (int j = 0; j < k && hit->children.size > 0; j++) {
        *parent = hit;
        hit = hit->children.items[0].child;
    }
    return hit;
}

static void find_all_tags(lua_State *L, ko_scene_node *n, unsigned short tag, int *index, int result, bool recurse,
                          int depth, bool *too_deep) {
    if (n->flags & KO_NODE_VISITED) return;
    if (walk_too_deep(depth)) {
        *too_deep = true;
        return;
    }
    n->flags |= KO_NODE_VISITED;
    if (n->has_tag(tag)) {
        n->push(L);
        lua_rawseti(L, result, (*index)++);
        if (!recurse) {
            n->flags &= ~KO_NODE_VISITED;
            return;
        }
    }
    for (int i = 0; i < n->children.size && !*too_deep; i++) {
        ko_scene_node *c = child_for_search(L, n, i, tag);
        if (c) find_all_tags(L, c, tag, index, result, recurse, depth + 1, too_deep);
    }
    n->flags &= ~KO_NODE_VISITED;
}

// ---- the chain a ^ b ----

// Marks every node reached from n, listing it in table `visited` and, when it has no
// children, in table `leaves`. The tree is not changed here, so the marks can be
// cleared from the list afterwards without another (possibly deeper) walk.
static void collect_leaves(lua_State *L, ko_scene_node *n, int visited, int *num_visited, int leaves,
                           int *num_leaves, int depth, bool *too_deep) {
    if (n->flags & KO_NODE_VISITED) return;
    if (walk_too_deep(depth)) {
        *too_deep = true;
        return;
    }
    n->flags |= KO_NODE_VISITED;
    n->push(L);
    lua_rawseti(L, visited, ++*num_visited);
    if (n->children.size == 0) {
        n->push(L);
        lua_rawseti(L, leaves, ++*num_leaves);
        return;
    }
    // The leaves get children: a shared chain is made n's own first.
    for (int i = 0; i < n->children.size && !*too_deep; i++) {
        ko_scene_node *c = n->children.items[i].child;
        if (c->flags & KO_NODE_SHARED) c = ko_unshare_child(L, n, i);
        collect_leaves(L, c, visited, num_visited, leaves, num_leaves, depth + 1, too_deep);
    }
}

// Appends the node or the array of nodes at stack index b to every leaf of the nodes
// (or the one node) at stack index a; every value has been checked already. Raises
// the depth error with nothing changed.
// The common chain: a single node whose path to its one leaf has no branch (a new
// node, or one built by earlier chains). It is found by walking down without the lists
// chain_leaves needs; null when the shape is anything else.
static ko_scene_node *single_leaf(ko_scene_node *start) {
    ko_scene_node *n = start;
    int steps = 0;
    while (n->children.size == 1 && !(n->flags & KO_NODE_VISITED) && steps < KO_MAX_SCENE_DEPTH &&
           !(n->children.items[0].child->flags & KO_NODE_SHARED)) {
        n->flags |= KO_NODE_VISITED;
        n = n->children.items[0].child;
        steps++;
    }
    // A shared chain on the way: the general form makes it this path's own.
    bool found = n->children.size == 0 && !(n->flags & KO_NODE_VISITED) && steps < KO_MAX_SCENE_DEPTH;
    ko_scene_node *leaf = found ? n : nullptr;
    for (ko_scene_node *m = start; steps > 0; steps--) {
        m->flags &= ~KO_NODE_VISITED;
        m = m->children.items[0].child;
    }
    return leaf;
}

static void chain_leaves(lua_State *L, int a, int b) {
    if (!lua_istable(L, a) && !lua_istable(L, b)) {
        ko_scene_node *leaf = single_leaf((ko_scene_node *)lua_touserdata(L, a));
        if (leaf) {
            leaf->append_child(L, b, (ko_scene_node *)lua_touserdata(L, b));
            return;
        }
    }
    lua_newtable(L);
    int visited = lua_gettop(L);
    lua_newtable(L);
    int leaves = lua_gettop(L);
    int num_visited = 0, num_leaves = 0;
    bool too_deep = false;
    start_walk();
    if (lua_istable(L, a)) {
        for (int i = 1; !too_deep; i++) {
            lua_rawgeti(L, a, i);
            ko_scene_node *n = (ko_scene_node *)lua_touserdata(L, -1);
            lua_pop(L, 1);
            if (!n) break;
            collect_leaves(L, n, visited, &num_visited, leaves, &num_leaves, 0, &too_deep);
        }
    } else {
        collect_leaves(L, (ko_scene_node *)lua_touserdata(L, a), visited, &num_visited, leaves, &num_leaves, 0,
                       &too_deep);
    }
    for (int i = 1; i <= num_visited; i++) {
        lua_rawgeti(L, visited, i);
        ((ko_scene_node *)lua_touserdata(L, -1))->flags &= ~KO_NODE_VISITED;
        lua_pop(L, 1);
    }
    if (too_deep) raise_walk_too_deep(L);
    for (int i = 1; i <= num_leaves; i++) {
        lua_rawgeti(L, leaves, i);
        ko_scene_node *leaf = (ko_scene_node *)lua_touserdata(L, -1);
        lua_pop(L, 1);
        if (lua_istable(L, b)) {
            for (int k = 1;; k++) {
                lua_rawgeti(L, b, k);
                if (lua_isnil(L, -1)) {
                    lua_pop(L, 1);
                    break;
                }
                leaf->append_child(L, -1, (ko_scene_node *)lua_touserdata(L, -1));
                lua_pop(L, 1);
            }
        } else {
            leaf->append_child(L, b, (ko_scene_node *)lua_touserdata(L, b));
        }
    }
    lua_pop(L, 2);
}

// ---- Lua glue ----

static ko_scene_node *check_node(lua_State *L, int idx) {
    return (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, idx);
}

static void check_tag_name(lua_State *L, int idx) {
    if (lua_type(L, idx) != LUA_TSTRING) luaL_error(L, "expecting a string in position %d", idx);
}

static void raise_too_deep(lua_State *L) { raise_walk_too_deep(L); }

// Adds table[1], table[2], ... up to the first nil, or the arguments 1 .. last, as
// children of n (which lies above them on the stack).
static void add_children(lua_State *L, ko_scene_node *n, int last) {
    if (last >= 1 && lua_istable(L, 1)) {
        for (int i = 1;; i++) {
            lua_rawgeti(L, 1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            n->append_child(L, -1, check_node(L, -1));
            lua_pop(L, 1);
        }
        return;
    }
    for (int i = 1; i <= last; i++) n->append_child(L, i, check_node(L, i));
}

static int l_group(lua_State *L) {
    int nargs = lua_gettop(L);
    ko_scene_node *n = ko_new_object<ko_scene_node>(L, KO_SCENE_NODE_MT);
    n->tags.push_back(L, KO_TAG_GROUP);
    add_children(L, n, nargs);
    return 1;
}

static int l_wrap(lua_State *L) {
    if (lua_gettop(L) > 1) return luaL_error(L, "too many arguments (only 1 expected)");
    ko_check_nargs(L, 1);
    ko_scene_node *wrapped = check_node(L, 1);
    ko_wrap_node *w = ko_new_object<ko_wrap_node>(L, KO_WRAP_NODE_MT);
    w->wrapped = wrapped;
    w->wrapped_ref = w->ref(L, 1);
    chain_leaves(L, 1, 2);
    return 1;
}

static int l_append(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    n->append_child(L, 2, check_node(L, 2));
    lua_settop(L, 1);
    return 1;
}

static int l_prepend(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    n->insert_child(L, 0, 2, check_node(L, 2));
    lua_settop(L, 1);
    return 1;
}

// The parent and index of what remove and replace act on, or false for no change.
static bool locate(lua_State *L, ko_scene_node *n, ko_scene_node **parent, int *index) {
    if (lua_type(L, 2) == LUA_TSTRING) {
        unsigned short tag = ko_lookup_tag(L, 2);
        bool too_deep;
        ko_scene_node *hit = ko_find_tag(L, n, tag, parent, &too_deep);
        if (too_deep) raise_too_deep(L);
        if (!hit || !*parent) return false;
        *index = (*parent)->find_child(hit);
        return *index >= 0;
    }
    ko_scene_node *c = check_node(L, 2);
    *parent = n;
    *index = n->find_child(c);
    return *index >= 0;
}

static int l_remove(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    ko_scene_node *parent;
    int index;
    if (locate(L, n, &parent, &index)) parent->remove_child_at(L, index);
    lua_settop(L, 1);
    return 1;
}

static int l_replace(lua_State *L) {
    ko_check_nargs(L, 3);
    ko_scene_node *n = check_node(L, 1);
    ko_scene_node *parent;
    int index;
    if (locate(L, n, &parent, &index)) {
        ko_scene_node *repl = check_node(L, 3);
        parent->remove_child_at(L, index);
        parent->insert_child(L, index, 3, repl);
    }
    lua_settop(L, 1);
    return 1;
}

static int l_remove_all(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_scene_node *n = check_node(L, 1);
    while (n->children.size > 0) n->remove_child_at(L, n->children.size - 1);
    lua_settop(L, 1);
    return 1;
}

static int l_tag(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    check_tag_name(L, 2);
    n->tags.push_back(L, ko_lookup_tag(L, 2));
    lua_settop(L, 1);
    return 1;
}

static int l_untag(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    check_tag_name(L, 2);
    unsigned short tag = ko_lookup_tag(L, 2);
    int j = 0;
    for (int i = 0; i < n->tags.size; i++)
        if (n->tags.items[i] != tag) n->tags.items[j++] = n->tags.items[i];
    n->tags.size = j;
    lua_settop(L, 1);
    return 1;
}

static int l_child(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    lua_Integer i = ko_check_integer(L, 2);
    if (i < 1 || i > n->children.size) return 0;
    ko_scene_node *c = n->children.items[i - 1].child;
    if (c->flags & KO_NODE_SHARED) c = ko_unshare_child(L, n, (int)i - 1);
    c->push(L);
    return 1;
}

static int child_iter(lua_State *L) {
    ko_scene_node *n = check_node(L, 1);
    lua_Integer k = ko_check_integer(L, 2);
    if (k < 0 || k >= n->children.size) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, k + 1);
    ko_scene_node *c = n->children.items[k].child;
    if (c->flags & KO_NODE_SHARED) c = ko_unshare_child(L, n, (int)k);
    c->push(L);
    return 2;
}

static int l_child_pairs(lua_State *L) {
    ko_check_nargs(L, 1);
    check_node(L, 1);
    lua_pushcfunction(L, child_iter);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

static int l_search_tag(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    check_tag_name(L, 2);
    unsigned short tag = ko_lookup_tag(L, 2);
    ko_scene_node *parent;
    bool too_deep;
    ko_scene_node *hit = ko_find_tag(L, n, tag, &parent, &too_deep);
    if (too_deep) raise_too_deep(L);
    if (!hit) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    hit->push(L);
    if (parent) parent->push(L);
    else lua_pushnil(L);
    return 2;
}

static int l_all(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_scene_node *n = check_node(L, 1);
    check_tag_name(L, 2);
    unsigned short tag = ko_lookup_tag(L, 2);
    bool recurse = lua_toboolean(L, 3) != 0;
    lua_newtable(L);
    int result = lua_gettop(L);
    ko_push_metatable(L, KO_TAG_SEARCH_RESULT_MT);
    lua_setmetatable(L, result);
    int index = 1;
    bool too_deep = false;
    start_walk();
    find_all_tags(L, n, tag, &index, result, recurse, 0, &too_deep);
    if (too_deep) raise_too_deep(L);
    return 1;
}

static int l_chain(lua_State *L) {
    ko_check_nargs(L, 2);
    lua_settop(L, 2);
    // The common chain, node ^ node onto a single path: checked and joined without
    // the walks and lists of the general form.
    if (lua_type(L, 1) != LUA_TTABLE && lua_type(L, 2) != LUA_TTABLE) {
        ko_scene_node *b = (ko_scene_node *)ko_check_metatable_id_no_err(L, KO_SCENE_NODE_MT, 2);
        if (!b) return luaL_error(L, "expecting a scene node in position 2");
        ko_scene_node *leaf = single_leaf(check_node(L, 1));
        if (leaf) {
            leaf->append_child(L, 2, b);
            lua_settop(L, 1);
            return 1;
        }
    }
    if (lua_istable(L, 2)) {
        for (int i = 1;; i++) {
            lua_rawgeti(L, 2, i);
            bool end = lua_isnil(L, -1);
            bool node = ko_check_metatable_id_no_err(L, KO_SCENE_NODE_MT, -1) != nullptr;
            lua_pop(L, 1);
            if (end) break;
            if (!node) return luaL_error(L, "expecting a scene node at index %d", i);
        }
    } else if (!ko_check_metatable_id_no_err(L, KO_SCENE_NODE_MT, 2)) {
        return luaL_error(L, "expecting a scene node in position 2");
    }
    // Every left element is checked before anything changes, so a bad one leaves
    // no half-made chain and no marks behind.
    if (lua_istable(L, 1)) {
        for (int i = 1;; i++) {
            lua_rawgeti(L, 1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            check_node(L, -1);
            lua_pop(L, 1);
        }
    } else {
        check_node(L, 1);
    }
    chain_leaves(L, 1, 2);
    lua_settop(L, 1);
    return 1;
}

static int l_search_result_newindex(lua_State *L) {
    lua_settop(L, 3);
    for (int i = 1;; i++) {
        lua_rawgeti(L, 1, i);
        if (lua_isnil(L, -1)) break;
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_settable(L, -3);
        lua_pop(L, 1);
    }
    return 0;
}

// ---- properties ----

static int get_hidden(lua_State *L, void *obj) {
    lua_pushboolean(L, (((ko_scene_node *)obj)->flags & KO_NODE_HIDDEN) != 0);
    return 1;
}
static int set_hidden(lua_State *L, void *obj) {
    ko_scene_node *n = (ko_scene_node *)obj;
    if (lua_toboolean(L, 3)) n->flags |= KO_NODE_HIDDEN;
    else n->flags &= ~KO_NODE_HIDDEN;
    return 0;
}
static int get_paused(lua_State *L, void *obj) {
    lua_pushboolean(L, (((ko_scene_node *)obj)->flags & KO_NODE_PAUSED) != 0);
    return 1;
}
static int set_paused(lua_State *L, void *obj) {
    ko_scene_node *n = (ko_scene_node *)obj;
    if (lua_toboolean(L, 3)) n->flags |= KO_NODE_PAUSED;
    else n->flags &= ~KO_NODE_PAUSED;
    return 0;
}
static int get_num_children(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_scene_node *)obj)->children.size);
    return 1;
}
static int get_recursion_limit(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_scene_node *)obj)->recursion_limit);
    return 1;
}
static int set_recursion_limit(lua_State *L, void *obj) {
    int isnum;
    lua_Integer v = ko_to_integerx(L, 3, &isnum);
    ((ko_scene_node *)obj)->recursion_limit = isnum ? (int32_t)v : 0;
    return 0;
}
static int get_actions(lua_State *L, void *obj) {
    ko_scene_node *n = (ko_scene_node *)obj;
    n->pushref(L, n->actions_ref);
    return 1;
}
static int set_actions(lua_State *L, void *obj) {
    ko_scene_node *n = (ko_scene_node *)obj;
    ko_scene_shape_changed();
    if (n->actions_ref == LUA_NOREF) n->actions_ref = n->ref(L, 3);
    else n->reref(L, n->actions_ref, 3);
    return 0;
}

static const ko_property hidden_prop = {get_hidden, set_hidden};
static const ko_property paused_prop = {get_paused, set_paused};
static const ko_property num_children_prop = {get_num_children, nullptr};
static const ko_property recursion_limit_prop = {get_recursion_limit, set_recursion_limit};
static const ko_property actions_prop = {get_actions, set_actions};

int ko_scene_node_index(lua_State *L) { return ko_default_index_func(L); }
int ko_scene_node_newindex(lua_State *L) { return ko_default_newindex_func(L); }

void ko_open_scene_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"group", l_group},
        {"wrap", l_wrap},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const luaL_Reg node_methods[] = {
        {"__index", ko_scene_node_index},
        {"__newindex", ko_scene_node_newindex},
        {"__pow", l_chain},
        {"__call", l_search_tag},
        {"child_pairs", l_child_pairs},
        {"child", l_child},
        {"append", l_append},
        {"prepend", l_prepend},
        {"remove", l_remove},
        {"replace", l_replace},
        {"remove_all", l_remove_all},
        {"all", l_all},
        {"tag", l_tag},
        {"untag", l_untag},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    for (const luaL_Reg *r = node_methods; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    ko_register_property(L, "hidden", &hidden_prop);
    ko_register_property(L, "paused", &paused_prop);
    ko_register_property(L, "num_children", &num_children_prop);
    ko_register_property(L, "recursion_limit", &recursion_limit_prop);
    ko_register_property(L, "_actions", &actions_prop);
    ko_register_metatable(L, "scene_node", KO_SCENE_NODE_MT, 0);

    lua_newtable(L);
    ko_register_metatable(L, "wrap_node", KO_WRAP_NODE_MT, KO_SCENE_NODE_MT);

    lua_newtable(L);
    lua_pushcfunction(L, l_search_result_newindex);
    lua_setfield(L, -2, "__newindex");
    ko_register_metatable(L, "tag_search_result", KO_TAG_SEARCH_RESULT_MT, 0);

    lua_newtable(L);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_TAG_TABLE_REF);
    next_tag = 1;
    KO_TAG_GROUP = intern_builtin_tag(L, "group");
    KO_TAG_BIND = intern_builtin_tag(L, "bind");
    KO_TAG_USE_PROGRAM = intern_builtin_tag(L, "use_program");
    KO_TAG_TRANSLATE = intern_builtin_tag(L, "translate");
    KO_TAG_ROTATE = intern_builtin_tag(L, "rotate");
    KO_TAG_SCALE = intern_builtin_tag(L, "scale");
    KO_TAG_TRANSFORM = intern_builtin_tag(L, "transform");
    KO_TAG_BILLBOARD = intern_builtin_tag(L, "billboard");
    KO_TAG_LOOKAT = intern_builtin_tag(L, "lookat");
    KO_TAG_BLEND = intern_builtin_tag(L, "blend");
    KO_TAG_DRAW = intern_builtin_tag(L, "draw");
    KO_TAG_VIEWPORT = intern_builtin_tag(L, "viewport");
    KO_TAG_COLOR_MASK = intern_builtin_tag(L, "color_mask");
    KO_TAG_CULL_FACE = intern_builtin_tag(L, "cull_face");
    KO_TAG_DEPTH_TEST = intern_builtin_tag(L, "depth_test");
    KO_TAG_STENCIL_TEST = intern_builtin_tag(L, "stencil_test");
    KO_TAG_CULL_SPHERE = intern_builtin_tag(L, "cull_sphere");
    KO_TAG_CULL_BOX = intern_builtin_tag(L, "cull_box");
    KO_TAG_READ_UNIFORM = intern_builtin_tag(L, "read_uniform");
}

void ko_new_node_metatable(lua_State *L) {
    lua_newtable(L);
    lua_pushcfunction(L, ko_scene_node_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, ko_scene_node_newindex);
    lua_setfield(L, -2, "__newindex");
}
