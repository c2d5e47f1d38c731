// The engine: one Lua state over the script allocator, with the registry slots,
// standard libraries, native modules and embedded scripts in place.
#pragma once
#include "ko_allocator.h"
#include "ko_lua.h"

// Registry slots 20..114 belong to the engine and are read by fixed number.
#define KO_RESERVED_REFS_START 20
#define KO_RESERVED_REFS_END 115
#define KO_PARAM_NAME_TABLE_REF 20
#define KO_TAG_TABLE_REF 21
#define KO_WINDOW_TABLE_REF 22
#define KO_REQUIRE_CACHE_REF 23
#define KO_ACTION_TABLE_REF 24
#define KO_METATABLE_REGISTRY_REF 25
#define KO_ROOT_AUDIO_NODE_REF 26
#define KO_BUFFER_ALLOCATOR_REF 27
#define KO_DEFAULT_RAND_REF 28
#define KO_TRACEBACK_FUNC_REF 114

struct ko_engine {
    ko_allocator *allocator;
    lua_State *L;
    bool light;
};

extern const char *ko_version;

ko_engine *ko_init_engine(bool light, int argc, char **argv);
void ko_destroy_engine(ko_engine *engine);
bool run_embedded_scripts(lua_State *L, bool light);
bool run_embedded_script(lua_State *L, const char *name);
