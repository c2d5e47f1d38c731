// Vector, matrix and quaternion values: userdata blocks of bare doubles (no engine
// header). vecN: N components; matN: N*N elements, column-major; quat: x, y, z, w.
#pragma once
#include "ko_lua.h"
#include "ko_userdata.h"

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
