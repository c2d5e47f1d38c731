// Stencil-test nodes: the whole stencil configuration, both faces, for the subtree.
#pragma once
#include "ko_lua.h"
#include "ko_renderer.h"
#include "ko_scene.h"

// These ids tie the name tables registered when the module opens to the enum lookups and pushes in
// the accessors, so both sides must use the same one.
#define KO_STENCIL_FUNC_ENUM 107
#define KO_STENCIL_OP_ENUM 108

struct ko_stencil_test_node : ko_scene_node {
    bool enabled;
    // 0 to 255 from the constructor table, any signed 32-bit value through the property.
    int32_t ref;
    uint32_t read_mask;
    uint32_t write_mask;
    ko_stencil_func func_back;
    ko_stencil_func func_front;
    ko_stencil_op op_fail_front, op_zfail_front, op_zpass_front;
    ko_stencil_op op_fail_back, op_zfail_back, op_zpass_back;

    // With these defaults, setting only enabled changes nothing visible: the functions pass every
    // fragment and the operations keep the stored stencil values.
    ko_stencil_test_node()
        : enabled(false),
          ref(0),
          read_mask(255),
          write_mask(255),
          func_back(KO_STENCIL_FUNC_ALWAYS),
          func_front(KO_STENCIL_FUNC_ALWAYS),
          op_fail_front(KO_STENCIL_OP_KEEP),
          op_zfail_front(KO_STENCIL_OP_KEEP),
          op_zpass_front(KO_STENCIL_OP_KEEP),
          op_fail_back(KO_STENCIL_OP_KEEP),
          op_zfail_back(KO_STENCIL_OP_KEEP),
          op_zpass_back(KO_STENCIL_OP_KEEP) {}
    void render(ko_render_state *rs) override;
};

void ko_open_stencilbuffer_module(lua_State *L);
