// Wavefront OBJ models (v, vn, vt and triangular f lines) turned into one interleaved,
// non-indexed vertex buffer of 32-bit floats.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ko_lua.h"

struct ko_obj_mesh {
    float *data;           // malloc'd, stride x 3 x faces bytes
    int32_t size;          // bytes
    int32_t stride;        // bytes per vertex record
    int32_t normal_offset;    // -1 when the records have no normal
    int32_t texcoord_offset;  // -1 when the records have no texture coordinates
};

// Parses len bytes of text (no terminator needed; a NUL byte ends the text early).
// name is only used in messages; warnings go to the log. On success fills mesh and
// returns true; on failure returns false, has released everything it allocated and
// leaves a malloc'd message in *error.
bool ko_parse_obj(lua_State *L, const char *name, const char *text, size_t len, ko_obj_mesh *mesh, char **error);

// The position just after the next newline, or end when the text ends first.
const char *ko_obj_skip_line(const char *p, const char *end);

void ko_open_model_module(lua_State *L);
