/*
 * Turns trees of scene nodes into graphics calls while skipping calls that would change nothing.
 * do_render puts a target into a known state, clears it and renders the roots pass by pass; a draw
 * node met on the way joins a merged run or goes to draw_arrays or draw_elements. Both of these
 * run update_state first, which sends the fixed-function records, then the program, then its
 * parameters. The bound_ records copy what was last sent and the active_ records hold what is
 * wanted, so a graphics call made around them puts the two out of step. Parameter values sit in
 * slots of one global state, found by interned name, and the Lua functions build draw and pass
 * nodes.
 */
#include "ko_renderer.h"

#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_program.h"
#include "ko_vbo.h"
#include "ko_view.h"

// Created by ko_open_renderer_module; the name lookup and the Lua functions use it without a null
// check, so that module has to be opened before they run.
ko_render_state *ko_global_render_state = nullptr;

// The slot array starts at this size and doubles when a name's index no longer fits: index 32
// grows it to 64.
#define INITIAL_PARAM_NAME_SLOTS 32

// ---- records ----

void ko_viewport_state::bind(ko_render_state *rs, bool force) {
    // The copy in bound_viewport stands for what the context holds, so an equal record costs no
    // call. force is for moments when that copy cannot be relied on, such as the start of a
    // target.
    ko_viewport_state *b = &rs->bound_viewport;
    if (force || x != b->x || y != b->y || width != b->width || height != b->height) {
        ko_set_viewport(x, y, width, height);
        *b = *this;
    }
}

void ko_scissor_test_state::bind(ko_render_state *rs, bool force) {
    // The rectangle is not sent while the test is off, yet it is still copied. That is sound
    // because switching the test on makes enabled differ, which sends the rectangle along with it.
    ko_scissor_test_state *b = &rs->bound_scissor;
    if (force || enabled != b->enabled || x != b->x || y != b->y || width != b->width || height != b->height) {
        ko_set_scissor_test_enabled(enabled);
        if (enabled) ko_set_scissor(x, y, width, height);
        *b = *this;
    }
}

void ko_color_mask_state::bind(ko_render_state *rs, bool force) {
    // One call sets the four channels together, so a difference in one of them resends them all.
    ko_color_mask_state *b = &rs->bound_color_mask;
    if (force || red != b->red || green != b->green || blue != b->blue || alpha != b->alpha) {
        ko_set_framebuffer_color_mask(red, green, blue, alpha);
        *b = *this;
    }
}

void ko_depth_test_state::bind(ko_render_state *rs, bool force) {
    // The switch, the write mask and the function have separate calls, so each is compared and
    // copied by itself and a changed function costs one call.
    ko_depth_test_state *b = &rs->bound_depth_test;
    if (force || enabled != b->enabled) {
        ko_set_depth_test_enabled(enabled);
        b->enabled = enabled;
    }
    if (force || mask != b->mask) {
        ko_set_framebuffer_depth_mask(mask);
        b->mask = mask;
    }
    if (force || func != b->func) {
        ko_set_depth_func(func);
        b->func = func;
    }
}

void ko_stencil_test_state::bind(ko_render_state *rs, bool force) {
    // The comparisons are grouped as the calls are: one call takes the functions of both faces
    // with the shared reference and read mask, while the operations go out one face at a time.
    ko_stencil_test_state *b = &rs->bound_stencil_test;
    if (force || enabled != b->enabled) {
        ko_set_stencil_test_enabled(enabled);
        b->enabled = enabled;
    }
    if (force || func_front != b->func_front || func_back != b->func_back || ref != b->ref ||
        read_mask != b->read_mask) {
        ko_set_stencil_func(ref, read_mask, func_front, func_back);
        b->func_front = func_front;
        b->func_back = func_back;
        b->ref = ref;
        b->read_mask = read_mask;
    }
    if (force || op_fail_back != b->op_fail_back || op_zfail_back != b->op_zfail_back ||
        op_zpass_back != b->op_zpass_back) {
        ko_set_stencil_op(KO_STENCIL_FACE_BACK, op_fail_back, op_zfail_back, op_zpass_back);
        b->op_fail_back = op_fail_back;
        b->op_zfail_back = op_zfail_back;
        b->op_zpass_back = op_zpass_back;
    }
    if (force || op_fail_front != b->op_fail_front || op_zfail_front != b->op_zfail_front ||
        op_zpass_front != b->op_zpass_front) {
        ko_set_stencil_op(KO_STENCIL_FACE_FRONT, op_fail_front, op_zfail_front, op_zpass_front);
        b->op_fail_front = op_fail_front;
        b->op_zfail_front = op_zfail_front;
        b->op_zpass_front = op_zpass_front;
    }
    if (force || write_mask != b->write_mask) {
        ko_set_framebuffer_stencil_mask(write_mask);
        b->write_mask = write_mask;
    }
}

void ko_cull_face_state::bind(ko_render_state *rs, bool force) {
    // The side is sent even while culling is off, so enabling it later needs just the switch.
    ko_cull_face_state *b = &rs->bound_cull_face;
    if (force || enabled != b->enabled) {
        ko_set_cull_face_enabled(enabled);
        b->enabled = enabled;
    }
    if (force || side != b->side) {
        ko_set_cull_face_side(side);
        b->side = side;
    }
}

// Only a real order difference counts, so a NaN component never forces a resend.
static bool color_differs(float a, float b) { return a < b || a > b; }

void ko_blend_state::bind(ko_render_state *rs, bool force) {
    ko_blend_state *b = &rs->bound_blend;
    if (force || enabled != b->enabled) {
        ko_set_blend_enabled(enabled);
        b->enabled = enabled;
    }
    // The factors of a disabled record do not matter until it is enabled again.
    if (!force && !enabled) return;
    // The early return above leaves these copies as they were, so they still describe what was
    // really sent, and a record enabled later is compared with the true state.
    if (force || equation_rgb != b->equation_rgb || equation_alpha != b->equation_alpha) {
        ko_set_blend_equation(equation_rgb, equation_alpha);
        b->equation_rgb = equation_rgb;
        b->equation_alpha = equation_alpha;
    }
    if (force || sfactor_rgb != b->sfactor_rgb || dfactor_rgb != b->dfactor_rgb || sfactor_alpha != b->sfactor_alpha ||
        dfactor_alpha != b->dfactor_alpha) {
        ko_set_blend_func(sfactor_rgb, dfactor_rgb, sfactor_alpha, dfactor_alpha);
        b->sfactor_rgb = sfactor_rgb;
        b->dfactor_rgb = dfactor_rgb;
        b->sfactor_alpha = sfactor_alpha;
        b->dfactor_alpha = dfactor_alpha;
    }
    const float *c = constant_color;
    const float *bc = b->constant_color;
    if (force || color_differs(c[0], bc[0]) || color_differs(c[1], bc[1]) || color_differs(c[2], bc[2]) ||
        color_differs(c[3], bc[3])) {
        ko_set_blend_color(c[0], c[1], c[2], c[3]);
        memcpy(b->constant_color, c, sizeof(b->constant_color));
    }
}

// One equation and one pair of factors per mode; set_mode applies them to colour and alpha alike.
struct blend_mode_row {
    bool enabled;
    ko_blend_equation equation;
    ko_blend_sfactor sfactor;
    ko_blend_dfactor dfactor;
};

// Indexed directly by ko_blend_mode, so the rows must stay in the order of that enum's values. In
// the premult row, a source alpha of 0.25 gives source + 0.75 * destination.
static const blend_mode_row blend_modes[] = {
    {false, KO_BLEND_ADD, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA},  // off
    {true, KO_BLEND_ADD, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA},   // alpha
    {true, KO_BLEND_ADD, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA},         // premult
    {true, KO_BLEND_ADD, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE},                         // add
    {true, KO_BLEND_REVERSE_SUBTRACT, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE},            // subtract
    {true, KO_BLEND_ADD, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE},                   // add_alpha
    {true, KO_BLEND_REVERSE_SUBTRACT, KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE},      // subtract_alpha
    {true, KO_BLEND_ADD, KO_BLEND_SFACTOR_DST_COLOR, KO_BLEND_DFACTOR_ZERO},                  // multiply
    {true, KO_BLEND_SUBTRACT, KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE},                    // invert
};

void ko_blend_state::set_mode(ko_blend_mode mode) {
    // The cast turns a negative mode into a huge number, so one comparison rejects both ends. With
    // nine rows, modes 0 to 8 are accepted and any other leaves the record unchanged.
    if ((unsigned)mode >= sizeof(blend_modes) / sizeof(blend_modes[0])) return;
    const blend_mode_row &m = blend_modes[mode];
    set(m.enabled, m.equation, m.equation, m.sfactor, m.dfactor, m.sfactor, m.dfactor, 1, 1, 1, 1);
}

// ---- the render state ----

ko_render_state::ko_render_state()
    : pass(1),
      next_pass(1),
      pass_mask(1),
      fixed_state_in_sync(false),
      slot_writes(0),
      state_changes(0),
      max_draw_array_size(0),
      num_enabled_vaas(0),
      bound_program_id(0),
      active_program(nullptr),
      param_name_slots_capacity(0),
      param_name_slots(nullptr),
      next_texture_unit(0),
      modelview_param(-1),
      projection_param(-1),
      render_count(0),
      merge_enabled(true),
      merge(nullptr) {
    // Read once: merging off draws every node with its own call, for tests and debugging.
    const char *off = getenv("KO_NO_MERGE");
    // Unset, empty or exactly "0" leaves merging on; any other text, "00" included, turns it off.
    if (off && off[0] && strcmp(off, "0") != 0) merge_enabled = false;
}

// Fills in type and numbers but does not mark the slot as changed. The caller has to follow it
// with slot_written, or programs that sent the earlier value could take the slot for unchanged.
static void set_mat4(ko_program_param_name_slot *slot, const double *m) {
    slot->value.type = KO_PARAM_MAT4;
    memcpy(slot->value.numbers, m, sizeof(double) * 16);
}

// Renders the roots into one target. The order matters: write masks first, then the clears, then
// the matrices, then the traversal, and the program is unbound last.
void ko_render_state::do_render(ko_scene_node **roots, int num_roots, uint32_t framebuffer, bool clear,
                                double clear_r, double clear_g, double clear_b, double clear_a,
                                int stencil_clear_value, int viewport_x, int viewport_y, int viewport_width,
                                int viewport_height, int target_width, int target_height, const double *projection,
                                bool has_depth_buffer) {
    // Ends a run left over from earlier before the framebuffer changes, so its draws cannot land
    // in the new target.
    ko_end_merge_run(this);
    // A framebuffer of 0 binds nothing: rendering goes to whichever framebuffer is bound already.
    if (framebuffer != 0) ko_bind_framebuffer(framebuffer);
    fixed_state_changed();

    // Start from known state: the previous target's traversal may have left anything.
    active_viewport.set(viewport_x, viewport_y, viewport_width, viewport_height);
    active_viewport.bind(this, true);
    // The colour, depth and stencil write masks have to be in place before the clears below,
    // because a clear obeys them. A channel masked off by the previous target would otherwise keep
    // its old contents.
    active_color_mask.set(true, true, true, true);
    active_color_mask.bind(this, true);
    active_depth_test.set(has_depth_buffer, has_depth_buffer,
                          has_depth_buffer ? KO_DEPTH_FUNC_LESS : KO_DEPTH_FUNC_ALWAYS);
    active_depth_test.bind(this, true);
    active_stencil_test = ko_stencil_test_state();
    active_stencil_test.bind(this, true);

    // True when the viewport does not cover the whole target. A 960x720 viewport at x 160 in a
    // 1280x720 target leaves a bar 160 pixels wide on either side.
    bool letterbox =
        viewport_x != 0 || viewport_y != 0 || viewport_width != target_width || viewport_height != target_height;
    if (clear && letterbox) {
        // Paints the bars black. The stencil is cleared to the caller's value here
        // too, as a black clear colour skips the second clear below.
        ko_set_scissor_test_enabled(false);
        // A clear is confined to the scissor rectangle, so the test had to be switched off for
        // this one to reach the bars.
        ko_set_framebuffer_clear_color(0, 0, 0, 1);
        ko_set_framebuffer_clear_stencil_val(stencil_clear_value);
        ko_clear_framebuffer(true, true, true);
    }
    active_scissor.set(letterbox, viewport_x, viewport_y, viewport_width, viewport_height);
    // Forced, because the clear of the bars switches the scissor test off without updating
    // bound_scissor. When letterboxed, the rectangle then confines the next clear and the draws to
    // the viewport.
    active_scissor.bind(this, true);
    bool black = clear_r == 0 && clear_g == 0 && clear_b == 0 && clear_a == 1;
    // Without a letterbox this is the only clear. With one it repaints just the viewport, and is
    // skipped for opaque black, which the first clear has already put there.
    if (clear && (!letterbox || !black)) {
        ko_set_framebuffer_clear_color((float)clear_r, (float)clear_g, (float)clear_b, (float)clear_a);
        ko_set_framebuffer_clear_stencil_val(stencil_clear_value);
        ko_clear_framebuffer(true, true, true);
    }

    static const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The index is -1 until the name has been interned. Both matrices are written again for each
    // render, so nothing a previous traversal left in these slots leaks into this one.
    if (projection_param > 0) {
        set_mat4(&param_name_slots[projection_param], projection);
        slot_written(&param_name_slots[projection_param]);
    }
    if (modelview_param > 0) {
        set_mat4(&param_name_slots[modelview_param], identity);
        slot_written(&param_name_slots[modelview_param]);
    }

    // Each root is rendered once per pass it asks for. A pass is a single bit, and pass filters
    // met during the traversal raise next_pass to the nearest later one they want. With filters
    // for passes 1 and 3, the first round runs with pass 1 and leaves next_pass at 4; the second
    // runs with pass 4, finds nothing later and ends the loop.
    for (int i = 0; i < num_roots; i++) {
        ko_scene_node *root = roots[i];
        if (!root || (root->flags & KO_NODE_HIDDEN)) continue;
        next_pass = 1;
        do {
            pass = next_pass;
            // Draws outside any pass filter are thereby limited to the first pass: in pass 4, 4 &
            // 1 is 0 and prepare_draw drops them.
            pass_mask = 1;
            root->render(this);
        } while (next_pass > pass);
    }
    // Nodes at the end of the last root may still be gathered in a run, so it is ended before the
    // program is unbound.
    ko_end_merge_run(this);
    pass = 1;
    next_pass = 1;
    pass_mask = 1;

    // Cleared together with the real binding. If bound_program_id kept its old value, the next
    // bind_active_program for that program would skip ko_use_program and draw with none in use.
    active_program = nullptr;
    bound_program_id = 0;
    ko_use_program(0);
    ko_gl_end_framebuffer_render();
    render_count++;
}

void ko_render_state::bind_fixed_function_state() {
    // One flag saves seven comparisons per draw. Code that changes an active_ record must clear
    // it, or the change is not sent.
    if (fixed_state_in_sync) return;
    active_viewport.bind(this, false);
    active_scissor.bind(this, false);
    active_color_mask.bind(this, false);
    active_depth_test.bind(this, false);
    active_stencil_test.bind(this, false);
    active_cull_face.bind(this, false);
    active_blend.bind(this, false);
    fixed_state_in_sync = true;
}

// Returns false when there is no program or a parameter cannot be bound. The fixed-function
// records have been sent by then in either case.
bool ko_render_state::update_state() {
    bind_fixed_function_state();
    if (!active_program) {
        max_draw_array_size = INT_MAX;
        return false;
    }
    // The program has to be in use before its parameters are bound, because uniform values go to
    // the current program.
    bind_active_program();
    if (!bind_active_program_params()) return false;
    enable_vaas(active_program->num_attributes);
    return true;
}

void ko_render_state::bind_active_program() {
    // Compares ids, not pointers, since the id is what the context has bound.
    if (active_program->program_id != bound_program_id) {
        ko_use_program(active_program->program_id);
        bound_program_id = active_program->program_id;
    }
}

bool ko_render_state::bind_active_program_params() {
    // INT_MAX stands for "no attribute array has set a limit yet". Finding it still there after
    // the parameters are bound is how the draws recognise that no arrays were bound.
    max_draw_array_size = INT_MAX;
    ko_program *p = active_program;
    // Stops at the first parameter that fails, so the later ones keep whatever they had; the draw
    // is then dropped.
    for (int i = 0; i < p->num_params; i++)
        if (!p->params[i].bind(this)) return false;
    return true;
}

// ---- draws ----

bool ko_render_state::validate_active_program(ko_draw_mode mode) {
    if (mode == KO_DRAW_POINTS && !active_program->sets_point_size) {
        ko_log(nullptr, 0, true, "WARNING: %s",
               "attempt to draw points with a shader program that did not set gl_PointSize (nothing will be drawn)");
        return false;
    }
    // Runs after update_state because validation judges a program against the state current at
    // that moment, its samplers included.
    if (ko_conf_validate_shader_programs && !ko_validate_program(active_program->program_id)) {
        char *log = ko_get_program_info_log(active_program->program_id);
        ko_log(nullptr, 0, true, "WARNING: shader program failed validation: %s", log ? log : "unknown error");
        // The log belongs to the caller; freeing a null one does nothing.
        free(log);
        return false;
    }
    return true;
}

static const char *no_arrays_warning = "WARNING: ignoring draw, because no attribute arrays have been bound";

// The steps both draws begin with; false when the draw cannot happen.
static bool prepare_draw(ko_render_state *rs, ko_draw_mode mode, int count) {
    // The silent refusals come first. A draw that is empty or outside the current pass sends no
    // state and gives no warning about a missing program.
    if (count == 0) return false;
    if (!(rs->pass & rs->pass_mask)) return false;
    if (!rs->active_program) {
        ko_log(nullptr, 0, true, "%s", "WARNING: ignoring draw, because no shader program has been bound");
        return false;
    }
    if (!rs->update_state()) return false;
    return rs->validate_active_program(mode);
}

void ko_render_state::draw_arrays(ko_draw_mode mode, int first, int count) {
    if (!prepare_draw(this, mode, count)) return;
    // A count of INT_MAX asks for everything up to the end, which has no meaning when no array
    // sets an end. An explicit count still goes through without arrays, for shaders that need
    // none.
    if (count == INT_MAX && max_draw_array_size == INT_MAX) {
        ko_log(nullptr, 0, true, "%s", no_arrays_warning);
        count = 0;
    }
    // Clips the count to what the arrays hold. With 100 vertices, first 90 and count INT_MAX draw
    // 10; first 120 leaves -20, so nothing is drawn.
    int64_t available = (int64_t)max_draw_array_size - first;
    int64_t n = count < available ? count : available;
    if (n > 0) ko_draw_arrays(mode, first, (int)n);
}

void ko_render_state::draw_elements(ko_draw_mode mode, int first, int count, ko_buffer_view *elements,
                                    ko_element_index_type type) {
    if (!prepare_draw(this, mode, count)) return;
    ko_buffer *b = elements->buffer;
    if (!b || !b->elembuf) return;
    if (!b->data) {
        // A freed buffer: there are no indices to check or upload.
        ko_log(nullptr, 0, true, "%s", "WARNING: ignoring draw, because its element array's buffer has no data");
        return;
    }
    // Both updates come before the bounds test below, which relies on max_elem matching the
    // buffer's present contents.
    b->update_if_dirty();
    elements->update_max_elem_if_required();
    // Unlike draw_arrays, this refuses any count when no arrays are bound. The other test looks at
    // the largest index of the whole view, not just of the range drawn: with 100 vertices an index
    // of 100 stops the draw, and is reported as 101 because Lua counts from one. A count of 0 then
    // falls through without drawing.
    if (max_draw_array_size == INT_MAX) {
        ko_log(nullptr, 0, true, "%s", no_arrays_warning);
        count = 0;
    } else if (elements->size > 0 && elements->max_elem >= (uint32_t)max_draw_array_size) {
        // Indices are unsigned: a 32-bit index above INT_MAX is out of bounds too.
        ko_log(nullptr, 0, true,
               "WARNING: ignoring draw, because one of its indices (%lld) is out of bounds (max allowed = %d)",
               (long long)elements->max_elem + 1, max_draw_array_size);
        count = 0;
    }
    // Clips to the end of the view: 36 indices with first 30 and count 10 draw 6.
    int64_t available = (int64_t)elements->size - first;
    int64_t n = count < available ? count : available;
    if (n > 0) {
        // An id of 0 names no buffer object, so the index buffer is brought up to date before it
        // is bound.
        if (b->elembuf->get_latest_id() == 0) b->elembuf->update_dirty(b);
        ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, b->elembuf->get_latest_id());
        // The draw call takes a position in bytes: a view at offset 12 with stride 2 and first 6
        // starts at byte 24.
        int64_t offset = (int64_t)elements->offset + (int64_t)first * elements->stride;
        ko_draw_elements(mode, (int)n, type, (int)offset);
    }
}

void ko_draw_node::render(ko_render_state *rs) {
    // A draw taken into a run needs nothing more here. One that is refused ends the run first, so
    // the earlier draws reach the target before this one.
    if (rs->merge_enabled && ko_merge_draw(rs, this)) return;
    ko_end_merge_run(rs);
    if (elements) rs->draw_elements(primitive, first, count, elements, index_type);
    else rs->draw_arrays(primitive, first, count);
}

void ko_render_state::enable_vaas(int n) {
    // At most one of the two loops does anything. Going from 2 arrays to 4 enables 2 and 3; going
    // from 4 to 1 disables 1, 2 and 3.
    for (int i = num_enabled_vaas; i < n; i++) ko_set_attribute_array_enabled((unsigned)i, true);
    for (int i = n; i < num_enabled_vaas; i++) ko_set_attribute_array_enabled((unsigned)i, false);
    num_enabled_vaas = n;
}

// ---- parameter names ----

static void init_slots(ko_program_param_name_slot *slots, int from, int to) {
    // Fresh memory from malloc or realloc has undefined contents, so new slots must pass through
    // here before use. Starting at the old capacity leaves the slots already in use alone.
    for (int i = from; i < to; i++) {
        memset(&slots[i], 0, sizeof(slots[i]));
        slots[i].value.type = KO_PARAM_UNSET;
        slots[i].name = nullptr;
    }
}

// Returns the slot index of the name at idx, making a slot for a new name, and leaves the Lua
// stack as it was. The name table works both ways: index to string, through luaL_ref, and string
// to index.
int ko_lookup_param_name(lua_State *L, int idx) {
    // Made absolute because the pushes below would shift a relative index.
    idx = ko_absindex(L, idx);
    ko_render_state *rs = ko_global_render_state;
    // Every transform made without a name looks up the default model-view name. Short
    // strings are interned, and the slot keeps the text of the one its name table
    // holds, so the same address is the same name.
    if (rs->modelview_param > 0 && rs->modelview_param < rs->param_name_slots_capacity &&
        lua_type(L, idx) == LUA_TSTRING &&
        lua_tostring(L, idx) == rs->param_name_slots[rs->modelview_param].name)
        return rs->modelview_param;
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_PARAM_NAME_TABLE_REF);
    int table = lua_gettop(L);
    lua_pushvalue(L, idx);
    lua_rawget(L, table);
    if (lua_isnumber(L, -1)) {
        int index = (int)ko_to_integer(L, -1);
        lua_pop(L, 2);
        return index;
    }
    lua_pop(L, 1);
    lua_pushvalue(L, idx);
    // Stores the string under a free integer, which becomes the slot index. This entry also keeps
    // the string alive, and with it the text pointer the slot stores uncopied.
    int index = luaL_ref(L, table);
    if (index >= rs->param_name_slots_capacity) {
        int capacity = rs->param_name_slots_capacity > 0 ? rs->param_name_slots_capacity : 1;
        while (capacity <= index) capacity *= 2;
        // Growing may move the array, so a pointer to a slot does not survive the lookup of a new
        // name; hold the index instead.
        void *grown = realloc(rs->param_name_slots, sizeof(ko_program_param_name_slot) * (size_t)capacity);
        if (!grown) {
            // Keep the old array whole and forget the name, so no index points past it.
            luaL_unref(L, table, index);
            lua_pop(L, 1);
            lua_pushliteral(L, "not enough memory");
            lua_error(L);
            return 0;
        }
        rs->param_name_slots = (ko_program_param_name_slot *)grown;
        init_slots(rs->param_name_slots, rs->param_name_slots_capacity, capacity);
        rs->param_name_slots_capacity = capacity;
    }
    // The string-to-index entry is made after the array has grown, so a failed allocation leaves
    // no name leading to a missing slot.
    lua_pushvalue(L, idx);
    lua_pushinteger(L, index);
    lua_rawset(L, table);
    rs->param_name_slots[index].name = lua_tostring(L, idx);
    lua_pop(L, 1);
    return index;
}

// ---- pass filters ----

void ko_pass_filter_node::render(ko_render_state *rs) {
    if (rs->pass & passes) {
        // Children see a mask equal to the current pass, which lets their draws through. It is put
        // back afterwards so that siblings outside the filter stay limited to the first pass.
        uint32_t saved = rs->pass_mask;
        rs->pass_mask = rs->pass;
        render_children(rs);
        rs->pass_mask = saved;
    }
    // Searches upwards for the next pass this filter wants. With passes 2 and 4 (binary 1010) and
    // the current pass 2, b goes from 4 to 8 and stops. It becomes 0 when shifted past the top
    // bit, meaning no later pass is wanted.
    uint32_t b = rs->pass << 1;
    while (b != 0 && !(b & passes)) b <<= 1;
    if (b == 0) return;
    // next_pass equal to pass means nobody has asked yet. Otherwise the nearest request wins, so
    // no filter's pass is skipped by another asking for a later one.
    if (rs->next_pass == rs->pass || b < rs->next_pass) rs->next_pass = b;
}

// ko._merge_draws(on): turns merging of consecutive draws on or off (for tests);
// returns whether it was on.
static int l_merge_draws(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_render_state *rs = ko_global_render_state;
    lua_pushboolean(L, rs->merge_enabled);
    rs->merge_enabled = lua_toboolean(L, 1) != 0;
    return 1;
}

static int l_pass(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    uint32_t passes = 0;
    for (int i = 1; i <= nargs; i++) {
        lua_Integer n = ko_check_integer(L, i);
        // Pass n becomes bit n-1, so passes 1 and 3 give 5. Numbers wrap modulo 32: 33 is the same
        // as 1, and 0 gives the top bit. The unsigned arithmetic keeps the shift within 0 to 31
        // for any integer.
        passes |= 1u << ((uint32_t)((uint64_t)n - 1) & 31u);
    }
    ko_pass_filter_node *f = ko_new_object<ko_pass_filter_node>(L, KO_PASS_FILTER_MT);
    f->passes = passes;
    return 1;
}

// ---- draw nodes ----

// Validates the element view at idx fully before the node changes.
static void store_elements(lua_State *L, ko_draw_node *n, int idx) {
    // luaL_ref-style calls push values, so a relative index would not stay on the view.
    idx = ko_absindex(L, idx);
    ko_buffer_view *v = (ko_buffer_view *)ko_check_metatable_id(L, KO_VIEW_MT, idx);
    ko_element_index_type t;
    switch (v->type) {
        case KO_USHORT:
        case KO_USHORT_ELEM:
            // Indices are read tightly packed, with no stride passed to the draw call, so the
            // view's stride must equal the size of one index.
            if (v->stride != 2)
                luaL_error(L, "%s array must have stride 2 when used with draw_elements",
                           v->type == KO_USHORT ? "ushort" : "ushort_elem");
            t = KO_ELEMENT_INDEX_16;
            break;
        case KO_UINT:
        case KO_UINT_ELEM:
            if (v->stride != 4)
                luaL_error(L, "%s array must have stride 4 when used with draw_elements",
                           v->type == KO_UINT ? "uint" : "uint_elem");
            t = KO_ELEMENT_INDEX_32;
            break;
        default: luaL_error(L, "only u16(e) and u32(e) views can be used as element arrays"); return;
    }
    // An existing reference slot is reused, so assigning elements repeatedly does not pile up
    // references that keep old views alive.
    if (n->elements_ref > 0) n->reref(L, n->elements_ref, idx);
    else n->elements_ref = n->ref(L, idx);
    n->elements = v;
    n->index_type = t;
    // The buffer gets its index side on first use as elements; draw_elements returns without
    // drawing when there is none.
    if (v->buffer && !v->buffer->elembuf) v->buffer->create_elembuf(L);
}

// Takes a mode, then optionally an element view, a first index and a count. Fields whose arguments
// are left out keep the node's initial values.
static int l_draw(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_draw_mode mode = (ko_draw_mode)ko_get_enum_raw(L, KO_DRAW_MODE_ENUM, 1);
    ko_draw_node *n = ko_new_object<ko_draw_node>(L, KO_DRAW_NODE_MT);
    int node_idx = lua_gettop(L);
    n->tags.push_back(L, KO_TAG_DRAW);
    int pos = 2;
    // A second argument that is not a number has to be the element view, which moves first and
    // count one place along. Numeric strings count as numbers here.
    if (nargs >= 2 && !lua_isnumber(L, 2)) {
        store_elements(L, n, 2);
        pos = 3;
    }
    if (nargs >= pos) {
        int64_t first = ko_check_int64(L, pos);
        if (first < 1) return luaL_error(L, "argument %d must be positive", pos);
        // Lua counts from one and the node from zero, so 4 is stored as 3. Values too large for
        // the field are clamped instead of narrowed, which could turn them negative.
        n->first = first > INT_MAX ? INT_MAX : (int32_t)(first - 1);
        if (nargs >= pos + 1) {
            int64_t count = ko_check_int64(L, pos + 1);
            if (count < 0) return luaL_error(L, "argument %d must be non-negative", pos + 1);
            n->count = count > INT_MAX ? INT_MAX : (int32_t)count;
        }
    }
    n->primitive = mode;
    // Drops whatever lies above the node so that it is the value returned.
    lua_settop(L, node_idx);
    return 1;
}

static int get_primitive(lua_State *L, void *obj) {
    ko_push_enum_raw(L, KO_DRAW_MODE_ENUM, ((ko_draw_node *)obj)->primitive);
    return 1;
}
static int set_primitive(lua_State *L, void *obj) {
    ((ko_draw_node *)obj)->primitive = (ko_draw_mode)ko_get_enum_raw(L, KO_DRAW_MODE_ENUM, 3);
    return 0;
}
static int get_first(lua_State *L, void *obj) {
    // Undoes the shift made by the setter: a first set to 5 is stored as 4 and reads back as 5.
    lua_pushinteger(L, (lua_Integer)((ko_draw_node *)obj)->first + 1);
    return 1;
}
// The value in messages is the number as given, not its narrowed form.
static int set_first(lua_State *L, void *obj) {
    int64_t v = ko_check_int64(L, 3);
    if (v < 1) return luaL_error(L, "value must be positive (in fact %f)", (double)lua_tonumber(L, 3));
    ((ko_draw_node *)obj)->first = v > INT_MAX ? INT_MAX : (int32_t)(v - 1);
    return 0;
}
static int get_count(lua_State *L, void *obj) {
    // A count clamped on assignment reads back as INT_MAX, not as the number given.
    lua_pushinteger(L, ((ko_draw_node *)obj)->count);
    return 1;
}
static int set_count(lua_State *L, void *obj) {
    int64_t v = ko_check_int64(L, 3);
    if (v < 0) return luaL_error(L, "value must be non-negative (in fact %f)", (double)lua_tonumber(L, 3));
    ((ko_draw_node *)obj)->count = v > INT_MAX ? INT_MAX : (int32_t)v;
    return 0;
}
static int get_elements(lua_State *L, void *obj) {
    ko_draw_node *n = (ko_draw_node *)obj;
    // Returns the view object itself through the node's reference, not a copy.
    if (n->elements) n->pushref(L, n->elements_ref);
    else lua_pushnil(L);
    return 1;
}
static int set_elements(lua_State *L, void *obj) {
    // The setter's value is at stack index 3, as for the other properties.
    store_elements(L, (ko_draw_node *)obj, 3);
    return 0;
}

static const ko_property primitive_prop = {get_primitive, set_primitive};
static const ko_property first_prop = {get_first, set_first};
static const ko_property count_prop = {get_count, set_count};
static const ko_property elements_prop = {get_elements, set_elements};

// ---- module ----

static void intern_conf_name(lua_State *L, const char *name, int32_t *slot) {
    // The slot index is stored for good, so do_render can reach the matrix slots without a lookup.
    lua_pushstring(L, name);
    *slot = ko_lookup_param_name(L, -1);
    lua_pop(L, 1);
}

void ko_open_renderer_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"draw", l_draw},
        {"pass", l_pass},
        {"_merge_draws", l_merge_draws},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const ko_enum_value draw_modes[] = {
        {"points", KO_DRAW_POINTS},
        {"lines", KO_DRAW_LINES},
        {"line_strip", KO_DRAW_LINE_STRIP},
        {"line_loop", KO_DRAW_LINE_LOOP},
        {"triangles", KO_DRAW_TRIANGLES},
        {"triangle_strip", KO_DRAW_TRIANGLE_STRIP},
        {"triangle_fan", KO_DRAW_TRIANGLE_FAN},
        {nullptr, 0},
    };
    ko_register_enum(L, KO_DRAW_MODE_ENUM, draw_modes);

    ko_new_node_metatable(L);
    ko_register_property(L, "primitive", &primitive_prop);
    ko_register_property(L, "first", &first_prop);
    ko_register_property(L, "count", &count_prop);
    ko_register_property(L, "elements", &elements_prop);
    ko_register_metatable(L, "draw_node", KO_DRAW_NODE_MT, KO_SCENE_NODE_MT);

    ko_new_node_metatable(L);
    ko_register_metatable(L, "pass_filter", KO_PASS_FILTER_MT, KO_SCENE_NODE_MT);

#if defined(__ANDROID__) || defined(KO_ANDROID_HOST)
    // A restarted activity has a new graphics context: nothing bound before holds.
    if (ko_global_render_state) {
        // The slots and the merge run are released before the state, as both are reached through
        // it.
        free(ko_global_render_state->param_name_slots);
        ko_free_merge_run(ko_global_render_state);
        delete ko_global_render_state;
        ko_global_render_state = nullptr;
    }
#endif
    // Elsewhere the graphics context outlives an engine restart, and so must the
    // bound copies that describe it.
    if (!ko_global_render_state) ko_global_render_state = new ko_render_state();
    ko_render_state *rs = ko_global_render_state;
    // Nothing of the previous engine's Lua state may survive: its names and values.
    rs->active_program = nullptr;
    rs->next_texture_unit = 0;
    // The old slots hold text pointers into the previous Lua state, so the array is replaced
    // instead of reused. On a newly made state the pointer is null and the free does nothing.
    free(rs->param_name_slots);
    rs->param_name_slots = (ko_program_param_name_slot *)malloc(sizeof(ko_program_param_name_slot) *
                                                                INITIAL_PARAM_NAME_SLOTS);
    if (!rs->param_name_slots) ko_abort("unable to allocate the parameter name slots");
    rs->param_name_slots_capacity = INITIAL_PARAM_NAME_SLOTS;
    init_slots(rs->param_name_slots, 0, INITIAL_PARAM_NAME_SLOTS);

    // A fresh name table goes with the fresh slots, since its indexes are positions in that array.
    // It has to be in the registry before the two lookups below.
    lua_newtable(L);
    lua_rawseti(L, LUA_REGISTRYINDEX, KO_PARAM_NAME_TABLE_REF);
    // After a restart modelview_param still holds its old index during this lookup. The shortcut
    // in ko_lookup_param_name cannot match by mistake, because the new slots have null names and
    // an index past the capacity is rejected.
    intern_conf_name(L, ko_conf_default_modelview_matrix_name, &rs->modelview_param);
    intern_conf_name(L, ko_conf_default_projection_matrix_name, &rs->projection_param);
}
