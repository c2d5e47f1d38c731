// The particle systems' per-step work in native code: advancing every live particle
// (its state kept as doubles in one buffer, as the script's numbers were) and writing
// the four corner vertices of each into the vertex buffer.
#include <cstdint>
#include <cstring>

#include "ko_buffer.h"
#include "ko_modules.h"

// Per particle, in this order.
enum {
    P_TTL,
    P_X,
    P_Y,
    P_Z,
    P_DZ,
    P_R,
    P_G,
    P_B,
    P_A,
    P_DR,
    P_DG,
    P_DB,
    P_DA,
    P_VX,
    P_VY,
    P_FIELDS
};

// The state buffer at idx, checked to hold n particles.
static double *particle_state(lua_State *L, int idx, lua_Integer n) {
    ko_buffer *b = ko_check_buffer(L, idx);
    uint8_t *data = ko_check_buffer_data(L, b);
    if (n < 0 || (double)n * P_FIELDS * sizeof(double) > (double)b->size) luaL_error(L, "particle count out of range");
    return (double *)(void *)data;
}

// ko._particles_step(state, n, dt, half_gx, half_gy, gx, gy, damp): ages and moves the
// n particles; one whose time ran out takes the last one's place. Returns the count left.
static int l_particles_step(lua_State *L) {
    lua_Integer n = luaL_checkinteger(L, 2);
    double *st = particle_state(L, 1, n);
    double dt = luaL_checknumber(L, 3);
    double half_gx = luaL_checknumber(L, 4), half_gy = luaL_checknumber(L, 5);
    double gx = luaL_checknumber(L, 6), gy = luaL_checknumber(L, 7);
    double damp = luaL_checknumber(L, 8);
    lua_Integer i = 0;
    while (i < n) {
        double *p = st + i * P_FIELDS;
        double t = p[P_TTL] - dt;
        p[P_TTL] = t;
        if (t >= 0) {
            double vx = p[P_VX], vy = p[P_VY];
            p[P_X] = p[P_X] + dt * (vx + dt * half_gx);
            p[P_Y] = p[P_Y] + dt * (vy + dt * half_gy);
            p[P_VX] = (vx + gx * dt) * damp;
            p[P_VY] = (vy + gy * dt) * damp;
            p[P_Z] = p[P_Z] + p[P_DZ] * dt;
            p[P_R] = p[P_R] + p[P_DR] * dt;
            p[P_G] = p[P_G] + p[P_DG] * dt;
            p[P_B] = p[P_B] + p[P_DB] * dt;
            p[P_A] = p[P_A] + p[P_DA] * dt;
            i++;
        } else {
            if (i < n - 1) memcpy(p, st + (n - 1) * P_FIELDS, sizeof(double) * P_FIELDS);
            n--;
        }
    }
    lua_pushinteger(L, n);
    return 1;
}

// ko._particles_write(state, n, vertices): the four corners of each of the n particles,
// position (x, y, size) and colour as floats, 28 bytes a vertex.
static int l_particles_write(lua_State *L) {
    lua_Integer n = luaL_checkinteger(L, 2);
    const double *st = particle_state(L, 1, n);
    ko_buffer *vb = ko_check_buffer(L, 3);
    uint8_t *out = ko_check_buffer_data(L, vb);
    const int64_t per = 4 * 28;
    if ((double)n * per > (double)vb->size) return luaL_error(L, "particle count out of range");
    for (lua_Integer i = 0; i < n; i++) {
        const double *p = st + i * P_FIELDS;
        float v[7] = {(float)p[P_X], (float)p[P_Y], (float)p[P_Z], (float)p[P_R],
                      (float)p[P_G], (float)p[P_B], (float)p[P_A]};
        uint8_t *q = out + i * per;
        for (int k = 0; k < 4; k++) memcpy(q + 28 * k, v, sizeof(v));
    }
    if (n > 0) vb->widen_dirty(0, (int32_t)(n * per));
    return 0;
}

// ko._particles_put(state, i, ttl, x, y, z, dz, r, g, b, a, dr, dg, db, da, vx, vy):
// particle i (from 0), fields in the order above.
static int l_particles_put(lua_State *L) {
    lua_Integer i = luaL_checkinteger(L, 2);
    if (i < 0 || i >= INT32_MAX) return luaL_error(L, "particle count out of range");
    double *st = particle_state(L, 1, i + 1);
    double *p = st + i * P_FIELDS;
    for (int f = 0; f < P_FIELDS; f++) p[f] = luaL_checknumber(L, 3 + f);
    return 0;
}

void ko_open_particles_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"_particles_step", l_particles_step},
        {"_particles_write", l_particles_write},
        {"_particles_put", l_particles_put},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
