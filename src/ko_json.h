// JSON text to Lua values and back, for scripts (ko.parse_json, ko.to_json) and
// for native callers.
#pragma once
#include "ko_lua.h"

// Deeper input is refused: each level costs a native frame and Lua stack slots.
#define KO_JSON_MAX_DEPTH 1000

// Parses the zero-terminated text; pushes the value (1 returned) or nil and
// "line:column: reason" (2 returned). Raises only when memory runs out.
int ko_parse_json_text(lua_State *L, const char *text);
// Pushes the JSON text of the value at idx; raises "nesting too deep" past the bound.
int ko_push_json_text(lua_State *L, int idx);

// The text of a finite number that reads back as the same double: whole numbers
// below 2^63 in plain digits (-0 as "-0"), others in the fewest digits that round-trip,
// whatever the C locale. Writes at most 32 bytes, no terminating zero; returns the length.
int ko_exact_number_text(double v, char *out);
