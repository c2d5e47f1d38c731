// A full engine for view tests, with helpers that make and read value-type blocks
// directly, so the tests do not depend on the value constructors.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_engine.h"
#include "ko_math.h"
#include "ko_test_host.h"
#include "ko_userdata.h"

// mkval(n, c1, c2, ...): a vec2/vec3/vec4 (n = 2..4), mat3 (9) or mat4 (16) value.
static int fixture_mkval(lua_State *L) {
    int n = (int)luaL_checkinteger(L, 1);
    lua_settop(L, n + 1);
    int mt = n == 9 ? KO_MAT3_MT : n == 16 ? KO_MAT4_MT : KO_VEC2_MT + n - 2;
    double *d = ko_push_new_value(L, mt);
    for (int i = 0; i < n; i++) d[i] = luaL_optnumber(L, i + 2, 0);
    return 1;
}

// comps(v): the components of a value as numbers, after its engine type name.
static int fixture_comps(lua_State *L) {
    int t = ko_get_type(L, 1);
    int n = ko_value_components(t);
    if (n == 0) return luaL_error(L, "not a value");
    const double *d = (const double *)lua_touserdata(L, 1);
    lua_pushstring(L, ko_get_typename(L, t));
    for (int i = 0; i < n; i++) lua_pushnumber(L, d[i]);
    return n + 1;
}

class EngineTest : public ::testing::Test {
  protected:
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;

    void SetUp() override {
        ko_test_host_set_project_dir(KO_TEST_DIR);
        engine = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(engine, nullptr);
        L = engine->L;
        // Until the math module registers the value types, give them bare metatables.
        static const char *const names[] = {"vec2", "vec3", "vec4", "mat2", "mat3", "mat4", "quat"};
        for (int id = KO_VEC2_MT; id <= KO_QUAT_MT; id++) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, id);
            bool have = lua_istable(L, -1);
            lua_pop(L, 1);
            if (!have) {
                lua_newtable(L);
                ko_register_metatable(L, names[id - KO_VEC2_MT], id, 0);
            }
        }
        lua_register(L, "mkval", fixture_mkval);
        lua_register(L, "comps", fixture_comps);
    }
    void TearDown() override {
        if (engine) ko_destroy_engine(engine);
    }

    // Runs code; returns "" or the error message. Results stay on the stack.
    std::string run(const std::string &code, int nresults = 0) {
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, nresults, 0) != 0) {
            std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
            return msg;
        }
        return "";
    }
    static bool has(const std::string &err, const std::string &text) { return err.find(text) != std::string::npos; }
    // Runs code and returns its string result (or the error, prefixed "error: ").
    std::string eval(const std::string &code) {
        std::string err = run(code, 1);
        if (!err.empty()) return "error: " + err;
        std::string s = lua_tostring(L, -1) ? lua_tostring(L, -1) : "nil";
        lua_pop(L, 1);
        return s;
    }
    // The record of the buffer in the global of that name.
    template <typename T>
    T *global_object(const char *name) {
        lua_getglobal(L, name);
        T *p = (T *)lua_touserdata(L, -1);
        lua_pop(L, 1);
        return p;
    }
};
