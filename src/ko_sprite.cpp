// Sprites built natively: the blend, program, bind and draw nodes of one ko.sprite made
// in one call, its properties native records in the metatable of the node's field table.
// Sprites of the same quad share one pair of vertex views: a cache keyed by the quad's
// values (so a source table changed later makes a new quad, never a stale one), whose
// entries go when the last sprite using them does. Sprites of the same views, texture,
// tint and program share their program, bind and draw nodes too (a cache keyed by those),
// below a top node of their own: a sprite is then one node and its field table to build,
// keep and visit. Scripts never see a shared node: whatever reaches one gives the
// sprite a copy of its own first (ko_unshare_child).
#include <cstdint>
#include <cstring>

#include "ko_blending.h"
#include "ko_buffer.h"
#include "ko_math.h"
#include "ko_modules.h"
#include "ko_program.h"
#include "ko_renderer.h"
#include "ko_view.h"

// ---- the quad ----

// One vertex as the sprite's buffer holds it: position then texture coordinates.
#define QUAD_FLOATS 16
#define QUAD_BYTES (QUAD_FLOATS * 4)

struct sprite_box {
    double width, height, x1, y1, x2, y2, s1, t1, s2, t2;
};

// halign 1 center, 2 right, else left; valign 1 center, 2 top, else bottom. The corners
// top left, bottom left, bottom right, top right, each position then texture coordinates,
// in the arithmetic of the script's layout.
static void sprite_quad(const sprite_box &b, int halign, int valign, float out[QUAD_FLOATS]) {
    double xo = halign == 1 ? -b.width / 2 : halign == 2 ? -b.width : 0;
    double yo = valign == 1 ? -b.height / 2 : valign == 2 ? -b.height : 0;
    double x1 = b.x1 + xo, y1 = b.y1 + yo, x2 = b.x2 + xo, y2 = b.y2 + yo;
    const double v[QUAD_FLOATS] = {x1, y2, b.s1, b.t2, x1, y1, b.s1, b.t1, x2, y1, b.s2, b.t1, x2, y2, b.s2, b.t2};
    for (int i = 0; i < QUAD_FLOATS; i++) out[i] = (float)v[i];
}

// The cache key: a multiply-xor hash over the quad's bytes, eight at a time, cut to
// what a double holds exactly. Two quads with one key replace each other's entry; the
// bytes decide a hit.
static double quad_key(const float q[QUAD_FLOATS]) {
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < QUAD_BYTES; i += 8) {
        uint64_t w;
        memcpy(&w, (const uint8_t *)q + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return (double)(h & ((1ull << 52) - 1));
}

// ---- the shared context ----

#define NUM_BOX_KEYS 10

// The builder and the retarget function have one upvalue, a table of what all sprites
// share; every sprite's field table holds it too, and the registry (for unsharing).
enum {
    CTX_MAGIC = 1,       // the address of ctx_magic: the table is a sprite context
    CTX_VERT_CACHE,      // quad key -> position view (weak values)
    CTX_UV_CACHE,        // quad key -> texture-coordinate view (weak values)
    CTX_INDICES,         // the index view of one quad
    CTX_WHITE,           // the default tint
    CTX_TAG,             // the tag id of "sprite"
    CTX_SET_SOURCE,      // the script's part of writing source
    CTX_SLOTS,           // 4 entries: parameter slots of vert, uv, tex, color
    CTX_NAMES = CTX_SLOTS + 4,  // 4 entries: those names
    CTX_BOX_KEYS = CTX_NAMES + 4,  // NUM_BOX_KEYS entries: the names read_box reads
    CTX_CHAINS = CTX_BOX_KEYS + NUM_BOX_KEYS,  // chain key -> shared program node (weak values)
    CTX_PROPS_MT,  // the metatable of every sprite's field table: the properties
    // What the last sprite used: sprites made in a row are mostly of one quad and one
    // chain, found here without the caches' lookups. Each is checked as a cache hit is.
    CTX_LAST_VERT,
    CTX_LAST_UV,
    CTX_LAST_CHAIN_KEY,
    CTX_LAST_CHAIN,
    CTX_TEXTURE_KEY,  // the name "texture"
};
static const char *const box_keys[NUM_BOX_KEYS] = {"width", "height", "x1", "y1", "x2", "y2", "s1", "t1", "s2", "t2"};

static const char ctx_magic = 0;

// A sprite node's field table: these slots first, then its child and whatever comes.
enum {
    FIELD_CONTEXT = 1,
    FIELD_SOURCE,
    FIELD_IMG,
    FIELD_BIND,
    FIELD_ALIGN,  // 4 * halign + valign
    FIELD_CHAIN,  // the program node over FIELD_BIND, shared or the sprite's own
    NUM_STATE_FIELDS = FIELD_CHAIN,
};

#define CTX lua_upvalueindex(1)

static int ctx_int(lua_State *L, int ctx, int k) {
    lua_rawgeti(L, ctx, k);
    int v = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
}

// Pushes the field table of the sprite at idx, or returns false with nothing pushed.
static bool push_sprite_fields(lua_State *L, int idx) {
    ko_blend_node *n = (ko_blend_node *)ko_check_metatable_id_no_err(L, KO_BLEND_MT, idx);
    if (!n || n->num_refs < NUM_STATE_FIELDS) return false;
    lua_getuservalue(L, idx);
    if (lua_istable(L, -1)) {
        lua_rawgeti(L, -1, FIELD_CONTEXT);
        bool ours = lua_istable(L, -1);
        if (ours) {
            lua_rawgeti(L, -1, CTX_MAGIC);
            ours = lua_touserdata(L, -1) == (void *)&ctx_magic;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        if (ours) return true;
    }
    lua_pop(L, 1);
    return false;
}

static void check_sprite_fields(lua_State *L, int idx) {
    if (!push_sprite_fields(L, idx)) luaL_error(L, "expecting a sprite in position %d", idx);
}

// Reads the box of the sprite table at idx; false when a field is not a number (the
// script's layout then computes it, with its errors). A table without a metatable is
// read raw, with the names interned once.
static bool read_box(lua_State *L, int idx, sprite_box *b) {
    double *fields[NUM_BOX_KEYS] = {&b->width, &b->height, &b->x1, &b->y1, &b->x2,
                                    &b->y2,    &b->s1,     &b->t1, &b->s2, &b->t2};
    if (!lua_istable(L, idx)) return false;
    bool raw = !lua_getmetatable(L, idx);
    if (!raw) lua_pop(L, 1);
    for (int i = 0; i < NUM_BOX_KEYS; i++) {
        if (raw) {
            lua_rawgeti(L, CTX, CTX_BOX_KEYS + i);
            lua_rawget(L, idx);
        } else {
            lua_getfield(L, idx, box_keys[i]);
        }
        bool number = lua_type(L, -1) == LUA_TNUMBER;
        if (number) *fields[i] = lua_tonumber(L, -1);
        lua_pop(L, 1);
        if (!number) return false;
    }
    return true;
}

// The two views of a sprite buffer at vi and ui, when they have its layout.
static uint8_t *quad_bytes(lua_State *L, int vi, int ui) {
    ko_buffer_view *v = (ko_buffer_view *)ko_check_metatable_id_no_err(L, KO_VIEW_MT, vi);
    ko_buffer_view *u = (ko_buffer_view *)ko_check_metatable_id_no_err(L, KO_VIEW_MT, ui);
    if (!v || !u || v->buffer != u->buffer || !v->buffer || !v->buffer->data || v->buffer->size < QUAD_BYTES)
        return nullptr;
    if (v->type != KO_FLOAT || u->type != KO_FLOAT || v->components != 2 || u->components != 2) return nullptr;
    if (v->offset != 0 || u->offset != 8 || v->stride != 16 || u->stride != 16 || v->size < 4 || u->size < 4)
        return nullptr;
    return v->buffer->data;
}

// The float view at idx (typed views have no children, so this is its own type).
static ko_buffer_view *float_view_at(lua_State *L, int idx) {
    return (ko_buffer_view *)ko_check_metatable_id_no_err(L, KO_F32_VIEW_MT, idx);
}

// True when the views at -2 and -1 are the quad's: float views of one sprite buffer
// whose bytes are still the quad (a script may have written into them).
static bool views_hold_quad(lua_State *L, const float q[QUAD_FLOATS]) {
    ko_buffer_view *v = float_view_at(L, -2), *u = float_view_at(L, -1);
    return v && u && v->buffer && u->buffer == v->buffer && v->buffer->data && v->buffer->size >= QUAD_BYTES &&
           memcmp(v->buffer->data, q, QUAD_BYTES) == 0;
}

static void remember_views(lua_State *L, int vi, int ui) {
    lua_pushvalue(L, vi);
    lua_rawseti(L, CTX, CTX_LAST_VERT);
    lua_pushvalue(L, ui);
    lua_rawseti(L, CTX, CTX_LAST_UV);
}

// Pushes the views of the quad from the cache; false (nothing pushed) when there are
// none, or when their bytes are no longer the quad (a script wrote into them).
static bool push_cached_views(lua_State *L, const float q[QUAD_FLOATS], double key) {
    lua_rawgeti(L, CTX, CTX_LAST_VERT);
    lua_rawgeti(L, CTX, CTX_LAST_UV);
    if (views_hold_quad(L, q)) return true;
    lua_pop(L, 2);
    lua_rawgeti(L, CTX, CTX_VERT_CACHE);
    lua_pushnumber(L, key);
    lua_rawget(L, -2);
    lua_rawgeti(L, CTX, CTX_UV_CACHE);
    lua_pushnumber(L, key);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    lua_remove(L, -3);
    // Only fill_views stores here, views of the sprite layout: their bytes decide.
    if (views_hold_quad(L, q)) {
        int top = lua_gettop(L);
        remember_views(L, top - 1, top);
        return true;
    }
    lua_pop(L, 2);
    return false;
}

// Writes the quad into the new views at vi and ui and keeps them in the cache.
static void fill_views(lua_State *L, int vi, int ui, const float q[QUAD_FLOATS], double key) {
    uint8_t *bytes = quad_bytes(L, vi, ui);
    if (!bytes) luaL_error(L, "expecting the views of a sprite buffer");
    memcpy(bytes, q, QUAD_BYTES);
    ((ko_buffer_view *)lua_touserdata(L, vi))->buffer->widen_dirty(0, QUAD_BYTES);
    int caches[2] = {CTX_VERT_CACHE, CTX_UV_CACHE}, views[2] = {vi, ui};
    for (int i = 0; i < 2; i++) {
        lua_rawgeti(L, CTX, caches[i]);
        lua_pushnumber(L, key);
        lua_pushvalue(L, views[i]);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }
    remember_views(L, vi, ui);
}

// Leaves the views to use at the top of the stack (vert, then uv) and returns 1; or
// returns 0 with nothing pushed when the box is not all numbers, -1 when no views of
// the quad are made yet. Views given at vi, ui (vi 0: none) are used as they are, or
// first filled with the quad when fill is set.
static int push_views(lua_State *L, int img, int halign, int valign, int vi, int ui, bool fill) {
    if (vi && !fill) {
        lua_pushvalue(L, vi);
        lua_pushvalue(L, ui);
        return 1;
    }
    sprite_box b;
    if (!read_box(L, img, &b)) return 0;
    float q[QUAD_FLOATS];
    sprite_quad(b, halign, valign, q);
    double key = quad_key(q);
    if (!vi) return push_cached_views(L, q, key) ? 1 : -1;
    fill_views(L, vi, ui, q, key);
    lua_pushvalue(L, vi);
    lua_pushvalue(L, ui);
    return 1;
}

// ---- the properties ----

// Getters run with the node and the key on the stack, setters with the value above.
static int push_field(lua_State *L, int field) {
    check_sprite_fields(L, 1);
    lua_rawgeti(L, -1, field);
    return 1;
}

static int get_source(lua_State *L, void *) { return push_field(L, FIELD_SOURCE); }
static int get_spec(lua_State *L, void *) { return push_field(L, FIELD_IMG); }

static int get_img_field(lua_State *L, const char *name) {
    push_field(L, FIELD_IMG);
    lua_getfield(L, -1, name);
    return 1;
}

static int get_width(lua_State *L, void *) { return get_img_field(L, "width"); }
static int get_height(lua_State *L, void *) { return get_img_field(L, "height"); }

static int get_color(lua_State *L, void *) {
    push_field(L, FIELD_BIND);
    lua_getfield(L, -1, "color");
    return 1;
}

static void push_own_bind(lua_State *L, int node, int fields);

static int set_color(lua_State *L, void *) {
    check_sprite_fields(L, 1);
    push_own_bind(L, 1, lua_gettop(L));
    lua_pushvalue(L, 3);
    lua_setfield(L, -2, "color");
    return 0;
}

// The script converts the source (its cache, ascii art, images, its errors) and comes
// back through retarget.
static int set_source(lua_State *L, void *) {
    push_field(L, FIELD_CONTEXT);
    lua_rawgeti(L, -1, CTX_SET_SOURCE);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 3);
    lua_call(L, 2, 0);
    return 0;
}

static const ko_property source_prop = {get_source, set_source};
static const ko_property color_prop = {get_color, set_color};
static const ko_property width_prop = {get_width, nullptr};
static const ko_property height_prop = {get_height, nullptr};
static const ko_property spec_prop = {get_spec, nullptr};

#define NUM_PROPS 5
static const char *const prop_names[NUM_PROPS] = {"source", "color", "width", "height", "spec"};
static const ko_property *const sprite_props[NUM_PROPS] = {&source_prop, &color_prop, &width_prop, &height_prop,
                                                           &spec_prop};

// ---- building ----

static int align_code(lua_State *L, int idx, int max) {
    int isnum = 0;
    lua_Integer v = ko_to_integerx(L, idx, &isnum);
    return isnum && v >= 0 && v <= max ? (int)v : 0;
}

// The tag and the parameter names are interned with the first sprite, as scripts that
// make none would not have them.
static void intern_names(lua_State *L, int ctx) {
    lua_rawgeti(L, ctx, CTX_TAG);
    bool done = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (done) return;
    for (int i = 0; i < 4; i++) {
        lua_rawgeti(L, ctx, CTX_NAMES + i);
        lua_pushinteger(L, ko_lookup_param_name(L, -1));
        lua_rawseti(L, ctx, CTX_SLOTS + i);
        lua_pop(L, 1);
    }
    lua_pushliteral(L, "sprite");
    lua_pushinteger(L, ko_lookup_tag(L, -1));
    lua_rawseti(L, ctx, CTX_TAG);
    lua_pop(L, 1);
}

static void push_ctx(lua_State *L) {
    lua_pushlightuserdata(L, (void *)&ctx_magic);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Pushes program ^ bind ^ draw over the values at the given (absolute) stack indexes:
// the program, the two views, the texture (nil: no entry, as the table {vert, uv, tex,
// color} would have) and the tint. Raises on a value of the wrong kind.
static ko_program_node *push_chain(lua_State *L, int ctx, int program, int vert, int uv, int tex, int tint,
                                   ko_bind_node **bind_out) {
    int names = lua_gettop(L) + 1;
    for (int i = 0; i < 4; i++) lua_rawgeti(L, ctx, CTX_NAMES + i);
    int slots[4];
    intern_names(L, ctx);
    for (int i = 0; i < 4; i++) slots[i] = ctx_int(L, ctx, CTX_SLOTS + i);
    ko_program *prog = (ko_program *)ko_check_metatable_id(L, KO_PROGRAM_MT, program);
    int name_idx[4] = {names, names + 1, names + 2, names + 3};
    int value_idx[4] = {vert, uv, tex, tint};
    int count = 4;
    if (lua_isnil(L, tex)) {
        slots[2] = slots[3];
        name_idx[2] = name_idx[3];
        value_idx[2] = value_idx[3];
        count = 3;
    }
    ko_bind_node *bind = ko_push_bind_node(L, count, slots, name_idx, value_idx);
    int bind_idx = lua_gettop(L);

    ko_draw_node *draw = ko_new_object<ko_draw_node>(L, KO_DRAW_NODE_MT);
    int draw_idx = lua_gettop(L);
    draw->tags.push_back(L, KO_TAG_DRAW);
    lua_rawgeti(L, ctx, CTX_INDICES);
    draw->elements = (ko_buffer_view *)lua_touserdata(L, -1);
    draw->index_type = KO_ELEMENT_INDEX_16;
    draw->elements_ref = draw->ref(L, -1);
    if (draw->elements->buffer && !draw->elements->buffer->elembuf) draw->elements->buffer->create_elembuf(L);
    lua_pop(L, 1);
    bind->append_child(L, draw_idx, draw);

    ko_program_node *pn = ko_new_object<ko_program_node>(L, KO_PROGRAM_NODE_MT);
    pn->tags.push_back(L, KO_TAG_USE_PROGRAM);
    pn->program = prog;
    pn->program_ref = pn->ref(L, program);
    pn->append_child(L, bind_idx, bind);
    lua_replace(L, names);
    lua_settop(L, names);
    *bind_out = bind;
    return pn;
}

// What makes sprites share a chain: the same program, views, texture and tint.
struct chain_key {
    const void *program, *vert, *uv, *tex;
    double tint[4];
};

// Makes the cache key of the chain over these values; false when they are not of the
// kinds sharing takes (the chain is then made as it always was).
// The views are push_views' own; a program that is none is never a key of the cache,
// as push_chain raises on it before anything is kept.
static bool make_chain_key(lua_State *L, int program, int vert, int uv, int tex, int tint, chain_key *k) {
    if (ko_get_type(L, tint) != KO_VEC4_MT) return false;
    if (!lua_isnil(L, tex) && !ko_check_metatable_id_no_err(L, KO_TEXTURE2D_MT, tex)) return false;
    memset(k, 0, sizeof(*k));
    k->program = lua_touserdata(L, program);
    k->vert = lua_touserdata(L, vert);
    k->uv = lua_touserdata(L, uv);
    k->tex = lua_isnil(L, tex) ? nullptr : lua_touserdata(L, tex);
    memcpy(k->tint, lua_touserdata(L, tint), sizeof(k->tint));
    return true;
}

// Pushes the shared chain over these values, made and kept when there is none yet, or
// returns null (nothing pushed) when they cannot share one.
static ko_program_node *push_shared_chain(lua_State *L, int ctx, int program, int vert, int uv, int tex, int tint,
                                          ko_bind_node **bind_out) {
    chain_key k;
    if (!make_chain_key(L, program, vert, uv, tex, tint, &k)) return nullptr;
    // The key names the values by address, which a new value can take once the old
    // one is gone: the last chain holds its values, so its key still names them.
    lua_rawgeti(L, ctx, CTX_LAST_CHAIN_KEY);
    size_t len = 0;
    const char *last = lua_tolstring(L, -1, &len);
    if (last && len == sizeof(k) && memcmp(last, &k, sizeof(k)) == 0) {
        lua_rawgeti(L, ctx, CTX_LAST_CHAIN);
        ko_program_node *pn = (ko_program_node *)ko_check_metatable_id_no_err(L, KO_PROGRAM_NODE_MT, -1);
        if (pn) {
            lua_replace(L, -2);
            *bind_out = (ko_bind_node *)pn->children.items[0].child;
            return pn;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushlstring(L, (const char *)&k, sizeof(k));
    int key = lua_gettop(L);
    lua_rawgeti(L, ctx, CTX_CHAINS);
    int cache = key + 1;
    lua_pushvalue(L, key);
    lua_rawget(L, cache);
    // Only the lines below store here: program nodes of shared chains.
    ko_program_node *pn = (ko_program_node *)lua_touserdata(L, -1);
    if (pn) {
        *bind_out = (ko_bind_node *)pn->children.items[0].child;
    } else {
        lua_pop(L, 1);
        pn = push_chain(L, ctx, program, vert, uv, tex, tint, bind_out);
        pn->flags |= KO_NODE_SHARED;
        (*bind_out)->flags |= KO_NODE_SHARED;
        (*bind_out)->children.items[0].child->flags |= KO_NODE_SHARED;
        lua_pushvalue(L, key);
        lua_pushvalue(L, -2);
        lua_rawset(L, cache);
    }
    lua_pushvalue(L, key);
    lua_rawseti(L, ctx, CTX_LAST_CHAIN_KEY);
    lua_pushvalue(L, -1);
    lua_rawseti(L, ctx, CTX_LAST_CHAIN);
    lua_replace(L, key);
    lua_settop(L, key);
    return pn;
}

// Pushes what the sprite bind node b holds for vert, uv, tex or color (k = 0 to 3), nil
// for no entry.
static void push_bind_entry(lua_State *L, int ctx, ko_bind_node *b, int k) {
    int slot = ctx_int(L, ctx, CTX_SLOTS + k);
    int e = 0;
    while (e < b->count && b->names[e] != slot) e++;
    if (e == b->count) lua_pushnil(L);
    else if (k == 3) push_program_param_value(L, b->values[e]);
    else b->pushref(L, b->refs[e]);
}

// Pushes a chain of its own made over the values of the chain whose top is pn.
static ko_program_node *push_chain_copy(lua_State *L, int ctx, ko_program_node *pn, ko_bind_node **bind_out) {
    int base = lua_gettop(L);
    ko_bind_node *b = (ko_bind_node *)pn->children.items[0].child;
    pn->pushref(L, pn->program_ref);
    for (int k = 0; k < 4; k++) push_bind_entry(L, ctx, b, k);
    ko_program_node *copy = push_chain(L, ctx, base + 1, base + 2, base + 3, base + 4, base + 5, bind_out);
    lua_replace(L, base + 1);
    lua_settop(L, base + 1);
    return copy;
}

// Points the sprite fields at fields (an absolute index) to the chain at the top of the
// stack whose bind node is bind.
static void set_chain_fields(lua_State *L, int fields, ko_bind_node *bind) {
    lua_pushvalue(L, -1);
    lua_rawseti(L, fields, FIELD_CHAIN);
    bind->push(L);
    lua_rawseti(L, fields, FIELD_BIND);
}

ko_scene_node *ko_unshare_child(lua_State *L, ko_scene_node *parent, int i) {
    int base = lua_gettop(L);
    ko_program_node *shared = (ko_program_node *)parent->children.items[i].child;
    shared->push(L);  // kept while its place is taken
    push_ctx(L);
    int ctx = lua_gettop(L);
    ko_bind_node *bind;
    ko_program_node *copy = push_chain_copy(L, ctx, shared, &bind);
    parent->set_child_at(L, i, -1, copy);
    parent->push(L);
    if (push_sprite_fields(L, lua_gettop(L))) {
        int fields = lua_gettop(L);
        lua_rawgeti(L, fields, FIELD_CHAIN);
        bool same = lua_touserdata(L, -1) == (void *)shared;
        lua_pop(L, 1);
        if (same) {
            lua_pushvalue(L, ctx + 1);
            set_chain_fields(L, fields, bind);
        }
    }
    lua_settop(L, base);
    return copy;
}

// Pushes the bind node of the sprite at node (fields: its field table) to write into:
// a shared one is made the sprite's own first.
static void push_own_bind(lua_State *L, int node, int fields) {
    lua_rawgeti(L, fields, FIELD_CHAIN);
    ko_program_node *chain = (ko_program_node *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    if (chain && (chain->flags & KO_NODE_SHARED)) {
        ko_scene_node *s = (ko_scene_node *)lua_touserdata(L, node);
        int i = s->find_child(chain);
        if (i >= 0) {
            ko_unshare_child(L, s, i);
        } else {
            // The script took the chain away: nothing draws what is written, but it must
            // not reach the other sprites.
            push_ctx(L);
            ko_bind_node *bind;
            push_chain_copy(L, lua_gettop(L), chain, &bind);
            set_chain_fields(L, fields, bind);
            lua_pop(L, 2);
        }
    }
    lua_rawgeti(L, fields, FIELD_BIND);
}

// new_sprite(source, img, color, halign, valign, premult, program [, vert, uv, fill]):
// the sprite node; nil when img's box is not all numbers and false when its quad has no
// views yet (both only without views given). With views, fill writes the quad into them
// and keeps them for the sprites to come; without fill they are used as they are (and
// the sprite's nodes are its own).
static int l_new_sprite(lua_State *L) {
    lua_settop(L, 10);
    const int source = 1, img = 2, color = 3, premult = 6, program = 7;
    int halign = align_code(L, 4, 2), valign = align_code(L, 5, 2);
    bool given = !lua_isnil(L, 8);
    bool fill = lua_toboolean(L, 10) != 0;
    int got = push_views(L, img, halign, valign, given ? 8 : 0, 9, fill);
    if (got <= 0) {
        if (got == 0) lua_pushnil(L);
        else lua_pushboolean(L, 0);
        return 1;
    }
    int vert = lua_gettop(L) - 1, uv = vert + 1;
    lua_rawgeti(L, CTX, CTX_TEXTURE_KEY);
    lua_gettable(L, img);
    int tex = lua_gettop(L);
    int tint = lua_toboolean(L, color) ? color : 0;
    if (!tint) {
        lua_rawgeti(L, CTX, CTX_WHITE);
        tint = lua_gettop(L);
    }
    int ctx = CTX;
    ko_bind_node *bind = nullptr;
    ko_program_node *pn = nullptr;
    if (!given || fill) pn = push_shared_chain(L, ctx, program, vert, uv, tex, tint, &bind);
    if (!pn) pn = push_chain(L, ctx, program, vert, uv, tex, tint, &bind);
    int pn_idx = lua_gettop(L);

    ko_blend_node *node = ko_new_object<ko_blend_node>(L, KO_BLEND_MT);
    int node_idx = lua_gettop(L);
    node->tags.push_back(L, KO_TAG_BLEND);
    node->mode = lua_toboolean(L, premult) ? KO_BLEND_MODE_PREMULT : KO_BLEND_MODE_ALPHA;
    // The field table in its final size: the state, the child and the tag storage; the
    // properties are in its metatable, which all sprites share.
    lua_createtable(L, NUM_STATE_FIELDS + 2, 0);
    int fields = lua_gettop(L);
    lua_rawgeti(L, CTX, CTX_PROPS_MT);
    lua_setmetatable(L, fields);
    lua_pushvalue(L, CTX);
    lua_rawseti(L, fields, FIELD_CONTEXT);
    lua_pushvalue(L, source);
    lua_rawseti(L, fields, FIELD_SOURCE);
    lua_pushvalue(L, img);
    lua_rawseti(L, fields, FIELD_IMG);
    lua_pushinteger(L, 4 * halign + valign);
    lua_rawseti(L, fields, FIELD_ALIGN);
    lua_pushvalue(L, pn_idx);
    set_chain_fields(L, fields, bind);
    lua_pop(L, 1);
    lua_pushvalue(L, fields);
    lua_setuservalue(L, node_idx);
    node->num_refs = NUM_STATE_FIELDS;
    node->append_child(L, pn_idx, pn);
    node->tags.push_back(L, (unsigned short)ctx_int(L, CTX, CTX_TAG));
    lua_settop(L, node_idx);
    return 1;
}

// For a sprite (at 1, its field table at fields) drawn by a shared chain: draws it with
// the shared chain of the new views and the texture of img (at 2), same program and
// tint, and returns true; false with nothing changed when it cannot (the sprite then
// takes nodes of its own, as before).
static bool to_shared_chain(lua_State *L, int fields, int vert, int uv) {
    lua_rawgeti(L, fields, FIELD_CHAIN);
    ko_program_node *chain = (ko_program_node *)ko_check_metatable_id_no_err(L, KO_PROGRAM_NODE_MT, -1);
    lua_pop(L, 1);
    if (!chain || !(chain->flags & KO_NODE_SHARED)) return false;
    ko_scene_node *s = (ko_scene_node *)lua_touserdata(L, 1);
    int at = s->find_child(chain);
    if (at < 0) return false;
    int base = lua_gettop(L);
    push_ctx(L);
    int ctx = base + 1;
    chain->pushref(L, chain->program_ref);
    lua_getfield(L, 2, "texture");
    push_bind_entry(L, ctx, (ko_bind_node *)chain->children.items[0].child, 3);
    ko_bind_node *nb;
    ko_program_node *np = push_shared_chain(L, ctx, base + 2, vert, uv, base + 3, base + 4, &nb);
    if (!np) {
        lua_settop(L, base);
        return false;
    }
    if (np != chain) {
        s->set_child_at(L, at, -1, np);
        set_chain_fields(L, fields, nb);
    }
    lua_settop(L, base);
    return true;
}

// retarget(node, img, source [, vert, uv, fill]): points the sprite at a new source:
// true when done; nil and the alignment codes (halign, valign) when img's box is not all
// numbers, false when its quad has no views yet (both only without views given).
static int l_retarget(lua_State *L) {
    lua_settop(L, 6);
    check_sprite_fields(L, 1);
    int fields = lua_gettop(L);
    lua_rawgeti(L, fields, FIELD_ALIGN);
    int align = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
    int halign = align / 4, valign = align % 4;
    bool given = !lua_isnil(L, 4);
    int got = push_views(L, 2, halign, valign, given ? 4 : 0, 5, lua_toboolean(L, 6) != 0);
    if (got <= 0) {
        if (got == 0) {
            lua_pushnil(L);
            lua_pushinteger(L, halign);
            lua_pushinteger(L, valign);
            return 3;
        }
        lua_pushboolean(L, 0);
        return 1;
    }
    int vert = lua_gettop(L) - 1, uv = vert + 1;
    if (!((!given || lua_toboolean(L, 6)) && to_shared_chain(L, fields, vert, uv))) {
        // In the script's order: the quad shows first, then the texture (which may
        // raise), then the node answers with the new source.
        push_own_bind(L, 1, fields);
        int bind = lua_gettop(L);
        lua_pushvalue(L, vert);
        lua_setfield(L, bind, "vert");
        lua_pushvalue(L, uv);
        lua_setfield(L, bind, "uv");
        lua_getfield(L, 2, "texture");
        lua_setfield(L, bind, "tex");
    }
    lua_pushvalue(L, 3);
    lua_rawseti(L, fields, FIELD_SOURCE);
    lua_pushvalue(L, 2);
    lua_rawseti(L, fields, FIELD_IMG);
    lua_pushboolean(L, 1);
    return 1;
}

// ---- setup ----

// ko._sprite_functions(set_source, indices): the builder and the retarget function of
// sprites whose source is written by the given function (node, value), drawn with the
// index view of one quad (16-bit indices).
static int l_sprite_functions(lua_State *L) {
    ko_check_nargs(L, 2);
    luaL_checktype(L, 1, LUA_TFUNCTION);
    ko_buffer_view *indices = ko_check_buffer_view(L, 2);
    if ((indices->type != KO_USHORT_ELEM && indices->type != KO_USHORT) || indices->stride != 2)
        return luaL_error(L, "expecting a 16-bit index view in position 2");
    lua_newtable(L);
    int ctx = lua_gettop(L);
    lua_pushlightuserdata(L, (void *)&ctx_magic);
    lua_rawseti(L, ctx, CTX_MAGIC);
    static const int weak_caches[] = {CTX_VERT_CACHE, CTX_UV_CACHE, CTX_CHAINS};
    for (int k : weak_caches) {
        lua_newtable(L);
        lua_newtable(L);
        lua_pushliteral(L, "v");
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
        lua_rawseti(L, ctx, k);
    }
    lua_pushvalue(L, 2);
    lua_rawseti(L, ctx, CTX_INDICES);
    double *white = ko_push_new_value(L, KO_VEC4_MT);
    for (int i = 0; i < 4; i++) white[i] = 1;
    lua_rawseti(L, ctx, CTX_WHITE);
    lua_pushvalue(L, 1);
    lua_rawseti(L, ctx, CTX_SET_SOURCE);
    static const char *const bound[] = {"vert", "uv", "tex", "color"};
    for (int i = 0; i < 4; i++) {
        lua_pushstring(L, bound[i]);
        lua_rawseti(L, ctx, CTX_NAMES + i);
    }
    lua_createtable(L, 0, NUM_PROPS);
    for (int i = 0; i < NUM_PROPS; i++) {
        lua_pushstring(L, prop_names[i]);
        lua_pushlightuserdata(L, (void *)sprite_props[i]);
        lua_rawset(L, -3);
    }
    lua_rawseti(L, ctx, CTX_PROPS_MT);
    for (int i = 0; i < NUM_BOX_KEYS; i++) {
        lua_pushstring(L, box_keys[i]);
        lua_rawseti(L, ctx, CTX_BOX_KEYS + i);
    }
    lua_pushliteral(L, "texture");
    lua_rawseti(L, ctx, CTX_TEXTURE_KEY);
    lua_pushlightuserdata(L, (void *)&ctx_magic);
    lua_pushvalue(L, ctx);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, ctx);
    lua_pushcclosure(L, l_new_sprite, 1);
    lua_pushvalue(L, ctx);
    lua_pushcclosure(L, l_retarget, 1);
    return 2;
}

void ko_open_sprite_module(lua_State *L) {
    for (const ko_property *p : sprite_props) ko_register_field_property(p, KO_BLEND_MT);
    static const luaL_Reg funcs[] = {
        {"_sprite_functions", l_sprite_functions},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
