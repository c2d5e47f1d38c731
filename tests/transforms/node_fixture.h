// An engine with the graphics layer on the recording GL fake, and a probe node that
// stands where a draw would be: in the passes it may draw in it writes down the
// render state it sees and pushes the state a draw pushes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl_recorder.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_renderer.h"
#include "ko_scene.h"

struct probe_snapshot {
    char label[16];
    int slot_type;
    double slot[16];
    ko_blend_state blend;
    ko_depth_test_state depth;
    ko_stencil_test_state stencil;
    ko_cull_face_state cull;
};

static std::vector<probe_snapshot> probe_snapshots;
static std::vector<std::string> fixture_log;
static void fixture_sink(const char *line) { fixture_log.push_back(line); }

struct probe_node : ko_scene_node {
    char label[16];
    int32_t param;  // the slot it reads, "MV" unless named
    void render(ko_render_state *rs) override {
        if (!(rs->pass & rs->pass_mask)) return;
        probe_snapshot s;
        memcpy(s.label, label, sizeof(label));
        const ko_program_param_value &v = rs->param_name_slots[param].value;
        s.slot_type = v.type;
        memcpy(s.slot, v.numbers, sizeof(s.slot));
        s.blend = rs->active_blend;
        s.depth = rs->active_depth_test;
        s.stencil = rs->active_stencil_test;
        s.cull = rs->active_cull_face;
        probe_snapshots.push_back(s);
        gl_recorder_note(std::string("draw ") + label);
        rs->update_state();
    }
};

// probe(label [, slot name])
static int l_probe(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    probe_node *p = ko_new_object<probe_node>(L, KO_SCENE_NODE_MT);
    snprintf(p->label, sizeof(p->label), "%s", label);
    if (lua_type(L, 2) == LUA_TSTRING) p->param = ko_lookup_param_name(L, 2);
    else p->param = ko_global_render_state->modelview_param;
    return 1;
}

// Holds a vec3 in a slot around its children, as a bind node would.
struct vec3_slot_node : ko_scene_node {
    int32_t param;
    void render(ko_render_state *rs) override {
        ko_program_param_value saved = rs->param_name_slots[param].value;
        ko_program_param_value &v = rs->param_name_slots[param].value;
        v.type = KO_PARAM_VEC3;
        v.numbers[0] = 1;
        v.numbers[1] = 2;
        v.numbers[2] = 3;
        rs->slot_written(&rs->param_name_slots[param]);
        render_children(rs);
        rs->param_name_slots[param].value = saved;
        rs->slot_written(&rs->param_name_slots[param]);
    }
};

// vec3_slot(name, child)
static int l_vec3_slot(lua_State *L) {
    luaL_checkstring(L, 1);
    ko_scene_node *child = (ko_scene_node *)ko_check_metatable_id(L, KO_SCENE_NODE_MT, 2);
    vec3_slot_node *n = ko_new_object<vec3_slot_node>(L, KO_SCENE_NODE_MT);
    n->param = ko_lookup_param_name(L, 1);
    n->append_child(L, 2, child);
    return 1;
}

typedef std::vector<std::string> lines;

struct NodeFixture : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    ko_render_state *rs = nullptr;
    double projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    void SetUp() override {
        fixture_log.clear();
        probe_snapshots.clear();
        ko_reset_log_cache();
        ko_set_log_sink(fixture_sink);
        e = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        rs = ko_global_render_state;
        lua_register(L, "probe", l_probe);
        lua_register(L, "vec3_slot", l_vec3_slot);
        gl_recorder_install();
        // The one render state outlives engines, so earlier tests leave their bound copies.
        ko_render_state fresh;
        rs->bound_cull_face = rs->active_cull_face = fresh.bound_cull_face;
        rs->bound_blend = rs->active_blend = fresh.bound_blend;
        rs->num_enabled_vaas = 0;
    }
    void TearDown() override {
        if (e) ko_destroy_engine(e);
        ko_set_log_sink(nullptr);
    }
    void run(const std::string &code) {
        ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
    }
    std::string error_of(const std::string &code) {
        if (luaL_dostring(L, code.c_str()) == 0) return "(no error)";
        std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
        lua_pop(L, 1);
        return msg;
    }
    // Runs a chunk returning root nodes, keeps them alive in the global `roots`.
    std::vector<ko_scene_node *> build(const std::string &code) {
        std::string chunk = "roots = {(function() " + code + " end)()}";
        EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
        std::vector<ko_scene_node *> out;
        lua_getglobal(L, "roots");
        for (int i = 1;; i++) {
            lua_rawgeti(L, -1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            out.push_back((ko_scene_node *)lua_touserdata(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
    // One window-like render of 100 x 50 pixels with a depth buffer.
    void render(std::vector<ko_scene_node *> roots) {
        probe_snapshots.clear();
        rs->do_render(roots.data(), (int)roots.size(), 0, true, 0, 0, 0, 1, 0, 0, 0, 100, 50, 100, 50, projection,
                      true);
    }
    const probe_snapshot *snapshot(const char *label) {
        for (auto &s : probe_snapshots)
            if (strcmp(s.label, label) == 0) return &s;
        return nullptr;
    }
    int draws(const char *label) {
        int n = 0;
        for (auto &s : probe_snapshots) n += strcmp(s.label, label) == 0;
        return n;
    }
    // The graphics calls from the first draw on, up to the end of the render.
    lines calls_from_first_draw(std::vector<ko_scene_node *> roots) {
        gl_recorder_clear();
        render(roots);
        lines out;
        bool started = false;
        for (auto &c : gl_recorder_lines()) {
            if (c.rfind("draw ", 0) == 0) started = true;
            if (c == "use_program 0") break;
            if (started) out.push_back(c);
        }
        return out;
    }
    int log_count(const std::string &text) {
        int n = 0;
        for (auto &l : fixture_log) n += l == text;
        return n;
    }
};
