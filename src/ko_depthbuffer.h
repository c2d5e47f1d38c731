// Depth-test nodes: the depth comparison and depth writes for the subtree.
#pragma once
#include "ko_lua.h"
#include "ko_renderer.h"
#include "ko_scene.h"

#define KO_DEPTH_FUNC_ENUM 106

struct ko_depth_test_node : ko_scene_node {
    ko_depth_func func;
    bool mask;  // depth writes

    ko_depth_test_node() : func(KO_DEPTH_FUNC_LESS), mask(true) {}
    void render(ko_render_state *rs) override;
};

void ko_open_depthbuffer_module(lua_State *L);
