// The call log is a program: a fixed sequence on the real context writes
// korvan_gllog.txt, which the system compiler builds against SDL2 and libGL, and
// which then replays under the same offscreen driver.
#include <SDL.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "gl_support.h"
#include "ko_config.h"
#include "ko_gl.h"

// Issues a long, fixed series of graphics calls with call logging on, then treats the resulting
// log as C++ source, compiles it and runs the binary. The log passes only if both child processes
// exit with 0, after a few text checks on entries that are easy to get wrong. Child output goes to
// files that are quoted in failure messages. The log has to be closed before it is read or
// compiled, and the environment declared here is handed to the children unchanged.
extern char **environ;

// Runs argv (no shell) with its output in out_file; returns the exit status or -1.
static int run(const std::vector<std::string> &args, const std::string &out_file) {
    // Holds pointers into the strings of args, which therefore must stay alive and unchanged until
    // the spawn. args must not be empty, since argv[0] names the program. The list ends with a
    // null pointer, as exec requires.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order in the child: standard output is opened on the file first, then
    // standard error is made a copy of it. Reversed, errors would miss the file.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    // A name without a slash is looked up in PATH, as for the compiler; "./replay" is taken
    // relative to the current directory. Failure is reported through the return value, not through
    // errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal has no exit status and yields -1, so a crashing replay fails the
    // test too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits on whitespace only, so "-I/a -lSDL2" gives two arguments. Quotes have no meaning here,
// and a path containing a space would be broken up. Blank text gives an empty list.
static std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The comment inside this source is deliberate: the log wraps shader text in a C comment, which an
// unescaped end marker would close early.
static const char *vertex_source =
    "precision highp float;\n/* a comment that ends */ attribute vec2 vert;\nattribute vec2 uv;\n"
    "uniform mat4 MV;\nuniform mat4 P;\nuniform vec2 offset;\nvarying vec2 v_uv;\n"
    "void main() {\n  v_uv = uv;\n  gl_PointSize = 4.0;\n  gl_Position = P * MV * vec4(vert + offset, 0.0, 1.0);\n}\n";
// Each uniform contributes to gl_FragColor, because a compiler may drop unused ones, and they
// would then have no location to set. Between them they cover float, vector, integer vector,
// sampler and matrix setters.
static const char *fragment_source =
    "precision mediump float;\nuniform sampler2D tex;\nuniform vec4 color;\nuniform float k;\nuniform ivec2 flags;\n"
    "uniform mat2 m2;\nuniform mat3 m3;\nvarying vec2 v_uv;\n"
    "void main() {\n  vec4 c = texture2D(tex, v_uv) * color * k;\n"
    "  if (flags.x > 0) c.rg = m2 * c.rg;\n  c.rgb = m3 * c.rgb;\n  gl_FragColor = c;\n}\n";

// Walks through the API group by group, from creation to teardown. Arguments are chosen mainly for
// how they appear in the log, and no pixel is checked.
TEST(ReplayTest, TheLogOfAFixedSequenceCompilesAndReplays) {
    // Declared first so that it outlives everything that uses the relative file names below.
    gl_scratch_dir scratch;
    gl_test_reset_settings();
    std::string error;
    ASSERT_TRUE(gl_test_open_real_context(&error)) << error;
    ASSERT_TRUE(ko_load_gl_entry_points(SDL_GL_GetProcAddress));
    // Switched on ahead of ko_init_gl, since the replay is a standalone program and needs the
    // set-up calls as well.
    ko_conf_log_gl_calls = true;
    ko_init_gl();

    gl_program p;
    ASSERT_TRUE(gl_build_program(vertex_source, fragment_source, &p)) << p.error;
    ko_validate_program(p.id);

    // Buffers: data, null data, sub data, an element buffer.
    const float quad[] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
    // The two leading entries are skipped by the first indexed draw, whose byte offset is 4; it
    // uses triangles 0-1-2 and 1-3-2.
    const unsigned short indices[] = {0, 0, 0, 1, 2, 1, 3, 2};
    unsigned vbo = ko_create_buffer_object(), ibo = ko_create_buffer_object(), spare = ko_create_buffer_object();
    ko_bind_buffer(KO_ARRAY_BUFFER, spare);
    ko_set_buffer_data(KO_ARRAY_BUFFER, 256, nullptr, KO_BUFFER_USAGE_DYNAMIC);
    // Writes 64 bytes at offset 16, ending at byte 80 of the 256 allocated just before.
    ko_set_buffer_sub_data(KO_ARRAY_BUFFER, 16, sizeof(quad), quad);
    ko_bind_buffer(KO_ARRAY_BUFFER, vbo);
    ko_set_buffer_data(KO_ARRAY_BUFFER, sizeof(quad), quad, KO_BUFFER_USAGE_STATIC);
    ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, ibo);
    ko_set_buffer_data(KO_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, KO_BUFFER_USAGE_STREAM);

    // Textures: pixels, a null upload, a sub-image, filters, wrap, mipmaps.
    const unsigned char texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    ko_set_active_texture_unit(0);
    unsigned tex = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, tex);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 2, 2, KO_TEXTURE_TYPE_UNSIGNED_BYTE, texels);
    // Replaces the one texel at (1, 1), white until now, with the first texel of the array, red.
    ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 1, 1, 1, 1, KO_TEXTURE_FORMAT_RGBA,
                                KO_TEXTURE_TYPE_UNSIGNED_BYTE, texels);
    ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, KO_MIN_FILTER_LINEAR_MIPMAP_LINEAR);
    ko_set_texture_mag_filter(KO_TEXTURE_TARGET_2D, KO_MAG_FILTER_NEAREST);
    ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_REPEAT, KO_WRAP_MIRRORED_REPEAT);
    // Has to follow the uploads, because it derives the smaller level from level 0, and the
    // minification filter chosen above reads that level.
    ko_generate_mipmap(KO_TEXTURE_TARGET_2D);

    // An off-screen target with depth.
    unsigned target = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, target);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 32, 32, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                            nullptr);
    unsigned fb = ko_create_framebuffer(), depth = ko_create_renderbuffer();
    ko_bind_framebuffer(fb);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, target);
    ko_bind_renderbuffer(depth);
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24, 32, 32);
    ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, depth);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);

    // State of every kind.
    ko_set_viewport(0, 0, 32, 32);
    ko_set_scissor_test_enabled(true);
    ko_set_scissor(0, 0, 32, 32);
    ko_set_framebuffer_clear_color(0.1f, 0.2f, 0.3f, 1);
    ko_set_framebuffer_clear_depth(1);
    ko_set_framebuffer_clear_stencil_val(0);
    ko_set_framebuffer_color_mask(true, true, true, true);
    ko_set_framebuffer_depth_mask(true);
    ko_set_framebuffer_stencil_mask(0xFF);
    ko_clear_framebuffer(true, true, false);
    ko_set_depth_test_enabled(true);
    ko_set_depth_func(KO_DEPTH_FUNC_LEQUAL);
    ko_set_depth_range(0, 1);
    // With the test off, the stencil settings that follow are logged without affecting the draws.
    ko_set_stencil_test_enabled(false);
    ko_set_stencil_func(1, 0xFF, KO_STENCIL_FUNC_ALWAYS, KO_STENCIL_FUNC_NEVER);
    ko_set_stencil_op(KO_STENCIL_FACE_FRONT, KO_STENCIL_OP_KEEP, KO_STENCIL_OP_INCR, KO_STENCIL_OP_DECR_WRAP);
    ko_set_blend_enabled(true);
    ko_set_blend_equation(KO_BLEND_ADD, KO_BLEND_REVERSE_SUBTRACT);
    ko_set_blend_func(KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA, KO_BLEND_SFACTOR_ONE,
                      KO_BLEND_DFACTOR_ONE);
    ko_set_blend_color(0.5f, 0.5f, 0.5f, 0.5f);
    ko_set_cull_face_enabled(false);
    ko_set_cull_face_side(KO_CULL_FACE_BACK);
    ko_set_front_face_winding(KO_WINDING_CCW);
    ko_set_line_width(1);
    ko_set_polygon_offset_fill_enabled(true);
    ko_set_polygon_offset(1, 1);
    ko_set_polygon_offset_fill_enabled(false);
    ko_set_sample_coverage_enabled(false);
    ko_set_sample_alpha_to_coverage_enabled(false);
    ko_set_sample_coverage(1, false);
    ko_set_dither_enabled(true);
    // GL rejects the value and keeps the earlier LEQUAL setting.
    ko_set_depth_func((ko_depth_func)99);  // an unnamed constant in the log

    // Uniforms and attributes, then draws.
    ko_use_program(p.id);
    const float mat2[4] = {1, 0, 0, 1}, mat3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float mat4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float zero2[2] = {0, 0}, white[4] = {1, 1, 1, 1}, zero4[4] = {0, 0, 0, 0}, zero3[3] = {0, 0, 0};
    const int flags[2] = {1, 0}, i3[3] = {1, 2, 3}, i4[4] = {1, 2, 3, 4};
    ko_set_uniform_mat4(p.uniforms["MV"].location, mat4);
    ko_set_uniform_mat4(p.uniforms["P"].location, mat4);
    ko_set_uniform_mat3(p.uniforms["m3"].location, mat3);
    ko_set_uniform_mat2(p.uniforms["m2"].location, mat2);
    ko_set_uniform2f(p.uniforms["offset"].location, zero2);
    ko_set_uniform4f(p.uniforms["color"].location, white);
    ko_set_uniform1f(p.uniforms["k"].location, 1);
    ko_set_uniform1i(p.uniforms["tex"].location, 0);
    ko_set_uniform2i(p.uniforms["flags"].location, flags);
    // Setters of types the program lacks, on a missing location: GL ignores them.
    ko_set_uniform3f(0xFFFFFFFFu, zero3);
    ko_set_uniform3i(0xFFFFFFFFu, i3);
    ko_set_uniform4i(0xFFFFFFFFu, i4);
    // NaN has no plain numeric literal in C++, so the log must spell it in a form that still
    // compiles.
    ko_set_uniform1f(0xFFFFFFFFu, std::numeric_limits<float>::quiet_NaN());
    // Replaces target on the unit, because target is the colour attachment of the bound
    // framebuffer and must not be sampled while being drawn to.
    ko_bind_texture(KO_TEXTURE_TARGET_2D, tex);
    ko_bind_buffer(KO_ARRAY_BUFFER, vbo);
    unsigned vert = p.attributes["vert"].location, uv = p.attributes["uv"].location;
    ko_set_attribute_array_enabled(vert, true);
    ko_set_attribute_array_enabled(uv, true);
    ko_set_attribute_pointer(vert, 2, KO_ATTRIBUTE_FLOAT, false, 16, 0);
    ko_set_attribute_pointer(uv, 2, KO_ATTRIBUTE_FLOAT, false, 16, 8);
    ko_draw_arrays(KO_DRAW_TRIANGLE_STRIP, 0, 4);
    ko_draw_elements(KO_DRAW_TRIANGLES, 6, KO_ELEMENT_INDEX_16, 4);
    ko_draw_elements(KO_DRAW_POINTS, 1, KO_ELEMENT_INDEX_16, 0);
    // With the array off, uv takes its constant value. Each of the four setters overwrites the one
    // before, so the line loop uses the last.
    ko_set_attribute_array_enabled(uv, false);
    ko_set_attribute1f(uv, 0.5f);
    ko_set_attribute2f(uv, zero2);
    ko_set_attribute3f(uv, zero3);
    ko_set_attribute4f(uv, zero4);
    ko_draw_arrays(KO_DRAW_LINE_LOOP, 0, 4);

    // Read-backs: into a stack array and one too big for the replay's stack.
    unsigned char small[32 * 32 * 4];
    ko_read_pixels(0, 0, 32, 32, small);
    ko_bind_framebuffer(0);
    // 200 * 200 * 4 is 160000 bytes, the size the log check below looks for in the SDL_malloc
    // call.
    std::vector<unsigned char> big(200 * 200 * 4);
    ko_read_pixels(0, 0, 200, 200, big.data());
    // Copies from framebuffer 0, bound just above, into tex, which is still the bound texture.
    ko_copy_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 0, 0, 0, 0, 1, 1);
    ko_bind_texture(KO_TEXTURE_TARGET_2D, target);
    // Gives target new 4x4 RGB storage, which is fine as its framebuffer is no longer bound.
    ko_copy_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGB, 0, 0, 4, 4);
    ko_log_gl("SDL_GL_SwapWindow(win);\n\n // ===================== END FRAME 1 ==========================\n\n");

    // Teardown in the engine's order.
    ko_set_attribute_array_enabled(vert, false);
    ko_use_program(0);
    ko_delete_program(p.id);
    ko_delete_buffer(vbo);
    ko_delete_buffer(ibo);
    ko_delete_buffer(spare);
    ko_delete_framebuffer(fb);
    ko_delete_renderbuffer(depth);
    ko_delete_texture(tex);
    ko_delete_texture(target);
    ko_log_gl("// destroy main window");
    ko_log_gl("// destroy gl");
    ko_destroy_gl();
    ko_log_gl("// close package");
    ko_log_gl("// exit");
    // Closing flushes the file, so the read and the compiler below see the complete program.
    ko_close_gllog();
    gl_test_reset_settings();

    std::string log = gl_test_read_file("korvan_gllog.txt");
    // The end marker inside the shader text must have been split by a space.
    ASSERT_NE(log.find("/* a comment that ends * / attribute vec2 vert;"), std::string::npos);
    ASSERT_NE(log.find("/* ANGLE translation:\n#version 120"), std::string::npos);
    // The byte offset 4 of the indexed draw has to appear as a pointer cast.
    ASSERT_NE(log.find("(void*)((uintptr_t)4));"), std::string::npos);
    ASSERT_NE(log.find("SDL_malloc(160000)"), std::string::npos);
    ASSERT_NE(log.find("ptr[0]"), std::string::npos);

    // The .txt suffix says nothing about the language, so -x c++ sets it; -x none restores
    // detection by suffix for the libraries that follow.
    std::vector<std::string> cc = {KO_REPLAY_CXX, "-x", "c++", "korvan_gllog.txt", "-x", "none", "-o", "replay"};
    for (const auto &w : words(KO_REPLAY_SDL2_CFLAGS)) cc.push_back(w);
    for (const auto &w : words(KO_REPLAY_SDL2_LIBS)) cc.push_back(w);
    // Libraries come after the source because many linkers resolve symbols from left to right.
    cc.push_back("-lGL");
    int status = run(cc, "compile.txt");
    // Asserted because there is no binary to run if compilation fails.
    ASSERT_EQ(status, 0) << gl_test_read_file("compile.txt") << "\nin " << scratch.path();
    status = run({"./replay"}, "replay.txt");
    EXPECT_EQ(status, 0) << gl_test_read_file("replay.txt") << "\nin " << scratch.path();
}
