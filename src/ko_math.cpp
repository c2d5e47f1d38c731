/*
 * Gives Lua scripts vectors, matrices and quaternions in double precision: plain computations come
 * first, then the bindings that expose them. A binding checks its arguments on the Lua stack,
 * reads their components as flat arrays of doubles, computes, and pushes a new value, so operands
 * stay as they were; the exception is the matrix set method, which writes in place. Matrices are
 * column-major: m[c][r] in the computations is element c * N + r of the flat array. Ids of the
 * vector types, and of the matrix types, are taken as consecutive, so templates on the size N can
 * serve sizes 2 to 4. The module opener at the end publishes the functions and attaches the
 * operators through one metatable per type.
 */
#include "ko_math.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/noise.hpp>

#include "ko_mathv.h"
#include "ko_modules.h"

// ============================================================================
// Pure computations
// ============================================================================

static inline ko_quat make_quat(double x, double y, double z, double w) {
    // The members are assigned by name because GLM's quaternion constructor takes w first, while
    // callers here pass x, y, z, w.
    ko_quat q;
    q.x = x;
    q.y = y;
    q.z = z;
    q.w = w;
    return q;
}

// Expects a unit quaternion; nothing is normalised here. Each m[c] is the image of one axis: a
// quarter turn about z, (0, 0, 0.7071, 0.7071), gives m[0] = (1 - 2 * 0.5, 2 * 0.5, 0) = (0, 1,
// 0), so x turns into y.
ko_mat3 ko_mat3_from_quat(const ko_quat &q) {
    double x = q.x, y = q.y, z = q.z, w = q.w;
    ko_mat3 m;
    m[0][0] = 1 - 2 * (y * y + z * z);
    m[0][1] = 2 * (x * y + w * z);
    m[0][2] = 2 * (x * z - w * y);
    m[1][0] = 2 * (x * y - w * z);
    m[1][1] = 1 - 2 * (x * x + z * z);
    m[1][2] = 2 * (y * z + w * x);
    m[2][0] = 2 * (x * z + w * y);
    m[2][1] = 2 * (y * z - w * x);
    m[2][2] = 1 - 2 * (x * x + y * y);
    return m;
}

// Expects a pure rotation. For one, each candidate equals 4 * q * q - 1 for the component q named
// beside it, so the largest candidate points at the component of greatest magnitude. That one
// comes from a square root and the other three from dividing by it. The identity gives candidates
// 3, -1, -1, -1, hence w = sqrt(4) * 0.5 = 1.
ko_quat ko_quat_from_mat3(const ko_mat3 &m) {
    double cand[4] = {
        m[0][0] + m[1][1] + m[2][2],  // w
        m[0][0] - m[1][1] - m[2][2],  // x
        m[1][1] - m[0][0] - m[2][2],  // y
        m[2][2] - m[0][0] - m[1][1],  // z
    };
    // The strict comparison keeps the earlier candidate on a tie, so w is preferred, then x, y and
    // z.
    int best = 0;
    for (int i = 1; i < 4; i++)
        if (cand[i] > cand[best]) best = i;
    // The four squares of a unit quaternion sum to 1, so the largest is at least 1/4 and big at
    // least 0.5; the division below therefore never meets a value near zero.
    double big = std::sqrt(cand[best] + 1) * 0.5;
    // The sums and differences of mirrored elements used below equal 4 * big * other, so this
    // factor leaves just the other component.
    double mult = 0.25 / big;
    switch (best) {
        case 0:
            return make_quat((m[1][2] - m[2][1]) * mult, (m[2][0] - m[0][2]) * mult, (m[0][1] - m[1][0]) * mult, big);
        case 1:
            return make_quat(big, (m[0][1] + m[1][0]) * mult, (m[2][0] + m[0][2]) * mult, (m[1][2] - m[2][1]) * mult);
        case 2:
            return make_quat((m[0][1] + m[1][0]) * mult, big, (m[1][2] + m[2][1]) * mult, (m[2][0] - m[0][2]) * mult);
        default:
            return make_quat((m[2][0] + m[0][2]) * mult, (m[1][2] + m[2][1]) * mult, big, (m[0][1] - m[1][0]) * mult);
    }
}

// Angles are in radians. The result is the product of roll about z, yaw about y and pitch about x,
// in that order, so a vector is turned by pitch first and by roll last. The pitch, yaw and roll
// getters below undo exactly this order; changing one side means changing the other.
ko_quat ko_quat_from_euler(double pitch, double yaw, double roll) {
    double cp = std::cos(pitch * 0.5), sp = std::sin(pitch * 0.5);
    double cy = std::cos(yaw * 0.5), sy = std::sin(yaw * 0.5);
    double cr = std::cos(roll * 0.5), sr = std::sin(roll * 0.5);
    return make_quat(sp * cy * cr - cp * sy * sr, cp * sy * cr + sp * cy * sr, cp * cy * sr - sp * sy * cr,
                     cp * cy * cr + sp * sy * sr);
}

// Takes unit vectors and returns the turn from u to v. The cross product has length sin(a) and w
// is 1 + cos(a), which is the half-angle quaternion up to scale, so normalising finishes it
// without trigonometry. For x to y: (0, 0, 1, 1) / 1.4142 = (0, 0, 0.7071, 0.7071), a quarter turn
// about z.
ko_quat ko_quat_between(const ko_vec3 &u, const ko_vec3 &v) {
    double x = u.y * v.z - u.z * v.y;
    double y = u.z * v.x - u.x * v.z;
    double z = u.x * v.y - u.y * v.x;
    double w = 1 + (u.x * v.x + u.y * v.y + u.z * v.z);
    double len = std::sqrt(x * x + y * y + z * z + w * w);
    // Exactly opposite unit vectors have a zero cross product and w = 0; the identity is returned
    // for them instead of dividing 0 by 0.
    if (len == 0) return make_quat(0, 0, 0, 1);
    return make_quat(x / len, y / len, z / len, w / len);
}

// In radians, from 0 at w = 1 up to 2 pi at w = -1; acos needs w within [-1, 1].
double ko_quat_angle(const ko_quat &q) { return 2 * std::acos(q.w); }

// For a unit quaternion the x, y, z part has length sqrt(1 - w * w), so dividing by that gives a
// unit axis.
ko_vec3 ko_quat_axis(const ko_quat &q) {
    double t = 1 - q.w * q.w;
    // With no rotation there is no axis to recover, and rounding can push w slightly past 1; the z
    // axis then stands in, which avoids dividing by zero or taking the root of a negative number.
    if (t <= 0) return ko_vec3(0, 0, 1);
    double s = std::sqrt(t);
    return ko_vec3(q.x / s, q.y / s, q.z / s);
}

// Both arguments of atan2 scale with the squared length of q, so the ratio, and with it the angle,
// does not depend on q being normalised. The result covers the full circle.
double ko_quat_pitch(const ko_quat &q) {
    return std::atan2(2 * (q.y * q.z + q.w * q.x), q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z);
}

// asin limits this angle to -90..90 degrees. A rotation built with a yaw of 120 degrees reads back
// as 60, with pitch and roll each moved by half a turn, which describes the same rotation.
double ko_quat_yaw(const ko_quat &q) { return std::asin(-2 * (q.x * q.z - q.w * q.y)); }

// Mirrors the pitch formula with x and z exchanged, so it too covers the full circle and ignores
// the length of q.
double ko_quat_roll(const ko_quat &q) {
    return std::atan2(2 * (q.x * q.y + q.w * q.z), q.w * q.w + q.x * q.x - q.y * q.y - q.z * q.z);
}

// One minus the double-precision epsilon. Cosines above this mean the two quaternions are
// practically equal.
static const double QUAT_LERP_LIMIT = 1.0 - 2.220446049250313e-16;

// Moves along the arc between a and b, where c must be their dot product. From the identity to a
// quarter turn about z at t = 0.5: c = 0.7071, h = 45 degrees, both weights are sin(22.5) /
// sin(45) = 0.5412, giving z = 0.3827 and w = 0.9239, the expected 45 degree turn.
static ko_quat quat_interpolate(const ko_quat &a, const ko_quat &b, double t, double c) {
    // Here sin(h) would be zero or nearly so, and rounding may even lift c above 1, where acos
    // yields NaN. A straight blend is indistinguishable at this distance.
    if (c > QUAT_LERP_LIMIT)
        return make_quat(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
    double h = std::acos(c);
    double sa = std::sin((1 - t) * h), sb = std::sin(t * h), sh = std::sin(h);
    return make_quat((sa * a.x + sb * b.x) / sh, (sa * a.y + sb * b.y) / sh, (sa * a.z + sb * b.z) / sh,
                     (sa * a.w + sb * b.w) / sh);
}

static inline double quat_dot(const ko_quat &a, const ko_quat &b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// q and -q stand for the same rotation, so b is negated when it lies on the far side and the path
// takes the shorter way round. At t = 1 the result may therefore be -b rather than b: equal as a
// rotation, but not component by component.
ko_quat ko_quat_slerp(const ko_quat &a, const ko_quat &b, double t) {
    double c = quat_dot(a, b);
    ko_quat bb = b;
    if (c < 0) {
        bb = make_quat(-b.x, -b.y, -b.z, -b.w);
        // The dot product of a with -b is the negated dot product, so it need not be computed
        // again.
        c = -c;
    }
    return quat_interpolate(a, bb, t, c);
}

// Unlike slerp, b keeps its sign here, so a negative dot product leads along the longer arc and t
// = 1 ends at b itself.
ko_quat ko_quat_mix(const ko_quat &a, const ko_quat &b, double t) { return quat_interpolate(a, b, t, quat_dot(a, b)); }

// Swaps the diagonal, negates the rest and divides by the determinant. Columns (2, 0) and (1, 4)
// have det 8 and give (0.5, 0) and (-0.125, 0.25). The determinant is not tested: a singular
// matrix yields infinities or NaN, not an error.
ko_mat2 ko_mat2_inverse(const ko_mat2 &m) {
    double a = m[0][0], b = m[0][1], c = m[1][0], d = m[1][1];
    double det = a * d - c * b;
    ko_mat2 r;
    r[0][0] = d / det;
    r[0][1] = -b / det;
    r[1][0] = -c / det;
    r[1][1] = a / det;
    return r;
}

static inline ko_mat4 zero_mat4() { return ko_mat4(0.0); }

// Right-handed projection with the viewer looking down -z and depth running from -1 at znear to 1
// at zfar. With znear = 1 and zfar = 3, m[2][2] = -2 and m[3][2] = -3: z = -1 gives (2 - 3) / 1 =
// -1, and z = -3 gives (6 - 3) / 3 = 1.
ko_mat4 ko_perspective(double fovy, double aspect, double znear, double zfar) {
    // fovy is the whole vertical angle in radians, so half of it spans from the centre to the top
    // edge.
    double t = std::tan(fovy / 2);
    ko_mat4 m = zero_mat4();
    m[0][0] = 1 / (aspect * t);
    m[1][1] = 1 / t;
    m[2][2] = (znear + zfar) / (znear - zfar);
    // Puts -z into the clip-space w, which is what makes the later division shrink distant points.
    m[2][3] = -1;
    m[3][2] = 2 * znear * zfar / (znear - zfar);
    return m;
}

// Maps the given box linearly onto -1..1. With left = 0 and right = 800, m[0][0] = 0.0025 and
// m[3][0] = -1, so x = 400 lands on 0. The caller must keep opposite bounds different, as their
// differences are divisors.
ko_mat4 ko_ortho(double left, double right, double bottom, double top, bool has_depth, double znear, double zfar) {
    ko_mat4 m = zero_mat4();
    m[0][0] = 2 / (right - left);
    m[1][1] = 2 / (top - bottom);
    m[3][0] = (left + right) / (left - right);
    m[3][1] = (bottom + top) / (bottom - top);
    m[3][3] = 1;
    if (has_depth) {
        m[2][2] = -2 / (zfar - znear);
        m[3][2] = (znear + zfar) / (znear - zfar);
    } else {
        // Equals the depth formula with znear = -1 and zfar = 1: z is just negated. The two depth
        // arguments are not read in this case.
        m[2][2] = -1;
        m[3][2] = 0;
    }
    return m;
}

ko_mat4 ko_oblique(double angle, double k, double left, double right, double bottom, double top, bool has_depth,
                   double znear, double zfar) {
    // ko_ortho leaves m[2][0] and m[2][1] at zero, so the two shear terms can be assigned without
    // adding to anything. With angle 0 and k = 0.5, a point at z = -2 moves right by 1 unit before
    // the scaling to -1..1.
    ko_mat4 m = ko_ortho(left, right, bottom, top, has_depth, znear, zfar);
    // The ortho matrix times the shear that moves x and y by -k cos/sin(angle) z.
    m[2][0] = -k * std::cos(angle) * (2 / (right - left));
    m[2][1] = -k * std::sin(angle) * (2 / (top - bottom));
    return m;
}

ko_mat4 ko_lookat(const ko_vec3 &eye, const ko_vec3 &center, const ko_vec3 &up) {
    // The RH variant is named explicitly, so the result stays right-handed, matching
    // ko_perspective, whatever handedness GLM is configured for.
    return glm::lookAtRH(eye, center, up);
}

// Rotation by an angle in radians about an axis of any non-zero length, which is normalised here;
// a zero axis would give NaN. A quarter turn about (0, 0, 2) has z = 1, c = 0, s = 1, t = 1, so
// m[0] = (0, 1, 0) and m[1] = (-1, 0, 0).
ko_mat3 ko_rotate3(double angle, const ko_vec3 &axis) {
    double len = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    double x = axis.x / len, y = axis.y / len, z = axis.z / len;
    double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    ko_mat3 m;
    m[0][0] = t * x * x + c;
    m[0][1] = t * x * y + s * z;
    m[0][2] = t * x * z - s * y;
    m[1][0] = t * x * y - s * z;
    m[1][1] = t * y * y + c;
    m[1][2] = t * y * z + s * x;
    m[2][0] = t * x * z + s * y;
    m[2][1] = t * y * z - s * x;
    m[2][2] = t * z * z + c;
    return m;
}

// The product of turns about y, x and z, in that order, so a vector is turned about z first, then
// x, then y. This differs from ko_quat_from_euler, which turns about x, then y, then z; the same
// three angles generally give different rotations in the two.
ko_mat3 ko_euleryxz3(const ko_vec3 &v) {
    double cx = std::cos(v.x), sx = std::sin(v.x);
    double cy = std::cos(v.y), sy = std::sin(v.y);
    double cz = std::cos(v.z), sz = std::sin(v.z);
    ko_mat3 m;
    m[0][0] = cy * cz + sy * sx * sz;
    m[0][1] = cx * sz;
    m[0][2] = cy * sx * sz - sy * cz;
    m[1][0] = sy * sx * cz - cy * sz;
    m[1][1] = cx * cz;
    m[1][2] = sy * sz + cy * sx * cz;
    m[2][0] = sy * cx;
    m[2][1] = -sx;
    m[2][2] = cy * cx;
    return m;
}

// ---- visibility ----

bool ko_sphere_visible(const ko_mat4 &m, const ko_vec3 &center, double radius) {
    // Each pass builds one clipping plane by adding to the w row of m, or subtracting from it, the
    // x, y or z row: i = 0 is w + x >= 0, i = 1 is w - x >= 0, and so on. The centre must be in
    // the space that m maps to clip space.
    for (int i = 0; i < 6; i++) {
        int row = i / 2;
        double sign = (i % 2 == 0) ? 1.0 : -1.0;
        double a = m[0][3] + sign * m[0][row];
        double b = m[1][3] + sign * m[1][row];
        double c = m[2][3] + sign * m[2][row];
        double d = m[3][3] + sign * m[3][row];
        // Dividing by the length of the normal turns the plane value into a true distance,
        // comparable with radius.
        double dist = (a * center.x + b * center.y + c * center.z + d) / std::sqrt(a * a + b * b + c * c);
        // Rejects a sphere lying wholly outside one plane; touching counts as visible. With the
        // identity matrix and centre (3, 0, 0), the plane w - x gives -2: radius 1 is rejected,
        // radius 2 is kept. A sphere near a corner may be outside yet pass, because the planes are
        // tested one at a time.
        if (dist + radius < 0) return false;
    }
    return true;
}

// Takes the eight corners to clip space and answers false when they all lie beyond the same side
// of one axis. As with the sphere, a true answer can include boxes that sit just outside near a
// corner.
bool ko_box_visible(const ko_mat4 &m, const ko_vec3 &min, const ko_vec3 &max) {
    // Coordinates are rounded to single precision. Kept in float arrays: GCC 12's SLP
    // vectoriser drops a (double)(float) round trip written inline.
    float xs[2] = {(float)min.x, (float)max.x};
    float ys[2] = {(float)min.y, (float)max.y};
    float zs[2] = {(float)min.z, (float)max.z};
    double clip[8][4];
    for (int i = 0; i < 8; i++) {
        // The low three bits of i choose min or max for x, y and z: i = 5 is binary 101, so x max,
        // y min, z max.
        double px = (double)xs[i & 1], py = (double)ys[(i >> 1) & 1], pz = (double)zs[(i >> 2) & 1];
        for (int r = 0; r < 4; r++) clip[i][r] = m[0][r] * px + m[1][r] * py + m[2][r] * pz + m[3][r];
    }
    for (int axis = 0; axis < 3; axis++) {
        bool all_above = true, all_below = true;
        for (int i = 0; i < 8; i++) {
            // Comparing against w instead of dividing by it keeps corners at or behind the viewer,
            // where w is zero or negative, free of special cases. The negated form also makes a
            // NaN corner count as not outside, so such a box is reported visible.
            if (!(clip[i][axis] > clip[i][3])) all_above = false;
            if (!(clip[i][axis] < -clip[i][3])) all_below = false;
        }
        if (all_above || all_below) return false;
    }
    return true;
}

// ============================================================================
// Value access
// ============================================================================

static inline int vec_id(int n) { return KO_VEC2_MT + n - 2; }
// Goes from a size to a type id, and mat_size goes back; both need the ids of the 2, 3 and 4 sized
// matrices to follow one another, as vec_id does for vectors.
static inline int mat_id(int n) { return KO_MAT2_MT + n - 2; }

// Size of a vector type id (2..4), else 0.
static inline int vec_size(int type) { return type >= KO_VEC2_MT && type <= KO_VEC4_MT ? type - KO_VEC2_MT + 2 : 0; }
// The 0 for other types lets callers test and bind the size in a single if statement.
static inline int mat_size(int type) { return type >= KO_MAT2_MT && type <= KO_MAT4_MT ? type - KO_MAT2_MT + 2 : 0; }

// Callers use the returned pointer at once, without testing it, so they depend on this call not
// returning when the type is wrong.
static inline double *check_value(lua_State *L, int id, int idx) {
    return (double *)ko_check_metatable_id(L, id, idx);
}
// No type check: the contents may be read only after ko_get_type has identified the value, since
// lua_touserdata returns null for something that is not a userdata.
static inline double *value_at(lua_State *L, int idx) { return (double *)lua_touserdata(L, idx); }

static const char *type_name_at(lua_State *L, int idx) { return ko_get_typename(L, ko_get_type(L, idx)); }

// Lua's integer conversion of a key, kept in double so that no value can overflow a
// narrowing cast: the 0-based index when it lies in 1..n, else -1.
static int key_index(lua_State *L, int idx, int n) {
    // Fractions are cut off before the range test: 2.9 selects index 1, while 0.5 becomes 0 and is
    // refused. Numeric strings convert as well.
    int isnum = 0;
    double d = lua_tonumberx(L, idx, &isnum);
    if (!isnum) return -1;
    d = std::trunc(d);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // before the cast to int.
    if (!(d >= 1 && d <= n)) return -1;
    return (int)d - 1;
}

// Lua's number check for a value at idx, reporting argument position arg.
static double check_number_at(lua_State *L, int idx, int arg) {
    // idx and arg differ during a table traversal, where the value sits in a working slot while
    // the script knows only the table argument. luaL_typerror does not return, so d is a real
    // number at the end.
    int isnum = 0;
    double d = lua_tonumberx(L, idx, &isnum);
    if (!isnum) luaL_typerror(L, arg, "number");
    return d;
}

// Lua's number read without the check: anything that is not a number counts as 0.
static double opt_number(lua_State *L, int idx) {
    int isnum = 0;
    double d = lua_tonumberx(L, idx, &isnum);
    return isnum ? d : 0;
}


// Component of a swizzle letter for a vector of size n, or -1. Only lower-case
// letters count; the position, colour and texture sets may be mixed.
static inline int component_of(char c, int n) {
    // The final comparison with n refuses letters meant for larger vectors: 'z' gives k = 2, which
    // is valid in a vec3 but -1 for a vec2.
    int k;
    switch (c) {
        case 'x': case 'r': case 's': k = 0; break;
        case 'y': case 'g': case 't': k = 1; break;
        case 'z': case 'b': case 'p': k = 2; break;
        case 'w': case 'a': case 'q': k = 3; break;
        default: return -1;
    }
    return k < n ? k : -1;
}

// ============================================================================
// Constructors
// ============================================================================

template <int N>
static int l_vec(lua_State *L) {
    // Either one number fills every component, or numbers and vectors are strung together until N
    // components are filled. vec4(vec2(1, 2), 3, 4) collects 1, 2, then 3, then 4.
    int nargs = lua_gettop(L);
    if (nargs == 0) return luaL_error(L, "vec%d constructor requires at least one argument", N);
    // lua_isnumber also accepts a numeric string, so vec3("2") is filled with 2.
    if (nargs == 1 && lua_isnumber(L, 1)) {
        double x = lua_tonumber(L, 1);
        double *r = ko_push_vec(L, N);
        for (int i = 0; i < N; i++) r[i] = x;
        return 1;
    }
    // Gathering in a local array means the result is created only after the whole list has proved
    // valid.
    double c[N];
    int k = 0;
    for (int i = 1; i <= nargs; i++) {
        // Tested at the start of each argument: one vector may overshoot and lose its tail, so
        // vec3(v4) takes x, y, z, but a further argument after the components are full is an
        // error.
        if (k == N) return luaL_error(L, "too many arguments to vec%d constructor", N);
        int t = ko_get_type(L, i);
        if (t == LUA_TNUMBER) {
            c[k++] = lua_tonumber(L, i);
        } else if (int m = vec_size(t)) {
            const double *src = value_at(L, i);
            for (int j = 0; j < m && k < N; j++) c[k++] = src[j];
        } else {
            return luaL_error(L, "unexpected type %s at position %d in vec%d argument list", ko_get_typename(L, t), i,
                              N);
        }
    }
    if (k < N) return luaL_error(L, "vec%d constructor arguments have insufficient components", N);
    double *r = ko_push_vec(L, N);
    memcpy(r, c, sizeof(c));
    return 1;
}

template <int N>
static int l_mat(lua_State *L) {
    // A single argument is a number for the diagonal, a matrix to resize or a quaternion to
    // expand; several arguments are read as elements, column by column. A lone vector is refused,
    // even where it holds enough components.
    int nargs = lua_gettop(L);
    if (nargs == 0) return luaL_error(L, "mat%d constructor requires at least one argument", N);
    if (nargs == 1) {
        if (lua_isnumber(L, 1)) {
            double s = lua_tonumber(L, 1);
            double *r = ko_push_mat(L, N);
            // Only the diagonal is written, here and in the scaling function below, so the rest
            // must already be zero as ko_push_mat delivers it.
            for (int i = 0; i < N; i++) r[i * N + i] = s;
            return 1;
        }
        int t = ko_get_type(L, 1);
        if (int m = mat_size(t)) {
            const double *src = value_at(L, 1);
            double *r = ko_push_mat(L, N);
            // Copies the top-left block that both sizes share. What lies outside it keeps the
            // values from ko_push_mat, which must be those of an identity matrix for mat4(mat2) to
            // come out as a usable transform.
            int b = m < N ? m : N;
            for (int c = 0; c < b; c++)
                for (int row = 0; row < b; row++) r[c * N + row] = src[c * m + row];
            return 1;
        }
        if (t == KO_QUAT_MT) {
            ko_mat3 rot = ko_mat3_from_quat(ko_load_value<ko_quat>(value_at(L, 1)));
            double *r = ko_push_mat(L, N);
            // A mat2 receives the top-left part of the rotation; a mat4 keeps its last row and
            // column from ko_push_mat.
            int b = N < 3 ? N : 3;
            for (int c = 0; c < b; c++)
                for (int row = 0; row < b; row++) r[c * N + row] = rot[c][row];
            return 1;
        }
        return luaL_error(L, "invalid mat%d constructor arguments", N);
    }
    // Elements fill columns first, so mat2(1, 2, 3, 4) has (1, 2) as its first column. Vectors
    // need not line up with columns: mat2(vec3(1, 2, 3), 4) is the same matrix.
    double e[N * N];
    int k = 0;
    for (int i = 1; i <= nargs; i++) {
        if (k == N * N) return luaL_error(L, "too many arguments to mat%d constructor", N);
        if (lua_isnumber(L, i)) {
            e[k++] = lua_tonumber(L, i);
            continue;
        }
        int t = ko_get_type(L, i);
        if (int m = vec_size(t)) {
            const double *src = value_at(L, i);
            for (int j = 0; j < m && k < N * N; j++) e[k++] = src[j];
        } else {
            return luaL_error(L, "unexpected type %s in vec%d argument list at position %d", ko_get_typename(L, t), N,
                              i);
        }
    }
    if (k < N * N) return luaL_error(L, "vec%d constructor arguments have insufficient components", N);
    double *r = ko_push_mat(L, N);
    memcpy(r, e, sizeof(e));
    return 1;
}

static void push_quat(lua_State *L, const ko_quat &q) { ko_store_value(ko_push_quat(L), q); }

// The argument count selects the form: an angle or matrix, an angle with an axis or a pair of
// vectors, three Euler angles, or the four components.
static int l_quat(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    switch (nargs) {
        case 1: {
            if (lua_isnumber(L, 1)) {
                double a = lua_tonumber(L, 1);
                // A lone angle, in radians, turns about the z axis, the usual case in two
                // dimensions.
                push_quat(L, make_quat(0, 0, std::sin(a / 2), std::cos(a / 2)));
                return 1;
            }
            int t = ko_get_type(L, 1);
            if (t == KO_MAT3_MT || t == KO_MAT4_MT) {
                // n is the column stride of the source, so the rotation part of a mat4 is read
                // without its last row and column.
                int n = t == KO_MAT3_MT ? 3 : 4;
                const double *src = value_at(L, 1);
                ko_mat3 m;
                for (int c = 0; c < 3; c++)
                    for (int r = 0; r < 3; r++) m[c][r] = src[c * n + r];
                push_quat(L, ko_quat_from_mat3(m));
                return 1;
            }
            return luaL_error(L, "unexpected argument type: %s", ko_get_typename(L, t));
        }
        case 2: {
            if (lua_isnumber(L, 1)) {
                double a = lua_tonumber(L, 1);
                const double *v = check_value(L, KO_VEC3_MT, 2);
                double s = std::sin(a / 2);
                // The axis is used at its given length, so it must be a unit vector for the result
                // to be a unit quaternion, which the rotation code relies on.
                push_quat(L, make_quat(v[0] * s, v[1] * s, v[2] * s, std::cos(a / 2)));
                return 1;
            }
            const double *v = check_value(L, KO_VEC3_MT, 2);
            const double *u = check_value(L, KO_VEC3_MT, 1);
            // The turn leads from argument 1 to argument 2: quat(u, v) * u points along v when
            // both are unit vectors.
            push_quat(L, ko_quat_between(ko_load_value<ko_vec3>(u), ko_load_value<ko_vec3>(v)));
            return 1;
        }
        case 3: {
            double pitch = luaL_checknumber(L, 1);
            double yaw = luaL_checknumber(L, 2);
            double roll = luaL_checknumber(L, 3);
            push_quat(L, ko_quat_from_euler(pitch, yaw, roll));
            return 1;
        }
        case 4: {
            // Scripts give w first, so quat(1, 0, 0, 0) is the identity; make_quat takes it last.
            double w = luaL_checknumber(L, 1);
            double x = luaL_checknumber(L, 2);
            double y = luaL_checknumber(L, 3);
            double z = luaL_checknumber(L, 4);
            push_quat(L, make_quat(x, y, z, w));
            return 1;
        }
        default:
            return luaL_error(L, "too many arguments to quat");
    }
}

// ============================================================================
// Metamethods shared by all seven types
// ============================================================================

static int value_len(lua_State *L) {
    // For a matrix this is the number of columns, the same range that indexing with a number
    // accepts.
    int t = ko_get_type(L, 1);
    if (int n = vec_size(t)) {
        lua_pushinteger(L, n);
        return 1;
    }
    if (int n = mat_size(t)) {
        lua_pushinteger(L, n);
        return 1;
    }
    return luaL_typerror(L, 1, "vec or mat");
}

// One function serves every type, so VMs that call a shared __eq for operands of two
// different types reach it: both operands must be of the same value type.
static int value_eq(lua_State *L) {
    int t1 = ko_get_type(L, 1);
    int t2 = ko_get_type(L, 2);
    int n = ko_value_components(t1);
    // A component count of zero marks types that are not math values, so those compare unequal.
    // Components are compared exactly, without tolerance, and a value holding NaN equals no other.
    bool eq = n > 0 && t1 == t2;
    if (eq) {
        const double *a = value_at(L, 1), *b = value_at(L, 2);
        for (int i = 0; i < n && eq; i++) eq = a[i] == b[i];
    }
    lua_pushboolean(L, eq);
    return 1;
}

// Lua calls this for assignments such as v.x = 1, since a userdata has no fields of its own. A
// vector is changed by calling it, v("x", 1), which returns a new one; a matrix through its set
// method.
static int value_newindex(lua_State *L) {
    return luaL_error(L, "attempt to update immutable type %s", type_name_at(L, 1));
}

// ============================================================================
// Fields, swizzles and updates
// ============================================================================

template <int N>
static int vec_index(lua_State *L) {
    // Reads one component by letter or 1-based number, or builds a new vector from two to four
    // letters. For vec3(1, 2, 3), zyx maps to indices 2, 1, 0 and gives vec3(3, 2, 1). Unknown
    // keys return no value, which Lua turns into nil.
    const double *v = check_value(L, vec_id(N), 1);
    if (lua_type(L, 2) == LUA_TSTRING) {
        size_t len;
        const char *key = lua_tolstring(L, 2, &len);
        if (len == 1) {
            int c = component_of(key[0], N);
            if (c < 0) return 0;
            lua_pushnumber(L, v[c]);
            return 1;
        }
        if (len < 2 || len > 4) return 0;
        int comps[4];
        for (size_t i = 0; i < len; i++)
            if ((comps[i] = component_of(key[i], N)) < 0) return 0;
        // The size follows the key, not N, and letters may repeat, so xxxx on a vec2 makes a vec4.
        // v stays valid across this allocation because its userdata is still held at stack index 1
        // and Lua does not move userdata.
        double *r = ko_push_vec(L, (int)len);
        for (size_t i = 0; i < len; i++) r[i] = v[comps[i]];
        return 1;
    }
    int i = key_index(L, 2, N);
    if (i < 0) return 0;
    lua_pushnumber(L, v[i]);
    return 1;
}

// Text of a key for the cannot-set message; leaves the stack as it was.
static const char *key_text(lua_State *L, int kidx, char *buf, size_t size) {
    int t = lua_type(L, kidx);
    if (t == LUA_TSTRING) return lua_tostring(L, kidx);
    if (t == LUA_TNUMBER) {
        lua_pushvalue(L, kidx);  // converting the key itself would break a table traversal
        // The text is copied because the string made from the duplicate may be collected once it
        // is popped.
        snprintf(buf, size, "%s", lua_tostring(L, -1));
        lua_pop(L, 1);
        return buf;
    }
    return type_name_at(L, kidx);
}

// luaL_error leaves by unwinding, so this never returns; apply_pair relies on that and continues
// after the call as if the key had been valid.
static int cannot_set(lua_State *L, int kidx, int vidx) {
    char buf[64];
    return luaL_error(L, "cannot set field %s to a %s", key_text(L, kidx, buf, sizeof(buf)), type_name_at(L, vidx));
}

// Applies one (key, value) pair to the n components c; num_arg is the argument position
// that Lua's number check reports.
static void apply_pair(lua_State *L, int n, double *c, int kidx, int vidx, int num_arg) {
    // Writes into the caller's working array, never into a Lua value. A numeric key sets one
    // component, a single letter likewise, and two or more letters take either a vector of
    // matching length or one number for all of them.
    if (lua_type(L, kidx) == LUA_TSTRING) {
        size_t len;
        const char *key = lua_tolstring(L, kidx, &len);
        if (len == 1) {
            int k = component_of(key[0], n);
            if (k < 0) cannot_set(L, kidx, vidx);
            c[k] = check_number_at(L, vidx, num_arg);
            return;
        }
        // The limit is n rather than 4, so a vec2 can be read with three letters but not set with
        // them.
        if (len < 2 || len > (size_t)n) cannot_set(L, kidx, vidx);
        int comps[4];
        for (size_t i = 0; i < len; i++)
            if ((comps[i] = component_of(key[i], n)) < 0) cannot_set(L, kidx, vidx);
        int vt = ko_get_type(L, vidx);
        if (vt == LUA_TNUMBER) {
            double x = lua_tonumber(L, vidx);
            for (size_t i = 0; i < len; i++) c[comps[i]] = x;
        } else if (vec_size(vt) == (int)len) {
            // Letters are handled from left to right, so for a repeated letter the last wins: key
            // xx with vec2(1, 2) leaves x = 2.
            const double *src = value_at(L, vidx);
            for (size_t i = 0; i < len; i++) c[comps[i]] = src[i];
        } else {
            cannot_set(L, kidx, vidx);
        }
        return;
    }
    int k = key_index(L, kidx, n);
    if (k < 0) cannot_set(L, kidx, vidx);
    c[k] = check_number_at(L, vidx, num_arg);
}

template <int N>
static int vec_call(lua_State *L) {
    // Returns a changed copy of the vector, from one pair as in v("x", 5) or from a table as in
    // v{x = 5, y = 6}.
    ko_check_nargs(L, 2);
    const double *v = check_value(L, vec_id(N), 1);
    // A private copy: a failing pair leaves no partial value behind.
    double c[N];
    memcpy(c, v, sizeof(c));
    switch (lua_type(L, 2)) {
        case LUA_TNUMBER:
        case LUA_TSTRING:
            if (lua_gettop(L) != 3)
                return luaL_error(L, "expecting exactly 2 arguments when first is a string or number");
            apply_pair(L, N, c, 2, 3, 3);
            break;
        case LUA_TTABLE:
            // Drops extra arguments so that lua_next puts the key at index 3 and the value at
            // index 4, the slots passed to apply_pair below.
            lua_settop(L, 2);
            lua_pushnil(L);
            while (lua_next(L, 2)) {
                // Errors name argument 2 because the value came out of the table there. Table
                // order is unspecified, so keys that overlap, such as x and xy, should not be
                // combined in one table.
                apply_pair(L, N, c, 3, 4, 2);
                lua_pop(L, 1);
            }
            break;
        default:
            return luaL_error(L, "expecting a table or field/value pair");
    }
    double *r = ko_push_vec(L, N);
    memcpy(r, c, sizeof(c));
    return 1;
}

template <int N>
static int mat_index(lua_State *L) {
    // A number selects a whole column and returns it as a new vector, so the column cannot be used
    // to change the matrix.
    const double *m = check_value(L, mat_id(N), 1);
    int i = key_index(L, 2, N);
    if (i >= 0) {
        double *r = ko_push_vec(L, N);
        memcpy(r, m + i * N, sizeof(double) * N);
        return 1;
    }
    // Any other key is looked up in the metatable, which is how m:set(...) finds its function. The
    // raw read gives nil for a missing name without calling further metamethods.
    lua_getmetatable(L, 1);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

// Lua's integer check in double, so an out-of-range index is reported, never narrowed.
static double check_index_number(lua_State *L, int arg) {
    return std::trunc(luaL_checknumber(L, arg)) + 0.0;  // + 0.0 drops a negative zero
}

template <int N>
static int mat_set(lua_State *L) {
    // Takes column, row and value, with 1-based indices, and writes into the matrix itself, so
    // each variable that refers to this matrix sees the change.
    ko_check_nargs(L, 4);
    double *m = check_value(L, mat_id(N), 1);
    double col = check_index_number(L, 2);
    double row = check_index_number(L, 3);
    double x = luaL_checknumber(L, 4);
    // The negated test also catches NaN, so the casts to int below see only values from 1 to N.
    if (!(col >= 1 && col <= N && row >= 1 && row <= N)) {
        char ctext[64], rtext[64];
        // Formatted with snprintf because Lua's own message formatter does not understand a
        // precision such as %.0f.
        snprintf(ctext, sizeof(ctext), "%.0f", col);
        snprintf(rtext, sizeof(rtext), "%.0f", row);
        return luaL_error(L, "invalid mat%d indices: [%s, %s]", N, ctext, rtext);
    }
    // For a mat3, column 2 and row 3 give (2 - 1) * 3 + 3 - 1 = 5, the last element of the second
    // column.
    m[((int)col - 1) * N + (int)row - 1] = x;
    return 0;
}

static int quat_index(lua_State *L) {
    // Besides x, y, z and w, the names angle, axis, pitch, yaw and roll are computed afresh on
    // each read, in radians. Other keys give nil.
    const double *p = check_value(L, KO_QUAT_MT, 1);
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    size_t len;
    const char *key = lua_tolstring(L, 2, &len);
    ko_quat q = ko_load_value<ko_quat>(p);
    if (len == 1) {
        switch (key[0]) {
            case 'x': lua_pushnumber(L, q.x); return 1;
            case 'y': lua_pushnumber(L, q.y); return 1;
            case 'z': lua_pushnumber(L, q.z); return 1;
            case 'w': lua_pushnumber(L, q.w); return 1;
            default: return 0;
        }
    }
    // Comparing lengths first means a key that merely starts with a name, or holds a zero byte,
    // does not match.
    auto is = [&](const char *name) { return len == strlen(name) && memcmp(key, name, len) == 0; };
    if (is("angle")) {
        lua_pushnumber(L, ko_quat_angle(q));
    } else if (is("axis")) {
        ko_store_value(ko_push_vec(L, 3), ko_quat_axis(q));
    } else if (is("pitch")) {
        lua_pushnumber(L, ko_quat_pitch(q));
    } else if (is("yaw")) {
        lua_pushnumber(L, ko_quat_yaw(q));
    } else if (is("roll")) {
        lua_pushnumber(L, ko_quat_roll(q));
    } else {
        return 0;
    }
    return 1;
}

// ============================================================================
// Operators
// ============================================================================

template <int N>
struct glm_types;
// Maps a size to its GLM vector and matrix types, so the templates below can name them from N
// alone. The general template has no body, so a size other than 2, 3 or 4 fails to compile.
template <>
struct glm_types<2> {
    typedef ko_vec2 vec;
    typedef ko_mat2 mat;
};
template <>
struct glm_types<3> {
    typedef ko_vec3 vec;
    typedef ko_mat3 mat;
};
template <>
struct glm_types<4> {
    typedef ko_vec4 vec;
    typedef ko_mat4 mat;
};

// Makes the same split between the local 2x2 routine and GLM as the script function inverse, so
// dividing by a matrix matches multiplying by its inverse.
template <int N>
static typename glm_types<N>::mat mat_inverse(const typename glm_types<N>::mat &m) {
    if constexpr (N == 2) return ko_mat2_inverse(m);
    else return glm::inverse(m);
}

// These serve as template arguments, so the operation is chosen at compile time and the component
// loops carry no branch.
enum { OP_ADD, OP_SUB, OP_MUL, OP_DIV };

template <int OP>
static inline double arith(double a, double b) {
    if constexpr (OP == OP_ADD) return a + b;
    else if constexpr (OP == OP_SUB) return a - b;
    else if constexpr (OP == OP_MUL) return a * b;
    else return a / b;
}

// Hands the call, stack untouched, to vectorised math.
template <int OP>
static int hand_over_to_mathv(lua_State *L) {
    if constexpr (OP == OP_ADD) return ko_mathv_add(L);
    else if constexpr (OP == OP_SUB) return ko_mathv_sub(L);
    else if constexpr (OP == OP_MUL) return ko_mathv_mul(L);
    else return ko_mathv_div(L);
}

// Rotates a vector of size N as (x, y, z or 0), keeping a vec4's w.
template <int N>
static void rotate_vec(const ko_quat &q, const double *v, double *r) {
    // A vec2 is rotated as a point with z = 0 and the resulting z is dropped, so a turn out of the
    // xy plane shortens it.
    ko_vec3 out = q * ko_vec3(v[0], v[1], N >= 3 ? v[2] : 0.0);
    r[0] = out.x;
    r[1] = out.y;
    if constexpr (N >= 3) r[2] = out.z;
    if constexpr (N == 4) r[3] = v[3];
}

// Handles the vector operators when at least one operand is a vector of size N. Numbers and
// equal-sized vectors work component by component; matrices and quaternions have meanings of their
// own and must be tested before the general case at the end, which would reject them.
template <int N, int OP>
static int vec_arith(lua_State *L) {
    typedef typename glm_types<N>::vec V;
    typedef typename glm_types<N>::mat M;
    const int id = vec_id(N);
    if (lua_isnumber(L, 1)) {
        double n = lua_tonumber(L, 1);
        const double *v = check_value(L, id, 2);
        double *r = ko_push_vec(L, N);
        // The number stays on the left, which matters for subtraction and division: 1 / vec2(2, 4)
        // is (0.5, 0.25).
        for (int i = 0; i < N; i++) r[i] = arith<OP>(n, v[i]);
        return 1;
    }
    int t2 = ko_get_type(L, 2);
    if (t2 == LUA_TNUMBER) {
        const double *v = check_value(L, id, 1);
        double n = lua_tonumber(L, 2);
        double *r = ko_push_vec(L, N);
        for (int i = 0; i < N; i++) r[i] = arith<OP>(v[i], n);
        return 1;
    }
    // Lua tries the left operand's metamethod first, so a vector combined with a view on its right
    // arrives here and has to be passed on.
    if (t2 == KO_VIEW_MT) return hand_over_to_mathv<OP>(L);
    if constexpr (OP == OP_MUL) {
        if (t2 == mat_id(N)) {
            V v = ko_load_value<V>(check_value(L, id, 1));
            M m = ko_load_value<M>(value_at(L, 2));
            // The vector is a row on the left, so this equals the transposed matrix times v, not m
            // * v.
            ko_store_value(ko_push_vec(L, N), V(v * m));
            return 1;
        }
        if (t2 == KO_QUAT_MT) {
            const double *v = check_value(L, id, 1);
            // With the quaternion on the right the rotation is undone: (q * v) * q gives v back
            // for a unit q.
            ko_quat q = glm::inverse(ko_load_value<ko_quat>(value_at(L, 2)));
            rotate_vec<N>(q, v, ko_push_vec(L, N));
            return 1;
        }
    }
    if constexpr (OP == OP_DIV) {
        if (t2 == mat_id(N)) {
            V v = ko_load_value<V>(check_value(L, id, 1));
            M m = ko_load_value<M>(value_at(L, 2));
            // Multiplying by the inverse reverses the row-vector product above, so (v * m) / m
            // returns v up to rounding.
            ko_store_value(ko_push_vec(L, N), V(v * mat_inverse<N>(m)));
            return 1;
        }
    }
    const double *a = check_value(L, id, 1);
    const double *b = check_value(L, id, 2);
    double *r = ko_push_vec(L, N);
    for (int i = 0; i < N; i++) r[i] = arith<OP>(a[i], b[i]);
    return 1;
}

template <int N>
static int vec_unm(lua_State *L) {
    const double *v = check_value(L, vec_id(N), 1);
    double *r = ko_push_vec(L, N);
    for (int i = 0; i < N; i++) r[i] = -v[i];
    return 1;
}

// Addition, subtraction and division; here argument 2 counts as a number when Lua
// converts it.
template <int N, int OP>
static int mat_arith(lua_State *L) {
    typedef typename glm_types<N>::mat M;
    const int id = mat_id(N);
    if (lua_isnumber(L, 1)) {
        double n = lua_tonumber(L, 1);
        const double *m = check_value(L, id, 2);
        double *r = ko_push_mat(L, N);
        // A number applies to each element, also in n / m, which is an element-wise quotient and
        // not n times the inverse.
        for (int i = 0; i < N * N; i++) r[i] = arith<OP>(n, m[i]);
        return 1;
    }
    if (lua_isnumber(L, 2)) {
        const double *m = check_value(L, id, 1);
        double n = lua_tonumber(L, 2);
        double *r = ko_push_mat(L, N);
        for (int i = 0; i < N * N; i++) r[i] = arith<OP>(m[i], n);
        return 1;
    }
    const double *a = check_value(L, id, 1);
    const double *b = check_value(L, id, 2);
    if constexpr (OP == OP_DIV) {
        // Matrix by matrix division is a times the inverse of b, unlike the element-wise addition
        // and subtraction in the other branch.
        M q = ko_load_value<M>(a) * mat_inverse<N>(ko_load_value<M>(b));
        ko_store_value(ko_push_mat(L, N), q);
    } else {
        double *r = ko_push_mat(L, N);
        for (int i = 0; i < N * N; i++) r[i] = arith<OP>(a[i], b[i]);
    }
    return 1;
}

template <int N>
static int mat_mul(lua_State *L) {
    typedef typename glm_types<N>::vec V;
    typedef typename glm_types<N>::mat M;
    const int id = mat_id(N);
    // The right operand is examined first because a view or a vector there changes the kind of
    // result; after those, the cases left are scaling by a number and the matrix product.
    int t2 = ko_get_type(L, 2);
    if (t2 == KO_VIEW_MT) return hand_over_to_mathv<OP_MUL>(L);
    if (t2 == vec_id(N)) {
        M m = ko_load_value<M>(check_value(L, id, 1));
        V v = ko_load_value<V>(value_at(L, 2));
        // Here the vector is a column, so the matrix transforms it in the usual sense.
        ko_store_value(ko_push_vec(L, N), V(m * v));
        return 1;
    }
    if (lua_isnumber(L, 1)) {
        double n = lua_tonumber(L, 1);
        const double *m = check_value(L, id, 2);
        double *r = ko_push_mat(L, N);
        for (int i = 0; i < N * N; i++) r[i] = n * m[i];
        return 1;
    }
    if (t2 == LUA_TNUMBER) {
        const double *m = check_value(L, id, 1);
        double n = lua_tonumber(L, 2);
        double *r = ko_push_mat(L, N);
        for (int i = 0; i < N * N; i++) r[i] = m[i] * n;
        return 1;
    }
    M a = ko_load_value<M>(check_value(L, id, 1));
    M b = ko_load_value<M>(check_value(L, id, 2));
    // The true matrix product: applied to a column vector, b acts first and a second.
    ko_store_value(ko_push_mat(L, N), M(a * b));
    return 1;
}

template <int N>
static int mat_unm(lua_State *L) {
    const double *m = check_value(L, mat_id(N), 1);
    double *r = ko_push_mat(L, N);
    for (int i = 0; i < N * N; i++) r[i] = -m[i];
    return 1;
}

static int quat_mul(lua_State *L) {
    // A number is taken on the left, where it scales all four components, so the result is
    // generally no longer a unit quaternion. A number on the right reaches the check that argument
    // 2 is a quaternion.
    if (lua_isnumber(L, 1)) {
        double n = lua_tonumber(L, 1);
        const double *q = check_value(L, KO_QUAT_MT, 2);
        double *r = ko_push_quat(L);
        for (int i = 0; i < 4; i++) r[i] = n * q[i];
        return 1;
    }
    int t2 = ko_get_type(L, 2);
    if (int n = vec_size(t2)) {
        ko_quat q = ko_load_value<ko_quat>(check_value(L, KO_QUAT_MT, 1));
        const double *v = value_at(L, 2);
        double *r = ko_push_vec(L, n);
        // The size is known only at run time here, so each case picks its own instance of the
        // template.
        if (n == 2) rotate_vec<2>(q, v, r);
        else if (n == 3) rotate_vec<3>(q, v, r);
        else rotate_vec<4>(q, v, r);
        return 1;
    }
    ko_quat p = ko_load_value<ko_quat>(check_value(L, KO_QUAT_MT, 1));
    ko_quat q = ko_load_value<ko_quat>(check_value(L, KO_QUAT_MT, 2));
    // The product applies q first and then p when it rotates a vector.
    push_quat(L, p * q);
    return 1;
}

// ============================================================================
// Math functions
// ============================================================================

template <typename M>
static void push_mat(lua_State *L, const M &m) {
    ko_store_value(ko_push_mat(L, M::length()), m);
}

// Size of the vector at argument 1, raising msg when it is not a vector.
static int vec_arg1(lua_State *L, const char *msg) {
    // luaL_error does not return, so callers receive 2, 3 or 4; their four-element local arrays
    // depend on that bound.
    int n = vec_size(ko_get_type(L, 1));
    if (n == 0) luaL_error(L, "%s", msg);
    return n;
}

static const char *const EXPECTING_VEC = "expecting a vec argument";

static double sum_squares(const double *v, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += v[i] * v[i];
    return s;
}

static double dot_n(const double *a, const double *b, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += a[i] * b[i];
    return s;
}

static int l_length(lua_State *L) {
    ko_check_nargs(L, 1);
    int n = vec_arg1(L, EXPECTING_VEC);
    lua_pushnumber(L, std::sqrt(sum_squares(value_at(L, 1), n)));
    return 1;
}

static int l_distance(lua_State *L) {
    ko_check_nargs(L, 2);
    int n = vec_arg1(L, EXPECTING_VEC);
    const double *a = value_at(L, 1);
    // The id is derived from the first argument, so both vectors must have the same size.
    const double *b = check_value(L, vec_id(n), 2);
    double d[4];
    for (int i = 0; i < n; i++) d[i] = b[i] - a[i];
    lua_pushnumber(L, std::sqrt(sum_squares(d, n)));
    return 1;
}

static int l_dot(lua_State *L) {
    ko_check_nargs(L, 2);
    int n = vec_arg1(L, EXPECTING_VEC);
    const double *a = value_at(L, 1);
    const double *b = check_value(L, vec_id(n), 2);
    lua_pushnumber(L, dot_n(a, b, n));
    return 1;
}

static int l_cross(lua_State *L) {
    ko_check_nargs(L, 2);
    // Right-handed: x cross y, (1, 0, 0) and (0, 1, 0), gives r[2] = 1 * 1 - 0 * 0 = 1, the z
    // axis.
    const double *a = check_value(L, KO_VEC3_MT, 1);
    const double *b = check_value(L, KO_VEC3_MT, 2);
    double *r = ko_push_vec(L, 3);
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
    return 1;
}

static int l_normalize(lua_State *L) {
    ko_check_nargs(L, 1);
    int n = vec_arg1(L, EXPECTING_VEC);
    const double *v = value_at(L, 1);
    double *r = ko_push_vec(L, n);
    bool zero = true;
    for (int i = 0; i < n; i++) zero = zero && v[i] == 0;
    // A zero vector has no direction; answering with the x axis avoids 0 / 0 and still hands back
    // a unit vector. Otherwise (3, 4) has length 5 and becomes (0.6, 0.8).
    if (zero) {
        r[0] = 1;  // the rest stays 0
        return 1;
    }
    double len = std::sqrt(sum_squares(v, n));
    for (int i = 0; i < n; i++) r[i] = v[i] / len;
    return 1;
}

static int l_faceforward(lua_State *L) {
    ko_check_nargs(L, 3);
    int n = vec_arg1(L, EXPECTING_VEC);
    const double *nv = value_at(L, 1);
    const double *i = check_value(L, vec_id(n), 2);
    const double *nref = check_value(L, vec_id(n), 3);
    // Keeps the first vector when the incident vector runs against the reference normal, and flips
    // it otherwise; a dot product of exactly 0 also flips.
    bool keep = dot_n(nref, i, n) < 0;
    double *r = ko_push_vec(L, n);
    for (int k = 0; k < n; k++) r[k] = keep ? nv[k] : -nv[k];
    return 1;
}

static int l_reflect(lua_State *L) {
    ko_check_nargs(L, 2);
    int n = vec_arg1(L, EXPECTING_VEC);
    const double *i = value_at(L, 1);
    const double *nv = check_value(L, vec_id(n), 2);
    // The normal must be a unit vector. For i = (1, -1) and normal (0, 1), d = -1 and the result
    // is (1, -1 + 2) = (1, 1).
    double d = dot_n(nv, i, n);
    double *r = ko_push_vec(L, n);
    for (int k = 0; k < n; k++) r[k] = i[k] - 2 * d * nv[k];
    return 1;
}

static int l_refract(lua_State *L) {
    ko_check_nargs(L, 3);
    int n = vec_arg1(L, EXPECTING_VEC);
    const double *i = value_at(L, 1);
    const double *nv = check_value(L, vec_id(n), 2);
    double eta = luaL_checknumber(L, 3);
    // Both vectors must have unit length. A ray straight down, (0, -1), onto normal (0, 1) with
    // eta 0.5 gives d = -1, k = 1, s = 0.5, and y = -0.5 - 0.5 = -1: it passes unbent.
    double d = dot_n(nv, i, n);
    double k = 1 - eta * eta * (1 - d * d);
    // Pushed before the test on k because the untouched vector, zero as ko_push_vec delivers it,
    // is itself the answer for total reflection.
    double *r = ko_push_vec(L, n);
    if (k < 0) return 1;  // total internal reflection: the zero vector
    double s = eta * d + std::sqrt(k);
    for (int c = 0; c < n; c++) r[c] = eta * i[c] - s * nv[c];
    return 1;
}

static int l_fract(lua_State *L) {
    ko_check_nargs(L, 1);
    int t = ko_get_type(L, 1);
    if (t == LUA_TNUMBER) {
        double x = lua_tonumber(L, 1);
        // floor rounds towards minus infinity, so the result is not negative for negative input
        // either: -0.25 becomes 0.75.
        lua_pushnumber(L, x - std::floor(x));
        return 1;
    }
    int n = vec_size(t);
    if (n == 0) return luaL_error(L, "expecting a number or vec in position 1");
    const double *v = value_at(L, 1);
    double *r = ko_push_vec(L, n);
    for (int i = 0; i < n; i++) r[i] = v[i] - std::floor(v[i]);
    return 1;
}

static int l_perspective(lua_State *L) {
    ko_check_nargs(L, 4);
    double fovy = luaL_checknumber(L, 1);
    double aspect = luaL_checknumber(L, 2);
    double znear = luaL_checknumber(L, 3);
    double zfar = luaL_checknumber(L, 4);
    push_mat(L, ko_perspective(fovy, aspect, znear, zfar));
    return 1;
}

static int l_ortho(lua_State *L) {
    int nargs = ko_check_nargs(L, 4);
    double left = luaL_checknumber(L, 1);
    double right = luaL_checknumber(L, 2);
    double bottom = luaL_checknumber(L, 3);
    double top = luaL_checknumber(L, 4);
    // A fifth argument turns depth on and makes the sixth compulsory, since luaL_checknumber
    // refuses a missing one.
    bool depth = nargs > 4;
    double znear = depth ? luaL_checknumber(L, 5) : 0;
    double zfar = depth ? luaL_checknumber(L, 6) : 0;
    push_mat(L, ko_ortho(left, right, bottom, top, depth, znear, zfar));
    return 1;
}

static int l_oblique(lua_State *L) {
    int nargs = ko_check_nargs(L, 4);
    double angle = luaL_checknumber(L, 1);
    double k = luaL_checknumber(L, 2);
    double left = luaL_checknumber(L, 3);
    double right = luaL_checknumber(L, 4);
    double bottom = luaL_checknumber(L, 5);
    double top = luaL_checknumber(L, 6);
    // The same rule as for ortho, shifted by the two leading arguments: a seventh requires an
    // eighth.
    bool depth = nargs > 6;
    double znear = depth ? luaL_checknumber(L, 7) : 0;
    double zfar = depth ? luaL_checknumber(L, 8) : 0;
    push_mat(L, ko_oblique(angle, k, left, right, bottom, top, depth, znear, zfar));
    return 1;
}

static int l_lookat(lua_State *L) {
    ko_check_nargs(L, 3);
    ko_vec3 eye = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 1));
    ko_vec3 center = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 2));
    ko_vec3 up = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 3));
    push_mat(L, ko_lookat(eye, center, up));
    return 1;
}

static int l_rotate3(lua_State *L) {
    ko_check_nargs(L, 2);
    double angle = luaL_checknumber(L, 1);
    ko_vec3 axis = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 2));
    push_mat(L, ko_rotate3(angle, axis));
    return 1;
}

static int l_rotate4(lua_State *L) {
    ko_check_nargs(L, 1);
    double angle = luaL_checknumber(L, 1);
    ko_vec3 axis(0, 0, 1);
    // The axis may be left out or nil, giving the turn about z that flat scenes use.
    if (!lua_isnoneornil(L, 2)) axis = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 2));
    // Widening a mat3 to a mat4 in GLM fills the new row and column from the identity, so no
    // translation is added.
    push_mat(L, ko_mat4(ko_rotate3(angle, axis)));
    return 1;
}

static int l_translate4(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    int t = ko_get_type(L, 1);
    double x, y, z = 0;
    if (t == KO_VEC2_MT || t == KO_VEC3_MT) {
        const double *v = value_at(L, 1);
        x = v[0];
        y = v[1];
        if (t == KO_VEC3_MT) z = v[2];
    } else if (t == LUA_TNUMBER) {
        // A lone number is ambiguous for a translation, so at least x and y are required; z stays
        // 0 when absent.
        if (nargs == 1) return luaL_error(L, "too few arguments");
        if (nargs > 3) return luaL_error(L, "too many arguments");
        x = luaL_checknumber(L, 1);
        y = luaL_checknumber(L, 2);
        if (nargs == 3) z = luaL_checknumber(L, 3);
    } else {
        return luaL_error(L, "expecting a vec3, vec2 or number args");
    }
    double *r = ko_push_mat(L, 4);
    // Elements 12 to 14 are the first three rows of the last column, 3 * 4 + row. The remaining
    // elements must already be those of the identity from ko_push_mat.
    r[12] = x;
    r[13] = y;
    r[14] = z;
    return 1;
}

static int l_scale4(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    int t = ko_get_type(L, 1);
    double x, y, z = 1;
    if (t == KO_VEC2_MT || t == KO_VEC3_MT) {
        const double *v = value_at(L, 1);
        x = v[0];
        y = v[1];
        if (t == KO_VEC3_MT) z = v[2];
    } else if (t == LUA_TNUMBER) {
        if (nargs > 3) return luaL_error(L, "too many arguments");
        x = luaL_checknumber(L, 1);
        // One number scales x and y alike and leaves z at 1: scale4(2) has the diagonal 2, 2, 1,
        // 1.
        y = nargs >= 2 ? luaL_checknumber(L, 2) : x;
        if (nargs == 3) z = luaL_checknumber(L, 3);
    } else {
        return luaL_error(L, "expecting a vec2 or vec3 argument");
    }
    double *r = ko_push_mat(L, 4);
    // Diagonal elements lie at c * 4 + c, so 0, 5 and 10; element 15 must stay the 1 that
    // ko_push_mat put there.
    r[0] = x;
    r[5] = y;
    r[10] = z;
    return 1;
}

static int l_euleryxz3(lua_State *L) {
    ko_check_nargs(L, 1);
    push_mat(L, ko_euleryxz3(ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 1))));
    return 1;
}

static int l_euleryxz4(lua_State *L) {
    ko_check_nargs(L, 1);
    push_mat(L, ko_mat4(ko_euleryxz3(ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 1)))));
    return 1;
}

static int l_inverse(lua_State *L) {
    ko_check_nargs(L, 1);
    // Fetched before the type is known, but read only inside a case that has confirmed a matrix or
    // quaternion.
    const double *p = value_at(L, 1);
    switch (ko_get_type(L, 1)) {
        case KO_MAT2_MT: push_mat(L, ko_mat2_inverse(ko_load_value<ko_mat2>(p))); return 1;
        case KO_MAT3_MT: push_mat(L, glm::inverse(ko_load_value<ko_mat3>(p))); return 1;
        case KO_MAT4_MT: push_mat(L, glm::inverse(ko_load_value<ko_mat4>(p))); return 1;
        case KO_QUAT_MT: push_quat(L, glm::inverse(ko_load_value<ko_quat>(p))); return 1;
        default: return luaL_error(L, "expecting a mat argument");
    }
}

static int l_mix(lua_State *L) {
    ko_check_nargs(L, 3);
    int t = ko_get_type(L, 1);
    if (t == LUA_TNUMBER) {
        double a = lua_tonumber(L, 1);
        double b = luaL_checknumber(L, 2);
        double s = luaL_checknumber(L, 3);
        // The factor is not clamped, here or for vectors, so values outside 0 to 1 extrapolate.
        lua_pushnumber(L, a + (b - a) * s);
        return 1;
    }
    if (int n = vec_size(t)) {
        const double *a = value_at(L, 1);
        const double *b = check_value(L, t, 2);
        int tt = ko_get_type(L, 3);
        if (tt != LUA_TNUMBER && tt != t)
            return luaL_error(L, "expecting a number or vec%d in position 3", n);
        // A single number is spread over all components, while a vector of the same type gives
        // each component its own factor; one loop then serves both.
        double ts[4];
        if (tt == LUA_TNUMBER) {
            for (int i = 0; i < n; i++) ts[i] = lua_tonumber(L, 3);
        } else {
            memcpy(ts, value_at(L, 3), sizeof(double) * n);
        }
        double *r = ko_push_vec(L, n);
        for (int i = 0; i < n; i++) r[i] = a[i] + (b[i] - a[i]) * ts[i];
        return 1;
    }
    if (t == KO_QUAT_MT) {
        ko_quat a = ko_load_value<ko_quat>(value_at(L, 1));
        ko_quat b = ko_load_value<ko_quat>(check_value(L, KO_QUAT_MT, 2));
        // A factor that is not a number counts as 0, which yields a. The blend follows the arc
        // without flipping b; slerp is the function that takes the shorter way.
        push_quat(L, ko_quat_mix(a, b, opt_number(L, 3)));
        return 1;
    }
    return luaL_error(L, "expecting a number, vec or quat in position 1");
}

static int l_slerp(lua_State *L) {
    ko_check_nargs(L, 3);
    ko_quat a = ko_load_value<ko_quat>(check_value(L, KO_QUAT_MT, 1));
    ko_quat b = ko_load_value<ko_quat>(check_value(L, KO_QUAT_MT, 2));
    push_quat(L, ko_quat_slerp(a, b, opt_number(L, 3)));
    return 1;
}

// max with the lower bound first, then min with the upper bound (so lo > hi gives hi).
static inline double clamp1(double x, double lo, double hi) {
    // A NaN x fails both comparisons and passes through unchanged.
    double m = x < lo ? lo : x;
    return hi < m ? hi : m;
}

static int l_clamp(lua_State *L) {
    ko_check_nargs(L, 1);
    int t = ko_get_type(L, 1);
    if (t == LUA_TNUMBER) {
        double x = lua_tonumber(L, 1);
        double lo = luaL_checknumber(L, 2);
        double hi = luaL_checknumber(L, 3);
        lua_pushnumber(L, clamp1(x, lo, hi));
        return 1;
    }
    int n = vec_size(t);
    if (n == 0) return luaL_error(L, "expecting a number or vec in position 1");
    const double *v = value_at(L, 1);
    // Bounds are spread into one value per component, so number bounds and vector bounds share the
    // final loop.
    double lo[4], hi[4];
    int t2 = ko_get_type(L, 2);
    if (t2 == LUA_TNUMBER) {
        double l = lua_tonumber(L, 2), h = opt_number(L, 3);
        for (int i = 0; i < n; i++) lo[i] = l, hi[i] = h;
    } else if (t2 == t) {
        memcpy(lo, value_at(L, 2), sizeof(double) * n);
        memcpy(hi, check_value(L, t, 3), sizeof(double) * n);
    } else {
        return luaL_error(L, "expecting a number or vec%d in position 2", n);
    }
    double *r = ko_push_vec(L, n);
    for (int i = 0; i < n; i++) r[i] = clamp1(v[i], lo[i], hi[i]);
    return 1;
}

static int l_simplex(lua_State *L) {
    ko_check_nargs(L, 1);
    int t = ko_get_type(L, 1);
    // The pointer is null for a number, whose case below does not read it.
    const double *v = t == LUA_TNUMBER ? nullptr : value_at(L, 1);
    float r;
    // The point is rounded to single precision; the noise is GLM's in single precision.
    switch (t) {
        // A number samples the two-dimensional noise along the line y = 0.
        case LUA_TNUMBER: r = glm::simplex(glm::vec2((float)lua_tonumber(L, 1), 0.0f)); break;
        case KO_VEC2_MT: r = glm::simplex(glm::vec2((float)v[0], (float)v[1])); break;
        case KO_VEC3_MT: r = glm::simplex(glm::vec3((float)v[0], (float)v[1], (float)v[2])); break;
        case KO_VEC4_MT: r = glm::simplex(glm::vec4((float)v[0], (float)v[1], (float)v[2], (float)v[3])); break;
        default: return luaL_error(L, "%s", EXPECTING_VEC);
    }
    lua_pushnumber(L, (double)r);
    return 1;
}

static int l_perlin(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    if (nargs > 2) return luaL_error(L, "too many arguments (at most 2)");
    int t = ko_get_type(L, 1);
    bool periodic = nargs == 2;
    double r;
    if (t == LUA_TNUMBER) {
        // As with simplex, a number is a point on the line y = 0, but here the noise is computed
        // in double precision. The period in y is 1 rather than 0 because GLM takes the lattice
        // position modulo the period, and modulo 0 would give NaN.
        ko_vec2 p(lua_tonumber(L, 1), 0.0);
        r = periodic ? glm::perlin(p, ko_vec2(luaL_checknumber(L, 2), 1.0)) : glm::perlin(p);
    } else if (int n = vec_size(t)) {
        const double *v = value_at(L, 1);
        // A period must be a vector of the same type as the point.
        const double *period = periodic ? check_value(L, t, 2) : nullptr;
        if (n == 2) {
            ko_vec2 p = ko_load_value<ko_vec2>(v);
            r = periodic ? glm::perlin(p, ko_load_value<ko_vec2>(period)) : glm::perlin(p);
        } else if (n == 3) {
            ko_vec3 p = ko_load_value<ko_vec3>(v);
            r = periodic ? glm::perlin(p, ko_load_value<ko_vec3>(period)) : glm::perlin(p);
        } else {
            ko_vec4 p = ko_load_value<ko_vec4>(v);
            r = periodic ? glm::perlin(p, ko_load_value<ko_vec4>(period)) : glm::perlin(p);
        }
    } else {
        return luaL_error(L, "%s", EXPECTING_VEC);
    }
    lua_pushnumber(L, r);
    return 1;
}

static int l_sphere_visible(lua_State *L) {
    int nargs = ko_check_nargs(L, 2);
    ko_mat4 m = ko_load_value<ko_mat4>(check_value(L, KO_MAT4_MT, 1));
    ko_vec3 c = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 2));
    // Without a radius the sphere shrinks to a point, so the call tests the centre alone.
    double radius = nargs >= 3 ? luaL_checknumber(L, 3) : 0;
    lua_pushboolean(L, ko_sphere_visible(m, c, radius));
    return 1;
}

static int l_box_visible(lua_State *L) {
    ko_check_nargs(L, 3);
    ko_mat4 m = ko_load_value<ko_mat4>(check_value(L, KO_MAT4_MT, 1));
    // The two corners need no particular order: swapping min and max on an axis yields the same
    // eight corners.
    ko_vec3 lo = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 2));
    ko_vec3 hi = ko_load_value<ko_vec3>(check_value(L, KO_VEC3_MT, 3));
    lua_pushboolean(L, ko_box_visible(m, lo, hi));
    return 1;
}

// ============================================================================
// Module
// ============================================================================

static void set_function(lua_State *L, const char *name, lua_CFunction f) {
    // Expects the destination table on the top of the stack; the function sits above it for a
    // moment, hence -2, and lua_setfield pops it again.
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
}

template <int N>
static void register_vec_metatable(lua_State *L) {
    lua_newtable(L);
    set_function(L, "__index", vec_index<N>);
    set_function(L, "__call", vec_call<N>);
    set_function(L, "__newindex", value_newindex);
    set_function(L, "__add", vec_arith<N, OP_ADD>);
    set_function(L, "__sub", vec_arith<N, OP_SUB>);
    set_function(L, "__mul", vec_arith<N, OP_MUL>);
    set_function(L, "__div", vec_arith<N, OP_DIV>);
    set_function(L, "__unm", vec_unm<N>);
    set_function(L, "__len", value_len);
    set_function(L, "__eq", value_eq);
    static const char *const names[] = {"vec2", "vec3", "vec4"};
    // The array of names starts at size 2, so N - 2 selects the name that belongs to vec_id(N).
    ko_register_metatable(L, names[N - 2], vec_id(N), 0);
}

template <int N>
static void register_mat_metatable(lua_State *L) {
    lua_newtable(L);
    set_function(L, "__index", mat_index<N>);
    // Stored beside the metamethods because mat_index looks up keys other than column numbers in
    // this same table.
    set_function(L, "set", mat_set<N>);
    set_function(L, "__newindex", value_newindex);
    set_function(L, "__add", mat_arith<N, OP_ADD>);
    set_function(L, "__sub", mat_arith<N, OP_SUB>);
    // Multiplication has a function of its own, as it alone among the matrix operators accepts
    // vectors and views.
    set_function(L, "__mul", mat_mul<N>);
    set_function(L, "__div", mat_arith<N, OP_DIV>);
    set_function(L, "__unm", mat_unm<N>);
    set_function(L, "__len", value_len);
    set_function(L, "__eq", value_eq);
    static const char *const names[] = {"mat2", "mat3", "mat4"};
    ko_register_metatable(L, names[N - 2], mat_id(N), 0);
}

static void register_quat_metatable(lua_State *L) {
    // Quaternions define just field access, multiplication and equality, so adding two of them or
    // taking the length of one raises Lua's own error.
    lua_newtable(L);
    set_function(L, "__index", quat_index);
    set_function(L, "__newindex", value_newindex);
    set_function(L, "__mul", quat_mul);
    set_function(L, "__eq", value_eq);
    ko_register_metatable(L, "quat", KO_QUAT_MT, 0);
}

void ko_open_math_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"vec2", l_vec<2>},
        {"vec3", l_vec<3>},
        {"vec4", l_vec<4>},
        {"mat2", l_mat<2>},
        {"mat3", l_mat<3>},
        {"mat4", l_mat<4>},
        {"quat", l_quat},
        {"length", l_length},
        {"distance", l_distance},
        {"dot", l_dot},
        {"cross", l_cross},
        {"normalize", l_normalize},
        {"faceforward", l_faceforward},
        {"reflect", l_reflect},
        {"refract", l_refract},
        {"perspective", l_perspective},
        {"ortho", l_ortho},
        {"oblique", l_oblique},
        {"lookat", l_lookat},
        {"rotate3", l_rotate3},
        {"rotate4", l_rotate4},
        {"translate4", l_translate4},
        {"scale4", l_scale4},
        {"euleryxz3", l_euleryxz3},
        {"euleryxz4", l_euleryxz4},
        {"inverse", l_inverse},
        {"simplex", l_simplex},
        {"perlin", l_perlin},
        {"mix", l_mix},
        {"slerp", l_slerp},
        {"clamp", l_clamp},
        {"fract", l_fract},
        {"sphere_visible", l_sphere_visible},
        {"box_visible", l_box_visible},
        {nullptr, nullptr},
    };
    // Adds to the table of the standard math library if that is already loaded, so scripts find
    // these functions beside math.sin and the like. The null pair above ends the list.
    ko_open_module(L, "math", funcs);
    register_vec_metatable<2>(L);
    register_vec_metatable<3>(L);
    register_vec_metatable<4>(L);
    register_mat_metatable<2>(L);
    register_mat_metatable<3>(L);
    register_mat_metatable<4>(L);
    register_quat_metatable(L);
}
