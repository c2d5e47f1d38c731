// Framebuffers: render a scene graph into a texture, clear it, read it back, resize
// it; and the viewport and colour-mask nodes, which change those records for a subtree.
#pragma once
#include <cstdint>

#include "ko_lua.h"
#include "ko_scene.h"
#include "ko_userdata.h"

struct ko_texture2d;

struct ko_framebuffer : ko_nonatomic_userdata {
    unsigned int framebuffer_id;
    int width, height;
    ko_texture2d *texture;
    int texture_ref;  // -2 when none
    unsigned int depth_renderbuffer;
    unsigned int stencil_renderbuffer;
    unsigned int depthstencil_renderbuffer;  // one packed buffer on both attachment points
    bool has_depth, has_stencil;
    double clear_color[4];
    int stencil_clear_value;
    double projection[16];
    bool user_projection;

    ko_framebuffer();
    // Clears the chosen planes of this framebuffer (bound by the caller) with every
    // write mask on.
    void clear(bool color, bool depth, bool stencil);
    void release_gl_objects();
};

// The orthographic projection centred on the target, one unit per pixel.
void ko_default_framebuffer_projection(int width, int height, double *m);

struct ko_viewport_node : ko_scene_node {
    int32_t left, bottom, width, height;

    ko_viewport_node() : left(0), bottom(0), width(0), height(0) {}
    void render(ko_render_state *rs) override;
};

struct ko_color_mask_node : ko_scene_node {
    bool red, green, blue, alpha;

    ko_color_mask_node() : red(true), green(true), blue(true), alpha(true) {}
    void render(ko_render_state *rs) override;
};

void ko_open_framebuffer_module(lua_State *L);
