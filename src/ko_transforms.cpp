/*
 * Implements the scene nodes that change a matrix for whatever is drawn beneath them. Matrices are
 * 16 doubles stored column by column, element (r, c) at m[c * 4 + r], and the edits multiply on
 * the right, so the innermost node acts on a point first. While rendering, a node saves the matrix
 * in its named slot, changes it, renders its children and puts the saved one back. On the Lua side
 * a constructor first settles the optional matrix name at index 1, then fills a new node from the
 * other arguments. A rotate node holds its rotation twice, as a quaternion and as angle and axis,
 * and its functions keep the two in step.
 */
#include "ko_transforms.h"

#include <cmath>
#include <cstring>

#include "ko_config.h"
#include "ko_logging.h"
#include "ko_math.h"
#include "ko_modules.h"
#include "ko_program.h"
#include "ko_renderer.h"

// ---- matrix edits ----

void ko_translate_matrix(double *m, const double *p) {
    // Multiplying by a translation changes just the fourth column, which becomes m applied to the
    // point p. If m scales by 2, a move of (3, 0, 0) adds 6 to m[12]. The first three columns are
    // read but not written, so this works in place.
    for (int r = 0; r < 4; r++) m[12 + r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
}

// Multiplies the first three columns by one factor each. The fourth column stays, so scaling
// happens about the node's current origin.
void ko_scale_matrix(double *m, const double *s) {
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 4; r++) m[c * 4 + r] *= s[c];
}

void ko_rotate_matrix(double *m, const double *quat) {
    if (quat[0] == 0 && quat[1] == 0) {
        // About z (every 2D rotate): the rotation's third row and column are those of
        // the identity, so only the first two columns change, by the same products
        // the full form takes (its terms with a zero factor dropped).
        double z = quat[2], w = quat[3];
        // For a unit quaternion z and w are the sine and cosine of half the angle, and these two
        // are the cosine and sine of the whole: a quarter turn has z = w = 0.7071, so c is 0 and s
        // is 1.
        double c = 1 - 2 * (z * z), s = 2 * (w * z);
        for (int r = 0; r < 4; r++) {
            // Both new columns need both old values, so they are read before either is
            // overwritten.
            double a = m[r], b = m[4 + r];
            m[r] = a * c + b * s;
            m[4 + r] = a * -s + b * c;
        }
        return;
    }
    ko_mat3 R = ko_mat3_from_quat(ko_load_value<ko_quat>(quat));
    // Each new column mixes all three old ones, so the results wait here until every product is
    // taken. The copy covers 12 numbers and leaves the translation column as it was.
    double out[12];
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 4; r++) out[c * 4 + r] = m[r] * R[c][0] + m[4 + r] * R[c][1] + m[8 + r] * R[c][2];
    memcpy(m, out, sizeof(out));
}

void ko_transform_matrix(double *m, const double *mat) {
    // Each sum needs a full row of the old m, so nothing is written to m until all 16 are done.
    // This also lets mat be the same array as m.
    double out[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            double sum = 0;
            for (int k = 0; k < 4; k++) sum += m[k * 4 + r] * mat[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    memcpy(m, out, sizeof(out));
}

void ko_billboard_matrix(double *m, bool preserve_scale) {
    double s = 1;
    // Must be read before the loop overwrites these elements. The length of the first row gives
    // one scale for all axes: a rotation combined with a scale of 2 yields 2, whatever the
    // rotation was.
    if (preserve_scale) s = std::sqrt(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]);
    // The rotation part becomes a plain scale while the fourth column is kept, so the children
    // stay in place but line up with the viewer's axes.
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) m[c * 4 + r] = c == r ? s : 0;
}

// v must not have zero length: 0 / 0 makes all three components NaN.
static void normalize3(double *v) {
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
}

// out must be a different array from a and b, since the later lines still read them.
static void cross3(const double *a, const double *b, double *out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

static double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Builds the view matrix from three perpendicular unit vectors: f towards the center, s to the
// side and u upwards. The eye and center must differ and up must not be parallel to f, or a zero
// vector is normalized. With the eye at (0, 0, 5), the center at the origin and up along y, s is
// (1, 0, 0), u is (0, 1, 0) and m[14] is -5.
void ko_lookat_matrix(double *m, const double *eye, const double *center, const double *up) {
    double f[3] = {center[0] - eye[0], center[1] - eye[1], center[2] - eye[2]};
    normalize3(f);
    double s[3];
    cross3(f, up, s);
    normalize3(s);
    double u[3];
    // s and f are perpendicular and of length one, so u has length one already.
    cross3(s, f, u);
    for (int c = 0; c < 3; c++) {
        m[c * 4 + 0] = s[c];
        m[c * 4 + 1] = u[c];
        // The view looks down negative z, so the third row is minus f; that is also why m[14]
        // below has the opposite sign to m[12] and m[13].
        m[c * 4 + 2] = -f[c];
        m[c * 4 + 3] = 0;
    }
    // The fourth column moves the eye to the origin, measured along the new axes.
    m[12] = -dot3(s, eye);
    m[13] = -dot3(u, eye);
    m[14] = dot3(f, eye);
    m[15] = 1;
}

// The angle is in radians. The axis should have length one, as it is not normalized here and its
// length would carry into the quaternion. Half a turn about z gives (0, 0, 1, 0).
void ko_quat_from_angle_axis(double angle, const double *axis, double *quat) {
    double h = angle / 2, s = std::sin(h);
    quat[0] = axis[0] * s;
    quat[1] = axis[1] * s;
    quat[2] = axis[2] * s;
    quat[3] = std::cos(h);
}

void ko_angle_axis_from_quat(const double *q, double *angle, double *axis) {
    *angle = 2 * std::acos(q[3]);
    double w2 = q[3] * q[3];
    // The vector part of a unit quaternion has length sqrt(1 - w * w), and dividing by it recovers
    // the axis. At w = 1 there is no rotation and that length is 0, so the z axis is chosen
    // instead of dividing by zero.
    if (w2 < 1) {
        double d = std::sqrt(1 - w2);
        axis[0] = q[0] / d;
        axis[1] = q[1] / d;
        axis[2] = q[2] / d;
    } else {
        axis[0] = 0;
        axis[1] = 0;
        axis[2] = 1;
    }
}

// ---- render ----

// Runs edit on the slot's matrix around the children and writes the saved matrix
// back; a slot without a matrix is left alone and the node acts as a group.
template <typename Edit>
static void render_editing(ko_scene_node *n, ko_render_state *rs, int32_t param, const char *kind, Edit edit) {
    ko_program_param_name_slot *slot = &rs->param_name_slots[param];
    if (slot->value.type != KO_PARAM_MAT4) {
        // The mismatch costs just this node's effect; the children are still drawn, with the slot
        // as it was.
        ko_log(nullptr, 0, true, "WARNING: ignoring %s on %s '%s' (expecting a mat4)", kind,
               ko_program_param_client_type_name(slot), slot->name ? slot->name : "");
        n->render_children(rs);
        return;
    }
    // The copy lives in this call's frame, so nested nodes on the same slot each restore their
    // own. Undoing the edit by arithmetic would not do: a scale of 0 has no inverse, and rounding
    // would build up.
    double saved[16];
    memcpy(saved, slot->value.numbers, sizeof(saved));
    edit(slot->value.numbers);
    // The numbers were changed directly, so the render state is told before the children draw. The
    // restore below needs the same call.
    rs->slot_written(slot);
    n->render_children(rs);
    // By index again: nothing below should grow the slot array, but nothing relies on it.
    memcpy(rs->param_name_slots[param].value.numbers, saved, sizeof(saved));
    rs->slot_written(&rs->param_name_slots[param]);
}

void ko_translate_node::render(ko_render_state *rs) {
    render_editing(this, rs, param, "translate", [this](double *m) { ko_translate_matrix(m, position); });
}

void ko_scale_node::render(ko_render_state *rs) {
    render_editing(this, rs, param, "scale", [this](double *m) { ko_scale_matrix(m, scale); });
}

// Angle and axis written: the rotation they make.
static void make_rotation(ko_rotate_node *n) {
    ko_quat_from_angle_axis(n->angle, n->axis, n->rotation);
    // Records which angle the quaternion was made from, so that sync_rotation can notice a later
    // change.
    n->rotation_angle = n->angle;
}

// Makes rotation from angle and axis again when angle was written behind its back;
// bit for bit, so a NaN angle, or a rotation given as a quaternion, is left as it is.
static void sync_rotation(ko_rotate_node *n) {
    // l_fast_fields hands out the place of angle inside the node, and a write made there does not
    // pass through set_angle.
    if (memcmp(&n->angle, &n->rotation_angle, sizeof(double)) != 0) make_rotation(n);
}

void ko_rotate_node::render(ko_render_state *rs) {
    // Has to come before the edit runs, since the edit reads the quaternion and not the angle.
    sync_rotation(this);
    render_editing(this, rs, param, "rotate", [this](double *m) { ko_rotate_matrix(m, rotation); });
}

ko_transform_node::ko_transform_node() : param(0) {
    // The diagonal elements are 0, 5, 10 and 15, so this is the identity and a new node leaves the
    // matrix unchanged.
    for (int i = 0; i < 16; i++) mat[i] = (i % 5 == 0) ? 1 : 0;
}

void ko_transform_node::render(ko_render_state *rs) {
    render_editing(this, rs, param, "transform", [this](double *m) { ko_transform_matrix(m, mat); });
}

void ko_billboard_node::render(ko_render_state *rs) {
    render_editing(this, rs, param, "billboard", [this](double *m) { ko_billboard_matrix(m, preserve_scale); });
}

void ko_lookat_node::render(ko_render_state *rs) {
    // A camera replaces whatever the slot held, matrix or not.
    ko_program_param_value saved = rs->param_name_slots[param].value;
    ko_program_param_value &v = rs->param_name_slots[param].value;
    v.type = KO_PARAM_MAT4;
    ko_lookat_matrix(v.numbers, eye, center, up);
    rs->slot_written(&rs->param_name_slots[param]);
    render_children(rs);
    // The slot is looked up by index again rather than through v, as in render_editing.
    rs->param_name_slots[param].value = saved;
    rs->slot_written(&rs->param_name_slots[param]);
}

// ---- Lua glue ----

static double *check_vec3(lua_State *L, int idx) { return (double *)ko_check_metatable_id(L, KO_VEC3_MT, idx); }

static void push_vec3(lua_State *L, const double *v) {
    double *d = ko_push_vec(L, 3);
    memcpy(d, v, sizeof(double) * 3);
}

// Puts the default matrix name in front unless the first argument is a name, and
// returns the argument count including it.
static int settle_name(lua_State *L) {
    // lua_type is used because lua_isstring also accepts numbers and would take the 10 of
    // translate(10, 20) for a name. That call becomes name, 10, 20 with a count of 3, so the first
    // real argument is at index 2 in every constructor.
    if (lua_gettop(L) == 0 || lua_type(L, 1) != LUA_TSTRING) {
        lua_pushstring(L, ko_conf_default_modelview_matrix_name);
        lua_insert(L, 1);
    }
    return lua_gettop(L);
}

// Makes the node after the arguments, tags it and interns its name.
template <typename T>
static T *new_node(lua_State *L, int id, unsigned short tag) {
    // The name must already be at index 1, so settle_name runs first. Fields a script leaves out
    // keep the values of the node's constructor.
    T *n = ko_new_object<T>(L, id);
    n->tags.push_back(L, tag);
    n->param = ko_lookup_param_name(L, 1);
    return n;
}

static int l_translate(lua_State *L) {
    settle_name(L);
    // The minimum includes the name, so a call without any position is refused.
    int nargs = ko_check_nargs(L, 2);
    ko_translate_node *n = new_node<ko_translate_node>(L, KO_TRANSLATE_MT, KO_TAG_TRANSLATE);
    int t = ko_get_type(L, 2);
    if (t == KO_VEC2_MT) {
        const double *v = (const double *)lua_touserdata(L, 2);
        n->position[0] = v[0];
        n->position[1] = v[1];
        n->position[2] = 0;
    } else if (t == KO_VEC3_MT) {
        memcpy(n->position, lua_touserdata(L, 2), sizeof(n->position));
    } else if (t == LUA_TNUMBER) {
        // Counts include the name here too: 3 means x and y, 4 adds z, and a missing z is 0.
        if (nargs < 3) return luaL_error(L, "too few arguments");
        if (nargs > 4) return luaL_error(L, "too many arguments");
        n->position[0] = luaL_checknumber(L, 2);
        n->position[1] = luaL_checknumber(L, 3);
        n->position[2] = nargs == 4 ? luaL_checknumber(L, 4) : 0;
    } else {
        return luaL_error(L, "expecting a vec2 or vec3 argument");
    }
    // Cuts the stack back to the arguments plus the node pushed after them, which leaves the node
    // on top as the result.
    lua_settop(L, nargs + 1);
    return 1;
}

static int l_scale(lua_State *L) {
    settle_name(L);
    int nargs = ko_check_nargs(L, 2);
    ko_scale_node *n = new_node<ko_scale_node>(L, KO_SCALE_MT, KO_TAG_SCALE);
    int t = ko_get_type(L, 2);
    if (t == KO_VEC2_MT) {
        const double *v = (const double *)lua_touserdata(L, 2);
        n->scale[0] = v[0];
        n->scale[1] = v[1];
        // 1 is the factor that changes nothing, where a 2D translate uses 0.
        n->scale[2] = 1;
    } else if (t == KO_VEC3_MT) {
        memcpy(n->scale, lua_touserdata(L, 2), sizeof(n->scale));
    } else if (t == LUA_TNUMBER) {
        if (nargs > 4) return luaL_error(L, "too many arguments");
        double x = luaL_checknumber(L, 2);
        n->scale[0] = x;
        // A single number scales x and y alike but not z: scale(2) gives (2, 2, 1).
        n->scale[1] = nargs >= 3 ? luaL_checknumber(L, 3) : x;
        n->scale[2] = nargs == 4 ? luaL_checknumber(L, 4) : 1;
    } else {
        return luaL_error(L, "expecting a vec2 or vec3 argument");
    }
    lua_settop(L, nargs + 1);
    return 1;
}

// Keeps the quaternion exactly as given and derives angle and axis from it. Setting rotation_angle
// to the same angle stops sync_rotation from rebuilding the quaternion out of those rounded
// values.
static void set_rotation(ko_rotate_node *n, const double *q) {
    memcpy(n->rotation, q, sizeof(n->rotation));
    ko_angle_axis_from_quat(q, &n->angle, n->axis);
    n->rotation_angle = n->angle;
}

static int l_rotate(lua_State *L) {
    settle_name(L);
    int nargs = ko_check_nargs(L, 2);
    ko_rotate_node *n = new_node<ko_rotate_node>(L, KO_ROTATE_MT, KO_TAG_ROTATE);
    if (ko_get_type(L, 2) == KO_QUAT_MT) {
        set_rotation(n, (const double *)lua_touserdata(L, 2));
    } else {
        n->angle = luaL_checknumber(L, 2);
        // Without a third argument the axis stays as the constructor set it.
        if (nargs > 2) memcpy(n->axis, check_vec3(L, 3), sizeof(n->axis));
        make_rotation(n);
    }
    lua_settop(L, nargs + 1);
    return 1;
}

static int l_transform(lua_State *L) {
    settle_name(L);
    int nargs = ko_check_nargs(L, 2);
    ko_transform_node *n = new_node<ko_transform_node>(L, KO_TRANSFORM_MT, KO_TAG_TRANSFORM);
    memcpy(n->mat, ko_check_metatable_id(L, KO_MAT4_MT, 2), sizeof(n->mat));
    lua_settop(L, nargs + 1);
    return 1;
}

static int l_lookat(lua_State *L) {
    settle_name(L);
    // The name and the three vectors eye, center and up, in that order.
    int nargs = ko_check_nargs(L, 4);
    ko_lookat_node *n = new_node<ko_lookat_node>(L, KO_LOOKAT_MT, KO_TAG_LOOKAT);
    memcpy(n->eye, check_vec3(L, 2), sizeof(n->eye));
    memcpy(n->center, check_vec3(L, 3), sizeof(n->center));
    memcpy(n->up, check_vec3(L, 4), sizeof(n->up));
    lua_settop(L, nargs + 1);
    return 1;
}

static int l_billboard(lua_State *L) {
    settle_name(L);
    // The name alone is enough, and settle_name has supplied it even for a call without arguments.
    int nargs = ko_check_nargs(L, 1);
    ko_billboard_node *n = new_node<ko_billboard_node>(L, KO_BILLBOARD_MT, KO_TAG_BILLBOARD);
    if (nargs >= 2) n->preserve_scale = lua_toboolean(L, 2) != 0;
    lua_settop(L, nargs + 1);
    return 1;
}

// ---- properties ----

#define VEC3_PROP(type, field)                                          \
    static int get_##type##_##field(lua_State *L, void *obj) {          \
        push_vec3(L, ((type *)obj)->field);                             \
        return 1;                                                       \
    }                                                                   \
    static int set_##type##_##field(lua_State *L, void *obj) {          \
        memcpy(((type *)obj)->field, check_vec3(L, 3), sizeof(double) * 3); \
        return 0;                                                       \
    }

// The pasted names, such as get_ko_scale_node_x, are the ones listed in the property tables of
// ko_open_transforms_module.
#define COMPONENT_PROP(type, field, name, i)                   \
    static int get_##type##_##name(lua_State *L, void *obj) {  \
        lua_pushnumber(L, ((type *)obj)->field[i]);            \
        return 1;                                              \
    }                                                          \
    static int set_##type##_##name(lua_State *L, void *obj) {  \
        ((type *)obj)->field[i] = luaL_checknumber(L, 3);      \
        return 0;                                              \
    }

// The vector getters push a fresh copy, so a script's node.position.x = 5 changes that copy and
// not the node; node.x = 5 writes the node itself.
VEC3_PROP(ko_translate_node, position)
COMPONENT_PROP(ko_translate_node, position, x, 0)
COMPONENT_PROP(ko_translate_node, position, y, 1)
COMPONENT_PROP(ko_translate_node, position, z, 2)
VEC3_PROP(ko_scale_node, scale)
COMPONENT_PROP(ko_scale_node, scale, x, 0)
COMPONENT_PROP(ko_scale_node, scale, y, 1)
COMPONENT_PROP(ko_scale_node, scale, z, 2)
VEC3_PROP(ko_lookat_node, eye)
VEC3_PROP(ko_lookat_node, center)
VEC3_PROP(ko_lookat_node, up)

static void push_vec2(lua_State *L, const double *v) {
    double *d = ko_push_vec(L, 2);
    d[0] = v[0];
    d[1] = v[1];
}

static int get_position2d(lua_State *L, void *obj) {
    push_vec2(L, ((ko_translate_node *)obj)->position);
    return 1;
}
static int set_position2d(lua_State *L, void *obj) {
    const double *v = (const double *)ko_check_metatable_id(L, KO_VEC2_MT, 3);
    ko_translate_node *n = (ko_translate_node *)obj;
    n->position[0] = v[0];
    n->position[1] = v[1];
    // A 2D position lies in the plane z = 0, so an earlier z is dropped. Reading position2d does
    // not touch z.
    n->position[2] = 0;
    return 0;
}

static int get_scale2d(lua_State *L, void *obj) {
    push_vec2(L, ((ko_scale_node *)obj)->scale);
    return 1;
}
static int set_scale2d(lua_State *L, void *obj) {
    const double *v = (const double *)ko_check_metatable_id(L, KO_VEC2_MT, 3);
    ko_scale_node *n = (ko_scale_node *)obj;
    n->scale[0] = v[0];
    n->scale[1] = v[1];
    // As in l_scale, a 2D scale leaves z unscaled and replaces any earlier factor.
    n->scale[2] = 1;
    return 0;
}

static int get_rotation(lua_State *L, void *obj) {
    // The angle may have been written directly, so the quaternion is brought up to date before it
    // is copied out. get_angle needs no such step, because it reads that field itself.
    sync_rotation((ko_rotate_node *)obj);
    double *q = ko_push_quat(L);
    memcpy(q, ((ko_rotate_node *)obj)->rotation, sizeof(double) * 4);
    return 1;
}
static int set_rotation_prop(lua_State *L, void *obj) {
    set_rotation((ko_rotate_node *)obj, (const double *)ko_check_metatable_id(L, KO_QUAT_MT, 3));
    return 0;
}
static int get_angle(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_rotate_node *)obj)->angle);
    return 1;
}
static int set_angle(lua_State *L, void *obj) {
    ko_rotate_node *n = (ko_rotate_node *)obj;
    n->angle = luaL_checknumber(L, 3);
    make_rotation(n);
    return 0;
}
static int get_axis(lua_State *L, void *obj) {
    push_vec3(L, ((ko_rotate_node *)obj)->axis);
    return 1;
}
static int set_axis(lua_State *L, void *obj) {
    ko_rotate_node *n = (ko_rotate_node *)obj;
    // Copied without normalizing, so a script should give an axis of length one. make_rotation
    // then combines it with the current angle, including one written directly.
    memcpy(n->axis, check_vec3(L, 3), sizeof(n->axis));
    make_rotation(n);
    return 0;
}

static int get_mat(lua_State *L, void *obj) {
    double *m = ko_push_mat(L, 4);
    memcpy(m, ((ko_transform_node *)obj)->mat, sizeof(double) * 16);
    return 1;
}
static int set_mat(lua_State *L, void *obj) {
    memcpy(((ko_transform_node *)obj)->mat, ko_check_metatable_id(L, KO_MAT4_MT, 3), sizeof(double) * 16);
    return 0;
}

// One row of a property table; a row with a null name ends it.
struct named_property {
    const char *name;
    ko_property prop;
};

static void register_node_metatable(lua_State *L, const char *name, int id, const named_property *props) {
    ko_new_node_metatable(L);
    // Passes the address of the record inside the table, not a copy, so props must not be a local
    // array.
    for (const named_property *p = props; p->name; p++) ko_register_property(L, p->name, &p->prop);
    ko_register_metatable(L, name, id, KO_SCENE_NODE_MT);
}

// The number fields that are one double in the node and need nothing else done when
// written: where each lies, counted in doubles from the start of the node.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static void push_field_places(lua_State *L, int id, const char *const *names, size_t offset) {
    lua_createtable(L, 2, 0);
    // Fetches the metatable stored in the registry under the node's id, so the pair is complete
    // only after register_node_metatable has run for that id.
    lua_rawgeti(L, LUA_REGISTRYINDEX, id);
    lua_rawseti(L, -2, 1);
    lua_newtable(L);
    for (int i = 0; names[i]; i++) {
        // Counts whole doubles: if the offset were 48 bytes, x, y and z would get 6, 7 and 8.
        lua_pushinteger(L, (lua_Integer)(offset / sizeof(double)) + i);
        lua_setfield(L, -2, names[i]);
    }
    lua_rawseti(L, -2, 2);
    // The list lies just below the finished pair, so its length plus one is the next free place.
    lua_rawseti(L, -2, (int)lua_objlen(L, -2) + 1);
}

// ko._fast_fields(): {{metatable, {field = index, ...}}, ...} for translate, scale and
// rotate nodes, whose positions, scales and angles games write every frame.
static int l_fast_fields(lua_State *L) {
    static const char *const xyz[] = {"x", "y", "z", nullptr};
    static const char *const angle[] = {"angle", nullptr};
    lua_newtable(L);
    push_field_places(L, KO_TRANSLATE_MT, xyz, offsetof(ko_translate_node, position));
    push_field_places(L, KO_SCALE_MT, xyz, offsetof(ko_scale_node, scale));
    // A direct write to angle leaves the quaternion stale until sync_rotation runs. The axis is
    // not offered, because sync_rotation compares angles and would miss a change to it.
    push_field_places(L, KO_ROTATE_MT, angle, offsetof(ko_rotate_node, angle));
    return 1;
}
#pragma GCC diagnostic pop

void ko_open_transforms_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"translate", l_translate}, {"scale", l_scale},   {"rotate", l_rotate},
        {"transform", l_transform}, {"lookat", l_lookat}, {"billboard", l_billboard},
        {"_fast_fields", l_fast_fields},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    // Property records must live as long as the Lua state.
    static const named_property translate_props[] = {
        {"position", {get_ko_translate_node_position, set_ko_translate_node_position}},
        {"position2d", {get_position2d, set_position2d}},
        {"x", {get_ko_translate_node_x, set_ko_translate_node_x}},
        {"y", {get_ko_translate_node_y, set_ko_translate_node_y}},
        {"z", {get_ko_translate_node_z, set_ko_translate_node_z}},
        {nullptr, {nullptr, nullptr}},
    };
    static const named_property scale_props[] = {
        {"scale", {get_ko_scale_node_scale, set_ko_scale_node_scale}},
        {"scale2d", {get_scale2d, set_scale2d}},
        {"x", {get_ko_scale_node_x, set_ko_scale_node_x}},
        {"y", {get_ko_scale_node_y, set_ko_scale_node_y}},
        {"z", {get_ko_scale_node_z, set_ko_scale_node_z}},
        {nullptr, {nullptr, nullptr}},
    };
    static const named_property rotate_props[] = {
        {"rotation", {get_rotation, set_rotation_prop}},
        {"angle", {get_angle, set_angle}},
        {"axis", {get_axis, set_axis}},
        {nullptr, {nullptr, nullptr}},
    };
    static const named_property transform_props[] = {
        {"mat", {get_mat, set_mat}},
        {nullptr, {nullptr, nullptr}},
    };
    static const named_property lookat_props[] = {
        {"eye", {get_ko_lookat_node_eye, set_ko_lookat_node_eye}},
        {"center", {get_ko_lookat_node_center, set_ko_lookat_node_center}},
        {"up", {get_ko_lookat_node_up, set_ko_lookat_node_up}},
        {nullptr, {nullptr, nullptr}},
    };
    // Billboard nodes add no properties of their own, but the loop in register_node_metatable
    // still needs the end row.
    static const named_property no_props[] = {{nullptr, {nullptr, nullptr}}};
    register_node_metatable(L, "translate", KO_TRANSLATE_MT, translate_props);
    register_node_metatable(L, "scale", KO_SCALE_MT, scale_props);
    register_node_metatable(L, "rotate", KO_ROTATE_MT, rotate_props);
    register_node_metatable(L, "transform", KO_TRANSFORM_MT, transform_props);
    register_node_metatable(L, "lookat", KO_LOOKAT_MT, lookat_props);
    register_node_metatable(L, "billboard", KO_BILLBOARD_MT, no_props);
}
