#include "ko_framebuffer.h"

#include <cstdlib>
#include <cstring>

#include "ko_buffer.h"
#include "ko_gl.h"
#include "ko_image.h"
#include "ko_math.h"
#include "ko_modules.h"
#include "ko_renderer.h"
#include "ko_texture2d.h"

// ---- pure parts ----

void ko_default_framebuffer_projection(int width, int height, double *m) {
    for (int i = 0; i < 16; i++) m[i] = 0;
    m[0] = 2.0 / width;
    m[5] = 2.0 / height;
    m[10] = -1;
    m[15] = 1;
}

static bool power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

// ---- the record ----

ko_framebuffer::ko_framebuffer()
    : framebuffer_id(0),
      width(0),
      height(0),
      texture(nullptr),
      texture_ref(-2),
      depth_renderbuffer(0),
      stencil_renderbuffer(0),
      depthstencil_renderbuffer(0),
      has_depth(false),
      has_stencil(false),
      clear_color{0, 0, 0, 1},
      stencil_clear_value(0),
      user_projection(false) {
    ko_default_framebuffer_projection(1, 1, projection);
}

void ko_framebuffer::release_gl_objects() {
    if (framebuffer_id) ko_delete_framebuffer(framebuffer_id);
    if (depth_renderbuffer) ko_delete_renderbuffer(depth_renderbuffer);
    if (stencil_renderbuffer) ko_delete_renderbuffer(stencil_renderbuffer);
    if (depthstencil_renderbuffer) ko_delete_renderbuffer(depthstencil_renderbuffer);
    framebuffer_id = depth_renderbuffer = stencil_renderbuffer = depthstencil_renderbuffer = 0;
}

// The render state's bound copies must keep describing the graphics state.
static void note_depth_mask_on() {
    if (ko_render_state *rs = ko_global_render_state) {
        rs->bound_depth_test.mask = true;
        rs->fixed_state_changed();
    }
}

void ko_framebuffer::clear(bool color, bool depth, bool stencil) {
    ko_set_scissor_test_enabled(false);
    // A previous render may have left any write mask off; a clear must reach every
    // bit of every chosen plane.
    ko_set_framebuffer_color_mask(true, true, true, true);
    ko_set_framebuffer_depth_mask(true);
    ko_set_framebuffer_stencil_mask(0xFF);
    if (ko_render_state *rs = ko_global_render_state) {
        rs->bound_scissor.enabled = false;
        rs->bound_color_mask.set(true, true, true, true);
        rs->bound_depth_test.mask = true;
        rs->bound_stencil_test.write_mask = 0xFF;
        rs->fixed_state_changed();
    }
    if (color)
        ko_set_framebuffer_clear_color((float)clear_color[0], (float)clear_color[1], (float)clear_color[2],
                                       (float)clear_color[3]);
    if (stencil) ko_set_framebuffer_clear_stencil_val(stencil_clear_value);
    if (color || depth || stencil) ko_clear_framebuffer(color, depth, stencil);
}

static unsigned make_renderbuffer(ko_renderbuffer_format format, int width, int height) {
    unsigned rb = ko_create_renderbuffer();
    ko_bind_renderbuffer(rb);
    ko_set_renderbuffer_storage(format, width, height);
    return rb;
}

// Creates the framebuffer object and renderbuffers over the stored texture; raises
// "framebuffer incomplete" (the finaliser releases what was made). Leaves it bound.
static void setup_gl_objects(lua_State *L, ko_framebuffer *fb) {
    ko_texture2d *t = fb->texture;
    fb->framebuffer_id = ko_create_framebuffer();
    t->flush_backing();
    ko_bind_framebuffer(fb->framebuffer_id);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, t->texture_id);
    fb->width = t->width;
    fb->height = t->height;
    if (fb->has_depth && fb->has_stencil &&
        (ko_gl_requires_combined_depthstencil() || ko_gl_has_packed_depthstencil())) {
        // Separate depth and stencil renderbuffers are an unsupported combination on
        // most drivers: one packed buffer serves both.
        fb->depthstencil_renderbuffer = make_renderbuffer(KO_RENDERBUFFER_DEPTH24_STENCIL8, fb->width, fb->height);
        if (ko_gl_requires_combined_depthstencil()) {
            ko_set_framebuffer_renderbuffer(KO_DEPTH_STENCIL_ATTACHMENT, fb->depthstencil_renderbuffer);
        } else {
            ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, fb->depthstencil_renderbuffer);
            ko_set_framebuffer_renderbuffer(KO_STENCIL_ATTACHMENT, fb->depthstencil_renderbuffer);
        }
        ko_set_framebuffer_depth_mask(true);
        note_depth_mask_on();
    } else {
        if (fb->has_depth) {
            fb->depth_renderbuffer = make_renderbuffer(KO_RENDERBUFFER_DEPTH24, fb->width, fb->height);
            ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, fb->depth_renderbuffer);
            ko_set_framebuffer_depth_mask(true);
            note_depth_mask_on();
        }
        if (fb->has_stencil) {
            fb->stencil_renderbuffer = make_renderbuffer(KO_RENDERBUFFER_STENCIL8, fb->width, fb->height);
            ko_set_framebuffer_renderbuffer(KO_STENCIL_ATTACHMENT, fb->stencil_renderbuffer);
        }
    }
    if (ko_check_framebuffer_status() != KO_FRAMEBUFFER_COMPLETE) luaL_error(L, "framebuffer incomplete");
}

static void clear_after_setup(ko_framebuffer *fb) { fb->clear(true, fb->has_depth, fb->has_stencil); }

static ko_framebuffer *check_framebuffer(lua_State *L, int idx) {
    ko_framebuffer *fb = (ko_framebuffer *)ko_check_metatable_id(L, KO_FRAMEBUFFER_MT, idx);
    // The finaliser is reachable as fb.__gc; what it released is gone for good.
    if (!fb->texture) luaL_error(L, "attempt to use a released framebuffer");
    return fb;
}

// ---- script functions ----

static int l_framebuffer(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_texture2d *t = (ko_texture2d *)ko_check_metatable_id(L, KO_TEXTURE2D_MT, 1);
    bool depth = nargs >= 2 && lua_toboolean(L, 2);
    bool stencil = nargs >= 3 && lua_toboolean(L, 3);
    ko_framebuffer *fb = ko_new_object<ko_framebuffer>(L, KO_FRAMEBUFFER_MT);
    fb->texture = t;
    fb->texture_ref = fb->ref(L, 1);
    fb->has_depth = depth;
    fb->has_stencil = stencil;
    setup_gl_objects(L, fb);
    ko_default_framebuffer_projection(fb->width, fb->height, fb->projection);
    clear_after_setup(fb);
    return 1;
}

static int fb_gc(lua_State *L) {
    ko_framebuffer *fb = (ko_framebuffer *)ko_check_metatable_id(L, KO_FRAMEBUFFER_MT, 1);
    fb->release_gl_objects();
    fb->texture = nullptr;
    return 0;
}

static void render_into(ko_framebuffer *fb, ko_scene_node *root) {
    ko_texture2d *t = fb->texture;
    t->flush_backing();
    ko_scene_node *roots[1] = {root};
    const double *c = fb->clear_color;
    ko_global_render_state->do_render(roots, 1, fb->framebuffer_id, false, c[0], c[1], c[2], c[3],
                                      fb->stencil_clear_value, 0, 0, fb->width, fb->height, fb->width, fb->height,
                                      fb->projection, fb->has_depth);
    if (t->has_mipmap) {
        ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
        ko_generate_mipmap(KO_TEXTURE_TARGET_2D);
    }
}

static int fb_render(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_framebuffer *fb = check_framebuffer(L, 1);
    ko_scene_node *node = (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, 2);
    render_into(fb, node);
    return 0;
}

static int fb_render_children(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_framebuffer *fb = check_framebuffer(L, 1);
    ko_scene_node *node = (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, 2);
    // A plain root over the node's own children array: the node's effect is left out.
    ko_scene_node root;
    root.children = node->children;
    render_into(fb, &root);
    return 0;
}

static int fb_clear(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_framebuffer *fb = check_framebuffer(L, 1);
    bool color = nargs < 2 || lua_toboolean(L, 2);
    bool depth = nargs < 3 || lua_toboolean(L, 3);
    bool stencil = nargs < 4 || lua_toboolean(L, 4);
    ko_bind_framebuffer(fb->framebuffer_id);
    fb->clear(color, depth, stencil);
    return 0;
}

static int fb_read_back(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_framebuffer *fb = check_framebuffer(L, 1);
    ko_texture2d *t = fb->texture;
    if (t->format != KO_TEXTURE_FORMAT_RGBA || t->type != KO_TEXTURE_TYPE_UNSIGNED_BYTE)
        return luaL_error(L, "sorry, read_back is only supported for textures with format RGBA8");
    ko_buffer *b = t->backing_buffer();
    if (!b) return luaL_error(L, "framebuffer texture has no backing image buffer to write to");
    uint8_t *data = ko_check_buffer_data(L, b);
    if ((int64_t)b->size < (int64_t)fb->width * fb->height * 4)
        return luaL_error(L, "buffer has wrong size (%d, expecting %d)", (int)b->size, fb->width * fb->height * 4);
    // Pending script changes reach the texture before the read replaces them.
    b->update_if_dirty();
    ko_bind_framebuffer(fb->framebuffer_id);
    ko_read_pixels(0, 0, fb->width, fb->height, data);
    return 0;
}

static int fb_resize(lua_State *L) {
    ko_check_nargs(L, 3);
    ko_framebuffer *fb = check_framebuffer(L, 1);
    int32_t w = ko_check_int32(L, 2);
    int32_t h = ko_check_int32(L, 3);
    if (w < 1) return luaL_error(L, "width must be positive");
    if (h < 1) return luaL_error(L, "height must be positive");
    ko_texture2d *t = fb->texture;
    if (w == t->width && h == t->height) return 0;
    if (t->image_buffer)
        return luaL_error(L, "cannot resize a framebuffer whose color attachment has a backing buffer");
    if (t->has_mipmap) return luaL_error(L, "cannot resize a framebuffer whose color attachment is mipmapped");
    if (ko_max_texture_size > 0 && (w > ko_max_texture_size || h > ko_max_texture_size))
        return luaL_error(L, "texture size %dx%d is above the maximum texture size (%d)", (int)w, (int)h,
                          ko_max_texture_size);
    if (t->swrap == KO_WRAP_REPEAT && !power_of_two((int)w))
        return luaL_error(L, "width must be a power of 2 when using repeat wrapping");
    if (t->swrap == KO_WRAP_MIRRORED_REPEAT && !power_of_two((int)w))
        return luaL_error(L, "width must be a power of 2 when using mirrored repeat wrapping");
    if (t->twrap == KO_WRAP_REPEAT && !power_of_two((int)h))
        return luaL_error(L, "height must be a power of 2 when using repeat wrapping");
    if (t->twrap == KO_WRAP_MIRRORED_REPEAT && !power_of_two((int)h))
        return luaL_error(L, "height must be a power of 2 when using mirrored repeat wrapping");
    void *zeros = calloc((size_t)w * (size_t)h, (size_t)t->pixel_size);
    if (!zeros) return luaL_error(L, "not enough memory for a %dx%d texture", (int)w, (int)h);

    ko_texture2d_set_size(t, (int)w, (int)h);
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, t->format, t->width, t->height, t->type, zeros);
    free(zeros);

    // Depth, stencil, clear values and a projection the script set carry over; the
    // texture and its reference stay as they are.
    fb->release_gl_objects();
    setup_gl_objects(L, fb);
    if (!fb->user_projection) ko_default_framebuffer_projection(fb->width, fb->height, fb->projection);
    clear_after_setup(fb);
    return 0;
}

// ---- framebuffer properties ----

static int get_clear_color(lua_State *L, void *obj) {
    double *d = ko_push_new_value(L, KO_VEC4_MT);
    memcpy(d, ((ko_framebuffer *)obj)->clear_color, sizeof(double) * 4);
    return 1;
}
static int set_clear_color(lua_State *L, void *obj) {
    double *d = (double *)ko_check_metatable_id(L, KO_VEC4_MT, 3);
    memcpy(((ko_framebuffer *)obj)->clear_color, d, sizeof(double) * 4);
    return 0;
}
static int get_stencil_clear_value(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_framebuffer *)obj)->stencil_clear_value);
    return 1;
}
static int set_stencil_clear_value(lua_State *L, void *obj) {
    ((ko_framebuffer *)obj)->stencil_clear_value = ko_check_int32(L, 3);
    return 0;
}
static int get_projection(lua_State *L, void *obj) {
    double *d = ko_push_new_value(L, KO_MAT4_MT);
    memcpy(d, ((ko_framebuffer *)obj)->projection, sizeof(double) * 16);
    return 1;
}
static int set_projection(lua_State *L, void *obj) {
    ko_framebuffer *fb = (ko_framebuffer *)obj;
    if (lua_isnil(L, 3)) {
        fb->user_projection = false;
        ko_default_framebuffer_projection(fb->width, fb->height, fb->projection);
        return 0;
    }
    double *d = (double *)ko_check_metatable_id(L, KO_MAT4_MT, 3);
    memcpy(fb->projection, d, sizeof(double) * 16);
    fb->user_projection = true;
    return 0;
}
static int get_pixel_width(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_framebuffer *)obj)->width);
    return 1;
}
static int get_pixel_height(lua_State *L, void *obj) {
    lua_pushinteger(L, ((ko_framebuffer *)obj)->height);
    return 1;
}

static const ko_property clear_color_prop = {get_clear_color, set_clear_color};
static const ko_property stencil_clear_value_prop = {get_stencil_clear_value, set_stencil_clear_value};
static const ko_property projection_prop = {get_projection, set_projection};
static const ko_property pixel_width_prop = {get_pixel_width, nullptr};
static const ko_property pixel_height_prop = {get_pixel_height, nullptr};

// ---- viewport and colour-mask nodes ----

void ko_viewport_node::render(ko_render_state *rs) {
    ko_viewport_state saved = rs->active_viewport;
    rs->active_viewport.set(left, bottom, width, height);
    rs->fixed_state_changed();
    render_children(rs);
    rs->active_viewport.restore(&saved);
    rs->fixed_state_changed();
}

void ko_color_mask_node::render(ko_render_state *rs) {
    ko_color_mask_state saved = rs->active_color_mask;
    rs->active_color_mask.set(red, green, blue, alpha);
    rs->fixed_state_changed();
    render_children(rs);
    rs->active_color_mask.restore(&saved);
    rs->fixed_state_changed();
}

static int l_viewport(lua_State *L) {
    ko_check_nargs(L, 4);
    int32_t l = ko_check_int32(L, 1), b = ko_check_int32(L, 2);
    int32_t w = ko_check_int32(L, 3), h = ko_check_int32(L, 4);
    ko_viewport_node *n = ko_new_object<ko_viewport_node>(L, KO_VIEWPORT_MT);
    n->tags.push_back(L, KO_TAG_VIEWPORT);
    n->left = (int32_t)l;
    n->bottom = (int32_t)b;
    n->width = (int32_t)w;
    n->height = (int32_t)h;
    return 1;
}

static int l_color_mask(lua_State *L) {
    ko_check_nargs(L, 4);
    bool r = lua_toboolean(L, 1), g = lua_toboolean(L, 2), b = lua_toboolean(L, 3), a = lua_toboolean(L, 4);
    ko_color_mask_node *n = ko_new_object<ko_color_mask_node>(L, KO_COLOR_MASK_MT);
    n->tags.push_back(L, KO_TAG_COLOR_MASK);
    n->red = r;
    n->green = g;
    n->blue = b;
    n->alpha = a;
    return 1;
}

#define VIEWPORT_FIELD(field)                                             \
    static int get_vp_##field(lua_State *L, void *obj) {                  \
        lua_pushinteger(L, ((ko_viewport_node *)obj)->field);            \
        return 1;                                                         \
    }                                                                     \
    static int set_vp_##field(lua_State *L, void *obj) {                  \
        ((ko_viewport_node *)obj)->field = ko_check_int32(L, 3); \
        return 0;                                                         \
    }                                                                     \
    static const ko_property vp_##field##_prop = {get_vp_##field, set_vp_##field};
VIEWPORT_FIELD(left)
VIEWPORT_FIELD(bottom)
VIEWPORT_FIELD(width)
VIEWPORT_FIELD(height)

#define MASK_FIELD(field)                                          \
    static int get_cm_##field(lua_State *L, void *obj) {           \
        lua_pushboolean(L, ((ko_color_mask_node *)obj)->field);    \
        return 1;                                                  \
    }                                                              \
    static int set_cm_##field(lua_State *L, void *obj) {           \
        ((ko_color_mask_node *)obj)->field = lua_toboolean(L, 3);  \
        return 0;                                                  \
    }                                                              \
    static const ko_property cm_##field##_prop = {get_cm_##field, set_cm_##field};
MASK_FIELD(red)
MASK_FIELD(green)
MASK_FIELD(blue)
MASK_FIELD(alpha)

// ---- module ----

void ko_open_framebuffer_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"framebuffer", l_framebuffer},
        {"viewport", l_viewport},
        {"color_mask", l_color_mask},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    static const luaL_Reg methods[] = {
        {"__gc", fb_gc},
        {"render", fb_render},
        {"render_children", fb_render_children},
        {"clear", fb_clear},
        {"read_back", fb_read_back},
        {"resize", fb_resize},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    for (const luaL_Reg *r = methods; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    ko_register_property(L, "clear_color", &clear_color_prop);
    ko_register_property(L, "stencil_clear_value", &stencil_clear_value_prop);
    ko_register_property(L, "projection", &projection_prop);
    ko_register_property(L, "pixel_width", &pixel_width_prop);
    ko_register_property(L, "pixel_height", &pixel_height_prop);
    ko_register_metatable(L, "framebuffer", KO_FRAMEBUFFER_MT, 0);

    ko_new_node_metatable(L);
    ko_register_property(L, "left", &vp_left_prop);
    ko_register_property(L, "bottom", &vp_bottom_prop);
    ko_register_property(L, "width", &vp_width_prop);
    ko_register_property(L, "height", &vp_height_prop);
    ko_register_metatable(L, "viewport", KO_VIEWPORT_MT, KO_SCENE_NODE_MT);

    ko_new_node_metatable(L);
    ko_register_property(L, "red", &cm_red_prop);
    ko_register_property(L, "green", &cm_green_prop);
    ko_register_property(L, "blue", &cm_blue_prop);
    ko_register_property(L, "alpha", &cm_alpha_prop);
    ko_register_metatable(L, "color_mask", KO_COLOR_MASK_MT, KO_SCENE_NODE_MT);
}
