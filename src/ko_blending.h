// Blend nodes: a named blend mode for the subtree.
#pragma once
#include "ko_lua.h"
#include "ko_renderer.h"
#include "ko_scene.h"

#define KO_BLEND_MODE_ENUM 111

struct ko_blend_node : ko_scene_node {
    ko_blend_mode mode;

    ko_blend_node() : mode(KO_BLEND_MODE_OFF) {}
    void render(ko_render_state *rs) override;
};

void ko_open_blending_module(lua_State *L);
