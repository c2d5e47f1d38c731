/*
 * Scene nodes that switch face culling for their children, or skip the children when a bounding
 * sphere or box is not visible, with their Lua constructors and properties. The sphere and box
 * constructors store parameter ids, not matrices. On each render the current values of those
 * parameters are multiplied together, and the product goes to the visibility test with the node's
 * bounds. A node whose parameter is not a mat4 at that moment draws no children.
 */
#include "ko_culling.h"

#include <cstring>

#include "ko_config.h"
#include "ko_logging.h"
#include "ko_math.h"
#include "ko_modules.h"

// ---- render ----

void ko_cull_face_node::render(ko_render_state *rs) {
    // The whole state is saved, so nested cull_face nodes each put back what their parent had set.
    ko_cull_face_state saved = rs->active_cull_face;
    switch (face) {
        case KO_CULL_FACE_MODE_FRONT: rs->active_cull_face.set(true, KO_CULL_FACE_FRONT); break;
        case KO_CULL_FACE_MODE_BACK: rs->active_cull_face.set(true, KO_CULL_FACE_BACK); break;
        // Mode "none" turns culling off; the face passed along with it is then just a filler.
        default: rs->active_cull_face.set(false, KO_CULL_FACE_BACK); break;
    }
    // Must follow the change and come before the children, so that they are drawn with the new
    // state. The second call, after the restore, does the same for whatever is drawn next.
    rs->fixed_state_changed();
    render_children(rs);
    rs->active_cull_face.restore(&saved);
    rs->fixed_state_changed();
}

// Multiplies in the order of the names: "P" then "MV" gives P * MV. m receives 16 doubles and is
// written only on success; on failure *bad holds the id of the first parameter that isn't a mat4.
bool ko_cull_matrix(ko_render_state *rs, const int32_t *params, int num_params, double *m, int *bad) {
    ko_mat4 M(1.0);
    for (int i = 0; i < num_params; i++) {
        const ko_program_param_value &v = rs->param_name_slots[params[i]].value;
        // Tested on each render, since the parameter is looked up by id and its value may have
        // another type by then.
        if (v.type != KO_PARAM_MAT4) {
            *bad = params[i];
            return false;
        }
        M = M * ko_load_value<ko_mat4>(v.numbers);
    }
    ko_store_value(m, M);
    return true;
}

// The matrix of a culling node; false after the once-only warning.
static bool cull_matrix_or_warn(ko_render_state *rs, const int32_t *params, int num_params, double *m,
                                const char *kind) {
    // Left unset here: ko_cull_matrix assigns it before it returns false, and it is not read
    // otherwise.
    int bad;
    if (ko_cull_matrix(rs, params, num_params, m, &bad)) return true;
    const char *name = rs->param_name_slots[bad].name;
    ko_log(nullptr, 0, true, "WARNING: matrix '%s' is not a mat4 in %s node (node will be culled)", name ? name : "",
           kind);
    return false;
}

// Neither this nor the box node changes the render state, so returning early leaves nothing to
// restore.
void ko_cull_sphere_node::render(ko_render_state *rs) {
    double m[16];
    if (!cull_matrix_or_warn(rs, params, num_params, m, "cull_sphere")) return;
    if (ko_sphere_visible(ko_load_value<ko_mat4>(m), ko_load_value<ko_vec3>(center), (double)radius))
        render_children(rs);
}

void ko_cull_box_node::render(ko_render_state *rs) {
    double m[16];
    if (!cull_matrix_or_warn(rs, params, num_params, m, "cull_box")) return;
    if (ko_box_visible(ko_load_value<ko_mat4>(m), ko_load_value<ko_vec3>(min), ko_load_value<ko_vec3>(max)))
        render_children(rs);
}

// ---- Lua glue ----

static double *check_vec3(lua_State *L, int idx) { return (double *)ko_check_metatable_id(L, KO_VEC3_MT, idx); }

// The script receives a copy: changing the returned vector doesn't move the node until it is
// assigned back to the property.
static void push_vec3(lua_State *L, const double *v) {
    double *d = ko_push_vec(L, 3);
    memcpy(d, v, sizeof(double) * 3);
}

static int l_cull_face(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_cull_face_mode face = (ko_cull_face_mode)ko_get_enum_raw(L, KO_CULL_FACE_MODE_ENUM, 1);
    ko_cull_face_node *n = ko_new_object<ko_cull_face_node>(L, KO_CULL_FACE_MT);
    n->tags.push_back(L, KO_TAG_CULL_FACE);
    n->face = face;
    return 1;
}

// Puts "P" and "MV" in front unless the first argument is a name, checks the count,
// and returns it.
static int settle_names(lua_State *L, int min_args) {
    // cull_sphere(2.5) becomes ("P", "MV", 2.5), while cull_sphere("MVP", 2.5) is left as it is.
    // With no arguments nothing is inserted, so the count check sees 0. The type must be exactly
    // string, so "2.5" in first place counts as a name.
    if (lua_gettop(L) >= 1 && lua_type(L, 1) != LUA_TSTRING) {
        lua_pushstring(L, ko_conf_default_projection_matrix_name);
        lua_insert(L, 1);
        lua_pushstring(L, ko_conf_default_modelview_matrix_name);
        lua_insert(L, 2);
    }
    return ko_check_nargs(L, min_args);
}

// Takes the names from position 1 on, never the last argument; returns the position
// after them.
static int take_names(lua_State *L, int nargs, int32_t *params, int32_t *num_params) {
    // Position 1 is a string by now: either the script's own name or the one settle_names put
    // there.
    params[0] = ko_lookup_param_name(L, 1);
    *num_params = 1;
    int i = 2;
    // Stopping before the last argument leaves a value for the caller even if it is a string. For
    // ("P", "MV", 2.5), nargs is 3: "MV" is taken at 2 and the result is 3. A name beyond
    // KO_MAX_CULL_PARAMS is not stored, and the caller reads it as the radius or min.
    while (i < nargs && *num_params < KO_MAX_CULL_PARAMS && lua_type(L, i) == LUA_TSTRING)
        params[(*num_params)++] = ko_lookup_param_name(L, i++);
    return i;
}

static int l_cull_sphere(lua_State *L) {
    // The minimum of two is one name plus the radius, counted after any default names are
    // inserted.
    int nargs = settle_names(L, 2);
    ko_cull_sphere_node *n = ko_new_object<ko_cull_sphere_node>(L, KO_CULL_SPHERE_MT);
    n->tags.push_back(L, KO_TAG_CULL_SPHERE);
    int i = take_names(L, nargs, n->params, &n->num_params);
    if (i > nargs) return luaL_error(L, "expecting radius in position %d", i);
    n->radius = (float)luaL_checknumber(L, i);
    // The center is optional; without it the node keeps the one it was created with.
    if (i + 1 <= nargs) memcpy(n->center, check_vec3(L, i + 1), sizeof(n->center));
    // The node lies just above the arguments, at nargs + 1. Cutting the stack there makes it the
    // top value, which is the one returned.
    lua_settop(L, nargs + 1);
    return 1;
}

static int l_cull_box(lua_State *L) {
    int nargs = settle_names(L, 3);
    ko_cull_box_node *n = ko_new_object<ko_cull_box_node>(L, KO_CULL_BOX_MT);
    n->tags.push_back(L, KO_TAG_CULL_BOX);
    int i = take_names(L, nargs, n->params, &n->num_params);
    if (i > nargs) return luaL_error(L, "expecting min (vec3) in position %d", i);
    // cull_box(v) becomes ("P", "MV", v) and passes the minimum of three; take_names returns 3, so
    // the error names position 4, counting the inserted names.
    if (i + 1 > nargs) return luaL_error(L, "expecting max (vec3) in position %d", i + 1);
    memcpy(n->min, check_vec3(L, i), sizeof(n->min));
    memcpy(n->max, check_vec3(L, i + 1), sizeof(n->max));
    lua_settop(L, nargs + 1);
    return 1;
}

// ---- properties ----

static int get_face(lua_State *L, void *obj) {
    // A node created with "front" answers "ccw", and one created with "back" answers "cw".
    ko_push_enum_raw(L, KO_CULL_FACE_MODE_ENUM, ((ko_cull_face_node *)obj)->face);
    return 1;
}
// As in __newindex, the new value is at index 3, after the object and the key; the other setters
// rely on this too.
static int set_face(lua_State *L, void *obj) {
    ((ko_cull_face_node *)obj)->face = (ko_cull_face_mode)ko_get_enum_raw(L, KO_CULL_FACE_MODE_ENUM, 3);
    return 0;
}
static int get_radius(lua_State *L, void *obj) {
    // The radius is kept as a float, so 0.1 reads back as about 0.1000000015.
    lua_pushnumber(L, (double)((ko_cull_sphere_node *)obj)->radius);
    return 1;
}
static int set_radius(lua_State *L, void *obj) {
    ((ko_cull_sphere_node *)obj)->radius = (float)luaL_checknumber(L, 3);
    return 0;
}
static int get_center(lua_State *L, void *obj) {
    push_vec3(L, ((ko_cull_sphere_node *)obj)->center);
    return 1;
}
static int set_center(lua_State *L, void *obj) {
    memcpy(((ko_cull_sphere_node *)obj)->center, check_vec3(L, 3), sizeof(double) * 3);
    return 0;
}
static int get_min(lua_State *L, void *obj) {
    push_vec3(L, ((ko_cull_box_node *)obj)->min);
    return 1;
}
static int set_min(lua_State *L, void *obj) {
    memcpy(((ko_cull_box_node *)obj)->min, check_vec3(L, 3), sizeof(double) * 3);
    return 0;
}
static int get_max(lua_State *L, void *obj) {
    push_vec3(L, ((ko_cull_box_node *)obj)->max);
    return 1;
}
static int set_max(lua_State *L, void *obj) {
    memcpy(((ko_cull_box_node *)obj)->max, check_vec3(L, 3), sizeof(double) * 3);
    return 0;
}

void ko_open_culling_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"cull_face", l_cull_face},
        {"cull_sphere", l_cull_sphere},
        {"cull_box", l_cull_box},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    // Each value reads back as the name listed last for it.
    static const ko_enum_value faces[] = {
        {"front", KO_CULL_FACE_MODE_FRONT}, {"ccw", KO_CULL_FACE_MODE_FRONT}, {"back", KO_CULL_FACE_MODE_BACK},
        {"cw", KO_CULL_FACE_MODE_BACK},     {"none", KO_CULL_FACE_MODE_NONE}, {nullptr, 0},
    };
    ko_register_enum(L, KO_CULL_FACE_MODE_ENUM, faces);

    // Static, because the registration calls receive the addresses and these must not point into a
    // finished call's stack frame.
    static const ko_property face_prop = {get_face, set_face};
    static const ko_property radius_prop = {get_radius, set_radius};
    static const ko_property center_prop = {get_center, set_center};
    static const ko_property min_prop = {get_min, set_min};
    static const ko_property max_prop = {get_max, set_max};

    // Each group goes in this order: new metatable, its properties, then registration under the id
    // that the matching constructor passes to ko_new_object. A property added after the
    // registration call would miss its group.
    ko_new_node_metatable(L);
    ko_register_property(L, "face", &face_prop);
    ko_register_metatable(L, "cull_face", KO_CULL_FACE_MT, KO_SCENE_NODE_MT);
    ko_new_node_metatable(L);
    ko_register_property(L, "radius", &radius_prop);
    ko_register_property(L, "center", &center_prop);
    ko_register_metatable(L, "cull_sphere", KO_CULL_SPHERE_MT, KO_SCENE_NODE_MT);
    ko_new_node_metatable(L);
    ko_register_property(L, "min", &min_prop);
    ko_register_property(L, "max", &max_prop);
    ko_register_metatable(L, "cull_box", KO_CULL_BOX_MT, KO_SCENE_NODE_MT);
}
