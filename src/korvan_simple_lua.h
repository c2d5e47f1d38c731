/* Registers native functions of an application that embeds the engine as fields of
   the script table ko, without the Lua API. Call it on the thread that runs scripts,
   while an engine runs; a later engine (a restart) starts without the functions. */
#ifndef KORVAN_SIMPLE_LUA_H
#define KORVAN_SIMPLE_LUA_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KO_SIMPLE_LUA_STRING = 0,
    KO_SIMPLE_LUA_NUMBER = 1,
    KO_SIMPLE_LUA_BOOLEAN = 2,
    KO_SIMPLE_LUA_NIL = 3,
};

typedef struct ko_simple_lua_value {
    int type; /* one of the KO_SIMPLE_LUA_ values */
    union {
        const char *string; /* zero-terminated; an argument's text lives only during the call */
        double number;
        bool boolean;
    } value;
} ko_simple_lua_value;

/* At most 20 arguments arrive; any later ones are dropped. */
#define KO_SIMPLE_LUA_MAX_ARGS 20

typedef ko_simple_lua_value (*ko_simple_lua_function)(int count, ko_simple_lua_value *args);

void ko_simple_lua_register_function(const char *name, ko_simple_lua_function fn);

#ifdef __cplusplus
}
#endif

#endif
