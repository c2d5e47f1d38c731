// Merged draws: consecutive draw nodes of a built-in program with the same texture,
// projection and fixed-function state become one call. Each node's vertices are put
// through its model-view matrix on the CPU and its colour stored per vertex, into a
// streaming buffer with 16-bit indices rebased onto it; the paired program draws the
// run. Whatever cannot join ends the run first, so the order of draws stays the same.
#include <cstdlib>
#include <cstring>

#include "ko_buffer.h"
#include "ko_config.h"
#include "ko_program.h"
#include "ko_renderer.h"
#include "ko_texture2d.h"
#include "ko_view.h"

#define MERGE_MAX_VERTICES 65536
#define MERGE_MAX_INDICES (3 * MERGE_MAX_VERTICES)
#define MERGE_MAX_FLOATS 10  // position 4, uv 2, colour 4

struct ko_merge_run {
    ko_program *merged;  // the program drawing the run; null while none is open
    ko_texture2d *texture;
    int32_t projection_slot;
    uint64_t projection_version;
    double projection[16];
    int32_t floats_per_vertex;
    int32_t num_vertices;
    int32_t num_indices;
    unsigned vertex_buffer;
    unsigned index_buffer;
    float vertices[MERGE_MAX_VERTICES * MERGE_MAX_FLOATS];
    uint16_t indices[MERGE_MAX_INDICES];
};

void ko_free_merge_run(ko_render_state *rs) {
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

// Element i of a float view as the vertex stage reads it: missing components from
// (0, 0, 0, 1).
static inline void read_floats(const ko_buffer_view *view, int64_t i, float out[4]) {
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 1;
    const uint8_t *src = view->buffer->data + view->offset + i * (int64_t)view->stride;
    int n = view->components < 4 ? view->components : 4;
    memcpy(out, src, sizeof(float) * (size_t)n);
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

void ko_end_merge_run(ko_render_state *rs) {
    ko_merge_run *r = rs->merge;
    if (!r || !r->merged) return;
    ko_program *m = r->merged;
    r->merged = nullptr;
    if (r->num_indices == 0) return;
    if (!r->vertex_buffer) r->vertex_buffer = ko_create_buffer_object();
    if (!r->index_buffer) r->index_buffer = ko_create_buffer_object();
    int stride = r->floats_per_vertex * (int)sizeof(float);
    ko_bind_buffer(KO_ARRAY_BUFFER, r->vertex_buffer);
    ko_set_buffer_data(KO_ARRAY_BUFFER, r->num_vertices * stride, r->vertices, KO_BUFFER_USAGE_STREAM);
    int offset = 0;
    ko_set_attribute_pointer((unsigned)m->params[m->role_vert].location, 4, KO_ATTRIBUTE_FLOAT, false, stride, 0);
    offset += 16;
    if (m->role_uv >= 0) {
        ko_set_attribute_pointer((unsigned)m->params[m->role_uv].location, 2, KO_ATTRIBUTE_FLOAT, false, stride,
                                 offset);
        offset += 8;
    }
    if (m->role_color_attr >= 0)
        ko_set_attribute_pointer((unsigned)m->params[m->role_color_attr].location, 4, KO_ATTRIBUTE_FLOAT, false,
                                 stride, offset);
    rs->enable_vaas(m->num_attributes);
    ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, r->index_buffer);
    ko_set_buffer_data(KO_ELEMENT_ARRAY_BUFFER, r->num_indices * 2, r->indices, KO_BUFFER_USAGE_STREAM);
    ko_draw_elements(KO_DRAW_TRIANGLES, r->num_indices, KO_ELEMENT_INDEX_16, 0);
    r->num_vertices = 0;
    r->num_indices = 0;
}

// Sends the state the run draws with; false when a parameter cannot be bound (the
// run stays closed and the node draws alone, which reports why).
static bool open_run(ko_render_state *rs, ko_merge_run *r, ko_program *p, ko_texture2d *tex) {
    ko_program *m = p->merged;
    rs->bind_fixed_function_state();
    if (m->program_id != rs->bound_program_id) {
        ko_use_program(m->program_id);
        rs->bound_program_id = m->program_id;
    }
    if (!m->params[m->role_p].bind(rs)) return false;
    if (m->role_tex >= 0 && !m->params[m->role_tex].bind(rs)) return false;
    const ko_program_param_name_slot *ps = &rs->param_name_slots[p->params[p->role_p].name];
    r->projection_slot = p->params[p->role_p].name;
    r->projection_version = ps->version;
    memcpy(r->projection, ps->value.numbers, sizeof(r->projection));
    r->texture = tex;
    r->floats_per_vertex = 4 + (m->role_uv >= 0 ? 2 : 0) + (m->role_color_attr >= 0 ? 4 : 0);
    r->num_vertices = 0;
    r->num_indices = 0;
    r->merged = m;
    return true;
}

static bool run_takes(ko_render_state *rs, ko_merge_run *r, ko_program *p, ko_texture2d *tex, int vertices,
                      int indices) {
    if (r->merged != p->merged || r->texture != tex) return false;
    if (r->num_vertices + vertices > MERGE_MAX_VERTICES || r->num_indices + indices > MERGE_MAX_INDICES) return false;
    ko_program_param_name_slot *ps = &rs->param_name_slots[p->params[p->role_p].name];
    if (r->projection_slot != p->params[p->role_p].name) return false;
    if (ps->version != r->projection_version) {
        if (memcmp(ps->value.numbers, r->projection, sizeof(r->projection)) != 0) return false;
        r->projection_version = ps->version;
    }
    return fixed_state_bound(rs);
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
        rs->merge = r;
    }
    if (r->merged && !run_takes(rs, r, p, tex, (int)count, (int)num_indices)) ko_end_merge_run(rs);
    if (!r->merged && !open_run(rs, r, p, tex)) return false;

    // The vertices, through MV in double precision as the vertex stage would use it.
    const double *m = mv.numbers;
    bool three = p->params[p->role_vert].type == KO_VEC3_ATTRIBUTE;
    float c4[4] = {1, 1, 1, 1};
    if (color_uniform)
        for (int i = 0; i < 4; i++) c4[i] = (float)color_uniform[i];
    float *out = r->vertices + (int64_t)r->num_vertices * r->floats_per_vertex;
    for (int64_t i = lo; i <= hi; i++) {
        float v[4];
        read_floats(vert, i, v);
        double x = v[0], y = v[1], z = three ? v[2] : 0.0;
        out[0] = (float)(m[0] * x + m[4] * y + m[8] * z + m[12]);
        out[1] = (float)(m[1] * x + m[5] * y + m[9] * z + m[13]);
        out[2] = (float)(m[2] * x + m[6] * y + m[10] * z + m[14]);
        out[3] = (float)(m[3] * x + m[7] * y + m[11] * z + m[15]);
        out += 4;
        if (uv) {
            read_floats(uv, i, v);
            out[0] = v[0];
            out[1] = v[1];
            out += 2;
        }
        if (color) {
            read_floats(color, i, out);
            out += 4;
        } else if (color_uniform) {
            memcpy(out, c4, sizeof(c4));
            out += 4;
        }
    }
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
    r->num_vertices += (int)count;
    r->num_indices += (int)num_indices;
    return true;
}
