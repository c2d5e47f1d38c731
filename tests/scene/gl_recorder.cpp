// A recording stand-in for the graphics calls of the render state.
#include "gl_recorder.h"

#include <cstdarg>
#include <cstdio>

#include "ko_gl.h"

std::vector<std::string> gl_calls;

static void rec(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    gl_calls.push_back(buf);
}

void ko_set_viewport(int x, int y, int w, int h) { rec("viewport %d %d %d %d", x, y, w, h); }
void ko_set_scissor_test_enabled(bool e) { rec("scissor_test %d", e); }
void ko_set_scissor(int x, int y, int w, int h) { rec("scissor %d %d %d %d", x, y, w, h); }
void ko_set_framebuffer_color_mask(bool r, bool g, bool b, bool a) { rec("color_mask %d %d %d %d", r, g, b, a); }
void ko_set_depth_test_enabled(bool e) { rec("depth_test %d", e); }
void ko_set_framebuffer_depth_mask(bool m) { rec("depth_mask %d", m); }
void ko_set_depth_func(ko_depth_func f) { rec("depth_func %d", (int)f); }
void ko_set_stencil_test_enabled(bool e) { rec("stencil_test %d", e); }
void ko_set_stencil_func(int ref, unsigned mask, ko_stencil_func front, ko_stencil_func back) {
    rec("stencil_func %d %u %d %d", ref, mask, (int)front, (int)back);
}
void ko_set_stencil_op(ko_stencil_face_side face, ko_stencil_op a, ko_stencil_op b, ko_stencil_op c) {
    rec("stencil_op %s %d %d %d", face == KO_STENCIL_FACE_FRONT ? "front" : "back", (int)a, (int)b, (int)c);
}
void ko_set_framebuffer_stencil_mask(unsigned m) { rec("stencil_mask %u", m); }
void ko_set_cull_face_enabled(bool e) { rec("cull_face %d", e); }
void ko_set_cull_face_side(ko_cull_face_side s) { rec("cull_side %d", (int)s); }
void ko_set_blend_enabled(bool e) { rec("blend %d", e); }
void ko_set_blend_equation(ko_blend_equation rgb, ko_blend_equation a) { rec("blend_equation %d %d", rgb, a); }
void ko_set_blend_func(ko_blend_sfactor a, ko_blend_dfactor b, ko_blend_sfactor c, ko_blend_dfactor d) {
    rec("blend_func %d %d %d %d", a, b, c, d);
}
void ko_set_blend_color(float r, float g, float b, float a) { rec("blend_color %g %g %g %g", r, g, b, a); }
void ko_use_program(unsigned p) { rec("use_program %u", p); }
void ko_set_attribute_array_enabled(unsigned i, bool e) { rec("attribute_array %u %d", i, e); }
void ko_bind_framebuffer(unsigned f) { rec("bind_framebuffer %u", f); }
void ko_set_framebuffer_clear_color(float r, float g, float b, float a) { rec("clear_color %g %g %g %g", r, g, b, a); }
void ko_set_framebuffer_clear_stencil_val(int v) { rec("clear_stencil %d", v); }
void ko_clear_framebuffer(bool c, bool d, bool s) { rec("clear %d %d %d", c, d, s); }
void ko_gl_end_framebuffer_render() { rec("end_render"); }
