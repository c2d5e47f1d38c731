// The one render state of a frame traversal: the fixed-function records (wanted and
// last sent), the parameter-name slots, render passes and pass filter nodes.
#pragma once
#include <climits>
#include <cstdint>

#include "ko_gl.h"
#include "ko_lua.h"
#include "ko_scene.h"

struct ko_render_state;
struct ko_program;
struct ko_buffer_view;
struct ko_texture2d;
struct ko_merge_run;
struct ko_draw_node;

// ---- fixed-function records ----
// Each has its defaults, set (one argument per field), restore and bind: bind pushes
// the record as the active copy, sending only what differs from the bound copy
// unless forced, and updates the bound copy.

struct ko_viewport_state {
    int32_t x, y, width, height;

    ko_viewport_state() : x(0), y(0), width(0), height(0) {}
    void set(int x_, int y_, int width_, int height_) {
        x = x_;
        y = y_;
        width = width_;
        height = height_;
    }
    void restore(const ko_viewport_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

struct ko_scissor_test_state {
    bool enabled;
    int32_t x, y, width, height;

    ko_scissor_test_state() : enabled(false), x(0), y(0), width(0), height(0) {}
    void set(bool enabled_, int x_, int y_, int width_, int height_) {
        enabled = enabled_;
        x = x_;
        y = y_;
        width = width_;
        height = height_;
    }
    void restore(const ko_scissor_test_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

struct ko_color_mask_state {
    bool red, green, blue, alpha;

    ko_color_mask_state() : red(true), green(true), blue(true), alpha(true) {}
    void set(bool r, bool g, bool b, bool a) {
        red = r;
        green = g;
        blue = b;
        alpha = a;
    }
    void restore(const ko_color_mask_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

struct ko_depth_test_state {
    bool enabled;
    bool mask;
    ko_depth_func func;

    ko_depth_test_state() : enabled(false), mask(false), func(KO_DEPTH_FUNC_ALWAYS) {}
    void set(bool enabled_, bool mask_, ko_depth_func func_) {
        enabled = enabled_;
        mask = mask_;
        func = func_;
    }
    void restore(const ko_depth_test_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

struct ko_stencil_test_state {
    bool enabled;
    int32_t ref;
    uint32_t read_mask;
    uint32_t write_mask;
    ko_stencil_func func_front;
    ko_stencil_op op_fail_front, op_zfail_front, op_zpass_front;
    ko_stencil_func func_back;
    ko_stencil_op op_fail_back, op_zfail_back, op_zpass_back;

    ko_stencil_test_state()
        : enabled(false),
          ref(0),
          read_mask(255),
          write_mask(255),
          func_front(KO_STENCIL_FUNC_ALWAYS),
          op_fail_front(KO_STENCIL_OP_KEEP),
          op_zfail_front(KO_STENCIL_OP_KEEP),
          op_zpass_front(KO_STENCIL_OP_KEEP),
          func_back(KO_STENCIL_FUNC_ALWAYS),
          op_fail_back(KO_STENCIL_OP_KEEP),
          op_zfail_back(KO_STENCIL_OP_KEEP),
          op_zpass_back(KO_STENCIL_OP_KEEP) {}
    void set(bool enabled_, int ref_, uint32_t read_mask_, uint32_t write_mask_, ko_stencil_func func_front_,
             ko_stencil_op op_fail_front_, ko_stencil_op op_zfail_front_, ko_stencil_op op_zpass_front_,
             ko_stencil_func func_back_, ko_stencil_op op_fail_back_, ko_stencil_op op_zfail_back_,
             ko_stencil_op op_zpass_back_) {
        enabled = enabled_;
        ref = ref_;
        read_mask = read_mask_;
        write_mask = write_mask_;
        func_front = func_front_;
        op_fail_front = op_fail_front_;
        op_zfail_front = op_zfail_front_;
        op_zpass_front = op_zpass_front_;
        func_back = func_back_;
        op_fail_back = op_fail_back_;
        op_zfail_back = op_zfail_back_;
        op_zpass_back = op_zpass_back_;
    }
    void restore(const ko_stencil_test_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

struct ko_cull_face_state {
    bool enabled;
    ko_cull_face_side side;

    ko_cull_face_state() : enabled(false), side(KO_CULL_FACE_BACK) {}
    void set(bool enabled_, ko_cull_face_side side_) {
        enabled = enabled_;
        side = side_;
    }
    void restore(const ko_cull_face_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

enum ko_blend_mode : int {
    KO_BLEND_MODE_OFF = 0,
    KO_BLEND_MODE_ALPHA = 1,
    KO_BLEND_MODE_PREMULT = 2,
    KO_BLEND_MODE_ADD = 3,
    KO_BLEND_MODE_SUBTRACT = 4,
    KO_BLEND_MODE_ADD_ALPHA = 5,
    KO_BLEND_MODE_SUBTRACT_ALPHA = 6,
    KO_BLEND_MODE_MULTIPLY = 7,
    KO_BLEND_MODE_INVERT = 8,
};

struct ko_blend_state {
    bool enabled;
    ko_blend_equation equation_rgb, equation_alpha;
    ko_blend_sfactor sfactor_rgb;
    ko_blend_dfactor dfactor_rgb;
    ko_blend_sfactor sfactor_alpha;
    ko_blend_dfactor dfactor_alpha;
    float constant_color[4];

    ko_blend_state()
        : enabled(false),
          equation_rgb(KO_BLEND_ADD),
          equation_alpha(KO_BLEND_ADD),
          sfactor_rgb(KO_BLEND_SFACTOR_SRC_ALPHA),
          dfactor_rgb(KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA),
          sfactor_alpha(KO_BLEND_SFACTOR_SRC_ALPHA),
          dfactor_alpha(KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA),
          constant_color{1, 1, 1, 1} {}
    void set(bool enabled_, ko_blend_equation equation_rgb_, ko_blend_equation equation_alpha_,
             ko_blend_sfactor sfactor_rgb_, ko_blend_dfactor dfactor_rgb_, ko_blend_sfactor sfactor_alpha_,
             ko_blend_dfactor dfactor_alpha_, float r, float g, float b, float a) {
        enabled = enabled_;
        equation_rgb = equation_rgb_;
        equation_alpha = equation_alpha_;
        sfactor_rgb = sfactor_rgb_;
        dfactor_rgb = dfactor_rgb_;
        sfactor_alpha = sfactor_alpha_;
        dfactor_alpha = dfactor_alpha_;
        constant_color[0] = r;
        constant_color[1] = g;
        constant_color[2] = b;
        constant_color[3] = a;
    }
    // A mode above the last leaves the record as it is.
    void set_mode(ko_blend_mode mode);
    void restore(const ko_blend_state *s) { *this = *s; }
    void bind(ko_render_state *rs, bool force);
};

// ---- parameter-name slots ----

enum ko_program_param_client_type : int32_t {
    KO_PARAM_FLOAT = 0,
    KO_PARAM_VEC2 = 1,
    KO_PARAM_VEC3 = 2,
    KO_PARAM_VEC4 = 3,
    KO_PARAM_MAT2 = 4,
    KO_PARAM_MAT3 = 5,
    KO_PARAM_MAT4 = 6,
    KO_PARAM_ARRAY = 7,
    KO_PARAM_TEXTURE2D = 8,
    KO_PARAM_UNSET = 9,
};

// The value a parameter name holds: a type tag, then numbers as doubles (matrices
// column by column), an attribute view, or a texture with its unit.
struct ko_program_param_value {
    ko_program_param_client_type type;
    union {
        double numbers[16];
        ko_buffer_view *view;
        struct {
            int unit;  // -1 until a bind node assigns one
            ko_texture2d *texture;
        } tex;
    };
};

struct ko_program_param_name_slot {
    ko_program_param_value value;
    const char *name;  // kept alive by the name table in registry slot 20
    // Changes with every write of value (ko_render_state::slot_written), so a program
    // can tell that the uniform it sent last is still what the slot holds.
    uint64_t version;
};

// ---- the render state ----

struct ko_render_state {
    uint32_t pass;
    uint32_t next_pass;
    uint32_t pass_mask;
    ko_viewport_state bound_viewport, active_viewport;
    ko_scissor_test_state bound_scissor, active_scissor;
    ko_color_mask_state bound_color_mask, active_color_mask;
    ko_depth_test_state bound_depth_test, active_depth_test;
    ko_stencil_test_state bound_stencil_test, active_stencil_test;
    ko_cull_face_state bound_cull_face, active_cull_face;
    ko_blend_state bound_blend, active_blend;
    // True while every bound_ record above matches its active_ one, so a draw can skip
    // comparing them; whatever writes an active_ or bound_ record clears it.
    bool fixed_state_in_sync;
    uint64_t slot_writes;  // never wraps in practice: 64 bits of writes
    // Counts every write of a slot other than "MV" and of the fixed-function records:
    // unchanged between two draws, they saw the same state but for MV.
    uint64_t state_changes;
    int32_t max_draw_array_size;
    int32_t num_enabled_vaas;
    uint32_t bound_program_id;
    ko_program *active_program;
    int32_t param_name_slots_capacity;
    ko_program_param_name_slot *param_name_slots;
    int32_t next_texture_unit;
    int32_t modelview_param;
    int32_t projection_param;
    int32_t render_count;
    // Consecutive draws that can share one call are gathered here (ko_draw_merge.cpp).
    bool merge_enabled;
    ko_merge_run *merge;

    ko_render_state();
    void fixed_state_changed() {
        fixed_state_in_sync = false;
        state_changes++;
    }
    // Whatever writes a slot's value calls this afterwards.
    void slot_written(ko_program_param_name_slot *slot) {
        slot->version = ++slot_writes;
        if (slot - param_name_slots != modelview_param) state_changes++;
    }

    // Draws one render target: resets the state, clears, sets "P" and "MV", and
    // renders every root once per render pass it asks for.
    void do_render(ko_scene_node **roots, int num_roots, uint32_t framebuffer, bool clear, double clear_r,
                   double clear_g, double clear_b, double clear_a, int stencil_clear_value, int viewport_x,
                   int viewport_y, int viewport_width, int viewport_height, int target_width, int target_height,
                   const double *projection, bool has_depth_buffer);

    // Pushes what a draw needs: the fixed-function records, the active program, its
    // parameters and attribute arrays. False means skip the draw (a parameter that
    // could not be bound has logged why; without an active program nothing binds).
    bool update_state();
    void bind_fixed_function_state();
    void bind_active_program();
    // Binds every parameter of the active program, attributes first; stops at the
    // first that cannot be bound. Leaves max_draw_array_size at the smallest view.
    bool bind_active_program_params();
    // Enables attribute arrays 0 .. n-1 and disables the rest, at the edge only.
    void enable_vaas(int n);

    // The checks every draw shares: points need gl_PointSize, optional validation.
    bool validate_active_program(ko_draw_mode mode);
    // Checked draws: nothing reaches the graphics layer that the bound arrays cannot
    // serve; every refusal is a once-only warning.
    void draw_arrays(ko_draw_mode mode, int first, int count);
    void draw_elements(ko_draw_mode mode, int first, int count, ko_buffer_view *elements,
                       ko_element_index_type type);
};

extern ko_render_state *ko_global_render_state;

// Takes the draw into the open merged run (opening one when needed); false when it must
// be drawn alone, after ko_end_merge_run.
bool ko_merge_draw(ko_render_state *rs, ko_draw_node *d);
// Sends the open run, if any, as one draw.
void ko_end_merge_run(ko_render_state *rs);
// Many sprites share one chain of state nodes above one draw (blend, program, bind):
// rendered again with nothing changed around it but "MV", the chain would only add
// its draw again. head is the chain's top node, blend_mode the mode of a blend node
// just above it (-1 for none). KO_MERGE_MARK is taken first in that node's render;
// ko_merge_note_chain after it remembers the chain when its render added just one
// draw to the open run; ko_merge_repeat adds that draw again, through today's MV,
// when that is all rendering the node would do, and returns false otherwise.
struct ko_merge_mark {
    uint64_t takes;
    const char *stack;  // the node's frame: the chain drew from no deeper than this
};
uint64_t ko_merge_takes(const ko_render_state *rs);
#define KO_MERGE_MARK(rs) (ko_merge_mark{ko_merge_takes(rs), KO_STACK_HERE()})
void ko_merge_note_chain(ko_render_state *rs, ko_scene_node *head, int blend_mode, ko_merge_mark before);
bool ko_merge_repeat(ko_render_state *rs, const ko_scene_node *head, int blend_mode, ko_merge_mark here);
void ko_free_merge_run(ko_render_state *rs);

// Interns the parameter name (a string) at stack index idx and returns its slot
// index, growing the slot array when needed. Indexes live as long as the engine.
int ko_lookup_param_name(lua_State *L, int idx);

struct ko_pass_filter_node : ko_scene_node {
    uint32_t passes;  // bit n-1 for pass n

    ko_pass_filter_node() : passes(0) {}
    void render(ko_render_state *rs) override;
};

#define KO_DRAW_MODE_ENUM 110

// Issues one draw of its primitive; never renders children.
struct ko_draw_node : ko_scene_node {
    int32_t first;  // 0-based
    int32_t count;  // INT_MAX: as many as available
    ko_draw_mode primitive;
    ko_element_index_type index_type;
    ko_buffer_view *elements;  // null: a non-indexed draw
    int32_t elements_ref;

    ko_draw_node()
        : first(0),
          count(INT_MAX),
          primitive(KO_DRAW_TRIANGLES),
          index_type(KO_ELEMENT_INDEX_16),
          elements(nullptr),
          elements_ref(-2) {}
    void render(ko_render_state *rs) override;
};

void ko_open_renderer_module(lua_State *L);
