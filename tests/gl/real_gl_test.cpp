// The graphics layer on a real context: Mesa's software renderer under SDL's
// offscreen driver. Shaders go through the translator and then the driver.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "gl_support.h"
#include "ko_config.h"
#include "ko_gl.h"

// The built-in shader texts: every vertex source starts with "precision highp
// float;", every fragment source with "precision mediump float;".
static const char *color3d_vs =
    "precision highp float;\nattribute vec3 vert;\nuniform mat4 MV;\nuniform mat4 P;\n"
    "void main() {\n    gl_Position = P * MV * vec4(vert, 1);\n}\n";
// The 2D variants take a vec2 position and pin z to 0 and w to 1, so one pair of matrix uniforms
// serves both kinds of program.
static const char *color2d_vs =
    "precision highp float;\nattribute vec2 vert;\nuniform mat4 MV;\nuniform mat4 P;\n"
    "void main() {\n    gl_Position = P * MV * vec4(vert, 0.0, 1.0);\n}\n";
static const char *colors3d_vs =
    "precision highp float;\nattribute vec3 vert;\nattribute vec4 color;\nuniform mat4 MV;\nuniform mat4 P;\n"
    "varying vec4 v_color;\nvoid main() {\n    v_color = color;\n    gl_Position = P * MV * vec4(vert, 1);\n}\n";
static const char *colors2d_vs =
    "precision highp float;\nattribute vec2 vert;\nattribute vec4 color;\nuniform mat4 MV;\nuniform mat4 P;\n"
    "varying vec4 v_color;\nvoid main() {\n    v_color = color;\n    gl_Position = P * MV * vec4(vert, 0.0, 1.0);\n}\n";
static const char *texture3d_vs =
    "precision highp float;\nattribute vec3 vert;\nattribute vec2 uv;\nuniform mat4 MV;\nuniform mat4 P;\n"
    "varying vec2 v_uv;\nvoid main() {\n    v_uv = uv;\n    gl_Position = P * MV * vec4(vert, 1.0);\n}\n";
static const char *texture2d_vs =
    "precision highp float;\nattribute vec2 vert;\nattribute vec2 uv;\nuniform mat4 MV;\nuniform mat4 P;\n"
    "varying vec2 v_uv;\nvoid main() {\n    v_uv = uv;\n    gl_Position = P * MV * vec4(vert, 0.0, 1.0);\n}\n";
// Reads no varying, so it links with both the 3D and the 2D position-only vertex shader.
static const char *color_fs =
    "precision mediump float;\nuniform vec4 color;\nvoid main() {\n    gl_FragColor = color;\n}\n";
// Needs a vertex shader that writes v_color, so it pairs with the two colors vertex shaders only.
static const char *colors_fs =
    "precision mediump float;\nvarying vec4 v_color;\nvoid main() {\n    gl_FragColor = v_color;\n}\n";
static const char *texture_fs =
    "precision mediump float;\nuniform sampler2D tex;\nvarying vec2 v_uv;\n"
    "void main() {\n    gl_FragColor = texture2D(tex, v_uv);\n}\n";
static const char *texturecolor_fs =
    "precision mediump float;\nuniform sampler2D tex;\nuniform vec4 color;\nvarying vec2 v_uv;\n"
    "void main() {\n    gl_FragColor = texture2D(tex, v_uv) * color;\n}\n";
// Scales the tint's rgb by its alpha before multiplying the texel, which suits textures whose rgb
// is already multiplied by alpha. A color of (1, 0.5, 0, 0.5) becomes the factor (0.5, 0.25, 0,
// 0.5).
static const char *premult_texturecolor_fs =
    "precision mediump float;\nuniform sampler2D tex;\nuniform vec4 color;\nvarying vec2 v_uv;\n"
    "void main() {\n    gl_FragColor = texture2D(tex, v_uv) * vec4(color.rgb * color.a, color.a);\n}\n";

// With this as both MV and P, the shaders pass positions through unchanged, so the vertex data
// below is written directly in clip space (-1 to 1).
static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Gives each test an open context, loaded entry points, a captured log and an initialized graphics
// layer. Tests judge the layer by values read back from GL and by what lands in gl_test_log.
class RealGlTest : public ::testing::Test {
protected:
    // The order matters: entry points can only be looked up once a context exists, and ko_init_gl
    // calls through them. Capture starts ahead of ko_init_gl so that its messages are caught too.
    // A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        gl_test_reset_settings();
        std::string error;
        ASSERT_TRUE(gl_test_open_real_context(&error)) << error;
        ASSERT_TRUE(ko_load_gl_entry_points(SDL_GL_GetProcAddress));
        gl_test_capture_log();
        ko_init_gl();
        // An error an earlier test left pending would be blamed on this one's first call.
        while (ko_gl.GetError() != 0) {
        }
    }
    // Tests switch ko_conf_check_gl_errors on and may leave it on, so settings are reset on both
    // sides of a test. gtest calls this even after a failed SetUp.
    void TearDown() override {
        gl_test_reset_settings();
        gl_test_release_log();
    }
};

// The limits depend on the driver, so the test sets lower bounds instead of exact values.
TEST_F(RealGlTest, InitReadsTheDriversLimits) {
    EXPECT_TRUE(ko_gl_is_initialized());
    EXPECT_GE(ko_max_vertex_attribs, 8);
    EXPECT_GE(ko_max_texture_size, 2048);
    EXPECT_GE(ko_max_combined_texture_image_units, 8);
    EXPECT_GE(ko_max_varying_vectors, 8);
    EXPECT_GE(ko_max_fragment_uniform_vectors, 16);
    EXPECT_GE(ko_max_vertex_uniform_vectors, 128);
    EXPECT_GE(ko_max_renderbuffer_size, 2048);
    EXPECT_GE(ko_max_cube_map_texture_size, 2048);
    // The driver accepted every call of the set-up.
    ko_destroy_gl();
    // Must be set between ko_destroy_gl and the second ko_init_gl, so that the set-up calls
    // themselves run with error checks on.
    ko_conf_check_gl_errors = true;
    ko_init_gl();
    // gtest evaluates the streamed message only when the expectation fails, so gl_test_log[0] is
    // never read from an empty log.
    EXPECT_TRUE(gl_test_log.empty()) << gl_test_log[0];
}

// Draws an orange rectangle over the left half of a blue window through an element buffer, then
// reads one pixel from each half. A wrong index offset, attribute layout or uniform would change
// the colours.
TEST_F(RealGlTest, CompileLinkIntrospectDrawAndReadBack) {
    gl_program p;
    ASSERT_TRUE(gl_build_program(color2d_vs, color_fs, &p)) << p.error;
    // The size is checked before any lookup because operator[] inserts a default entry for a
    // missing name, which would raise the count.
    ASSERT_EQ(p.attributes.size(), 1u);
    EXPECT_EQ(p.attributes["vert"].type, (int)KO_ATTRIBUTE_VAR_VEC2);
    EXPECT_EQ(p.attributes["vert"].size, 1);
    ASSERT_EQ(p.uniforms.size(), 3u);
    EXPECT_EQ(p.uniforms["MV"].type, (int)KO_UNIFORM_VAR_MAT4);
    EXPECT_EQ(p.uniforms["P"].type, (int)KO_UNIFORM_VAR_MAT4);
    EXPECT_EQ(p.uniforms["color"].type, (int)KO_UNIFORM_VAR_VEC4);
    // 0xFFFFFFFF is GL's location -1 seen as unsigned, meaning that no active uniform has that
    // name.
    for (auto &u : p.uniforms) EXPECT_NE(u.second.location, 0xFFFFFFFFu) << u.first;

    ko_conf_check_gl_errors = true;
    // Left half of the window: two triangles from an element buffer, drawn from a
    // non-zero offset.
    const float verts[] = {-1, -1, 0, -1, 0, 1, -1, 1};
    // The first two entries are padding that must not be drawn: only vertices 0 to 3 exist, so 9
    // is out of range. Two indices of 2 bytes each give the byte offset 4 passed to
    // ko_draw_elements. The rest form triangles 0-1-2 and 0-2-3.
    const unsigned short indices[] = {9, 9, 0, 1, 2, 0, 2, 3};
    unsigned vbo = ko_create_buffer_object(), ibo = ko_create_buffer_object();
    ASSERT_NE(vbo, 0u);
    ASSERT_NE(ibo, vbo);
    ko_bind_buffer(KO_ARRAY_BUFFER, vbo);
    ko_set_buffer_data(KO_ARRAY_BUFFER, sizeof(verts), verts, KO_BUFFER_USAGE_STATIC);
    ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, ibo);
    ko_set_buffer_data(KO_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, KO_BUFFER_USAGE_STATIC);

    ko_bind_framebuffer(0);
    // Clip x from -1 to 0 maps to pixel columns 0 to 31 of 64, which is the rectangle's extent.
    ko_set_viewport(0, 0, 64, 64);
    ko_set_framebuffer_clear_color(0, 0, 1, 1);
    ko_clear_framebuffer(true, true, true);
    // Reset right before the program is selected, so the counters below cover exactly one
    // use-program call and one draw.
    ko_reset_gl_frame_stats();
    // Uniform setters act on the program in use, so this has to precede them.
    ko_use_program(p.id);
    const float color[4] = {1, 0.5f, 0, 1};
    ko_set_uniform4f(p.uniforms["color"].location, color);
    ko_set_uniform_mat4(p.uniforms["MV"].location, identity);
    ko_set_uniform_mat4(p.uniforms["P"].location, identity);
    unsigned vert = p.attributes["vert"].location;
    ko_set_attribute_array_enabled(vert, true);
    // The pointer captures whichever buffer is bound to KO_ARRAY_BUFFER at this moment. Each
    // vertex is two floats, hence the stride of 8 bytes.
    ko_set_attribute_pointer(vert, 2, KO_ATTRIBUTE_FLOAT, false, 8, 0);
    ko_draw_elements(KO_DRAW_TRIANGLES, 6, KO_ELEMENT_INDEX_16, 4);
    EXPECT_EQ(ko_frame_draw_calls, 1);
    EXPECT_EQ(ko_frame_use_program_calls, 1);

    unsigned char left[4], right[4];
    // Column 16 lies in the middle of the drawn half and column 48 in the middle of the untouched
    // half, both far from the edge at 32.
    ko_read_pixels(16, 32, 1, 1, left);
    ko_read_pixels(48, 32, 1, 1, right);
    EXPECT_EQ(left[0], 255);
    // 0.5 * 255 is 127.5, which may be rounded either way, so a difference of 1 is allowed.
    EXPECT_NEAR(left[1], 128, 1);
    EXPECT_EQ(left[2], 0);
    EXPECT_EQ(left[3], 255);
    EXPECT_EQ(right[0], 0);
    EXPECT_EQ(right[1], 0);
    EXPECT_EQ(right[2], 255);
    EXPECT_TRUE(gl_test_log.empty()) << gl_test_log[0];

    // Disabled before its buffer goes away, so that a later draw on the same context doesn't fetch
    // from a deleted buffer.
    ko_set_attribute_array_enabled(vert, false);
    // GL only marks a program for deletion while it is in use; releasing it first lets the delete
    // below take effect at once.
    ko_use_program(0);
    ko_delete_buffer(vbo);
    ko_delete_buffer(ibo);
    ko_delete_program(p.id);
}

// Samples a 2x2 texture across a quad that fills an 8x8 texture attached to a framebuffer, then
// reads the result back. Each source texel should cover a 4x4 block.
TEST_F(RealGlTest, TexturedDrawIntoAFramebufferTexture) {
    gl_program p;
    ASSERT_TRUE(gl_build_program(texture2d_vs, texture_fs, &p)) << p.error;
    ko_conf_check_gl_errors = true;
    // 2x2 source texels, row 0 at the bottom.
    const unsigned char texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    ko_set_active_texture_unit(0);
    unsigned src = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, src);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 2, 2, KO_TEXTURE_TYPE_UNSIGNED_BYTE, texels);
    // GL's default minification filter expects mipmaps. Only level 0 is uploaded, so without this
    // change the texture would be incomplete and would not sample its texels.
    ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, KO_MIN_FILTER_NEAREST);
    ko_set_texture_mag_filter(KO_TEXTURE_TARGET_2D, KO_MAG_FILTER_NEAREST);
    ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_CLAMP_TO_EDGE, KO_WRAP_CLAMP_TO_EDGE);

    unsigned target = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, target);
    // A null pixel pointer allocates the 8x8 storage without filling it; the clear and the draw
    // supply the contents.
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 8, 8, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                            nullptr);
    ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, KO_MIN_FILTER_NEAREST);
    unsigned fb = ko_create_framebuffer();
    ko_bind_framebuffer(fb);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, target);
    unsigned depth = ko_create_renderbuffer();
    ko_bind_renderbuffer(depth);
    // The depth storage has the same 8x8 size as the colour texture, so that the two attachments
    // agree.
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24, 8, 8);
    ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, depth);
    ASSERT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);

    ko_set_viewport(0, 0, 8, 8);
    ko_clear_framebuffer(true, true, false);
    // The target texture was bound last. Sampling it while it is also the colour attachment would
    // be a feedback loop with undefined results, so src is bound again.
    ko_bind_texture(KO_TEXTURE_TARGET_2D, src);
    ko_use_program(p.id);
    // A sampler uniform holds a texture unit number, not a texture name; 0 matches the unit made
    // active above.
    ko_set_uniform1i(p.uniforms["tex"].location, 0);
    ko_set_uniform_mat4(p.uniforms["MV"].location, identity);
    ko_set_uniform_mat4(p.uniforms["P"].location, identity);
    // Each vertex is x, y, u, v: 16 bytes, with uv at byte 8. The strip runs bottom left, bottom
    // right, top left, top right.
    const float quad[] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
    unsigned vbo = ko_create_buffer_object();
    ko_bind_buffer(KO_ARRAY_BUFFER, vbo);
    ko_set_buffer_data(KO_ARRAY_BUFFER, sizeof(quad), quad, KO_BUFFER_USAGE_STREAM);
    unsigned vert = p.attributes["vert"].location, uv = p.attributes["uv"].location;
    ko_set_attribute_array_enabled(vert, true);
    ko_set_attribute_array_enabled(uv, true);
    ko_set_attribute_pointer(vert, 2, KO_ATTRIBUTE_FLOAT, false, 16, 0);
    ko_set_attribute_pointer(uv, 2, KO_ATTRIBUTE_FLOAT, false, 16, 8);
    ko_draw_arrays(KO_DRAW_TRIANGLE_STRIP, 0, 4);

    unsigned char px[8 * 8 * 4];
    ko_read_pixels(0, 0, 8, 8, px);
    // Rows come back bottom first, with 4 bytes per pixel and no gaps: at(6, 1) is byte (1 * 8 +
    // 6) * 4 = 56. Columns and rows 1 and 6 lie inside the blocks, away from their borders.
    auto at = [&](int x, int y) { return px + (y * 8 + x) * 4; };
    EXPECT_EQ(0, memcmp(at(1, 1), texels + 0, 4));   // bottom left
    EXPECT_EQ(0, memcmp(at(6, 1), texels + 4, 4));   // bottom right
    EXPECT_EQ(0, memcmp(at(1, 6), texels + 8, 4));   // top left
    EXPECT_EQ(0, memcmp(at(6, 6), texels + 12, 4));  // top right
    EXPECT_TRUE(gl_test_log.empty()) << gl_test_log[0];

    ko_set_attribute_array_enabled(vert, false);
    ko_set_attribute_array_enabled(uv, false);
    ko_bind_framebuffer(0);
    ko_delete_framebuffer(fb);
    ko_delete_renderbuffer(depth);
    ko_delete_texture(src);
    ko_delete_texture(target);
    ko_delete_buffer(vbo);
    ko_delete_program(p.id);
}

// Desktop GL ignores gl_PointSize, and may not fill gl_PointCoord, unless the right states are
// enabled. The test enables neither itself, so it passes only if they are already on after
// ko_init_gl.
TEST_F(RealGlTest, InitLetsVertexShadersSizePoints) {
    gl_program p;
    ASSERT_TRUE(gl_build_program("attribute vec2 vert;\nvoid main() {\n  gl_PointSize = 9.0;\n"
                                 "  gl_Position = vec4(vert, 0.0, 1.0);\n}\n",
                                 "precision mediump float;\nvoid main() {\n  gl_FragColor = vec4(gl_PointCoord, 1.0, "
                                 "1.0);\n}\n",
                                 &p))
        << p.error;
    ko_bind_framebuffer(0);
    ko_bind_buffer(KO_ARRAY_BUFFER, 0);
    ko_set_viewport(0, 0, 64, 64);
    ko_set_framebuffer_clear_color(0, 0, 0, 0);
    ko_clear_framebuffer(true, false, false);
    ko_use_program(p.id);
    const float center[2] = {0, 0};
    // No array feeds vert, so the draw takes this constant value. Clip (0, 0) is the window point
    // (32, 32).
    ko_set_attribute2f(p.attributes["vert"].location, center);
    ko_draw_arrays(KO_DRAW_POINTS, 0, 1);
    unsigned char inside[4], outside[4];
    ko_read_pixels(32 + 3, 32, 1, 1, inside);  // 9 pixels wide: 3 to the right is still in
    ko_read_pixels(32 + 7, 32, 1, 1, outside);
    // Blue is a constant 1.0 in the shader, so it tells whether the sprite covers the pixel. The
    // red at column 35 should be about 0.5 + 3.5 / 9 = 0.89, or 227 of 255.
    EXPECT_EQ(inside[2], 255);
    EXPECT_GT(inside[0], 160);  // point coordinates run 0..1 across the sprite
    EXPECT_EQ(outside[2], 0);
    ko_use_program(0);
    ko_delete_program(p.id);
}

TEST_F(RealGlTest, DepthFunction99IsReportedAsInvalidEnum) {
    ko_conf_check_gl_errors = true;
    ko_set_depth_func((ko_depth_func)99);
    // Asserted, not just expected, because the next check indexes the first entry.
    ASSERT_EQ(gl_test_log.size(), 1u);
    // regex_match has to match the whole message. The line number is left open so that edits to
    // ko_gl.cpp don't break the test.
    EXPECT_TRUE(std::regex_match(gl_test_log[0], std::regex("OpenGL error at ko_gl\\.cpp:[0-9]+ ko_set_depth_func: "
                                                            "INVALID_ENUM")))
        << gl_test_log[0];
    // Once only, and without checks nothing is read.
    ko_set_depth_func((ko_depth_func)99);
    ko_conf_check_gl_errors = false;
    ko_set_depth_func((ko_depth_func)-5);
    // The count stays at 1 because the repeated failure isn't logged again and the last call ran
    // with checks off. An error that call leaves pending is what the loop in SetUp clears.
    EXPECT_EQ(gl_test_log.size(), 1u);
}

// Builds each shader pair and compares the complete name-to-type maps, so a missing, extra or
// renamed variable fails as well as a wrong type.
TEST_F(RealGlTest, EveryBuiltInShaderTranslatesCompilesAndLinks) {
    const struct {
        const char *name, *vs, *fs;
        std::map<std::string, int> attributes, uniforms;
    } programs[] = {
        {"color", color3d_vs, color_fs, {{"vert", KO_ATTRIBUTE_VAR_VEC3}},
         {{"MV", KO_UNIFORM_VAR_MAT4}, {"P", KO_UNIFORM_VAR_MAT4}, {"color", KO_UNIFORM_VAR_VEC4}}},
        {"color2d", color2d_vs, color_fs, {{"vert", KO_ATTRIBUTE_VAR_VEC2}},
         {{"MV", KO_UNIFORM_VAR_MAT4}, {"P", KO_UNIFORM_VAR_MAT4}, {"color", KO_UNIFORM_VAR_VEC4}}},
        {"colors", colors3d_vs, colors_fs, {{"vert", KO_ATTRIBUTE_VAR_VEC3}, {"color", KO_ATTRIBUTE_VAR_VEC4}},
         {{"MV", KO_UNIFORM_VAR_MAT4}, {"P", KO_UNIFORM_VAR_MAT4}}},
        {"colors2d", colors2d_vs, colors_fs, {{"vert", KO_ATTRIBUTE_VAR_VEC2}, {"color", KO_ATTRIBUTE_VAR_VEC4}},
         {{"MV", KO_UNIFORM_VAR_MAT4}, {"P", KO_UNIFORM_VAR_MAT4}}},
        {"texture", texture3d_vs, texture_fs, {{"vert", KO_ATTRIBUTE_VAR_VEC3}, {"uv", KO_ATTRIBUTE_VAR_VEC2}},
         {{"MV", KO_UNIFORM_VAR_MAT4}, {"P", KO_UNIFORM_VAR_MAT4}, {"tex", KO_UNIFORM_VAR_SAMPLER_2D}}},
        {"texture2d", texture2d_vs, texture_fs, {{"vert", KO_ATTRIBUTE_VAR_VEC2}, {"uv", KO_ATTRIBUTE_VAR_VEC2}},
         {{"MV", KO_UNIFORM_VAR_MAT4}, {"P", KO_UNIFORM_VAR_MAT4}, {"tex", KO_UNIFORM_VAR_SAMPLER_2D}}},
        {"texturecolor", texture3d_vs, texturecolor_fs,
         {{"vert", KO_ATTRIBUTE_VAR_VEC3}, {"uv", KO_ATTRIBUTE_VAR_VEC2}},
         {{"MV", KO_UNIFORM_VAR_MAT4},
          {"P", KO_UNIFORM_VAR_MAT4},
          {"tex", KO_UNIFORM_VAR_SAMPLER_2D},
          {"color", KO_UNIFORM_VAR_VEC4}}},
        {"texturecolor2d", texture2d_vs, texturecolor_fs,
         {{"vert", KO_ATTRIBUTE_VAR_VEC2}, {"uv", KO_ATTRIBUTE_VAR_VEC2}},
         {{"MV", KO_UNIFORM_VAR_MAT4},
          {"P", KO_UNIFORM_VAR_MAT4},
          {"tex", KO_UNIFORM_VAR_SAMPLER_2D},
          {"color", KO_UNIFORM_VAR_VEC4}}},
        {"premult_texturecolor2d", texture2d_vs, premult_texturecolor_fs,
         {{"vert", KO_ATTRIBUTE_VAR_VEC2}, {"uv", KO_ATTRIBUTE_VAR_VEC2}},
         {{"MV", KO_UNIFORM_VAR_MAT4},
          {"P", KO_UNIFORM_VAR_MAT4},
          {"tex", KO_UNIFORM_VAR_SAMPLER_2D},
          {"color", KO_UNIFORM_VAR_VEC4}}},
    };
    ko_conf_check_gl_errors = true;
    for (const auto &prog : programs) {
        gl_program p;
        // A program that fails to build ends the whole test, while the map mismatches below let
        // the loop go on to the next pair.
        ASSERT_TRUE(gl_build_program(prog.vs, prog.fs, &p)) << prog.name << ": " << p.error;
        std::map<std::string, int> attributes, uniforms;
        // Only the types are kept; locations are up to the driver and are not compared.
        for (auto &a : p.attributes) attributes[a.first] = a.second.type;
        for (auto &u : p.uniforms) uniforms[u.first] = u.second.type;
        EXPECT_EQ(attributes, prog.attributes) << prog.name;
        EXPECT_EQ(uniforms, prog.uniforms) << prog.name;
        ko_delete_program(p.id);
    }
    EXPECT_TRUE(gl_test_log.empty()) << gl_test_log[0];
}

TEST_F(RealGlTest, ASyntaxErrorOnLine3NamesTheLineAndQuotesIt) {
    // The plus sign on the third line lacks its right operand.
    const char *src = "precision mediump float;\nuniform vec4 color;\nvoid main() { gl_FragColor = color +; }\n";
    unsigned sh = ko_create_shader(KO_FRAGMENT_SHADER);
    char *msg = nullptr, *line_str = nullptr;
    int line = 0;
    // On failure the message and the quoted line come back as heap strings that the caller
    // releases with free. Both start as null, so the free calls are harmless if one is not set.
    EXPECT_FALSE(ko_compile_shader(sh, KO_FRAGMENT_SHADER, src, &msg, &line, &line_str));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg).rfind("ERROR: 0:3:", 0), 0u) << msg;
    EXPECT_NE(std::string(msg).find("syntax error"), std::string::npos) << msg;
    EXPECT_EQ(line, 3);
    EXPECT_STREQ(line_str, "void main() { gl_FragColor = color +; }");
    free(msg);
    free(line_str);
    ko_delete_shader(sh);
}

// fwidth is not part of core GLSL ES 1.00, so the build depends on the extension directive being
// honoured. Nothing is drawn.
TEST_F(RealGlTest, DerivativesWorkWithTheExtensionEnabled) {
    gl_program p;
    EXPECT_TRUE(gl_build_program(color2d_vs,
                                 "#extension GL_OES_standard_derivatives : enable\nprecision mediump float;\n"
                                 "uniform vec4 color;\nvoid main() {\n  gl_FragColor = color * fwidth(gl_FragCoord.x);\n}\n",
                                 &p))
        << p.error;
    ko_delete_program(p.id);
}

// Each shader is valid by itself, so the mismatch can only surface at the link step.
TEST_F(RealGlTest, ALinkFailureReturnsTheDriversLog) {
    gl_program p;
    // The fragment shader reads a varying the vertex shader never declares.
    EXPECT_FALSE(gl_build_program(color2d_vs,
                                  "precision mediump float;\nvarying vec4 v_color;\nvoid main() {\n"
                                  "  gl_FragColor = v_color;\n}\n",
                                  &p));
    // The prefix shows that linking was the step that failed. The next two checks require text
    // after it other than the generic fallback, so it has to come from the driver.
    EXPECT_EQ(p.error.rfind("link: ", 0), 0u) << p.error;
    EXPECT_GT(p.error.size(), strlen("link: ")) << p.error;
    EXPECT_NE(p.error, "link: unknown error");
}
