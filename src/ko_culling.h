// Culling nodes: face culling for the subtree, and subtrees skipped when a bounding
// sphere or box lies outside the view volume of named matrix slots.
#pragma once
#include "ko_lua.h"
#include "ko_renderer.h"
#include "ko_scene.h"

#define KO_CULL_FACE_MODE_ENUM 109
#define KO_MAX_CULL_PARAMS 8

enum ko_cull_face_mode : int {
    KO_CULL_FACE_MODE_FRONT = 0,  // also "ccw"
    KO_CULL_FACE_MODE_BACK = 1,   // also "cw"
    KO_CULL_FACE_MODE_NONE = 2,
};

struct ko_cull_face_node : ko_scene_node {
    ko_cull_face_mode face;

    ko_cull_face_node() : face(KO_CULL_FACE_MODE_NONE) {}
    void render(ko_render_state *rs) override;
};

struct ko_cull_sphere_node : ko_scene_node {
    int32_t params[KO_MAX_CULL_PARAMS];
    int32_t num_params;
    double center[3];
    float radius;

    ko_cull_sphere_node() : params{}, num_params(0), center{0, 0, 0}, radius(0) {}
    void render(ko_render_state *rs) override;
};

struct ko_cull_box_node : ko_scene_node {
    int32_t params[KO_MAX_CULL_PARAMS];
    int32_t num_params;
    double min[3], max[3];

    ko_cull_box_node() : params{}, num_params(0), min{0, 0, 0}, max{0, 0, 0} {}
    void render(ko_render_state *rs) override;
};

// The product of the named slots' matrices in order, into m (column-major); false,
// with *bad set to the first slot that holds no mat4, when one does not.
bool ko_cull_matrix(ko_render_state *rs, const int32_t *params, int num_params, double *m, int *bad);

void ko_open_culling_module(lua_State *L);
