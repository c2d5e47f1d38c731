// Shader programs with parameters known by name only, the conversion of Lua values
// into parameter values, and the program, bind and read-uniform nodes.
#pragma once
#include <cstdint>

#include "ko_lua.h"
#include "ko_renderer.h"
#include "ko_scene.h"
#include "ko_userdata.h"

enum ko_program_param_type : int32_t {
    KO_FLOAT_UNIFORM = 0,
    KO_VEC2_UNIFORM = 1,
    KO_VEC3_UNIFORM = 2,
    KO_VEC4_UNIFORM = 3,
    KO_MAT2_UNIFORM = 4,
    KO_MAT3_UNIFORM = 5,
    KO_MAT4_UNIFORM = 6,
    KO_SAMPLER2D_UNIFORM = 7,
    KO_FLOAT_ATTRIBUTE = 8,
    KO_VEC2_ATTRIBUTE = 9,
    KO_VEC3_ATTRIBUTE = 10,
    KO_VEC4_ATTRIBUTE = 11,
};

struct ko_program_param {
    ko_program_param_type type;
    int32_t location;
    int32_t name;  // name-slot index
    // For a uniform: the version of the slot whose value it sent last (0: none yet).
    // Uniform values stay in their program, so an unchanged slot needs no resend.
    uint64_t sent_version;

    // Sends the value its name slot holds; false (after a once-only warning) when the
    // slot holds nothing or nothing that fits.
    bool bind(ko_render_state *rs);
};

// What a form of a merged program leaves out: positions arrive as vec2 (z 0, w 1), and
// the colour is one uniform instead of a vertex attribute.
#define KO_MERGED_POS2 1
#define KO_MERGED_UNIFORM_COLOR 2

struct ko_program : ko_nonatomic_userdata {
    unsigned int program_id;
    int32_t num_params;
    bool sets_point_size;      // the vertex source mentions gl_PointSize
    ko_program_param *params;  // attributes first, then uniforms; malloc'ed
    int32_t num_attributes;    // attribute locations are 0 .. num_attributes-1

    // A built-in program whose vertex stage the engine knows names the program that
    // draws a merged run of its draws (vertices already through MV); null otherwise.
    ko_program *merged;
    int32_t merged_ref;
    // The forms of the merged program by what a run can leave out (KO_MERGED_* bits):
    // [0] is merged itself; a form may be null.
    ko_program *merged_forms[4];
    // Indexes into params by role, -1 when the program has none.
    int8_t role_vert, role_uv, role_color_attr, role_mv, role_p, role_tex, role_color;

    ko_program()
        : program_id(0),
          num_params(0),
          sets_point_size(false),
          params(nullptr),
          num_attributes(0),
          merged(nullptr),
          merged_ref(-2),
          merged_forms{nullptr, nullptr, nullptr, nullptr},
          role_vert(-1),
          role_uv(-1),
          role_color_attr(-1),
          role_mv(-1),
          role_p(-1),
          role_tex(-1),
          role_color(-1) {}
};

const char *ko_program_param_type_name(int type);
// The display name of what a slot holds ("vec3", "array of dvec3", "freed buffer", ...).
const char *ko_program_param_client_type_name(const ko_program_param_value *value);
const char *ko_program_param_client_type_name(const ko_program_param_name_slot *slot);

// Converts the Lua value at value_idx into *value; name_idx is the parameter name (for
// the message). A texture or view is kept alive by a new reference slot of owner,
// returned in *ref_out (-2 for other values). Raises on a value of the wrong kind
// before anything changes.
void set_param_value(lua_State *L, ko_program_param_value *value, int value_idx, int name_idx, int *ref_out,
                     ko_nonatomic_userdata *owner);
void push_program_param_value(lua_State *L, const ko_program_param_value *value);

struct ko_program_node : ko_scene_node {
    ko_program *program;
    int32_t program_ref;

    ko_program_node() : program(nullptr), program_ref(-2) {}
    void render(ko_render_state *rs) override;
};

// One userdata holds the record, its arrays (names, refs, whether each entry has room
// for a matrix, pointers to the values) and the values: a value of up to four numbers
// (a view, a texture, a vector) takes a short entry, so a node's values share a few
// cache lines. An entry given a matrix later gets a whole value of its own.
struct ko_bind_node : ko_scene_node {
    int32_t count;
    int32_t *names;
    ko_program_param_value **values;  // a texture keeps unit -1 here
    int32_t *refs;
    uint8_t *whole;  // 1: the entry holds any value, 0: up to four numbers

    ko_bind_node() : count(0), names(nullptr), values(nullptr), refs(nullptr), whole(nullptr) {}
    void render(ko_render_state *rs) override;
};

// Pushes a bind node of count entries, as ko.bind makes of a table of them: entry i
// names the parameter of slot slots[i] (ko_lookup_param_name), whose name string is at
// stack index name_idx[i] and whose value is at value_idx[i] (absolute indexes). Raises
// on a value of the wrong kind.
ko_bind_node *ko_push_bind_node(lua_State *L, int count, const int *slots, const int *name_idx,
                                const int *value_idx);

struct ko_read_uniform_node : ko_scene_node {
    int32_t name;
    ko_program_param_value value;  // what the name held at the last render

    ko_read_uniform_node();
    void render(ko_render_state *rs) override;
};

void ko_open_program_module(lua_State *L);
