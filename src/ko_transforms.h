// Transform nodes: each edits one named mat4 parameter slot (by default "MV") for
// the time its children render and puts it back afterwards.
#pragma once
#include "ko_lua.h"
#include "ko_scene.h"

struct ko_translate_node : ko_scene_node {
    int32_t param;
    double position[3];

    ko_translate_node() : param(0), position{0, 0, 0} {}
    void render(ko_render_state *rs) override;
};

struct ko_scale_node : ko_scene_node {
    int32_t param;
    double scale[3];

    ko_scale_node() : param(0), scale{1, 1, 1} {}
    void render(ko_render_state *rs) override;
};

struct ko_rotate_node : ko_scene_node {
    int32_t param;
    // What a frame reads comes first: the rotation, the angle, and the angle the
    // rotation was made from (a script may write angle straight into the node, see
    // ko._fast_fields; rotation is made again where the two differ).
    double rotation[4];  // x, y, z, w
    double angle;        // radians
    double rotation_angle;
    double axis[3];

    ko_rotate_node() : param(0), rotation{0, 0, 0, 1}, angle(0), rotation_angle(0), axis{0, 0, 1} {}
    void render(ko_render_state *rs) override;
};

struct ko_transform_node : ko_scene_node {
    int32_t param;
    double mat[16];  // column-major

    ko_transform_node();
    void render(ko_render_state *rs) override;
};

struct ko_lookat_node : ko_scene_node {
    int32_t param;
    double eye[3], center[3], up[3];

    ko_lookat_node() : param(0), eye{0, 0, 0}, center{0, 0, -1}, up{0, 1, 0} {}
    void render(ko_render_state *rs) override;
};

struct ko_billboard_node : ko_scene_node {
    int32_t param;
    bool preserve_scale;

    ko_billboard_node() : param(0), preserve_scale(false) {}
    void render(ko_render_state *rs) override;
};

// The matrix edits the nodes make, on a column-major 4x4 matrix in place.
void ko_translate_matrix(double *m, const double *position);
void ko_scale_matrix(double *m, const double *scale);
void ko_rotate_matrix(double *m, const double *quat);
void ko_transform_matrix(double *m, const double *mat);
void ko_billboard_matrix(double *m, bool preserve_scale);
void ko_lookat_matrix(double *m, const double *eye, const double *center, const double *up);

// The rotation by angle about axis (used as given, not normalised).
void ko_quat_from_angle_axis(double angle, const double *axis, double *quat);
// The angle and axis a rotate node reports for a quaternion.
void ko_angle_axis_from_quat(const double *quat, double *angle, double *axis);

void ko_open_transforms_module(lua_State *L);
