// Vector, matrix and quaternion values: userdata blocks of bare doubles (no engine
// header). vecN: N components; matN: N*N elements, column-major; quat: x, y, z, w.
#pragma once
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "ko_lua.h"
#include "ko_userdata.h"

// GLM over the value blocks: packed (unaligned) double types only, since userdata is
// only 8-byte aligned. The asserts pin the shared layout.
typedef glm::vec<2, double, glm::packed_highp> ko_vec2;
typedef glm::vec<3, double, glm::packed_highp> ko_vec3;
typedef glm::vec<4, double, glm::packed_highp> ko_vec4;
typedef glm::mat<2, 2, double, glm::packed_highp> ko_mat2;
typedef glm::mat<3, 3, double, glm::packed_highp> ko_mat3;
typedef glm::mat<4, 4, double, glm::packed_highp> ko_mat4;
typedef glm::qua<double, glm::packed_highp> ko_quat;

static_assert(sizeof(ko_vec2) == 2 * sizeof(double), "vec2 layout");
static_assert(sizeof(ko_vec3) == 3 * sizeof(double), "vec3 layout");
static_assert(sizeof(ko_vec4) == 4 * sizeof(double), "vec4 layout");
static_assert(sizeof(ko_mat2) == 4 * sizeof(double), "mat2 layout");
static_assert(sizeof(ko_mat3) == 9 * sizeof(double), "mat3 layout");
static_assert(sizeof(ko_mat4) == 16 * sizeof(double), "mat4 layout");
static_assert(sizeof(ko_quat) == 4 * sizeof(double), "quat layout");
static_assert(offsetof(ko_vec4, x) == 0 && offsetof(ko_vec4, y) == 8 && offsetof(ko_vec4, z) == 16 &&
                  offsetof(ko_vec4, w) == 24,
              "vec4 component order");
static_assert(offsetof(ko_quat, x) == 0 && offsetof(ko_quat, y) == 8 && offsetof(ko_quat, z) == 16 &&
                  offsetof(ko_quat, w) == 24,
              "quat keeps x, y, z before w");
static_assert(alignof(ko_vec4) <= 8 && alignof(ko_mat4) <= 8 && alignof(ko_quat) <= 8,
              "value types must fit userdata alignment");

// Components of a value type by metatable id (86..92), 0 for any other id.
static inline int ko_value_components(int mt_id) {
    switch (mt_id) {
        case KO_VEC2_MT: return 2;
        case KO_VEC3_MT: return 3;
        case KO_VEC4_MT: return 4;
        case KO_MAT2_MT: return 4;
        case KO_MAT3_MT: return 9;
        case KO_MAT4_MT: return 16;
        case KO_QUAT_MT: return 4;
        default: return 0;
    }
}

// Pushes a new value of type mt_id filled with its default (zeros, identity, or the
// identity quaternion) and returns its components.
static inline double *ko_push_new_value(lua_State *L, int mt_id) {
    int n = ko_value_components(mt_id);
    double *d = (double *)lua_newuserdata(L, sizeof(double) * (size_t)n);
    for (int i = 0; i < n; i++) d[i] = 0.0;
    if (mt_id == KO_MAT2_MT || mt_id == KO_MAT3_MT || mt_id == KO_MAT4_MT) {
        int size = mt_id == KO_MAT2_MT ? 2 : mt_id == KO_MAT3_MT ? 3 : 4;
        for (int i = 0; i < size; i++) d[i * size + i] = 1.0;
    } else if (mt_id == KO_QUAT_MT) {
        d[3] = 1.0;
    }
    ko_set_metatable(L, d, mt_id);
    return d;
}

static inline double *ko_push_vec(lua_State *L, int n) { return ko_push_new_value(L, KO_VEC2_MT + n - 2); }
static inline double *ko_push_mat(lua_State *L, int n) { return ko_push_new_value(L, KO_MAT2_MT + n - 2); }
static inline double *ko_push_quat(lua_State *L) { return ko_push_new_value(L, KO_QUAT_MT); }

// A value block read as its GLM type, and written back (memcpy keeps aliasing clean).
template <typename T>
static inline T ko_load_value(const double *p) {
    T v;
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) % sizeof(double) == 0, "value types are arrays of doubles");
    std::memcpy(static_cast<void *>(&v), p, sizeof(T));
    return v;
}
template <typename T>
static inline void ko_store_value(double *p, const T &v) {
    std::memcpy(p, &v, sizeof(T));
}

// ---- Pure computations, shared with other modules ----

// Rotation matrix of a quaternion, not normalised first.
ko_mat3 ko_mat3_from_quat(const ko_quat &q);
// Quaternion of the rotation block of m (largest-candidate method).
ko_quat ko_quat_from_mat3(const ko_mat3 &m);
ko_quat ko_quat_from_euler(double pitch, double yaw, double roll);
// The rotation taking u to v; the identity when the two are opposite or zero.
ko_quat ko_quat_between(const ko_vec3 &u, const ko_vec3 &v);
double ko_quat_angle(const ko_quat &q);
ko_vec3 ko_quat_axis(const ko_quat &q);
double ko_quat_pitch(const ko_quat &q);
double ko_quat_yaw(const ko_quat &q);
double ko_quat_roll(const ko_quat &q);
ko_quat ko_quat_slerp(const ko_quat &a, const ko_quat &b, double t);
ko_quat ko_quat_mix(const ko_quat &a, const ko_quat &b, double t);
ko_mat2 ko_mat2_inverse(const ko_mat2 &m);

ko_mat4 ko_perspective(double fovy, double aspect, double znear, double zfar);
// Without a depth range the z row is simply negated.
ko_mat4 ko_ortho(double left, double right, double bottom, double top, bool has_depth, double znear, double zfar);
ko_mat4 ko_oblique(double angle, double k, double left, double right, double bottom, double top, bool has_depth,
                   double znear, double zfar);
ko_mat4 ko_lookat(const ko_vec3 &eye, const ko_vec3 &center, const ko_vec3 &up);
// Counter-clockwise rotation about the axis, which is normalised first.
ko_mat3 ko_rotate3(double angle, const ko_vec3 &axis);
// Ry(v.y) Rx(v.x) Rz(v.z).
ko_mat3 ko_euleryxz3(const ko_vec3 &v);

// Conservative frustum tests against the clip volume of m: false only when the volume
// lies wholly outside one clip plane.
bool ko_sphere_visible(const ko_mat4 &m, const ko_vec3 &center, double radius);
bool ko_box_visible(const ko_mat4 &m, const ko_vec3 &min, const ko_vec3 &max);

void ko_open_math_module(lua_State *L);
