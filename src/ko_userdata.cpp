#include "ko_userdata.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "ko_engine.h"
#include "ko_logging.h"

// Parent id of each metatable id (0 = none); a fixed table keeps type tests off Lua tables.
static int metatable_parents[KO_RESERVED_REFS_END];

// Every native property record, with the metatable ids it was registered in. A light
// userdata counts as a property only when it is one of these records and belongs to
// the object's own type: scripts can store any pointer (a buffer's dataptr, another
// type's record) in a field or a metatable, and calling through it would jump to an
// address the script chose.
struct property_owners {
    uint64_t ids[2];  // bit i: registered in metatable i (ids stay below 128)
};
static_assert(KO_RESERVED_REFS_END <= 128, "property owner bits cover every metatable id");

static std::unordered_map<const void *, property_owners> &registered_properties() {
    static std::unordered_map<const void *, property_owners> records;
    return records;
}

// The last record found to belong to a type: a loop setting one property of many
// objects asks the same question each time. Records and their owner bits are never
// removed, so a yes stays a yes.
static const void *last_owned_property = nullptr;
static int last_owner_id = 0;

static bool property_belongs_to(const void *p, int id) {
    if (p == last_owned_property && id == last_owner_id) return true;
    auto &records = registered_properties();
    auto it = records.find(p);
    if (it == records.end()) return false;
    for (int cur = id; cur > 0 && cur < KO_RESERVED_REFS_END; cur = metatable_parents[cur]) {
        if (it->second.ids[cur >> 6] & (1ull << (cur & 63))) {
            last_owned_property = p;
            last_owner_id = id;
            return true;
        }
    }
    return false;
}

// The id a metatable was registered under is kept in its entry 2 as well as its entry
// 1 (which typed views rewrite to the view id they report). The metatables are
// reachable (through _metatable_registry) and scripts can write those entries, so an
// entry proves nothing alone: the id counts only when the registry slot of that id
// holds this very table. Returns the registered id of the table at idx, or 0.
//
// Every method call and property access asks this, so tables found registered are
// remembered by address. A registered table stays anchored in its state's registry
// for the state's life, so no other table can take its address meanwhile; the state
// is part of the key (two live states have two registries), and registering clears
// the memory, which a new state at an old state's addresses always does first.
struct known_metatable {
    const void *table;
    const void *registry;
    int id;
};
static known_metatable known_metatables[64];

static void forget_known_metatables() {
    for (known_metatable &k : known_metatables) k = {nullptr, nullptr, 0};
}

static inline known_metatable &known_slot(const void *table) {
    return known_metatables[((uintptr_t)table >> 6) & 63];
}

// The id of a table remembered as registered in this state, or -1 when it is not
// remembered (which proves nothing: ask engine_id_in).
static inline int known_id(lua_State *L, const void *table) {
    const known_metatable &k = known_slot(table);
    if (k.table == table && k.registry == lua_topointer(L, LUA_REGISTRYINDEX)) return k.id;
    return -1;
}

static int engine_id_in(lua_State *L, int idx) {
    idx = ko_absindex(L, idx);
    const void *table = lua_topointer(L, idx);
    int known = table ? known_id(L, table) : -1;
    if (known >= 0) return known;
    lua_rawgeti(L, idx, 2);
    int64_t id = 0;
    if (lua_type(L, -1) != LUA_TNUMBER || !ko_number_to_int64(lua_tonumber(L, -1), &id)) id = 0;
    lua_pop(L, 1);
    if (id < 21 || id >= KO_RESERVED_REFS_END) return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, (int)id);
    bool registered = lua_rawequal(L, -1, idx) != 0;
    lua_pop(L, 1);
    if (!registered) return 0;
    known_slot(table) = {table, lua_topointer(L, LUA_REGISTRYINDEX), (int)id};
    return (int)id;
}

// The engine types whose records are plain (no ko_nonatomic_userdata in front): the
// value types, vbo and rand. The field functions are reachable as fields and can be
// handed any userdata, so these must not be read as a base record.
static bool has_base_record(int id) {
    return id > 0 && !(id >= KO_VEC2_MT && id <= KO_QUAT_MT) && id != KO_VBO_MT && id != KO_RAND_MT;
}

// ---- the userdata push without a lookup ----

#if defined(KO_LUAJIT)
// LuaJIT (GC64): lua_State.top at byte 40, 8-byte tagged values, 48-byte userdata header.
static const size_t UDATA_HEADER = 48;
static const size_t STATE_TOP_OFFSET = 40;
void lua_unsafe_pushuserdata(lua_State *L, void *p) {
    lua_pushnil(L);  // reserves and checks the slot
    uint64_t *slot = *(uint64_t **)((char *)L + STATE_TOP_OFFSET) - 1;
    *slot = ((uint64_t)(~12u) << 47) | (uint64_t)((char *)p - UDATA_HEADER);
}
#else
// Lua 5.1 and 5.2 (64-bit): lua_State.top at byte 16, 16-byte values, 40-byte header.
static const size_t UDATA_HEADER = 40;
static const size_t STATE_TOP_OFFSET = 16;
#if KO_LUA_52_API
static const int UDATA_TAG = 7 | (1 << 6);  // LUA_TUSERDATA with the collectable bit
#else
static const int UDATA_TAG = 7;
#endif
struct raw_tvalue {
    void *gc;
    int tt;
};
void lua_unsafe_pushuserdata(lua_State *L, void *p) {
    lua_pushnil(L);
    raw_tvalue *slot = *(raw_tvalue **)((char *)L + STATE_TOP_OFFSET) - 1;
    slot->gc = (char *)p - UDATA_HEADER;
    slot->tt = UDATA_TAG;
}
#endif

// Where a full userdata's header holds its metatable, found at start-up; -1 when it
// was not found (metatables are then asked for through the API). Type tests run on
// every method call and property access, and the API's way is half a dozen calls.
static int udata_metatable_at = -1;

static inline const void *udata_metatable(const void *p) {
    const void *mt;
    memcpy(&mt, (const char *)p - UDATA_HEADER + udata_metatable_at, sizeof(mt));
    return mt;
}

// The one word of the header that follows every change of the metatable: two
// userdata with two tables, one without and then with one, one that loses its own.
static int find_udata_metatable(lua_State *L) {
    int base = lua_gettop(L);
    void *u[3];
    for (int i = 0; i < 3; i++) u[i] = lua_newuserdata(L, 16);
    lua_newtable(L);
    lua_newtable(L);
    const void *m1 = lua_topointer(L, base + 4), *m2 = lua_topointer(L, base + 5);
    lua_pushvalue(L, base + 4);
    lua_setmetatable(L, base + 1);
    lua_pushvalue(L, base + 5);
    lua_setmetatable(L, base + 2);
    int found = -1;
    for (int at = 0; found < 0 && at + (int)sizeof(void *) <= (int)UDATA_HEADER; at += 4) {
        udata_metatable_at = at;
        if (udata_metatable(u[0]) != m1 || udata_metatable(u[1]) != m2 || udata_metatable(u[2]) != nullptr)
            continue;
        lua_pushvalue(L, base + 5);
        lua_setmetatable(L, base + 3);
        lua_pushnil(L);
        lua_setmetatable(L, base + 1);
        bool follows = udata_metatable(u[2]) == m2 && udata_metatable(u[0]) == nullptr;
        // Back as they were for the next place tried.
        lua_pushvalue(L, base + 4);
        lua_setmetatable(L, base + 1);
        lua_pushnil(L);
        lua_setmetatable(L, base + 3);
        if (follows) found = at;
    }
    lua_settop(L, base);
    return found;
}

void ko_verify_unsafe_pushuserdata(lua_State *L) {
    void *p = lua_newuserdata(L, 16);
    lua_unsafe_pushuserdata(L, p);
    bool same = lua_type(L, -1) == LUA_TUSERDATA && lua_rawequal(L, -1, -2) && lua_touserdata(L, -1) == p;
    lua_pop(L, 2);
    if (!same)
        ko_abort("Internal Error: this Lua VM's userdata layout does not match the engine's build "
                 "(direct userdata push disagrees with lua_newuserdata)");
    udata_metatable_at = -1;
    if (!getenv("KO_API_TYPE_TESTS")) udata_metatable_at = find_udata_metatable(L);
}

bool ko_fast_type_tests() { return udata_metatable_at >= 0; }

// ---- the base record ----

void ko_nonatomic_userdata::push(lua_State *L) { lua_unsafe_pushuserdata(L, this); }

// A scene of many nodes over one subtree gives each parent a field table holding only
// that child. Such one-ref tables are shared: the last two used are remembered (weakly,
// both the value and its table) under this key of the registry, slots 1-2 and 3-4.
static const char shared_fields_key = 0;

// The memo's values by address, which tells most misses without reading the memo. A
// match is a hint only (a new value can take the address of a collected one): the
// memo's own entry confirms it.
struct shared_fields_shadow {
    const void *registry;
    const void *values[2];
    int last;  // the entry used last
};
static shared_fields_shadow shadow;

static void push_shared_fields_memo(lua_State *L) {
    lua_pushlightuserdata(L, (void *)&shared_fields_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

static void new_shared_fields_memo(lua_State *L) {
    lua_pushlightuserdata(L, (void *)&shared_fields_key);
    lua_createtable(L, 4, 0);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    shadow = {lua_topointer(L, LUA_REGISTRYINDEX), {nullptr, nullptr}, 0};
}

// Pushes a one-ref field table holding the value at idx (an absolute index), shared
// when the memo has one for it.
static void push_one_ref_table(lua_State *L, int idx) {
    const void *registry = lua_topointer(L, LUA_REGISTRYINDEX);
    if (shadow.registry != registry) shadow = {registry, {nullptr, nullptr}, 0};
    const void *value = lua_topointer(L, idx);
    push_shared_fields_memo(L);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_createtable(L, 2, 0);
        lua_pushvalue(L, idx);
        lua_rawseti(L, -2, 1);
        return;
    }
    int memo = lua_gettop(L);
    for (int e = 0; e < 2; e++) {
        if (!value || shadow.values[e] != value) continue;
        lua_rawgeti(L, memo, 2 * e + 1);
        bool same = lua_rawequal(L, -1, idx);
        lua_pop(L, 1);
        if (!same) continue;
        lua_rawgeti(L, memo, 2 * e + 2);
        if (lua_istable(L, -1)) {
            shadow.last = e;
            lua_remove(L, memo);
            return;
        }
        lua_pop(L, 1);
    }
    lua_createtable(L, 2, 0);
    lua_pushvalue(L, idx);
    lua_rawseti(L, -2, 1);
    // The new value replaces the entry used less recently: a subtree under every other
    // parent made keeps its entry.
    int e = shadow.last == 0 ? 1 : 0;
    shadow.last = e;
    shadow.values[e] = value;
    lua_pushvalue(L, idx);
    lua_rawseti(L, memo, 2 * e + 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, memo, 2 * e + 2);
    lua_remove(L, memo);
}

void ko_nonatomic_userdata::pushuservalue(lua_State *L) {
    if (num_refs == -1) {
        push(L);
        // Room for the first refs up front: most objects hold one or two (a scene
        // node its child), and the table then needs no growth on the first ref.
        lua_createtable(L, 2, 0);
        lua_setuservalue(L, -2);
        lua_getuservalue(L, -1);
        lua_remove(L, -2);
        num_refs = 0;
        return;
    }
    push(L);
    lua_getuservalue(L, -1);
    if (freelist == KO_SHARED_FIELDS) {
        lua_createtable(L, 2, 0);
        lua_rawgeti(L, -2, 1);
        lua_rawseti(L, -2, 1);
        lua_replace(L, -2);
        lua_pushvalue(L, -1);
        lua_setuservalue(L, -3);
        freelist = 0;
    }
    lua_remove(L, -2);
}

int ko_nonatomic_userdata::ref(lua_State *L, int idx) {
    idx = ko_absindex(L, idx);
    if (num_refs == -1 && lua_type(L, idx) == LUA_TUSERDATA) {
        push(L);
        push_one_ref_table(L, idx);
        lua_setuservalue(L, -2);
        lua_pop(L, 1);
        num_refs = 1;
        freelist = KO_SHARED_FIELDS;
        return 1;
    }
    pushuservalue(L);
    int slot;
    if (freelist != 0) {
        slot = freelist;
        lua_rawgeti(L, -1, slot);
        freelist = (int)ko_to_integer(L, -1);
        lua_pop(L, 1);
    } else {
        slot = num_refs + 1;
    }
    num_refs++;
    lua_pushvalue(L, idx);
    lua_rawseti(L, -2, slot);
    lua_pop(L, 1);
    return slot;
}

void ko_nonatomic_userdata::unref(lua_State *L, int r) {
    if (r <= 0) return;
    pushuservalue(L);
    lua_pushinteger(L, freelist);
    lua_rawseti(L, -2, r);
    lua_pop(L, 1);
    freelist = r;
}

void ko_nonatomic_userdata::reref(lua_State *L, int r, int idx) {
    idx = ko_absindex(L, idx);
    pushuservalue(L);
    lua_pushvalue(L, idx);
    lua_rawseti(L, -2, r);
    lua_pop(L, 1);
}

void ko_nonatomic_userdata::pushref(lua_State *L, int r) {
    if (r == LUA_NOREF || num_refs == -1) {
        lua_pushnil(L);
        return;
    }
    // A read: a shared table stays shared.
    push(L);
    lua_getuservalue(L, -1);
    lua_rawgeti(L, -1, r);
    lua_replace(L, -3);
    lua_pop(L, 1);
}

// ---- metatables and type tests ----

void *ko_set_metatable(lua_State *L, void *obj, int id) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, id);
    lua_setmetatable(L, -2);
    return obj;
}

void ko_push_metatable(lua_State *L, int id) { lua_rawgeti(L, LUA_REGISTRYINDEX, id); }

void ko_register_metatable(lua_State *L, const char *name, int id, int parent_id) {
    forget_known_metatables();
    int mt = lua_gettop(L);
    lua_pushinteger(L, id);
    lua_rawseti(L, mt, 1);
    lua_pushinteger(L, id);
    lua_rawseti(L, mt, 2);
    lua_pushstring(L, name);
    lua_setfield(L, mt, "tname");
    if (parent_id > 0) {
        metatable_parents[id] = parent_id;
        lua_rawgeti(L, LUA_REGISTRYINDEX, parent_id);
        if (!lua_istable(L, -1)) ko_abort("attempt to register metatable %s before parent", name);
        int parent = lua_gettop(L);
        lua_pushvalue(L, parent);
        lua_setfield(L, mt, "_parent_mt");
        lua_pushnil(L);
        while (lua_next(L, parent)) {
            lua_pushvalue(L, -2);
            lua_rawget(L, mt);
            bool absent = lua_isnil(L, -1);
            lua_pop(L, 1);
            if (absent) {
                lua_pushvalue(L, -2);
                lua_insert(L, -2);
                lua_rawset(L, mt);
            } else {
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    // The properties this table holds, its own and those copied from the parent, are
    // now known to belong to id.
    auto &records = registered_properties();
    lua_pushnil(L);
    while (lua_next(L, mt)) {
        if (lua_islightuserdata(L, -1)) {
            auto it = records.find(lua_touserdata(L, -1));
            if (it != records.end()) it->second.ids[id >> 6] |= 1ull << (id & 63);
        }
        lua_pop(L, 1);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_METATABLE_REGISTRY_REF);
    lua_pushstring(L, name);
    lua_pushvalue(L, mt);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    lua_rawseti(L, LUA_REGISTRYINDEX, id);
}

static int metatable_id_of(lua_State *L, int idx) {
    if (!lua_getmetatable(L, idx)) return -1;
    int id = engine_id_in(L, lua_gettop(L));
    lua_pop(L, 1);
    return id;
}

// metatable_id_of for the full userdata at idx whose block is p: read from its header
// when the table is one known by address.
static int udata_metatable_id(lua_State *L, int idx, const void *p) {
    if (udata_metatable_at >= 0) {
        const void *mt = udata_metatable(p);
        if (!mt) return -1;
        int id = known_id(L, mt);
        if (id >= 0) return id;
    }
    return metatable_id_of(L, idx);
}

int ko_get_type(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    if (t != LUA_TUSERDATA) return t;
    int id = udata_metatable_id(L, idx, lua_touserdata(L, idx));
    // Every typed view reports the one view type.
    if (id >= KO_F32_VIEW_MT && id <= KO_U32E_VIEW_MT) id = KO_VIEW_MT;
    return id > 0 ? id : t;
}

const char *ko_get_typename(lua_State *L, int type) {
    if (type <= 8) return lua_typename(L, type);
    lua_rawgeti(L, LUA_REGISTRYINDEX, type);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return "unregistered metatable";
    }
    lua_getfield(L, -1, "tname");
    // The metatable is anchored in the registry, so the name outlives the pop.
    const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "missing tname";
    lua_pop(L, 2);
    return name;
}

void *ko_check_metatable_id_no_err(lua_State *L, int id, int idx) {
    // Null for everything but a full userdata: a light one can carry an engine
    // metatable (through debug.setmetatable) but is never an engine object.
    void *p = lua_touserdata(L, idx);
    if (!p || lua_type(L, idx) != LUA_TUSERDATA) return nullptr;
    int cur = udata_metatable_id(L, idx, p);
    while (cur >= 21 && cur < KO_RESERVED_REFS_END) {
        if (cur == id) return p;
        cur = metatable_parents[cur];
    }
    return nullptr;
}

void *ko_check_metatable_id(lua_State *L, int id, int idx) {
    idx = ko_absindex(L, idx);
    void *obj = ko_check_metatable_id_no_err(L, id, idx);
    if (obj) return obj;
    const char *expected;
    lua_rawgeti(L, LUA_REGISTRYINDEX, id);
    if (!lua_istable(L, -1)) {
        expected = "<missing mt entry>";
    } else {
        lua_getfield(L, -1, "tname");
        expected = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "<missing mt tname entry>";
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    const char *got;
    if (lua_type(L, idx) == LUA_TUSERDATA && lua_getmetatable(L, idx)) {
        lua_getfield(L, -1, "tname");
        got = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "userdata";
        lua_pop(L, 2);
    } else {
        got = luaL_typename(L, idx);
    }
    return (void *)(intptr_t)luaL_error(L, "expecting a value of type '%s' at position %d (got '%s')", expected,
                                        idx, got);
}

void ko_register_property(lua_State *L, const char *name, const ko_property *prop) {
    if (!prop->getter) ko_abort("property getter for '%s' is NULL", name);
    registered_properties().emplace(prop, property_owners{{0, 0}});
    lua_pushlightuserdata(L, (void *)prop);
    lua_setfield(L, -2, name);
}

void ko_register_field_property(const ko_property *prop, int id) {
    if (!prop->getter) ko_abort("property getter is NULL");
    auto &owners = registered_properties()[prop];
    owners.ids[id >> 6] |= 1ull << (id & 63);
}

// ---- fields and properties ----

// Custom properties written in Lua keep their functions under these keys; a NUL
// lead byte keeps them apart from script names, and they work for any name length.
static void push_getter_key(lua_State *L, int name_idx) {
    lua_pushliteral(L, "\0get:");
    lua_pushvalue(L, name_idx);
    lua_concat(L, 2);
}

static void push_setter_key(lua_State *L, int name_idx) {
    lua_pushliteral(L, "\0set:");
    lua_pushvalue(L, name_idx);
    lua_concat(L, 2);
}

// Calls the property found at the top of the stack, looked up in table tbl, for an
// object of engine type id; replaces everything above tbl's level with the one result.
// A pointer that is no property of that type is an ordinary value.
static int index_property(lua_State *L, int tbl, int id) {
    void *p = lua_touserdata(L, -1);
    void *obj = lua_touserdata(L, 1);
    if (p) {
        if (!property_belongs_to(p, id)) return 1;
        ko_property *prop = (ko_property *)p;
        lua_settop(L, 2);
        prop->getter(L, obj);
        return 1;
    }
    push_getter_key(L, 2);
    lua_rawget(L, tbl);
    if (lua_isfunction(L, -1)) {
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
    }
    return 1;
}

// Objects of one kind made in numbers (sprites) keep the native properties they all
// have in their field table's metatable, not in every field table: pushes the one named
// by the key (stack index 2) and returns true, or pushes nothing and returns false.
static bool push_shared_property(lua_State *L, int fields) {
    if (!lua_getmetatable(L, fields)) return false;
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_touserdata(L, -1) && lua_islightuserdata(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

int ko_default_index_func(lua_State *L) {
    if (lua_gettop(L) != 2) lua_settop(L, 2);
    // Only names are fields: integer keys would reach the metatable's id or the
    // reference slots of the field table.
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    // The function is reachable as obj.__index, so anything can come as the object:
    // only a full userdata of an engine type has the record read below.
    if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return 0;
    int mt = lua_gettop(L);
    int id = engine_id_in(L, mt);
    if (!has_base_record(id)) return 0;
    lua_pushvalue(L, 2);
    lua_rawget(L, mt);
    int t = lua_type(L, -1);
    if (t == LUA_TLIGHTUSERDATA) return index_property(L, mt, id);
    if (t != LUA_TNIL) return 1;
    lua_pop(L, 1);
    ko_nonatomic_userdata *obj = (ko_nonatomic_userdata *)lua_touserdata(L, 1);
    if (obj->num_refs == -1) return 0;
    lua_getuservalue(L, 1);
    if (!lua_istable(L, -1)) return 0;
    int fields = lua_gettop(L);
    lua_pushvalue(L, 2);
    lua_rawget(L, fields);
    if (lua_islightuserdata(L, -1)) return index_property(L, fields, id);
    if (lua_isnil(L, -1) && push_shared_property(L, fields)) return index_property(L, fields, id);
    return 1;
}

static int readonly_error(lua_State *L) {
    return luaL_error(L, "field '%s' is readonly", lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "<unknown>");
}

static int set_field_error(lua_State *L) {
    const char *key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "<unknown>";
    return luaL_error(L, "attempt set field '%s' to value of type %s", key, ko_get_typename(L, ko_get_type(L, 3)));
}

// The property p (null for a custom one) was found in table tbl: run its setter.
static int newindex_property(lua_State *L, int tbl, void *p) {
    void *obj = lua_touserdata(L, 1);
    if (p) {
        ko_property *prop = (ko_property *)p;
        if (!prop->setter) return readonly_error(L);
        lua_settop(L, 3);
        prop->setter(L, obj);
        return 0;
    }
    push_setter_key(L, 2);
    lua_rawget(L, tbl);
    if (!lua_isfunction(L, -1)) return readonly_error(L);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 3);
    lua_call(L, 2, 0);
    return 0;
}

int ko_default_newindex_func(lua_State *L) {
    if (lua_gettop(L) != 3) lua_settop(L, 3);
    // Integer keys would land on the reference slots that keep children alive.
    if (lua_type(L, 2) != LUA_TSTRING) return set_field_error(L);
    if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return set_field_error(L);
    const int mt = 4;
    int id = engine_id_in(L, mt);
    if (!has_base_record(id)) return set_field_error(L);
    lua_pushvalue(L, 2);
    lua_rawget(L, mt);
    int t = lua_type(L, -1);
    if (t == LUA_TLIGHTUSERDATA) {
        void *p = lua_touserdata(L, -1);
        if (!p || property_belongs_to(p, id)) return newindex_property(L, mt, p);
    }
    if (t != LUA_TNIL) return set_field_error(L);
    lua_pop(L, 1);
    ko_nonatomic_userdata *obj = (ko_nonatomic_userdata *)lua_touserdata(L, 1);
    obj->pushuservalue(L);
    int fields = lua_gettop(L);
    lua_pushvalue(L, 2);
    lua_rawget(L, fields);
    if (lua_type(L, -1) == LUA_TLIGHTUSERDATA) {
        void *p = lua_touserdata(L, -1);
        if (!p || property_belongs_to(p, id)) return newindex_property(L, fields, p);
    }
    if (lua_isnil(L, -1) && push_shared_property(L, fields)) {
        void *p = lua_touserdata(L, -1);
        if (property_belongs_to(p, id)) return newindex_property(L, fields, p);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    size_t len;
    const char *key = lua_tolstring(L, 2, &len);
    if (lua_isfunction(L, 3) && len > 4 && (memcmp(key, "get_", 4) == 0 || memcmp(key, "set_", 4) == 0)) {
        lua_pushlstring(L, key + 4, len - 4);
        int name = lua_gettop(L);
        lua_pushvalue(L, name);
        lua_pushlightuserdata(L, nullptr);
        lua_rawset(L, fields);
        if (key[0] == 'g') push_getter_key(L, name);
        else push_setter_key(L, name);
        lua_pushvalue(L, 3);
        lua_rawset(L, fields);
        lua_pop(L, 1);
    }
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_rawset(L, fields);
    return 0;
}

void ko_set_default_index_func(lua_State *L) {
    lua_pushcfunction(L, ko_default_index_func);
    lua_setfield(L, -2, "__index");
}

void ko_set_default_newindex_func(lua_State *L) {
    lua_pushcfunction(L, ko_default_newindex_func);
    lua_setfield(L, -2, "__newindex");
}

// ---- script functions ----

static int l_getter_key(lua_State *L) {
    ko_check_nargs(L, 1);
    luaL_checkstring(L, 1);
    push_getter_key(L, 1);
    return 1;
}

static int l_setter_key(lua_State *L) {
    ko_check_nargs(L, 1);
    luaL_checkstring(L, 1);
    push_setter_key(L, 1);
    return 1;
}

static int l_custom_property_marker(lua_State *L) {
    lua_pushlightuserdata(L, nullptr);
    return 1;
}

static int l_setmetatable(lua_State *L) {
    ko_check_nargs(L, 2);
    lua_settop(L, 2);
    if (!lua_istable(L, 2) && !lua_isnil(L, 2)) return luaL_typerror(L, 2, "nil or table");
    // An engine metatable on a userdata of another layout would make every method read
    // that userdata as a record it is not; a userdata keeps its engine type.
    if (lua_type(L, 1) == LUA_TUSERDATA) {
        int from = metatable_id_of(L, 1);
        int to = lua_istable(L, 2) ? engine_id_in(L, 2) : 0;
        if ((from > 0 ? from : 0) != to) return luaL_error(L, "cannot change the engine type of a userdata");
    }
    lua_setmetatable(L, 1);
    return 0;
}

void ko_open_userdata_module(lua_State *L) {
    new_shared_fields_memo(L);
    static const luaL_Reg funcs[] = {
        {"_getter_key", l_getter_key},
        {"_setter_key", l_setter_key},
        {"_custom_property_marker", l_custom_property_marker},
        {"_setmetatable", l_setmetatable},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
