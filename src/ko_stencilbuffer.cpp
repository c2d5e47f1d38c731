/*
 * Implements the scene node that applies a stencil configuration to its subtree, and its Lua
 * interface. A script passes a settings table to the constructor or assigns properties later; both
 * routes end in the same node fields, which render copies into the render state. The eight
 * enumerated settings are addressed by their index in one table, shared by constructor and
 * properties. The module's open function registers the constructor, the enums and the properties.
 */
#include "ko_stencilbuffer.h"

#include <cstdint>
#include <cstring>

#include "ko_modules.h"

void ko_stencil_test_node::render(ko_render_state *rs) {
    // The previous state is kept in a local copy, so nested stencil nodes each put back what their
    // parent had set. The inner node replaces the whole configuration rather than merging with the
    // outer one.
    ko_stencil_test_state saved = rs->active_stencil_test;
    rs->active_stencil_test.set(enabled, ref, read_mask, write_mask, func_front, op_fail_front, op_zfail_front,
                                op_zpass_front, func_back, op_fail_back, op_zfail_back, op_zpass_back);
    // Reported after the change here and again after the restore, so that the render state learns
    // of both: the children draw with this node's settings and later siblings with the earlier
    // ones.
    rs->fixed_state_changed();
    render_children(rs);
    rs->active_stencil_test.restore(&saved);
    rs->fixed_state_changed();
}

// The enumerated settings in property order, for the constructor table and the
// properties alike.
struct enum_field {
    const char *name;
    int enum_id;
};

// The position of an entry is its field index. It must agree with the cases in get_field and
// set_field and with the template arguments in enum_props; moving a row alone would make a name
// read and write another setting.
static const enum_field enum_fields[] = {
    {"func_front", KO_STENCIL_FUNC_ENUM}, {"op_fail_front", KO_STENCIL_OP_ENUM},
    {"op_zfail_front", KO_STENCIL_OP_ENUM}, {"op_zpass_front", KO_STENCIL_OP_ENUM},
    {"func_back", KO_STENCIL_FUNC_ENUM},  {"op_fail_back", KO_STENCIL_OP_ENUM},
    {"op_zfail_back", KO_STENCIL_OP_ENUM},  {"op_zpass_back", KO_STENCIL_OP_ENUM},
};
#define NUM_ENUM_FIELDS (int)(sizeof(enum_fields) / sizeof(enum_fields[0]))

static int get_field(const ko_stencil_test_node *n, int field) {
    switch (field) {
        case 0: return n->func_front;
        case 1: return n->op_fail_front;
        case 2: return n->op_zfail_front;
        case 3: return n->op_zpass_front;
        case 4: return n->func_back;
        case 5: return n->op_fail_back;
        case 6: return n->op_zfail_back;
        default: return n->op_zpass_back;
    }
}

// The casts do no checking: v is expected to be a value that ko_get_enum_raw returned for the enum
// of this same field.
static void set_field(ko_stencil_test_node *n, int field, int v) {
    switch (field) {
        case 0: n->func_front = (ko_stencil_func)v; break;
        case 1: n->op_fail_front = (ko_stencil_op)v; break;
        case 2: n->op_zfail_front = (ko_stencil_op)v; break;
        case 3: n->op_zpass_front = (ko_stencil_op)v; break;
        case 4: n->func_back = (ko_stencil_func)v; break;
        case 5: n->op_fail_back = (ko_stencil_op)v; break;
        case 6: n->op_zfail_back = (ko_stencil_op)v; break;
        default: n->op_zpass_back = (ko_stencil_op)v; break;
    }
}

static int find_enum_field(const char *name) {
    for (int i = 0; i < NUM_ENUM_FIELDS; i++)
        if (strcmp(enum_fields[i].name, name) == 0) return i;
    return -1;
}

// Numbers are checked as given, before they are narrowed, and shown as given: a mask
// is any 32-bit pattern, signed (-1 for all bits) or unsigned.
static int32_t check_ref(lua_State *L, int64_t ref, int idx, bool in_byte) {
    // The constructor asks for the byte range, so 256 is an error there, while the ref property
    // accepts 256 or -1 as any other 32-bit signed value.
    bool ok = in_byte ? ref >= 0 && ref <= 255 : ref >= INT32_MIN && ref <= INT32_MAX;
    if (!ok) luaL_error(L, "invalid ref value %f", (double)lua_tonumber(L, idx));
    return (int32_t)ref;
}

static uint32_t check_mask(lua_State *L, int64_t mask, int idx, const char *name) {
    // Accepts -2147483648 to 4294967295. The cast then wraps negatives: -1 and 4294967295 both
    // become 0xFFFFFFFF, and -256 becomes 0xFFFFFF00.
    if (mask < INT32_MIN || mask > (int64_t)UINT32_MAX)
        luaL_error(L, "invalid %s value %f", name, (double)lua_tonumber(L, idx));
    return (uint32_t)mask;
}

// One key of the settings table; the key is at kidx and its value at vidx.
static void apply_setting(lua_State *L, ko_stencil_test_node *n, int kidx, int vidx) {
    // luaL_checkstring also takes a number and turns the stack slot into a string, so a key of 1
    // ends as the unrecognised setting '1'. A key of another type raises an error.
    const char *key = luaL_checkstring(L, kidx);
    if (strcmp(key, "enabled") == 0) {
        // Lua truth applies: 0 and the empty string enable the test, only false and nil disable
        // it.
        n->enabled = lua_toboolean(L, vidx) != 0;
    } else if (strcmp(key, "ref") == 0) {
        n->ref = check_ref(L, ko_check_int64(L, vidx), vidx, true);
    } else if (strcmp(key, "read_mask") == 0) {
        n->read_mask = check_mask(L, ko_check_int64(L, vidx), vidx, "read_mask");
    } else if (strcmp(key, "write_mask") == 0) {
        n->write_mask = check_mask(L, ko_check_int64(L, vidx), vidx, "write_mask");
    } else if (int f = find_enum_field(key); f >= 0) {
        set_field(n, f, ko_get_enum_raw(L, enum_fields[f].enum_id, vidx));
    } else {
        luaL_error(L, "unrecognised stencil setting: '%s'", key);
    }
}

// Builds a node from its defaults and overwrites the settings the table names. lua_next gives no
// fixed order, so no setting may depend on another having been applied first. An error in any
// entry abandons the call, and the script gets no node.
static int l_stencil_test(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_stencil_test_node *n = ko_new_object<ko_stencil_test_node>(L, KO_STENCIL_TEST_MT);
    n->tags.push_back(L, KO_TAG_STENCIL_TEST);
    int node = lua_gettop(L);
    if (!lua_istable(L, 1)) return luaL_error(L, "expecting a table in position 1");
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        // A copy of the key: converting a numeric key in place would derail lua_next.
        lua_pushvalue(L, -2);
        // The stack holds key, value, key copy from the bottom up, so the copy is at the top and
        // the value just below it. Popping two leaves the original key for the next lua_next.
        apply_setting(L, n, lua_gettop(L), lua_gettop(L) - 1);
        lua_pop(L, 2);
    }
    // Drops whatever lies above the node, leaving it on top as the single result.
    lua_settop(L, node);
    return 1;
}

// ---- properties ----

static ko_stencil_test_node *node_of(void *obj) { return (ko_stencil_test_node *)obj; }

static int get_enabled(lua_State *L, void *obj) {
    lua_pushboolean(L, node_of(obj)->enabled);
    return 1;
}
static int set_enabled(lua_State *L, void *obj) {
    // The property setters find the new value at stack index 3.
    node_of(obj)->enabled = lua_toboolean(L, 3) != 0;
    return 0;
}

// Properties convert like Lua does (0 for what is no number) and skip the 0 to 255
// check of ref, but not the 32-bit one.
static int64_t to_integer(lua_State *L, int idx) {
    // lua_isnumber also accepts numeric strings, so "12" gives 12, while nil, a table or "abc"
    // gives 0.
    if (!lua_isnumber(L, idx)) return 0;
    int64_t v;
    // luaL_error does not return, so v is set whenever the next line is reached.
    if (!ko_number_to_int64(lua_tonumber(L, idx), &v)) luaL_error(L, "number has no integer representation");
    return v;
}

static int get_ref(lua_State *L, void *obj) {
    lua_pushinteger(L, node_of(obj)->ref);
    return 1;
}
static int set_ref(lua_State *L, void *obj) {
    node_of(obj)->ref = check_ref(L, to_integer(L, 3), 3, false);
    return 0;
}
static int get_read_mask(lua_State *L, void *obj) {
    // The mask is stored unsigned, so with a 64-bit lua_Integer one assigned as -1 reads back as
    // 4294967295.
    lua_pushinteger(L, (lua_Integer)node_of(obj)->read_mask);
    return 1;
}
static int set_read_mask(lua_State *L, void *obj) {
    node_of(obj)->read_mask = check_mask(L, to_integer(L, 3), 3, "read_mask");
    return 0;
}
static int get_write_mask(lua_State *L, void *obj) {
    lua_pushinteger(L, (lua_Integer)node_of(obj)->write_mask);
    return 1;
}
static int set_write_mask(lua_State *L, void *obj) {
    node_of(obj)->write_mask = check_mask(L, to_integer(L, 3), 3, "write_mask");
    return 0;
}

// Property callbacks receive only the Lua state and the object, so the field index is compiled in:
// each instantiation is a separate function pointer for one row of enum_fields.
template <int field>
static int get_enum_field(lua_State *L, void *obj) {
    ko_push_enum_raw(L, enum_fields[field].enum_id, get_field(node_of(obj), field));
    return 1;
}
template <int field>
static int set_enum_field(lua_State *L, void *obj) {
    set_field(node_of(obj), field, ko_get_enum_raw(L, enum_fields[field].enum_id, 3));
    return 0;
}

void ko_open_stencilbuffer_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"stencil_test", l_stencil_test},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const ko_enum_value stencil_funcs[] = {
        {"never", KO_STENCIL_FUNC_NEVER},   {"always", KO_STENCIL_FUNC_ALWAYS}, {"equal", KO_STENCIL_FUNC_EQUAL},
        {"notequal", KO_STENCIL_FUNC_NOTEQUAL}, {"less", KO_STENCIL_FUNC_LESS}, {"lequal", KO_STENCIL_FUNC_LEQUAL},
        {"greater", KO_STENCIL_FUNC_GREATER}, {"gequal", KO_STENCIL_FUNC_GEQUAL}, {nullptr, 0},
    };
    ko_register_enum(L, KO_STENCIL_FUNC_ENUM, stencil_funcs);
    static const ko_enum_value stencil_ops[] = {
        {"keep", KO_STENCIL_OP_KEEP},         {"zero", KO_STENCIL_OP_ZERO},
        {"replace", KO_STENCIL_OP_REPLACE},   {"incr", KO_STENCIL_OP_INCR},
        {"decr", KO_STENCIL_OP_DECR},         {"invert", KO_STENCIL_OP_INVERT},
        {"incr_wrap", KO_STENCIL_OP_INCR_WRAP}, {"decr_wrap", KO_STENCIL_OP_DECR_WRAP},
        {nullptr, 0},
    };
    ko_register_enum(L, KO_STENCIL_OP_ENUM, stencil_ops);

    static const ko_property enabled_prop = {get_enabled, set_enabled};
    static const ko_property ref_prop = {get_ref, set_ref};
    static const ko_property read_mask_prop = {get_read_mask, set_read_mask};
    static const ko_property write_mask_prop = {get_write_mask, set_write_mask};
    // Entry i must use template argument i, because the loop below pairs it with the name in
    // enum_fields[i].
    static const ko_property enum_props[NUM_ENUM_FIELDS] = {
        {get_enum_field<0>, set_enum_field<0>}, {get_enum_field<1>, set_enum_field<1>},
        {get_enum_field<2>, set_enum_field<2>}, {get_enum_field<3>, set_enum_field<3>},
        {get_enum_field<4>, set_enum_field<4>}, {get_enum_field<5>, set_enum_field<5>},
        {get_enum_field<6>, set_enum_field<6>}, {get_enum_field<7>, set_enum_field<7>},
    };
    ko_new_node_metatable(L);
    ko_register_property(L, "enabled", &enabled_prop);
    ko_register_property(L, "ref", &ref_prop);
    ko_register_property(L, "read_mask", &read_mask_prop);
    ko_register_property(L, "write_mask", &write_mask_prop);
    for (int i = 0; i < NUM_ENUM_FIELDS; i++) ko_register_property(L, enum_fields[i].name, &enum_props[i]);
    ko_register_metatable(L, "stencil_test", KO_STENCIL_TEST_MT, KO_SCENE_NODE_MT);
}
