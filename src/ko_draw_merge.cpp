// Merged draws: consecutive draw nodes of a built-in program with the same texture,
// projection and fixed-function state become one call. Each node's vertices are put
// through its model-view matrix on the CPU, into a streaming buffer with 16-bit indices
// rebased onto it; the paired program draws the run. A run of flat transforms sends
// vec2 positions, and a run of one colour keeps it a uniform; the first node that
// needs more turns the run's vertices into the fuller form. Whatever cannot join ends
// the run first, so the order of draws stays the same.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "ko_blending.h"
#include "ko_buffer.h"
#include "ko_config.h"
#include "ko_program.h"
#include "ko_renderer.h"
#include "ko_scene.h"
#include "ko_stack.h"
#include "ko_texture2d.h"
#include "ko_view.h"

#define MERGE_MAX_VERTICES 65536
#define MERGE_MAX_INDICES (3 * MERGE_MAX_VERTICES)
#define MERGE_MAX_FLOATS 10  // position 4, uv 2, colour 4
// Runs of one render have an index buffer each: a frame that rebuilds the same
// indices sends none of them again.
#define MERGE_INDEX_SLOTS 8

struct ko_merge_index_slot {
    unsigned buffer;
    uint16_t *sent;  // what the buffer holds, room for MERGE_MAX_INDICES
    int32_t valid;   // how many of them are known to be in the buffer
};

struct node_arrays {
    const ko_buffer_view *vert, *uv, *color;
    bool three;            // the program's vert is a vec3
    const float *uniform;  // the node's colour when the program's is a uniform
};

struct ko_merge_run {
    ko_program *family;  // p->merged of the run's nodes; null while no run is open
    ko_program *forms[4];  // the opener's merged_forms (shared by the family's bases)
    ko_program *merged;  // the form drawing the run now
    int form;            // KO_MERGED_* bits of that form
    ko_texture2d *texture;
    int32_t projection_slot;
    uint64_t projection_version;
    double projection[16];
    float color[4];  // the run's one colour, in KO_MERGED_UNIFORM_COLOR
    bool has_uv;
    bool has_color;  // the nodes have a colour, uniform or per vertex
    int32_t floats_per_vertex;
    int32_t num_vertices;
    int32_t num_indices;
    int32_t render;          // rs->render_count when runs_in_render was counted
    int32_t runs_in_render;  // runs drawn in that render
    int32_t slot;            // the index slot of the run being drawn
    unsigned vertex_buffer;
    uint64_t takes;  // draws taken into runs, ever (ko_merge_mark)
    // The draw taken last and what taking it again needs: its program and views, the
    // vertices it reads, where its vertices and indices went in the run, its colour.
    ko_draw_node *last_draw;
    ko_program *last_program;
    node_arrays last_arrays;  // its colour in last_c4
    int last_color_mode;
    int64_t last_lo, last_hi;
    int32_t last_vertex_at, last_index_at, last_num_indices;
    float last_c4[4];
    // The chain that added just that draw (ko_merge_note_chain), and the state then.
    const ko_scene_node *repeat_head;
    int repeat_mode;
    uint64_t repeat_takes;
    uint64_t repeat_changes;
    ko_program *repeat_program;
    uint32_t repeat_pass, repeat_pass_mask;
    int repeat_depth;
    const char *repeat_stack;
    ko_merge_index_slot slots[MERGE_INDEX_SLOTS];
    float vertices[MERGE_MAX_VERTICES * MERGE_MAX_FLOATS];
    uint16_t indices[MERGE_MAX_INDICES];
};

void ko_free_merge_run(ko_render_state *rs) {
    if (rs->merge)
        for (ko_merge_index_slot &s : rs->merge->slots) free(s.sent);
    free(rs->merge);
    rs->merge = nullptr;
}

// ---- fixed-function state: what the run was opened with is what is bound ----

static bool color_same(const float *a, const float *b) {
    for (int i = 0; i < 4; i++)
        if (a[i] < b[i] || a[i] > b[i]) return false;
    return true;
}

static bool blend_same(const ko_blend_state &a, const ko_blend_state &b) {
    if (a.enabled != b.enabled) return false;
    if (!a.enabled) return true;
    return a.equation_rgb == b.equation_rgb && a.equation_alpha == b.equation_alpha && a.sfactor_rgb == b.sfactor_rgb &&
           a.dfactor_rgb == b.dfactor_rgb && a.sfactor_alpha == b.sfactor_alpha &&
           a.dfactor_alpha == b.dfactor_alpha && color_same(a.constant_color, b.constant_color);
}

static bool stencil_same(const ko_stencil_test_state &a, const ko_stencil_test_state &b) {
    return a.enabled == b.enabled && a.ref == b.ref && a.read_mask == b.read_mask && a.write_mask == b.write_mask &&
           a.func_front == b.func_front && a.op_fail_front == b.op_fail_front &&
           a.op_zfail_front == b.op_zfail_front && a.op_zpass_front == b.op_zpass_front &&
           a.func_back == b.func_back && a.op_fail_back == b.op_fail_back && a.op_zfail_back == b.op_zfail_back &&
           a.op_zpass_back == b.op_zpass_back;
}

// True when the wanted records are what was sent: a state node that set what was
// already set ends no run.
static bool fixed_state_bound(ko_render_state *rs) {
    if (rs->fixed_state_in_sync) return true;
    const ko_viewport_state &v = rs->active_viewport, &bv = rs->bound_viewport;
    const ko_scissor_test_state &s = rs->active_scissor, &bs = rs->bound_scissor;
    const ko_color_mask_state &c = rs->active_color_mask, &bc = rs->bound_color_mask;
    const ko_depth_test_state &d = rs->active_depth_test, &bd = rs->bound_depth_test;
    const ko_cull_face_state &f = rs->active_cull_face, &bf = rs->bound_cull_face;
    bool same = v.x == bv.x && v.y == bv.y && v.width == bv.width && v.height == bv.height &&
                s.enabled == bs.enabled && (!s.enabled || (s.x == bs.x && s.y == bs.y && s.width == bs.width &&
                                                           s.height == bs.height)) &&
                c.red == bc.red && c.green == bc.green && c.blue == bc.blue && c.alpha == bc.alpha &&
                d.enabled == bd.enabled && d.mask == bd.mask && d.func == bd.func && f.enabled == bf.enabled &&
                f.side == bf.side && stencil_same(rs->active_stencil_test, rs->bound_stencil_test) &&
                blend_same(rs->active_blend, rs->bound_blend);
    if (same) rs->fixed_state_in_sync = true;
    return same;
}

// ---- reading the nodes' arrays ----

// A float attribute view the original draw would have bound, else null.
static ko_buffer_view *float_view(const ko_render_state *rs, const ko_program *p, int role) {
    const ko_program_param_value &v = rs->param_name_slots[p->params[role].name].value;
    if (v.type != KO_PARAM_ARRAY) return nullptr;
    ko_buffer_view *view = v.view;
    if (!view || view->type != KO_FLOAT || !view->buffer || !view->buffer->data || !view->buffer->arraybuf)
        return nullptr;
    return view;
}

// A float view read element by element from lo on.
struct float_reader {
    const uint8_t *at;
    int64_t stride;
    int components;
};

static inline float_reader reader(const ko_buffer_view *view, int64_t lo) {
    float_reader f;
    f.stride = view->stride;
    f.at = view->buffer->data + view->offset + lo * f.stride;
    f.components = view->components < 4 ? view->components : 4;
    return f;
}

// Components as the vertex stage reads them, missing ones from (0, 0, 0, 1), then on
// to the next element.
template <bool PAIRS>  // the view is known to have two components or more
static inline void read2(float_reader &f, float out[2]) {
    if (PAIRS || f.components >= 2) {
        memcpy(out, f.at, sizeof(float) * 2);
    } else {
        memcpy(out, f.at, sizeof(float));
        out[1] = 0;
    }
    f.at += f.stride;
}

static inline void read4(float_reader &f, float out[4]) {
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 1;
    if (f.components == 4) memcpy(out, f.at, sizeof(float) * 4);
    else memcpy(out, f.at, sizeof(float) * (size_t)f.components);
    f.at += f.stride;
}

static inline uint32_t read_index(const uint8_t *base, ko_element_index_type type, int64_t i) {
    if (type == KO_ELEMENT_INDEX_16) {
        uint16_t v;
        memcpy(&v, base + 2 * i, 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, base + 4 * i, 4);
    return v;
}

// ---- the run ----

static int floats_per_vertex(const ko_merge_run *r, int form) {
    return ((form & KO_MERGED_POS2) ? 2 : 4) + (r->has_uv ? 2 : 0) +
           (r->has_color && !(form & KO_MERGED_UNIFORM_COLOR) ? 4 : 0);
}

// Sends the run's indices into its slot's buffer unless it holds them already.
static void send_indices(ko_merge_run *r) {
    ko_merge_index_slot &s = r->slots[r->slot];
    int bytes = r->num_indices * (int)sizeof(uint16_t);
    if (!s.buffer) {
        s.buffer = ko_create_buffer_object();
        s.sent = (uint16_t *)malloc(MERGE_MAX_INDICES * sizeof(uint16_t));
        ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, s.buffer);
        ko_set_buffer_data(KO_ELEMENT_ARRAY_BUFFER, MERGE_MAX_INDICES * (int)sizeof(uint16_t), nullptr,
                           KO_BUFFER_USAGE_STREAM);
    } else {
        ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, s.buffer);
    }
    // Without a copy of what it holds, the buffer gets everything every time.
    if (s.sent && r->num_indices <= s.valid && memcmp(s.sent, r->indices, (size_t)bytes) == 0) return;
    ko_set_buffer_sub_data(KO_ELEMENT_ARRAY_BUFFER, 0, bytes, r->indices);
    if (s.sent) {
        memcpy(s.sent, r->indices, (size_t)bytes);
        s.valid = r->num_indices;
    }
}

void ko_end_merge_run(ko_render_state *rs) {
    ko_merge_run *r = rs->merge;
    if (!r || !r->merged) return;
    ko_program *m = r->merged;
    r->merged = nullptr;
    r->family = nullptr;
    r->repeat_head = nullptr;
    if (r->num_indices == 0) return;
    int stride = r->floats_per_vertex * (int)sizeof(float);
    // Storage of one size made once, then only what the run uses written over it:
    // storage made again for every run would be cleared by the driver every time.
    if (!r->vertex_buffer) {
        r->vertex_buffer = ko_create_buffer_object();
        ko_bind_buffer(KO_ARRAY_BUFFER, r->vertex_buffer);
        ko_set_buffer_data(KO_ARRAY_BUFFER, (int)sizeof(r->vertices), nullptr, KO_BUFFER_USAGE_STREAM);
    } else {
        ko_bind_buffer(KO_ARRAY_BUFFER, r->vertex_buffer);
    }
    ko_set_buffer_sub_data(KO_ARRAY_BUFFER, 0, r->num_vertices * stride, r->vertices);
    int pos = (r->form & KO_MERGED_POS2) ? 2 : 4;
    ko_set_attribute_pointer((unsigned)m->params[m->role_vert].location, pos, KO_ATTRIBUTE_FLOAT, false, stride, 0);
    int offset = pos * (int)sizeof(float);
    if (m->role_uv >= 0) {
        ko_set_attribute_pointer((unsigned)m->params[m->role_uv].location, 2, KO_ATTRIBUTE_FLOAT, false, stride,
                                 offset);
        offset += 8;
    }
    if (m->role_color_attr >= 0)
        ko_set_attribute_pointer((unsigned)m->params[m->role_color_attr].location, 4, KO_ATTRIBUTE_FLOAT, false,
                                 stride, offset);
    rs->enable_vaas(m->num_attributes);
    if (r->render != rs->render_count) {
        r->render = rs->render_count;
        r->runs_in_render = 0;
    }
    r->slot = r->runs_in_render < MERGE_INDEX_SLOTS ? r->runs_in_render : MERGE_INDEX_SLOTS - 1;
    r->runs_in_render++;
    send_indices(r);
    ko_draw_elements(KO_DRAW_TRIANGLES, r->num_indices, KO_ELEMENT_INDEX_16, 0);
    r->num_vertices = 0;
    r->num_indices = 0;
}

// Binds form m of the run's program: its projection and texture are the run's (the
// slots hold them now); its colour, when a uniform, the slot's.
static bool bind_form(ko_render_state *rs, ko_program *m) {
    if (m->program_id != rs->bound_program_id) {
        ko_use_program(m->program_id);
        rs->bound_program_id = m->program_id;
    }
    if (!m->params[m->role_p].bind(rs)) return false;
    if (m->role_tex >= 0 && !m->params[m->role_tex].bind(rs)) return false;
    if (m->role_color >= 0 && !m->params[m->role_color].bind(rs)) return false;
    return true;
}

// Sends the state the run draws with, in the fullest form of `form` the program has;
// false when a parameter cannot be bound (the run stays closed and the node draws
// alone, which reports why).
static bool open_run(ko_render_state *rs, ko_merge_run *r, ko_program *p, ko_texture2d *tex, int form,
                     const float *color) {
    ko_program *family = p->merged, *const *forms = p->merged_forms;
    while (form && !forms[form]) {
        // Drop what the program cannot leave out: the colour first, then the vec2.
        form = (form & KO_MERGED_UNIFORM_COLOR) && forms[form & KO_MERGED_POS2] ? form & KO_MERGED_POS2
                                                                               : form & ~KO_MERGED_POS2;
    }
    ko_program *m = form ? forms[form] : family;
    rs->bind_fixed_function_state();
    if (!bind_form(rs, m)) return false;
    const ko_program_param_name_slot *ps = &rs->param_name_slots[p->params[p->role_p].name];
    r->projection_slot = p->params[p->role_p].name;
    r->projection_version = ps->version;
    memcpy(r->projection, ps->value.numbers, sizeof(r->projection));
    r->texture = tex;
    r->has_uv = m->role_uv >= 0;
    r->has_color = p->role_color >= 0 || p->role_color_attr >= 0;
    if (color) memcpy(r->color, color, sizeof(r->color));
    r->form = form;
    r->floats_per_vertex = floats_per_vertex(r, form);
    r->num_vertices = 0;
    r->num_indices = 0;
    r->merged = m;
    r->family = family;
    memcpy(r->forms, forms, sizeof(r->forms));
    return true;
}

// Turns the open run into `form` (fewer bits): its program bound, its vertices
// rewritten in place, back to front as they only grow. False when the form cannot
// be bound; the run is then as it was.
static bool change_form(ko_render_state *rs, ko_merge_run *r, int form) {
    ko_program *m = form ? r->forms[form] : r->family;
    if (!m) return false;
    ko_program *was = r->merged;
    if (!bind_form(rs, m)) {
        if (was->program_id != rs->bound_program_id) {
            ko_use_program(was->program_id);
            rs->bound_program_id = was->program_id;
        }
        return false;
    }
    int from = r->floats_per_vertex, to = floats_per_vertex(r, form);
    bool widen_pos = (r->form & KO_MERGED_POS2) && !(form & KO_MERGED_POS2);
    bool add_color = (r->form & KO_MERGED_UNIFORM_COLOR) && !(form & KO_MERGED_UNIFORM_COLOR);
    int from_pos = (r->form & KO_MERGED_POS2) ? 2 : 4;
    for (int64_t i = (int64_t)r->num_vertices - 1; i >= 0; i--) {
        float v[MERGE_MAX_FLOATS];
        const float *src = r->vertices + i * from;
        int k = 0, j = 0;
        for (; j < from_pos; j++) v[k++] = src[j];
        if (widen_pos) {
            // what the 2D vertex stage and the full transform both make of a flat one
            v[k++] = 0;
            v[k++] = 1;
        }
        for (; j < from; j++) v[k++] = src[j];
        if (add_color)
            for (int c = 0; c < 4; c++) v[k++] = r->color[c];
        memcpy(r->vertices + i * to, v, sizeof(float) * (size_t)to);
    }
    r->merged = m;
    r->form = form;
    r->floats_per_vertex = to;
    return true;
}

static bool run_takes(ko_render_state *rs, ko_merge_run *r, ko_program *p, ko_texture2d *tex, int vertices,
                      int indices) {
    if (r->family != p->merged || r->texture != tex) return false;
    if (r->num_vertices + vertices > MERGE_MAX_VERTICES || r->num_indices + indices > MERGE_MAX_INDICES) return false;
    ko_program_param_name_slot *ps = &rs->param_name_slots[p->params[p->role_p].name];
    if (r->projection_slot != p->params[p->role_p].name) return false;
    if (ps->version != r->projection_version) {
        if (memcmp(ps->value.numbers, r->projection, sizeof(r->projection)) != 0) return false;
        r->projection_version = ps->version;
    }
    return fixed_state_bound(rs);
}

static inline bool negative_zero(double v) { return v == 0 && std::signbit(v); }

// True when MV leaves a flat vertex (z 0) with z +0 and w 1 exactly, as the 2D vertex
// stage makes them, and x and y the same without the z terms: those terms are then
// +-0 and add nothing that shows (m12 and m13 not -0, whose sum with a -0 would keep
// it). Vertices that are not finite would make z NaN: such nodes do not merge.
static bool flat_transform(const double *m) {
    return m[2] == 0 && m[6] == 0 && m[3] == 0 && m[7] == 0 && m[15] == 1 && m[14] == 0 && !std::signbit(m[14]) &&
           std::isfinite(m[8]) && std::isfinite(m[9]) && std::isfinite(m[10]) && std::isfinite(m[11]) &&
           !negative_zero(m[12]) && !negative_zero(m[13]);
}

// What a node of program p under MV m lets its run leave out (KO_MERGED_* bits); the
// colour only where it is a uniform, which ko_merge_draw has checked is a vec4.
static int forms_allowed(const ko_program *p, const double *m) {
    int allows = 0;
    if (p->params[p->role_vert].type == KO_VEC2_ATTRIBUTE && flat_transform(m)) allows |= KO_MERGED_POS2;
    if (p->role_color >= 0) allows |= KO_MERGED_UNIFORM_COLOR;
    return allows;
}

// Positions made beyond this draw alone: far from the view, the vertex stage's own
// rounding of MV times the vertex moves clipped edges by visible amounts.
#define MERGE_MAX_COORDINATE 65536.0f

// Writes vertices lo..hi through MV at `out` in the run's form; false when a position
// made is not finite or beyond MERGE_MAX_COORDINATE: such a node draws alone. (A
// vertex that is not finite makes x so, which keeps z 0 and w 1 in the vec2 form.)
template <bool POS2, bool UV, int COLOR, bool PAIRS>
static bool write_run(const node_arrays &a, const double *m, int64_t lo, int64_t hi, float *out) {
    float_reader vr = reader(a.vert, lo), ur = {}, cr = {};
    if (UV) ur = reader(a.uv, lo);
    if (COLOR == 1) cr = reader(a.color, lo);
    float c4[4] = {1, 1, 1, 1};
    if (COLOR == 2 && a.uniform) memcpy(c4, a.uniform, sizeof(c4));
    // false for NaN too
    bool near = true;
    const float lim = MERGE_MAX_COORDINATE;
    for (int64_t i = lo; i <= hi; i++) {
        if (POS2) {
            float v[2];
            read2<PAIRS>(vr, v);
            double x = v[0], y = v[1];
            out[0] = (float)(m[0] * x + m[4] * y + m[12]);
            out[1] = (float)(m[1] * x + m[5] * y + m[13]);
            near &= (std::fabs(out[0]) <= lim) & (std::fabs(out[1]) <= lim);
            out += 2;
        } else {
            float v[4];
            read4(vr, v);
            double x = v[0], y = v[1], z = a.three ? v[2] : 0.0;
            out[0] = (float)(m[0] * x + m[4] * y + m[8] * z + m[12]);
            out[1] = (float)(m[1] * x + m[5] * y + m[9] * z + m[13]);
            out[2] = (float)(m[2] * x + m[6] * y + m[10] * z + m[14]);
            out[3] = (float)(m[3] * x + m[7] * y + m[11] * z + m[15]);
            near &= (std::fabs(out[0]) <= lim) & (std::fabs(out[1]) <= lim) & (std::fabs(out[2]) <= lim) &
                    (std::fabs(out[3]) <= lim);
            out += 4;
        }
        if (UV) {
            read2<PAIRS>(ur, out);
            out += 2;
        }
        if (COLOR == 1) {
            read4(cr, out);
            out += 4;
        } else if (COLOR == 2) {
            memcpy(out, c4, sizeof(c4));
            out += 4;
        }
    }
    return near;
}

template <bool POS2, bool UV, int COLOR>  // COLOR: 0 none, 1 from the colour view, 2 the uniform
static bool write_vertices(const node_arrays &a, const double *m, int64_t lo, int64_t hi, float *out) {
    // the usual vec2 views read without a test per vertex
    if (a.vert->components >= 2 && (!UV || a.uv->components >= 2))
        return write_run<POS2, UV, COLOR, true>(a, m, lo, hi, out);
    return write_run<POS2, UV, COLOR, false>(a, m, lo, hi, out);
}

typedef bool (*vertex_writer)(const node_arrays &, const double *, int64_t, int64_t, float *);

static vertex_writer pick_writer(bool pos2, bool uv, int color) {
    static const vertex_writer writers[2][2][3] = {
        {{write_vertices<false, false, 0>, write_vertices<false, false, 1>, write_vertices<false, false, 2>},
         {write_vertices<false, true, 0>, write_vertices<false, true, 1>, write_vertices<false, true, 2>}},
        {{write_vertices<true, false, 0>, write_vertices<true, false, 1>, write_vertices<true, false, 2>},
         {write_vertices<true, true, 0>, write_vertices<true, true, 1>, write_vertices<true, true, 2>}},
    };
    return writers[pos2][uv][color];
}

bool ko_merge_draw(ko_render_state *rs, ko_draw_node *d) {
    ko_program *p = rs->active_program;
    if (!p || !p->merged || ko_conf_validate_shader_programs) return false;
    // Both draw nothing and send nothing, merged or not.
    if (d->count == 0 || !(rs->pass & rs->pass_mask)) return true;
    const ko_program_param_name_slot *slots = rs->param_name_slots;
    const ko_program_param_value &mv = slots[p->params[p->role_mv].name].value;
    if (mv.type != KO_PARAM_MAT4 || slots[p->params[p->role_p].name].value.type != KO_PARAM_MAT4) return false;
    ko_texture2d *tex = nullptr;
    if (p->role_tex >= 0) {
        const ko_program_param_value &t = slots[p->params[p->role_tex].name].value;
        if (t.type != KO_PARAM_TEXTURE2D || !t.tex.texture) return false;
        tex = t.tex.texture;
    }
    const double *color_uniform = nullptr;
    if (p->role_color >= 0) {
        const ko_program_param_value &c = slots[p->params[p->role_color].name].value;
        if (c.type != KO_PARAM_VEC4) return false;
        color_uniform = c.numbers;
    }
    ko_buffer_view *vert = float_view(rs, p, p->role_vert);
    ko_buffer_view *uv = p->role_uv >= 0 ? float_view(rs, p, p->role_uv) : nullptr;
    ko_buffer_view *color = p->role_color_attr >= 0 ? float_view(rs, p, p->role_color_attr) : nullptr;
    if (!vert || (p->role_uv >= 0 && !uv) || (p->role_color_attr >= 0 && !color)) return false;
    int64_t max = vert->size;
    if (uv && uv->size < max) max = uv->size;
    if (color && color->size < max) max = color->size;

    // The draw's sequence of n vertex numbers (its indices, or first, first + 1, ...),
    // the range [lo, hi] it reads, and the triangles it makes.
    int64_t lo, hi, n;
    const uint8_t *index_base = nullptr;
    if (d->elements) {
        ko_buffer_view *e = d->elements;
        ko_buffer *b = e->buffer;
        if (!b || !b->elembuf || !b->data) return false;
        // The largest index is known again once changed indices are uploaded.
        if (b->is_dirty()) b->update_if_dirty();
        e->update_max_elem_if_required();
        if (e->size > 0 && e->max_elem >= (uint64_t)max) return false;
        int64_t available = (int64_t)e->size - d->first;
        n = d->count < available ? d->count : available;
    } else {
        int64_t available = max - d->first;
        n = d->count < available ? d->count : available;
    }
    int64_t triangles;
    switch (d->primitive) {
        case KO_DRAW_TRIANGLES: triangles = n / 3; break;
        case KO_DRAW_TRIANGLE_STRIP:
        case KO_DRAW_TRIANGLE_FAN: triangles = n - 2; break;
        default: return false;
    }
    if (triangles <= 0) return true;
    if (triangles * 3 > MERGE_MAX_INDICES || n > MERGE_MAX_INDICES) return false;
    if (d->elements) {
        ko_buffer_view *e = d->elements;
        index_base = e->buffer->data + e->offset + (int64_t)d->first * e->stride;
        lo = UINT32_MAX;
        hi = 0;
        for (int64_t i = 0; i < n; i++) {
            int64_t k = read_index(index_base, d->index_type, i);
            if (k < lo) lo = k;
            if (k > hi) hi = k;
        }
    } else {
        lo = d->first;
        hi = d->first + n - 1;
    }
    int64_t count = hi - lo + 1;
    if (count > MERGE_MAX_VERTICES) return false;
    int64_t num_indices = triangles * 3;

    ko_merge_run *r = rs->merge;
    if (!r) {
        r = (ko_merge_run *)calloc(1, sizeof(ko_merge_run));
        if (!r) return false;
        r->render = -1;
        rs->merge = r;
    }

    // What this node lets the run leave out.
    const double *m = mv.numbers;
    float c4[4] = {1, 1, 1, 1};
    if (color_uniform)
        for (int i = 0; i < 4; i++) c4[i] = (float)color_uniform[i];
    int allows = forms_allowed(p, m);

    if (r->merged && !run_takes(rs, r, p, tex, (int)count, (int)num_indices)) ko_end_merge_run(rs);
    if (!r->merged && !open_run(rs, r, p, tex, allows, c4)) return false;
    int form = r->form & allows;
    if ((form & KO_MERGED_UNIFORM_COLOR) && memcmp(c4, r->color, sizeof(c4)) != 0) form &= ~KO_MERGED_UNIFORM_COLOR;
    if (form != r->form && !change_form(rs, r, form)) {
        ko_end_merge_run(rs);
        if (!open_run(rs, r, p, tex, allows, c4)) return false;
    }

    // The vertices, through MV in double precision as the vertex stage would use it.
    node_arrays a;
    a.vert = vert;
    a.uv = uv;
    a.color = color;
    a.three = p->params[p->role_vert].type == KO_VEC3_ATTRIBUTE;
    a.uniform = c4;
    int color_mode = color ? 1 : (color_uniform && !(r->form & KO_MERGED_UNIFORM_COLOR)) ? 2 : 0;
    float *out = r->vertices + (int64_t)r->num_vertices * r->floats_per_vertex;
    bool pos2 = (r->form & KO_MERGED_POS2) != 0;
    // Not taken: the vertices written past the run's end are left there unused.
    if (!pick_writer(pos2, uv != nullptr, color_mode)(a, m, lo, hi, out)) return false;
    // Rebased onto the run; strips and fans as the triangles the pipeline makes of them,
    // in its vertex order.
    uint16_t *idx = r->indices + r->num_indices;
    int64_t base = (int64_t)r->num_vertices - lo;
    ko_element_index_type itype = d->index_type;
    auto at = [&](int64_t i) -> uint16_t {
        int64_t k = index_base ? (int64_t)read_index(index_base, itype, i) : lo + i;
        return (uint16_t)(k + base);
    };
    if (d->primitive == KO_DRAW_TRIANGLES) {
        for (int64_t i = 0; i < num_indices; i++) idx[i] = at(i);
    } else if (d->primitive == KO_DRAW_TRIANGLE_STRIP) {
        for (int64_t k = 0; k < triangles; k++) {
            int64_t odd = k & 1;
            idx[3 * k] = at(k + odd);
            idx[3 * k + 1] = at(k + 1 - odd);
            idx[3 * k + 2] = at(k + 2);
        }
    } else {
        for (int64_t k = 0; k < triangles; k++) {
            idx[3 * k] = at(0);
            idx[3 * k + 1] = at(k + 1);
            idx[3 * k + 2] = at(k + 2);
        }
    }
    r->takes++;
    r->last_draw = d;
    r->last_program = p;
    r->last_arrays = a;
    r->last_arrays.uniform = r->last_c4;
    r->last_color_mode = color_mode;
    r->last_lo = lo;
    r->last_hi = hi;
    r->last_vertex_at = r->num_vertices;
    r->last_index_at = r->num_indices;
    r->last_num_indices = (int32_t)num_indices;
    memcpy(r->last_c4, c4, sizeof(c4));
    r->num_vertices += (int)count;
    r->num_indices += (int)num_indices;
    return true;
}

// ---- a chain drawn again ----

uint64_t ko_merge_takes(const ko_render_state *rs) { return rs->merge ? rs->merge->takes : 0; }

// The nodes whose render depends on nothing but the state around them and their one
// child: what they did once they do again.
static bool state_node(const ko_scene_node *n) {
    const std::type_info &t = typeid(*n);
    return t == typeid(ko_program_node) || t == typeid(ko_bind_node) || t == typeid(ko_blend_node);
}

// Longer chains are not what sprites share; they are simply rendered.
#define REPEAT_MAX_CHAIN 8

void ko_merge_note_chain(ko_render_state *rs, ko_scene_node *head, int blend_mode, ko_merge_mark before) {
    ko_merge_run *r = rs->merge;
    if (!r || !r->merged || r->takes != before.takes + 1) return;
    const ko_scene_node *n = head;
    for (int i = 0; n != r->last_draw; i++) {
        if (i == REPEAT_MAX_CHAIN || !state_node(n) || n->children.size != 1 || n->recursion_limit <= 0) return;
        n = n->children.items[0].child;
        if (n->flags & KO_NODE_HIDDEN) return;
    }
    r->repeat_head = head;
    r->repeat_mode = blend_mode;
    r->repeat_takes = r->takes;
    r->repeat_changes = rs->state_changes;
    r->repeat_program = rs->active_program;
    r->repeat_pass = rs->pass;
    r->repeat_pass_mask = rs->pass_mask;
    r->repeat_depth = ko_render_depth;
    r->repeat_stack = before.stack;
}

bool ko_merge_repeat(ko_render_state *rs, const ko_scene_node *head, int blend_mode, ko_merge_mark here) {
    ko_merge_run *r = rs->merge;
    if (!r || r->repeat_head != head || r->repeat_mode != blend_mode || !r->merged || !rs->merge_enabled) return false;
    // Nothing taken, and no state but MV written, since the chain's last render; at no
    // deeper level, where the traversal might stop short of the draw.
    if (r->takes != r->repeat_takes || rs->state_changes != r->repeat_changes ||
        rs->active_program != r->repeat_program || rs->pass != r->repeat_pass ||
        rs->pass_mask != r->repeat_pass_mask || ko_render_depth > r->repeat_depth ||
        here.stack < r->repeat_stack)
        return false;
    ko_program *p = r->last_program;
    const ko_program_param_value &mv = rs->param_name_slots[p->params[p->role_mv].name].value;
    if (mv.type != KO_PARAM_MAT4) return false;
    const double *m = mv.numbers;
    // The run's form as ko_merge_draw would keep it: one that must change is left to it.
    if ((r->form & forms_allowed(p, m)) != r->form) return false;
    int64_t count = r->last_hi - r->last_lo + 1;
    if (r->num_vertices + count > MERGE_MAX_VERTICES || r->num_indices + r->last_num_indices > MERGE_MAX_INDICES)
        return false;
    const node_arrays &a = r->last_arrays;
    float *out = r->vertices + (int64_t)r->num_vertices * r->floats_per_vertex;
    bool pos2 = (r->form & KO_MERGED_POS2) != 0;
    if (!pick_writer(pos2, a.uv != nullptr, r->last_color_mode)(a, m, r->last_lo, r->last_hi, out)) return false;
    // The same triangles onto the new vertices.
    const uint16_t *from = r->indices + r->last_index_at;
    uint16_t *to = r->indices + r->num_indices;
    int shift = r->num_vertices - r->last_vertex_at;
    for (int32_t i = 0; i < r->last_num_indices; i++) to[i] = (uint16_t)(from[i] + shift);
    r->last_vertex_at = r->num_vertices;
    r->last_index_at = r->num_indices;
    r->num_vertices += (int)count;
    r->num_indices += r->last_num_indices;
    r->takes++;
    r->repeat_takes = r->takes;
    return true;
}
