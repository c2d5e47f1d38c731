/*
 * Plays the part of a Metal device and a shader translator in memory, so a test can read back what
 * was asked of them. Device functions write text lines to the journal in the shared metal_fake
 * state and keep objects in its map by id, with reference counts and contents. Binding a resource
 * snapshots its bytes under the current command buffer, and commit compares them with the bytes it
 * holds by then. The translator scans GLSL declarations and computes a uniform layout without
 * compiling anything. metal_fake_install must come first, since it clears both states and hands
 * the two function tables to the engine.
 */
#include "metal_fake.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

metal_fake_state metal_fake;
metal_fake_translator_state metal_fake_translator;

// Formats one journal entry. Text past 511 characters is cut off, which is why the pass and
// pipeline functions build their longer lines in a string and push them directly.
static void line(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    metal_fake.journal.push_back(buf);
}

// Ids count up and are not reused until the next install, so an id in the journal names one object
// for the whole run. The count starts at 1, which leaves 0 free to mean none.
static ko_mtl_id add(const char *kind) {
    ko_mtl_id id = metal_fake.next_id++;
    metal_fake.objects[id].kind = kind;
    return id;
}

// Finds a live object only. A fully released object stays in the map with a count of 0 and gives
// null here just like an unknown id, which is how later uses of it are noticed.
static metal_fake_object *obj(ko_mtl_id id) {
    auto it = metal_fake.objects.find(id);
    return it == metal_fake.objects.end() || it->second.refs <= 0 ? nullptr : &it->second;
}

static const char *load_name(int a) { return a == KO_MTL_LOAD_CLEAR ? "clear" : a == KO_MTL_LOAD_LOAD ? "load" : "dontcare"; }
static const char *store_name(int a) {
    return a == KO_MTL_STORE_STORE ? "store" : a == KO_MTL_STORE_MULTISAMPLE_RESOLVE ? "resolve" : "dontcare";
}
static const char *primitive_name(int p) {
    static const char *names[] = {"point", "line", "linestrip", "triangle", "trianglestrip"};
    return p >= 0 && p <= 4 ? names[p] : "?";
}

// Saves a full copy of the object's bytes as they are now, filed under the command buffer of the
// latest render encoder. A pointer would not do, because commit has to tell whether the contents
// changed since.
static void note_read(ko_mtl_id encoder, ko_mtl_id object) {
    (void)encoder;
    metal_fake_object *o = obj(object);
    if (o) metal_fake.reads[metal_fake.current_encoder_command_buffer].push_back({object, o->bytes});
}

// ---- device ----

static ko_mtl_id create_system_default_device() {
    line("MTLCreateSystemDefaultDevice");
    return metal_fake.no_device ? 0 : add("device");
}
// n & (n - 1) is zero only for powers of two. With the default maximum of 4 the answer is yes for
// 1, 2 and 4, and no for 3, where 3 & 2 is 2.
static bool supports_texture_sample_count(int n) { return n == 1 || (n >= 2 && n <= metal_fake.max_sample_count && (n & (n - 1)) == 0); }
static bool create_view(bool highdpi, bool sync) {
    line("initWithFrame %d %d", highdpi ? 1 : 0, sync ? 1 : 0);
    return !metal_fake.no_view;
}
static void drawable_size(int *w, int *h, double *scale) {
    *w = metal_fake.drawable_width;
    *h = metal_fake.drawable_height;
    *scale = metal_fake.contents_scale;
}
// The new size applies to textures made by later next_drawable calls. Drawables already handed out
// keep the size they were made with.
static void set_drawable_size(int w, int h) {
    line("setDrawableSize %d %d", w, h);
    metal_fake.drawable_width = w;
    metal_fake.drawable_height = h;
}
// Allots four zeroed bytes per texel whatever the pixel format, so a 64x64 texture holds 16384
// bytes. It writes no journal line itself, which keeps drawable textures out of the
// newTextureWithDescriptor entries.
static ko_mtl_id new_texture_object(const ko_mtl_texture_desc &d) {
    ko_mtl_id id = add("texture");
    metal_fake_object &o = metal_fake.objects[id];
    o.texture = d;
    o.bytes.assign((size_t)d.width * d.height * 4, 0);
    return id;
}
// Makes the texture first and the drawable after it, so the drawable can store the texture's id.
// The drawable holds the only reference to the texture at this point, and release passes that on.
static ko_mtl_id next_drawable() {
    ko_mtl_texture_desc d = {};
    d.pixel_format = metal_fake.drawable_format;
    d.width = metal_fake.drawable_width;
    d.height = metal_fake.drawable_height;
    d.usage = KO_MTL_USAGE_RENDER_TARGET;
    d.sample_count = 1;
    d.texture_type = KO_MTL_TEXTURE_TYPE_2D;
    ko_mtl_id tex = new_texture_object(d);
    ko_mtl_id id = add("drawable");
    metal_fake.objects[id].drawable_texture = tex;
    line("nextDrawable %u texture %u", id, tex);
    return id;
}
static ko_mtl_id drawable_texture(ko_mtl_id drawable) {
    metal_fake_object *o = obj(drawable);
    return o ? o->drawable_texture : 0;
}
static void retain(ko_mtl_id id) {
    metal_fake_object *o = obj(id);
    if (o) o->refs++;
}
// Drops one reference. A release of something that is not live is journaled instead of pushing the
// count below zero, while a normal release leaves no line.
static void release(ko_mtl_id id) {
    metal_fake_object *o = obj(id);
    if (!o) {
        line("release %u OVER-RELEASED", id);
        return;
    }
    // The last reference to a drawable also gives up the one it holds on its texture. If the
    // texture was retained elsewhere, it stays live with that count.
    if (--o->refs == 0 && o->kind == "drawable") release(o->drawable_texture);
}
static ko_mtl_id new_command_queue() { return add("queue"); }
static ko_mtl_id command_buffer(ko_mtl_id) {
    ko_mtl_id id = add("command_buffer");
    line("commandBuffer %u", id);
    return id;
}
static void present_drawable(ko_mtl_id cb, ko_mtl_id drawable) {
    metal_fake_object *o = obj(drawable);
    line("presentDrawable %u texture %u", drawable, o ? o->drawable_texture : 0);
}
// The point where hazards show. A draw reads its resources when the command buffer runs, not when
// they are bound, so bytes altered between the bind and this call would reach the earlier draw
// too.
static void commit(ko_mtl_id cb) {
    line("commit %u", cb);
    for (auto &r : metal_fake.reads[cb]) {
        metal_fake_object *o = obj(r.first);
        // Objects that are no longer live are skipped, so releasing a resource before the commit
        // is not reported as a hazard.
        if (o && o->bytes != r.second) line("hazard %s %u written after a draw of the command buffer read it",
                                            o->kind.c_str(), r.first);
    }
    // Forgets the snapshots once compared, so a write after the commit is not held against these
    // reads.
    metal_fake.reads.erase(cb);
}
static void wait_until_completed(ko_mtl_id cb) { line("waitUntilCompleted %u", cb); }

// Appends one attachment to the pass line, for example " color=clear/resolve tex 5 resolve 6", or
// " depth=none" when there is no texture. Tests match these fragments literally, so the spacing
// matters.
static void attachment_text(std::string &out, const char *name, const ko_mtl_attachment &a) {
    char buf[128];
    if (!a.texture) snprintf(buf, sizeof(buf), " %s=none", name);
    else snprintf(buf, sizeof(buf), " %s=%s/%s tex %u", name, load_name(a.load_action), store_name(a.store_action), a.texture);
    out += buf;
    if (a.resolve_texture) {
        snprintf(buf, sizeof(buf), " resolve %u", a.resolve_texture);
        out += buf;
    }
}

// A pass or read on an object whose last reference went is a fault the journal shows.
static void check_live(ko_mtl_id id, const char *use) {
    // Id 0 stands for an attachment that is not used and is passed over. Only an id that was given
    // but is not live gets a line.
    if (id && !obj(id)) line("released object %u %s", id, use);
}

// Journals the pass, remembers the command buffer for note_read, and carries out a colour clear on
// the stored bytes. Complaints about dead attachments come before the pass line itself.
static ko_mtl_id render_command_encoder(ko_mtl_id cb, const ko_mtl_pass_desc *p) {
    check_live(p->color.texture, "is a colour attachment");
    check_live(p->color.resolve_texture, "is a resolve attachment");
    check_live(p->depth.texture, "is a depth attachment");
    check_live(p->stencil.texture, "is a stencil attachment");
    std::string text = "renderCommandEncoderWithDescriptor";
    attachment_text(text, "color", p->color);
    if (p->color.load_action == KO_MTL_LOAD_CLEAR) {
        char buf[96];
        snprintf(buf, sizeof(buf), " (%g %g %g %g)", p->clear_color[0], p->clear_color[1], p->clear_color[2],
                 p->clear_color[3]);
        text += buf;
    }
    attachment_text(text, "depth", p->depth);
    attachment_text(text, "stencil", p->stencil);
    if (p->stencil.texture && p->stencil.load_action == KO_MTL_LOAD_CLEAR)
        text += " clear_stencil " + std::to_string(p->clear_stencil);
    metal_fake.journal.push_back(text);
    // Must be set before any resource is bound in this pass, because note_read files its snapshots
    // under this id and commit looks them up by it.
    metal_fake.current_encoder_command_buffer = cb;
    // A colour clear (or anything drawn) marks the target as written.
    if (metal_fake_object *o = obj(p->color.resolve_texture ? p->color.resolve_texture : p->color.texture))
        if (p->color.load_action == KO_MTL_LOAD_CLEAR)
            for (size_t i = 0; i + 3 < o->bytes.size(); i += 4)
                for (int c = 0; c < 4; c++) o->bytes[i + c] = (uint8_t)(p->clear_color[c] * 255 + 0.5);
    return add("encoder");
}
static void end_encoding(ko_mtl_id) { line("endEncoding"); }
static void set_viewport(ko_mtl_id, double x, double y, double w, double h, double zn, double zf) {
    line("setViewport %g %g %g %g %g %g", x, y, w, h, zn, zf);
}
static void draw_clear_rect(ko_mtl_id, double x, double y, double w, double h, const double c[4]) {
    line("drawClearRect %g %g %g %g (%g %g %g %g)", x, y, w, h, c[0], c[1], c[2], c[3]);
}
static void set_render_pipeline_state(ko_mtl_id, ko_mtl_id s) { line("setRenderPipelineState %u", s); }
static void set_depth_stencil_state(ko_mtl_id, ko_mtl_id s) { line("setDepthStencilState %u", s); }
static void set_front_facing_winding(ko_mtl_id, int w) {
    line("setFrontFacingWinding %s", w == KO_MTL_WINDING_CLOCKWISE ? "clockwise" : "counterclockwise");
}
static void set_cull_mode(ko_mtl_id, int m) {
    line("setCullMode %s", m == KO_MTL_CULL_FRONT ? "front" : m == KO_MTL_CULL_BACK ? "back" : "none");
}
static void set_stencil_reference_value(ko_mtl_id, uint32_t v) { line("setStencilReferenceValue %u", v); }
// Gives the journal a value that tells one block of data from another. Fewer than four bytes yield
// 0, and memcpy avoids any demand on the alignment of the source.
static float first_float(const void *bytes, size_t n) {
    float f = 0;
    if (n >= 4) memcpy(&f, bytes, 4);
    return f;
}
static void set_vertex_bytes(ko_mtl_id, const void *b, size_t n, int index) {
    line("setVertexBytes %zu %.1f index %d", n, first_float(b, n), index);
}
static void set_fragment_bytes(ko_mtl_id, const void *b, size_t n, int index) {
    // Kept until the next call replaces it. A draw that follows without new fragment bytes
    // therefore records the same block again.
    metal_fake.fragment_bytes.assign((const uint8_t *)b, (const uint8_t *)b + n);
    line("setFragmentBytes %zu %.1f index %d", n, first_float(b, n), index);
}
static void set_vertex_texture(ko_mtl_id e, ko_mtl_id t, int i) {
    line("setVertexTexture %u index %d", t, i);
    note_read(e, t);
}
static void set_vertex_sampler_state(ko_mtl_id, ko_mtl_id s, int i) { line("setVertexSamplerState %u index %d", s, i); }
static void set_fragment_texture(ko_mtl_id e, ko_mtl_id t, int i) {
    line("setFragmentTexture %u index %d", t, i);
    note_read(e, t);
}
static void set_fragment_sampler_state(ko_mtl_id, ko_mtl_id s, int i) {
    line("setFragmentSamplerState %u index %d", s, i);
}
// Journals the float found at the bind offset, or at the start of the buffer when the offset lies
// past its end. An object that is not live shows as 0.
static void set_vertex_buffer(ko_mtl_id e, ko_mtl_id b, size_t offset, int index) {
    metal_fake_object *o = obj(b);
    float f = o ? first_float(o->bytes.data() + (offset < o->bytes.size() ? offset : 0), o->bytes.size()) : 0;
    line("setVertexBuffer %u offset %zu index %d first %g", b, offset, index, f);
    note_read(e, b);
}
static void draw_primitives(ko_mtl_id, int p, int start, int count) {
    // One block is pushed per draw, indexed or not, so entry i of draw_fragment_blocks belongs to
    // the i-th draw since install.
    metal_fake.draw_fragment_blocks.push_back(metal_fake.fragment_bytes);
    line("drawPrimitives %s %d %d", primitive_name(p), start, count);
}
static void draw_indexed_primitives(ko_mtl_id e, int p, int count, int type, ko_mtl_id b, size_t offset) {
    metal_fake.draw_fragment_blocks.push_back(metal_fake.fragment_bytes);
    line("drawIndexedPrimitives %s %d %s %u %zu", primitive_name(p), count, type == KO_MTL_INDEX_UINT16 ? "uint16" : "uint32",
         b, offset);
    // The index buffer arrives with the draw instead of a separate bind call, so its snapshot is
    // taken here.
    note_read(e, b);
}

static ko_mtl_id new_buffer_with_bytes(const void *bytes, size_t n) {
    ko_mtl_id id = add("buffer");
    metal_fake.objects[id].bytes.assign((const uint8_t *)bytes, (const uint8_t *)bytes + n);
    line("newBufferWithBytes %zu -> %u", n, id);
    return id;
}
// Hands out the live storage, not a copy. Writes through the pointer leave no journal line, and
// only the comparison in commit can reveal them.
static void *buffer_contents(ko_mtl_id b) {
    metal_fake_object *o = obj(b);
    return o ? o->bytes.data() : nullptr;
}
static ko_mtl_id new_texture(const ko_mtl_texture_desc *d) {
    ko_mtl_id id = new_texture_object(*d);
    line("newTextureWithDescriptor %d %dx%d usage %d storage %d samples %d type %d -> %u", d->pixel_format, d->width,
         d->height, d->usage, d->storage, d->sample_count, d->texture_type, id);
    return id;
}
static int texture_pixel_format(ko_mtl_id t) {
    metal_fake_object *o = obj(t);
    return o ? o->texture.pixel_format : 0;
}
static int texture_width(ko_mtl_id t) {
    metal_fake_object *o = obj(t);
    return o ? o->texture.width : 0;
}
static int texture_height(ko_mtl_id t) {
    metal_fake_object *o = obj(t);
    return o ? o->texture.height : 0;
}
// Copies rows of four-byte texels into the stored image, clipped at the right and bottom edges.
// The level is journaled but does not choose a different store.
static void replace_region(ko_mtl_id t, int x, int y, int w, int h, int level, const void *bytes, size_t bpr) {
    line("replaceRegion %u %d %d %d %d level %d bpr %zu", t, x, y, w, h, level, bpr);
    metal_fake_object *o = obj(t);
    if (!o) return;
    for (int r = 0; r < h; r++) {
        if (y + r >= o->texture.height) break;
        // Clips the row length: in a texture 16 wide, a region at x 12 that is 8 wide copies 4
        // texels, or 16 bytes. The source still advances by the full bpr for each row.
        size_t n = (size_t)std::min(w, o->texture.width - x) * 4;
        memcpy(&o->bytes[((size_t)(y + r) * o->texture.width + x) * 4], (const uint8_t *)bytes + bpr * r, n);
    }
}
static void get_bytes(ko_mtl_id t, void *bytes, size_t bpr, int x, int y, int w, int h, int level) {
    check_live(t, "is read back");
    line("getBytes %u %d %d %d %d level %d", t, x, y, w, h, level);
    metal_fake_object *o = obj(t);
    if (!o) return;
    for (int r = 0; r < h && y + r < o->texture.height; r++)
        memcpy((uint8_t *)bytes + bpr * r, &o->bytes[((size_t)(y + r) * o->texture.width + x) * 4],
               (size_t)std::min(w, o->texture.width - x) * 4);
}
// Copies the whole image when both stores have the same byte count, and otherwise leaves the
// destination alone. The width and height are only journaled.
static void blit_copy_texture(ko_mtl_id cb, ko_mtl_id src, ko_mtl_id dst, int w, int h) {
    line("copyFromTexture %u %u %dx%d", src, dst, w, h);
    metal_fake_object *s = obj(src), *d = obj(dst);
    if (s && d && s->bytes.size() == d->bytes.size()) d->bytes = s->bytes;
}
static ko_mtl_id new_sampler_state(const ko_mtl_sampler_desc *d) {
    ko_mtl_id id = add("sampler");
    line("newSamplerStateWithDescriptor min %d mag %d s %d t %d -> %u", d->min_filter, d->mag_filter, d->s_address,
         d->t_address, id);
    return id;
}
// Spells out the descriptor in one line so tests can count pipelines or look for a format in them.
// Attribute k is printed with the stride of layout k, so the two arrays have to run in parallel.
static ko_mtl_id new_render_pipeline_state(const ko_mtl_pipeline_desc *d, char **error) {
    std::ostringstream s;
    s << "newRenderPipelineStateWithDescriptor samples " << d->sample_count << " color " << d->color_format
      << " blend " << (d->blending_enabled ? 1 : 0) << " " << d->rgb_blend_op << " " << d->alpha_blend_op << " "
      << d->source_rgb_factor << " " << d->destination_rgb_factor << " " << d->source_alpha_factor << " "
      << d->destination_alpha_factor << " depth " << d->depth_format << " stencil " << d->stencil_format;
    for (int k = 0; k < d->num_attributes; k++)
        s << " attr" << d->attributes[k].index << "=" << d->attributes[k].format << "@" << d->attributes[k].buffer_index
          << "/" << d->layouts[k].stride;
    // Counts down the failures a test asked for. With fail_pipelines at 2, the next two calls
    // return 0 with an allocated message in error, and the third succeeds.
    if (metal_fake.fail_pipelines > 0) {
        metal_fake.fail_pipelines--;
        s << " FAILED";
        metal_fake.journal.push_back(s.str());
        *error = strdup("fake pipeline failure");
        return 0;
    }
    ko_mtl_id id = add("pipeline");
    s << " -> " << id;
    metal_fake.journal.push_back(s.str());
    return id;
}
static ko_mtl_id new_depth_stencil_state(const ko_mtl_depth_stencil_desc *d) {
    ko_mtl_id id = add("depth_stencil");
    line("newDepthStencilStateWithDescriptor compare %d write %d front %u %u %d %d %d %d back %d %d %d %d -> %u",
         d->depth_compare, d->depth_write ? 1 : 0, d->front.read_mask, d->front.write_mask,
         d->front.stencil_failure_op, d->front.depth_failure_op, d->front.depth_stencil_pass_op, d->front.compare,
         d->back.stencil_failure_op, d->back.depth_failure_op, d->back.depth_stencil_pass_op, d->back.compare, id);
    return id;
}
static ko_mtl_id new_library_with_source(const char *source, char **error) {
    // A shader source chooses this failure by containing the marker text. The fake translator
    // copies its source into its output, so the marker is still there after translation.
    if (strstr(source, "FAKE_LIBRARY_ERROR")) {
        line("newLibraryWithSource FAILED");
        *error = strdup("(2:5): library error");
        return 0;
    }
    ko_mtl_id id = add("library");
    line("newLibraryWithSource -> %u", id);
    return id;
}
static ko_mtl_id new_function_with_name(ko_mtl_id lib, const char *name) {
    ko_mtl_id id = add("function");
    line("newFunctionWithName %u %s -> %u", lib, name, id);
    return id;
}

// The entries are matched to the members of ko_metal_device by position alone. Swapping two with
// the same signature, such as retain and release, would still compile and call the wrong one.
static const ko_metal_device fake_device = {
    create_system_default_device, supports_texture_sample_count, create_view, drawable_size, set_drawable_size,
    next_drawable, drawable_texture, retain, release, new_command_queue, command_buffer, present_drawable, commit,
    wait_until_completed, render_command_encoder, end_encoding, set_viewport, draw_clear_rect,
    set_render_pipeline_state, set_depth_stencil_state, set_front_facing_winding, set_cull_mode,
    set_stencil_reference_value, set_vertex_bytes, set_fragment_bytes, set_vertex_texture, set_vertex_sampler_state,
    set_fragment_texture, set_fragment_sampler_state, set_vertex_buffer, draw_primitives, draw_indexed_primitives,
    new_buffer_with_bytes, buffer_contents, new_texture, texture_pixel_format, texture_width, texture_height,
    replace_region, get_bytes, blit_copy_texture, new_sampler_state, new_render_pipeline_state,
    new_depth_stencil_state, new_library_with_source, new_function_with_name,
};

const ko_metal_device *metal_fake_device() { return &fake_device; }

// ---- translator ----

static std::vector<std::string> tokens_of(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (isspace((unsigned char)c)) {
            i++;
        } else if (isalnum((unsigned char)c) || c == '_') {
            size_t j = i;
            while (j < text.size() && (isalnum((unsigned char)text[j]) || text[j] == '_')) j++;
            out.push_back(text.substr(i, j - i));
            i = j;
        } else {
            out.push_back(std::string(1, c));
            i++;
        }
    }
    return out;
}

// Without comments and preprocessor lines, which the scanner does not need.
static std::string strip(const char *source) {
    // Only the directive lines themselves go. Text between an #if and its #endif stays, so
    // declarations from all branches are scanned.
    std::string out;
    const char *p = source;
    bool line_start = true;
    while (*p) {
        if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\n') p++;
        } else if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/')) p++;
            // An unclosed comment runs to the end of the text, where stepping over a closing mark
            // would go past the terminator.
            if (*p) p += 2;
        } else if (line_start && *p == '#') {
            while (*p && *p != '\n') p++;
        } else {
            // A # counts as a directive only when nothing but white space precedes it on its line,
            // so blanks must leave line_start as it is.
            if (*p == '\n') line_start = true;
            else if (!isspace((unsigned char)*p)) line_start = false;
            out += *p++;
        }
    }
    return out;
}

// Sizes and alignments are in bytes. A matrix is stored as aligned columns, so mat3 takes three of
// 16, or 48. Samplers have size 0 because they are listed as textures and take no room in the
// uniform block.
struct type_shape {
    const char *name;
    int basic, vector, matrix, size, align;
};
// Sizes and alignments as Metal lays the translated structure out.
static const type_shape shapes[] = {
    {"float", KO_MTL_TYPE_FLOAT, 1, 1, 4, 4},    {"vec2", KO_MTL_TYPE_FLOAT, 2, 1, 8, 8},
    {"vec3", KO_MTL_TYPE_FLOAT, 3, 1, 16, 16},   {"vec4", KO_MTL_TYPE_FLOAT, 4, 1, 16, 16},
    {"mat2", KO_MTL_TYPE_FLOAT, 2, 2, 16, 8},    {"mat3", KO_MTL_TYPE_FLOAT, 3, 3, 48, 16},
    {"mat4", KO_MTL_TYPE_FLOAT, 4, 4, 64, 16},   {"int", KO_MTL_TYPE_INT, 1, 1, 4, 4},
    {"ivec2", KO_MTL_TYPE_INT, 2, 1, 8, 8},      {"ivec3", KO_MTL_TYPE_INT, 3, 1, 16, 16},
    {"ivec4", KO_MTL_TYPE_INT, 4, 1, 16, 16},    {"bool", KO_MTL_TYPE_BOOL, 1, 1, 1, 1},
    {"bvec2", KO_MTL_TYPE_BOOL, 2, 1, 2, 2},     {"bvec3", KO_MTL_TYPE_BOOL, 3, 1, 4, 4},
    {"bvec4", KO_MTL_TYPE_BOOL, 4, 1, 4, 4},     {"sampler2D", KO_MTL_TYPE_TEX_2D, 1, 1, 0, 1},
    {"samplerCube", KO_MTL_TYPE_TEX_CUBE, 1, 1, 0, 1},
};

static const type_shape *shape_of(const std::string &name) {
    for (const type_shape &s : shapes)
        if (name == s.name) return &s;
    return nullptr;
}

// The -1 for any other word lets the translator test whether a declaration carries its own
// precision or should take the default.
static int precision_of(const std::string &word) {
    if (word == "highp") return KO_MTL_PRECISION_HIGH;
    if (word == "mediump") return KO_MTL_PRECISION_MEDIUM;
    if (word == "lowp") return KO_MTL_PRECISION_LOW;
    return -1;
}

// Walks the tokens once and sorts declarations into inputs, textures and uniforms. The result is
// allocated here and belongs to the caller until it goes to translator_delete, also when
// translation fails.
ko_mtl_translation *metal_fake_translate(int stage, const char *source) {
    // Counted before the failure check, so failed translations are included and can be balanced
    // against deletions.
    metal_fake_translator.translations++;
    ko_mtl_translation *t = new ko_mtl_translation();
    if (metal_fake_translator.fail) {
        t->log = metal_fake_translator.fail_log;
        return t;
    }
    std::vector<std::string> tok = tokens_of(strip(source));
    int default_precision = KO_MTL_PRECISION_HIGH;  // vertex shaders, and fragment ones until told
    int offset = 0, max_align = 4;
    for (size_t i = 0; i < tok.size(); i++) {
        if (tok[i] == "precision" && i + 2 < tok.size() && tok[i + 2] == "float") {
            // Affects only the declarations after this statement. Precision statements for types
            // other than float do not get here.
            default_precision = precision_of(tok[i + 1]);
            continue;
        }
        bool uniform = tok[i] == "uniform", attribute = tok[i] == "attribute" && stage == 0;
        if (!uniform && !attribute) continue;
        size_t j = i + 1;
        int precision = default_precision;
        // Steps over a precision word when there is one, so that j then stands on the type in both
        // "uniform vec4 c" and "uniform lowp vec4 c".
        if (j < tok.size() && precision_of(tok[j]) >= 0) precision = precision_of(tok[j++]);
        if (j + 1 >= tok.size()) break;
        const type_shape *shape = shape_of(tok[j]);
        ko_mtl_shader_variable v;
        v.name = tok[j + 1];
        v.basic_type = shape ? shape->basic : KO_MTL_TYPE_OTHER;
        v.precision = precision;
        v.vector_size = shape ? shape->vector : 1;
        v.matrix_size = shape ? shape->matrix : 1;
        v.array_size = 1;
        if (j + 4 < tok.size() && tok[j + 2] == "[") v.array_size = atoi(tok[j + 3].c_str());
        if (attribute) {
            // Inputs and textures are numbered separately, each from 0 in order of declaration,
            // while a uniform's location is its byte offset.
            v.location = (int)t->inputs.size();
            t->inputs.push_back(v);
        } else if (v.basic_type == KO_MTL_TYPE_TEX_2D || v.basic_type == KO_MTL_TYPE_TEX_CUBE) {
            v.location = (int)t->textures.size();
            t->textures.push_back(v);
        } else {
            // A type missing from the table is given 16 bytes aligned to 16.
            int size = shape ? shape->size : 16, align = shape ? shape->align : 16;
            // Rounds up to the alignment. For float a, vec3 b, float c: a is at 0, b moves from 4
            // to 16, and c follows at 32 because a vec3 fills 16 bytes.
            offset = (offset + align - 1) / align * align;
            v.location = offset;
            offset += size * (v.array_size > 1 ? v.array_size : 1);
            if (align > max_align) max_align = align;
            t->uniforms.push_back(v);
        }
        i = j + 1;
    }
    // Pads the end to the strictest alignment seen, at least 4. The example above ends at 36 and
    // is padded to 48, while a shader without uniforms stays at 0.
    t->uniform_total_size = (offset + max_align - 1) / max_align * max_align;
    t->ok = true;
    t->output = std::string("// translated for Metal; entry xlatMtlMain\n") + source;
    return t;
}

static bool translator_initialize() { return true; }
static void translator_cleanup() {}
static void translator_delete(ko_mtl_translation *t) {
    metal_fake_translator.deletions++;
    delete t;
}

static const ko_metal_translator fake_translator = {translator_initialize, translator_cleanup, metal_fake_translate,
                                                    translator_delete};

const ko_metal_translator *metal_fake_translator_seam() { return &fake_translator; }

// Replaces both states with fresh ones, so ids start at 1 again and ids from an earlier run must
// not be used afterwards.
void metal_fake_install() {
    metal_fake = metal_fake_state();
    metal_fake_translator = metal_fake_translator_state();
    ko_metal_install(&fake_device, &fake_translator);
}

// Matches a whole first word, not just a prefix: "release" finds "release 5 OVER-RELEASED" but not
// "released object 5 is read back".
std::vector<std::string> metal_fake_lines(const std::string &word) {
    std::vector<std::string> out;
    for (const std::string &l : metal_fake.journal)
        if (l.compare(0, word.size(), word) == 0 && (l.size() == word.size() || l[word.size()] == ' '))
            out.push_back(l);
    return out;
}

int metal_fake_count(const std::string &word) { return (int)metal_fake_lines(word).size(); }

// Released objects remain in the map, so the count has to look at refs and not only at the kind.
// The texture of a live drawable counts as a texture.
int metal_fake_live(const std::string &kind) {
    int n = 0;
    for (auto &o : metal_fake.objects)
        if (o.second.kind == kind && o.second.refs > 0) n++;
    return n;
}
