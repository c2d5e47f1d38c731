// The audio graph's core: the bus pool, the node base with its two child lists, the
// sync that runs on the script thread under the host's audio lock, the block
// rendering with its fades and commit on the audio thread, and the script interface
// common to every node.
#include "ko_audio.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_audio_nodes.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_time.h"

ko_audio_context ko_audio_ctx = {44100, 0, 0, nullptr};
static double audio_time_accum = 0;

// ---- the bus pool ----

// Blocks of one byte size, taken and released in stack order by the rendering calls
// that own them; the list only grows while the block size stays.
static std::vector<float *> buffer_pool;
static int bufpool_top = 0;
static size_t current_pool_bufsize = 0;

static void free_pool() {
    for (float *b : buffer_pool) free(b);
    buffer_pool.clear();
    bufpool_top = 0;
    current_pool_bufsize = 0;
}

ko_audio_bus::ko_audio_bus(const ko_audio_bus *like)
    : num_channels(like->num_channels), num_samples(like->num_samples), buffer(nullptr), pooled(false) {
    size_t size = (size_t)(num_channels > 0 ? num_channels : 0) * (size_t)(num_samples > 0 ? num_samples : 0) *
                  sizeof(float);
    if (size != current_pool_bufsize) {
        free_pool();
        current_pool_bufsize = size;
    }
    if (bufpool_top > (int)buffer_pool.size())
        ko_abort("%s:%d: assertion failed: %s\n", "src/ko_audio", 56, "bufpool_top <= buffer_pool.size()");
    if (bufpool_top == (int)buffer_pool.size()) {
        // The audio thread cannot raise: without a block the node renders nothing.
        float *block = (float *)malloc(size > 0 ? size : 1);
        if (!block) {
            set_channels();
            return;
        }
        buffer_pool.push_back(block);
    }
    buffer = buffer_pool[bufpool_top++];
    if (size) memset(buffer, 0, size);
    pooled = true;
    set_channels();
}

ko_audio_bus::~ko_audio_bus() {
    if (pooled) bufpool_top--;
}

int ko_audio_pool_blocks() { return (int)buffer_pool.size(); }
int ko_audio_pool_in_use() { return bufpool_top; }

void ko_add_audio_bus(ko_audio_bus *dest, const ko_audio_bus *src) {
    if (!dest->buffer || !src->buffer) return;
    int nc = dest->num_channels < src->num_channels ? dest->num_channels : src->num_channels;
    int n = dest->num_samples < src->num_samples ? dest->num_samples : src->num_samples;
    for (int c = 0; c < nc; c++) {
        float *d = dest->channel_data[c];
        const float *s = src->channel_data[c];
        for (int k = 0; k < n; k++) d[k] += s[k];
    }
}

// ---- fades ----

int ko_audio_fade_length(int num_samples) {
    int n = ko_conf_audio_interpolate_samples;
    return n < num_samples ? n : num_samples;
}

void ko_fade_in_audio(ko_audio_bus *bus) {
    int n = ko_audio_fade_length(bus->num_samples);
    if (n <= 0 || !bus->buffer) return;
    for (int c = 0; c < bus->num_channels; c++) {
        float *d = bus->channel_data[c];
        for (int k = 0; k < n; k++) d[k] *= (float)k / (float)n;
    }
}

void ko_fade_out_audio(ko_audio_bus *bus) {
    int n = ko_audio_fade_length(bus->num_samples);
    if (n <= 0 || !bus->buffer) return;
    int start = bus->num_samples - n;
    for (int c = 0; c < bus->num_channels; c++) {
        float *d = bus->channel_data[c] + start;
        for (int m = 0; m < n; m++) d[m] *= 1.0f - (float)m / (float)n;
    }
}

// ---- rendering ----

void ko_audio_node::render_audio(ko_audio_context *ctx, ko_audio_bus *bus) { render_children(ctx, bus); }

enum child_mix { MIX_SKIP, MIX_STRAIGHT, MIX_FADE_IN, MIX_FADE_OUT };

// What a child of entry state s and live pause state p adds this block.
static child_mix mix_for(int s, int p) {
    if (s == KO_AUDIO_CHILD_DONE || p == KO_AUDIO_PAUSED_LIVE) return MIX_SKIP;
    if (p == KO_AUDIO_PAUSING) return s == KO_AUDIO_CHILD_ADDED ? MIX_SKIP : MIX_FADE_OUT;
    if (s == KO_AUDIO_CHILD_REMOVED) return p == KO_AUDIO_RESUMING ? MIX_SKIP : MIX_FADE_OUT;
    if (s == KO_AUDIO_CHILD_ADDED || p == KO_AUDIO_RESUMING) return MIX_FADE_IN;
    return MIX_STRAIGHT;
}

static void render_mixed(ko_audio_context *ctx, ko_audio_node *child, child_mix mix, ko_audio_bus *bus) {
    if (mix == MIX_SKIP) return;
    if (mix == MIX_STRAIGHT) {
        child->render_audio(ctx, bus);
        return;
    }
    ko_audio_bus tmp(bus);
    if (!tmp.buffer) return;
    child->render_audio(ctx, &tmp);
    if (mix == MIX_FADE_IN) ko_fade_in_audio(&tmp);
    else ko_fade_out_audio(&tmp);
    ko_add_audio_bus(bus, &tmp);
}

// Level of the render_children call running on the audio thread (0 for the root's).
static int render_level = 0;

void ko_audio_node::render_children(ko_audio_context *ctx, ko_audio_bus *bus) {
    // A node already rendering higher up this path is a cycle: the nested one is silent.
    if (recursion_limit < 0) return;
    // Below the deepest level nothing plays (the sync has said so once).
    if (render_level >= KO_AUDIO_MAX_DEPTH) return;
    render_level++;
    recursion_limit--;
    for (int i = 0; i < live_children.size; i++) {
        ko_audio_node_child &e = live_children.items[i];
        render_mixed(ctx, e.child, mix_for(e.state, e.child->pause_state), bus);
    }
    recursion_limit++;
    render_level--;
}

// A node's own commit runs once per block. A node met again at a shallower level than
// before is walked again below, so that what the depth cut left out the first time
// is committed when it lies within the limit along another path.
static void do_post_render(ko_audio_context *ctx, int num_samples, ko_audio_node *node, int depth) {
    bool first = node->last_render < ctx->render_id;
    if (!first && node->post_depth <= depth) return;
    node->post_depth = depth;
    if (first) {
        node->last_render = ctx->render_id;
        if (node->pause_state == KO_AUDIO_PAUSING) node->pause_state = KO_AUDIO_PAUSED_LIVE;
        else if (node->pause_state == KO_AUDIO_RESUMING) node->pause_state = KO_AUDIO_PLAYING;
        node->post_render(ctx, num_samples);
    }
    if (depth >= KO_AUDIO_MAX_DEPTH) return;
    for (int i = 0; i < node->live_children.size; i++) {
        ko_audio_node_child &e = node->live_children.items[i];
        if (e.state == KO_AUDIO_CHILD_REMOVED) e.state = KO_AUDIO_CHILD_DONE;
        else if (e.state == KO_AUDIO_CHILD_ADDED) e.state = KO_AUDIO_CHILD_PLAYING;
        do_post_render(ctx, num_samples, e.child, depth + 1);
    }
}

void ko_fill_audio_bus(ko_audio_bus *bus) {
    ko_audio_context *ctx = &ko_audio_ctx;
    ko_audio_node *root = ctx->root;
    if (!root) return;
    // Set once from the script thread and never cleared; read without the lock.
    bool timed = __atomic_load_n(&ko_record_perf_timings, __ATOMIC_RELAXED);
    double t0 = timed ? ko_get_current_time() : 0;
    // The root follows the same pause rule as any child of a playing entry.
    if (!ko_conf_audio_mute) render_mixed(ctx, root, mix_for(KO_AUDIO_CHILD_PLAYING, root->pause_state), bus);
    ctx->render_id++;
    do_post_render(ctx, bus->num_samples, root, 0);
    if (timed) audio_time_accum += ko_get_current_time() - t0;
}

// ---- sync ----

static void add_live_entry(lua_State *L, ko_audio_node *node, int a, const ko_audio_node_child &s) {
    ko_audio_node_child e = s;
    e.state = KO_AUDIO_CHILD_ADDED;
    s.child->push(L);
    e.ref = node->ref(L, -1);
    lua_pop(L, 1);
    node->live_children.insert(L, a, e);
}

// Brings the live list into line with the script-side one; both are in address order.
static void merge_children(lua_State *L, ko_audio_node *node) {
    ko_lua_array<ko_audio_node_child> &S = node->children;
    ko_lua_array<ko_audio_node_child> &Lv = node->live_children;
    int n = S.size, i = 0, a = 0;
    while (a < Lv.size && i < n) {
        while (i < n && (uintptr_t)S.items[i].child < (uintptr_t)Lv.items[a].child) {
            S.items[i].state = KO_AUDIO_CHILD_ADDED;
            add_live_entry(L, node, a, S.items[i]);
            i++, a++;
        }
        while (i < n && a < Lv.size && Lv.items[a].child == S.items[i].child) i++, a++;
        while (i < n && a < Lv.size && (uintptr_t)Lv.items[a].child < (uintptr_t)S.items[i].child) {
            if (Lv.items[a].state != KO_AUDIO_CHILD_DONE) Lv.items[a].state = KO_AUDIO_CHILD_REMOVED;
            a++;
        }
    }
    for (; i < n; i++, a++) {
        S.items[i].state = KO_AUDIO_CHILD_ADDED;
        add_live_entry(L, node, a, S.items[i]);
    }
    for (; a < Lv.size; a++)
        if (Lv.items[a].state != KO_AUDIO_CHILD_DONE) Lv.items[a].state = KO_AUDIO_CHILD_REMOVED;
    node->flags &= ~KO_AUDIO_CHILDREN_CHANGED;
}

// Set when a sync met live children below the deepest level.
static bool sync_too_deep = false;
static void sync_node(lua_State *L, ko_audio_node *node);

// A node's own sync runs once; met again at a shallower level it is walked again below
// (as the commit is).
static void sync_audio_graph(lua_State *L, ko_audio_node *node, int depth) {
    int id = ko_audio_ctx.sync_id;
    bool first = node->last_sync < id;
    if (!first && node->sync_depth <= depth) return;
    node->sync_depth = depth;
    if (first) sync_node(L, node);
    if (depth >= KO_AUDIO_MAX_DEPTH) {
        if (node->live_children.size > 0) sync_too_deep = true;
        return;
    }
    for (int i = 0; i < node->live_children.size; i++)
        sync_audio_graph(L, node->live_children.items[i].child, depth + 1);
}

static void sync_node(lua_State *L, ko_audio_node *node) {
    node->last_sync = ko_audio_ctx.sync_id;
    node->sync_params();
    for (int i = node->live_children.size; i-- > 0;) {
        if (node->live_children.items[i].state != KO_AUDIO_CHILD_DONE) continue;
        node->unref(L, node->live_children.items[i].ref);
        node->live_children.remove(i);
        // A child re-added before its fade-out rendered is still listed: bring it back.
        node->flags |= KO_AUDIO_CHILDREN_CHANGED;
    }
    if (node->flags & KO_AUDIO_CHILDREN_CHANGED) merge_children(L, node);
    if (node->flags & KO_AUDIO_PAUSED) {
        if (node->pause_state != KO_AUDIO_PAUSED_LIVE) node->pause_state = KO_AUDIO_PAUSING;
    } else if (node->pause_state != KO_AUDIO_PLAYING) {
        node->pause_state = KO_AUDIO_RESUMING;
    }
}

void ko_sync_audio_graph(lua_State *L) {
    if (!ko_audio_ctx.root) return;
    ko_audio_ctx.sync_id++;
    sync_too_deep = false;
    sync_audio_graph(L, ko_audio_ctx.root, 0);
    if (sync_too_deep)
        ko_log(L, 0, true, "WARNING: audio graph too deep (more than %d levels), not playing below",
               KO_AUDIO_MAX_DEPTH);
    ko_last_frame_audio_time = audio_time_accum;
    audio_time_accum = 0;
}

// ---- finished ----

// Level of the running `finished` query, and its number: a node shared by many paths
// answers once per query.
static int finished_level = 0;
static int32_t finished_query = 0;

bool ko_audio_node::finished() {
    // A node met again below itself is a cycle: count it as finished. So is what lies
    // below the deepest level, which never plays.
    if (flags & KO_AUDIO_FINISHED_MARK) return true;
    if (finished_level == 0) finished_query++;
    else if (finished_seq == finished_query) return finished_value;
    if (finished_level >= KO_AUDIO_MAX_DEPTH) return true;
    flags |= KO_AUDIO_FINISHED_MARK;
    finished_level++;
    bool all = true;
    for (int i = 0; i < children.size && all; i++) all = children.items[i].child->finished();
    finished_level--;
    flags &= ~KO_AUDIO_FINISHED_MARK;
    finished_seq = finished_query;
    finished_value = all;
    return all;
}

// ---- Lua glue ----

static ko_audio_node *check_node(lua_State *L, int idx) {
    return (ko_audio_node *)ko_check_metatable_id(L, KO_AUDIO_NODE_MT, idx);
}

float ko_check_audio_number(lua_State *L, int idx, const char *name) {
    lua_Number v = luaL_checknumber(L, idx);
    if (!std::isfinite(v)) luaL_error(L, "%s must be a finite number", name);
    return (float)v;
}

// Refuses a link from n to c that would put a node more than the limit of levels below
// the root. Any node but the root counts as one level below it at least (so whatever
// is built can be played), and as deep as the last sync found it in the played graph.
static void check_link_depth(lua_State *L, ko_audio_node *n, ko_audio_node *c) {
    int below = c->height + 1;
    int above = 0;
    if (n != ko_audio_ctx.root) {
        above = 1;
        if (ko_audio_ctx.sync_id > 0 && n->last_sync == ko_audio_ctx.sync_id && n->sync_depth > above)
            above = n->sync_depth;
    }
    if (below > KO_AUDIO_MAX_DEPTH - above)
        luaL_error(L, "audio graph too deep (more than %d levels)", KO_AUDIO_MAX_DEPTH);
}

static void linked(ko_audio_node *n, ko_audio_node *c) {
    if (c->height + 1 > n->height) n->height = c->height + 1;
    n->flags |= KO_AUDIO_CHILDREN_CHANGED;
}

static void recompute_height(ko_audio_node *n) {
    int h = 0;
    for (int i = 0; i < n->children.size; i++) {
        ko_audio_node *c = n->children.items[i].child;
        if (c != n && c->height + 1 > h) h = c->height + 1;
    }
    n->height = h;
}

void ko_set_audio_node_child(lua_State *L, ko_audio_node *node) {
    if (lua_isnil(L, 1) || lua_isnone(L, 1)) return;
    ko_audio_node *child = check_node(L, 1);
    check_link_depth(L, node, child);
    ko_audio_node_child e = {node->ref(L, 1), child, KO_AUDIO_CHILD_ADDED};
    node->children.push_back(L, e);
    linked(node, child);
}

static int l_audio_node(lua_State *L) {
    ko_new_object<ko_audio_node>(L, KO_AUDIO_NODE_MT);
    return 1;
}

static int l_root_audio_node(lua_State *L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_ROOT_AUDIO_NODE_REF);
    return 1;
}

static int l_add(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_audio_node *n = check_node(L, 1);
    ko_audio_node *c = check_node(L, 2);
    check_link_depth(L, n, c);
    int pos = 0;
    while (pos < n->children.size && (uintptr_t)n->children.items[pos].child <= (uintptr_t)c) pos++;
    ko_audio_node_child e = {n->ref(L, 2), c, KO_AUDIO_CHILD_ADDED};
    n->children.insert(L, pos, e);
    linked(n, c);
    lua_settop(L, 1);
    return 1;
}

static int l_remove(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_audio_node *n = check_node(L, 1);
    ko_audio_node *c = check_node(L, 2);
    for (int i = 0; i < n->children.size; i++) {
        if (n->children.items[i].child != c) continue;
        n->unref(L, n->children.items[i].ref);
        n->children.remove(i);
        n->flags |= KO_AUDIO_CHILDREN_CHANGED;
        recompute_height(n);
        break;
    }
    lua_settop(L, 1);
    return 1;
}

static int l_remove_all(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_audio_node *n = check_node(L, 1);
    while (n->children.size > 0) {
        n->unref(L, n->children.items[n->children.size - 1].ref);
        n->children.size--;
    }
    n->flags |= KO_AUDIO_CHILDREN_CHANGED;
    n->height = 0;
    lua_settop(L, 1);
    return 1;
}

static int l_child(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_audio_node *n = check_node(L, 1);
    lua_Integer i = luaL_checkinteger(L, 2);
    if (i < 1 || i > n->children.size) return 0;
    n->children.items[i - 1].child->push(L);
    return 1;
}

static int child_iter(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_audio_node *n = check_node(L, 1);
    lua_Integer k = luaL_checkinteger(L, 2);
    if (k < 0 || k >= n->children.size) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, k + 1);
    n->children.items[k].child->push(L);
    return 2;
}

static int l_children(lua_State *L) {
    ko_check_nargs(L, 1);
    check_node(L, 1);
    lua_pushcfunction(L, child_iter);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

// Stores value (at vidx) under the key (at kidx) unless the default lookup already
// finds something there. Number keys are taken by their text: the field table's
// integer keys are the object's reference slots.
static void set_alias(lua_State *L, int kidx, int vidx) {
    kidx = ko_absindex(L, kidx);
    vidx = ko_absindex(L, vidx);
    if (lua_type(L, kidx) == LUA_TNUMBER) {
        // Converted on a copy: the key itself may be lua_next's.
        lua_pushvalue(L, kidx);
        lua_tostring(L, -1);
    } else if (lua_type(L, kidx) == LUA_TSTRING) {
        lua_pushvalue(L, kidx);
    } else {
        luaL_error(L, "expecting a string or table at position 2");
    }
    int key = lua_gettop(L);
    lua_pushcfunction(L, ko_default_index_func);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, key);
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) luaL_error(L, "alias '%s' is already used for something else", lua_tostring(L, key));
    lua_pop(L, 1);
    ko_audio_node *n = (ko_audio_node *)lua_touserdata(L, 1);
    n->pushuservalue(L);
    lua_pushvalue(L, key);
    lua_pushvalue(L, vidx);
    lua_rawset(L, -3);
    lua_pop(L, 2);
}

static int l_alias(lua_State *L) {
    int nargs = ko_check_nargs(L, 2);
    check_node(L, 1);
    int t = lua_type(L, 2);
    if (t == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, 2)) {
            set_alias(L, -2, -1);
            lua_pop(L, 1);
        }
    } else if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        set_alias(L, 2, nargs >= 3 ? 3 : 1);
    } else {
        return luaL_error(L, "expecting a string or table at position 2");
    }
    lua_settop(L, 1);
    return 1;
}

// Only field tables are searched below the first node, along single-child chains;
// bit 1 stops the search on a cycle.
static bool search_uservalues(lua_State *L, ko_audio_node *n, int key, int depth) {
    if (n->flags & KO_AUDIO_ALIAS_MARK) return false;
    n->pushuservalue(L);
    lua_pushvalue(L, key);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isnil(L, -1)) return true;
    lua_pop(L, 1);
    if (n->children.size != 1 || depth >= KO_AUDIO_MAX_DEPTH) return false;
    n->flags |= KO_AUDIO_ALIAS_MARK;
    bool found = search_uservalues(L, n->children.items[0].child, key, depth + 1);
    n->flags &= ~KO_AUDIO_ALIAS_MARK;
    return found;
}

int ko_audio_node_index(lua_State *L) {
    // Reachable as a field, so it may be handed anything: only a node is read as one.
    ko_audio_node *n = check_node(L, 1);
    lua_settop(L, 2);
    // A number alias is stored under its text (set_alias), so it is looked up so.
    if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_pushvalue(L, 2);
        lua_tostring(L, -1);
        lua_replace(L, 2);
    }
    lua_pushcfunction(L, ko_default_index_func);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1) || lua_type(L, 2) != LUA_TSTRING) return 1;
    lua_pop(L, 1);
    if (!search_uservalues(L, n, 2, 0)) lua_pushnil(L);
    return 1;
}

void ko_new_audio_node_metatable(lua_State *L) {
    lua_newtable(L);
    lua_pushcfunction(L, ko_audio_node_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, ko_default_newindex_func);
    lua_setfield(L, -2, "__newindex");
}

static int get_num_children(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_audio_node *)obj)->children.size);
    return 1;
}
static int get_paused(lua_State *L, void *obj) {
    lua_pushboolean(L, (((ko_audio_node *)obj)->flags & KO_AUDIO_PAUSED) != 0);
    return 1;
}
static int set_paused(lua_State *L, void *obj) {
    ko_audio_node *n = (ko_audio_node *)obj;
    if (lua_toboolean(L, 3)) n->flags |= KO_AUDIO_PAUSED;
    else n->flags &= ~KO_AUDIO_PAUSED;
    return 0;
}
static int get_finished(lua_State *L, void *obj) {
    lua_pushboolean(L, ((ko_audio_node *)obj)->finished());
    return 1;
}

void ko_open_audio_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"audio_node", l_audio_node},
        {"root_audio_node", l_root_audio_node},
        {"audio_buffer", ko_audio_l_audio_buffer},
        {"load_audio", ko_audio_l_load_audio},
        {"track", ko_audio_l_track},
        {"stream", ko_audio_l_stream},
        {"oscillator", ko_audio_l_oscillator},
        {"capture_audio", ko_audio_l_capture_audio},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    ko_register_audio_buffer_metatable(L);

    static const luaL_Reg node_methods[] = {
        {"add", l_add},
        {"remove", l_remove},
        {"remove_all", l_remove_all},
        {"child", l_child},
        {"children", l_children},
        {"alias", l_alias},
        {"gain", ko_audio_gain},
        {"lowpass_filter", ko_audio_lowpass_filter},
        {"highpass_filter", ko_audio_highpass_filter},
        {"spectrum", ko_audio_spectrum},
        {nullptr, nullptr},
    };
    static const ko_property num_children_prop = {get_num_children, nullptr};
    static const ko_property paused_prop = {get_paused, set_paused};
    static const ko_property finished_prop = {get_finished, nullptr};
    ko_new_audio_node_metatable(L);
    for (const luaL_Reg *r = node_methods; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    ko_register_property(L, "num_children", &num_children_prop);
    ko_register_property(L, "paused", &paused_prop);
    ko_register_property(L, "finished", &finished_prop);
    ko_register_metatable(L, "audio_node", KO_AUDIO_NODE_MT, 0);

    ko_register_audio_filter_metatables(L);
    ko_register_track_metatables(L);
    ko_register_stream_metatable(L);
    ko_register_oscillator_metatables(L);

    ko_audio_ctx.sample_rate = ko_conf_audio_sample_rate;
    ko_audio_ctx.sync_id = 0;
    ko_audio_ctx.render_id = 0;
    audio_time_accum = 0;
    ko_audio_node *root = ko_new_object<ko_audio_node>(L, KO_AUDIO_NODE_MT);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_ROOT_AUDIO_NODE_REF);
    ko_audio_ctx.root = root;
}

void ko_destroy_audio() {
    ko_audio_ctx.root = nullptr;
    free_pool();
}

// ---- interleaving ----

void ko_interleave_audio(float *dest, const float *src, int num_channels, int num_samples, int sample_offset,
                         int count) {
    for (int c = 0; c < num_channels; c++) {
        const float *s = src + (size_t)c * num_samples + sample_offset;
        for (int k = 0; k < count; k++) dest[(size_t)k * num_channels + c] = s[k];
    }
}

void ko_interleave_audio16(int16_t *dest, const float *src, int num_channels, int num_samples, int sample_offset,
                           int count) {
    for (int c = 0; c < num_channels; c++) {
        const float *s = src + (size_t)c * num_samples + sample_offset;
        for (int k = 0; k < count; k++) dest[(size_t)k * num_channels + c] = (int16_t)(int32_t)((double)s[k] * 32767.0);
    }
}

void ko_uninterleave_audio(float *dest, const float *src, int num_channels, int num_samples) {
    for (int c = 0; c < num_channels; c++) {
        float *d = dest + (size_t)c * num_samples;
        for (int k = 0; k < num_samples; k++) d[k] = src[(size_t)k * num_channels + c];
    }
}
