// The call log korvan_gllog.txt, written over the recording fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>

#include "gl_fake.h"
#include "gl_support.h"
#include "ko_config.h"
#include "ko_gl.h"

// The opening of the replay program, one entry for each line of the file; the window line is two
// adjacent literals that the compiler joins. The logged code looks up names and pointers in these
// maps, because a driver may hand out other names at replay than those recorded, and addresses
// mean nothing in another process. Key 0 is filled in beforehand so that binding name 0 or passing
// a null pointer goes through the same lookup. The list is compared whole, so a change to the
// logger's header or state reset has to be made here too.
static const char *const expected_header[] = {
    "#define SDL_MAIN_HANDLED 1",
    "#include \"SDL.h\"",
    "#define GL_GLEXT_PROTOTYPES",
    "#include \"SDL_opengl.h\"",
    "#include <map>",
    "#include <assert.h>",
    "int main( int argc, char *argv[] )",
    "{",
    "    std::map<uintptr_t, void*> ptr;",
    "    std::map<GLuint, GLuint> prog;",
    "    std::map<GLuint, GLuint> tex;",
    "    std::map<GLuint, GLuint> buf;",
    "    std::map<GLuint, GLuint> shader;",
    "    std::map<GLuint, GLuint> fbuf;",
    "    std::map<GLuint, GLuint> rbuf;",
    "    ptr[0] = NULL;",
    "    prog[0] = 0;",
    "    tex[0] = 0;",
    "    buf[0] = 0;",
    "    shader[0] = 0;",
    "    fbuf[0] = 0;",
    "    rbuf[0] = 0;",
    "    SDL_Init(SDL_INIT_VIDEO);",
    "    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);",
    "    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);",
    "    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);",
    "    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);",
    "    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);",
    "    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);",
    "    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);",
    "    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);",
    "    SDL_Window *win = SDL_CreateWindow(\"\", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 480, "
    "SDL_WINDOW_OPENGL);",
    "    SDL_GL_MakeCurrent(win, SDL_GL_CreateContext(win));",
    "",
    "",
    "glPixelStorei(GL_PACK_ALIGNMENT, 1);",
    "glPixelStorei(GL_UNPACK_ALIGNMENT, 1);",
    "glHint(GL_GENERATE_MIPMAP_HINT, GL_NICEST);",
    "glDisable(GL_DEPTH_TEST);",
    "glDepthFunc(GL_ALWAYS);",
    "glDisable(GL_CULL_FACE);",
    "glFrontFace(GL_CCW);",
    "glCullFace(GL_BACK);",
    "glDisable(GL_BLEND);",
    "glBlendEquation(GL_FUNC_ADD);",
    "glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);",
    "glBlendColor(1.00, 1.00, 1.00, 1.00);",
    "glEnable(GL_POINT_SPRITE);",
    "glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);",
};

class GlLogTest : public GlFakeTest {
protected:
    void SetUp() override {
        GlFakeTest::SetUp();
        // The base SetUp switches logging off with the other settings, so it must run first. The
        // layer itself is not initialised here: each test calls ko_init_gl when it wants, after
        // changing settings if it needs to.
        ko_conf_log_gl_calls = true;
        ko_set_gl_log_recorder(&recorded);
    }
    void TearDown() override {
        // The layer holds a plain pointer to recorded, a member of this fixture, so it is
        // withdrawn before the fixture is destroyed.
        ko_set_gl_log_recorder(nullptr);
        GlFakeTest::TearDown();
    }
    // Reads the file from disk, often while the logger still has it open. That works because
    // statements are flushed as they are written; the footer is not, so tests that look for it
    // close the log first.
    std::string log_text() { return gl_test_read_file(scratch.path() + "/korvan_gllog.txt"); }
    // What the operation wrote, with addresses of this process shown as ADDR.
    std::string written_by(const std::function<void()> &op) {
        // Entries left by earlier operations are dropped, then the new ones are joined with
        // newlines; an operation that logs nothing gives an empty string. The join hides where one
        // entry ends and the next begins, so tests that care about the number of entries read
        // recorded directly.
        recorded.clear();
        op();
        std::string out;
        for (size_t i = 0; i < recorded.size(); i++) out += (i ? "\n" : "") + recorded[i];
        // Only hex numbers of six or more digits count as addresses: "ptr[0x7ffc12a0]" becomes
        // "ptr[ADDR]", while the "0x0" of an unknown constant stays. Data bytes such as "\x01"
        // have a backslash before the x, not a 0, and are not touched.
        return std::regex_replace(out, std::regex("0x[0-9a-f]{6,}"), "ADDR");
    }
    std::vector<std::string> recorded;
};

TEST_F(GlLogTest, InitWritesTheProgramHeaderThenTheStateReset) {
    ko_init_gl();
    std::vector<std::string> lines = gl_test_split_lines(log_text());
    std::vector<std::string> want(std::begin(expected_header), std::end(expected_header));
    // The log is still open here, so equality also shows that everything was flushed, and that
    // ko_init_gl writes nothing beyond the header and the state reset.
    EXPECT_EQ(lines, want);
    ko_destroy_gl();
    // Teardown writes the footer but leaves the file open, so remarks can still be added until
    // ko_close_gllog. They land after the closing brace of main, where a comment does not disturb
    // the program.
    ko_log_gl("// close package");
    ko_log_gl("// exit");
    ko_close_gllog();
    lines = gl_test_split_lines(log_text());
    ASSERT_EQ(lines.size(), want.size() + 4);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"    SDL_Quit();", "}", "// close package", "// exit"}));
}

// Runs a table of operations in order against one layer and compares the text each logs. The order
// matters: the fake has a single name counter for all kinds of object, so the buffer is 1, then
// program 2, shader 3, texture 4, renderbuffer 5 and framebuffer 6. A new case that creates an
// object shifts the numbers of the create cases after it, and the names in the cases that use
// those objects must follow.
TEST_F(GlLogTest, EachOperationWritesItsStatement) {
    ko_init_gl();
    // The fake is scripted to report one attribute and one uniform. Their values come back in the
    // introspection cases as the counts of 1, GL_FLOAT_VEC2 with location 0, and GL_SAMPLER_2D
    // with location 3.
    gl_fake.attributes = {{"vert", 1, 0x8B50, 0}};
    gl_fake.uniforms = {{"tex", 1, 0x8B5E, 3}};
    // The elements all differ, so a case that reads too many, too few or in the wrong order shows
    // up in the text; ko_set_uniform3f(4, v) has to print 1, 2, 3 and stop.
    const float v[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const int iv[4] = {1, -2, 3, -4};
    const unsigned char pixels[4] = {1, 2, 3, 255};
    char *name = nullptr;
    ko_attribute_var_type at;
    ko_uniform_var_type ut;
    int size;
    unsigned loc;
    const std::vector<std::pair<std::function<void()>, const char *>> cases = {
        {[] { ko_set_blend_enabled(true); }, "glEnable(GL_BLEND);"},
        {[] { ko_set_depth_test_enabled(false); }, "glDisable(GL_DEPTH_TEST);"},
        {[] { ko_set_stencil_test_enabled(true); }, "glEnable(GL_STENCIL_TEST);"},
        {[] { ko_set_sample_alpha_to_coverage_enabled(true); }, "glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);"},
        {[] { ko_set_sample_coverage_enabled(false); }, "glDisable(GL_SAMPLE_COVERAGE);"},
        {[] { ko_set_scissor_test_enabled(true); }, "glEnable(GL_SCISSOR_TEST);"},
        {[] { ko_set_cull_face_enabled(true); }, "glEnable(GL_CULL_FACE);"},
        {[] { ko_set_polygon_offset_fill_enabled(true); }, "glEnable(GL_POLYGON_OFFSET_FILL);"},
        {[] { ko_set_dither_enabled(false); }, "glDisable(GL_DITHER);"},
        {[] { ko_set_blend_color(0.5f, 0.25f, 0, 1); }, "glBlendColor(0.50, 0.25, 0.00, 1.00);"},
        {[] { ko_set_blend_equation(KO_BLEND_SUBTRACT, KO_BLEND_REVERSE_SUBTRACT); },
         "glBlendEquationSeparate(GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT);"},
        {[] {
             // Four different factors are passed, so a swap between source and destination or
             // between colour and alpha would change the text.
             ko_set_blend_func(KO_BLEND_SFACTOR_SRC_ALPHA_SATURATE, KO_BLEND_DFACTOR_CONSTANT_COLOR,
                               KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ZERO);
         },
         "glBlendFuncSeparate(GL_SRC_ALPHA_SATURATE, GL_CONSTANT_COLOR, GL_ONE, GL_ZERO);"},
        {[] { ko_set_depth_func(KO_DEPTH_FUNC_LEQUAL); }, "glDepthFunc(GL_LEQUAL);"},
        {[] { ko_set_depth_range(0.25f, 1); }, "glDepthRangef(0.250000, 1.000000);"},
        {[] { ko_set_stencil_func(2, 255, KO_STENCIL_FUNC_NOTEQUAL, KO_STENCIL_FUNC_GEQUAL); },
         "glStencilFuncSeparate(GL_FRONT, GL_NOTEQUAL, 2, 255);\nglStencilFuncSeparate(GL_BACK, GL_GEQUAL, 2, 255);"},
        {[] {
             ko_set_stencil_op(KO_STENCIL_FACE_BACK, KO_STENCIL_OP_INCR_WRAP, KO_STENCIL_OP_INVERT,
                               KO_STENCIL_OP_ZERO);
         },
         "glStencilOpSeparate(GL_BACK, GL_INCR_WRAP, GL_INVERT, GL_ZERO);"},
        {[] { ko_set_sample_coverage(0.5f, true); }, "glSampleCoverage(0.500000, 1);"},
        {[] { ko_clear_framebuffer(false, true, false); }, "glClear(0 | GL_DEPTH_BUFFER_BIT | 0);"},
        {[] { ko_clear_framebuffer(true, false, true); }, "glClear(GL_COLOR_BUFFER_BIT | 0 | GL_STENCIL_BUFFER_BIT);"},
        {[] { ko_set_framebuffer_clear_color(0, 0.5f, 1, 1); }, "glClearColor(0.00, 0.50, 1.00, 1.00);"},
        {[] { ko_set_framebuffer_clear_depth(1); }, "glClearDepthf(1.000000);"},
        {[] { ko_set_framebuffer_clear_stencil_val(7); }, "glClearStencil(7);"},
        {[] { ko_set_framebuffer_color_mask(true, false, true, false); }, "glColorMask(1, 0, 1, 0);"},
        {[] { ko_set_framebuffer_depth_mask(false); }, "glDepthMask(0);"},
        {[] { ko_set_framebuffer_stencil_mask(0xFFFFFFFF); }, "glStencilMask(4294967295);"},
        {[] { ko_set_scissor(1, 2, 3, 4); }, "glScissor(1, 2, 3, 4);"},
        {[] { ko_set_viewport(0, 0, 640, 480); }, "glViewport(0, 0, 640, 480);"},
        {[] { ko_set_front_face_winding(KO_WINDING_CW); }, "glFrontFace(GL_CW);"},
        {[] { ko_set_cull_face_side(KO_CULL_FACE_FRONT); }, "glCullFace(GL_FRONT);"},
        {[] { ko_set_line_width(2); }, "glLineWidth(2.000000);"},
        {[] { ko_set_polygon_offset(1, -1); }, "glPolygonOffset(1.000000, -1.000000);"},
        {[] { EXPECT_EQ(ko_create_buffer_object(), 1u); }, "// about to call glGenBuffers\nglGenBuffers(1, &buf[1]);"},
        {[] { ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, 1); }, "glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buf[1]);"},
        {[&] { ko_set_buffer_sub_data(KO_ARRAY_BUFFER, 8, 4, pixels); },
         "ptr[ADDR] = (void*)\"\\x01\\x02\\x03\\xFF\";\nglBufferSubData(GL_ARRAY_BUFFER, 8, 4, ptr[ADDR]);"},
        {[] { ko_delete_buffer(1); }, "glDeleteBuffers(1, &buf[1]);"},
        {[] { EXPECT_EQ(ko_create_program(), 2u); }, "// about to call glCreateProgram\nprog[2] = glCreateProgram();"},
        {[] { EXPECT_EQ(ko_create_shader(KO_FRAGMENT_SHADER), 3u); },
         "// about to call glCreateShader\nshader[3] = glCreateShader(GL_FRAGMENT_SHADER);"},
        {[] { ko_attach_shader(2, 3); }, "glAttachShader(prog[2], shader[3]);"},
        {[] { ko_detach_shader(2, 3); }, "glDetachShader(prog[2], shader[3]);"},
        {[] { ko_link_program(2); }, "glLinkProgram(prog[2]);\n// link succeeded"},
        {[] { ko_validate_program(2); }, "glValidateProgram(prog[2]);\n// validation succeeded"},
        {[] { free(ko_get_program_info_log(2)); }, "// glGetProgramiInfoLog(...);"},
        {[] { ko_get_program_active_attributes(2); },
         "// about to call glGetProgramiv(GL_ACTIVE_ATTRIBUTES)\n"
         "{GLint v;\nglGetProgramiv(prog[2], GL_ACTIVE_ATTRIBUTES, &v);\nassert(v == 1);}"},
        {[] { ko_get_program_active_uniforms(2); },
         "// about to call glGetProgramiv(GL_ACTIVE_UNIFORMS)\n"
         "{GLint v;\nglGetProgramiv(prog[2], GL_ACTIVE_UNIFORMS, &v);\nassert(v == 1);}"},
        {[&] {
             // Introspection is logged as assertions: the replay asks again and stops if its
             // driver answers differently from the recorded size, type, name or location. One call
             // of the layer gives two blocks, as the location needs a GL query of its own. The
             // braces limit sz, nm and tp to their block, so the next query can declare them again
             // in the same main.
             ko_get_active_attribute(2, 0, &name, &at, &size, &loc);
             free(name);
         },
         "// about to call glGetActiveAttrib\n"
         "{GLint sz; GLchar nm[100]; GLenum tp;\nglGetActiveAttrib(prog[2], 0, 100, NULL, &sz, &tp, nm);\n"
         "assert(sz == 1);\nassert(tp == GL_FLOAT_VEC2);\nassert(strcmp(nm, \"vert\") == 0);}\n"
         "// about to call glGetAttribLocation\n"
         "{GLuint l = glGetAttribLocation(prog[2], \"vert\");\nassert(l == 0);}"},
        {[&] {
             ko_get_active_uniform(2, 0, &name, &ut, &size, &loc);
             free(name);
         },
         "// about to call glGetActiveUniform\n"
         "{GLint sz; GLchar nm[100]; GLenum tp;\nglGetActiveUniform(prog[2], 0, 100, NULL, &sz, &tp, nm);\n"
         "assert(sz == 1);\nassert(tp == GL_SAMPLER_2D);\nassert(strcmp(nm, \"tex\") == 0);}\n"
         "// about to call glGetUniformLocation\n"
         "{GLuint l = glGetUniformLocation(prog[2], \"tex\");\nassert(l == 3);}"},
        {[] { ko_use_program(2); }, "glUseProgram(prog[2]);"},
        {[] { ko_delete_shader(3); }, "glDeleteShader(shader[3]);"},
        {[] { ko_delete_program(2); }, "glDeleteProgram(prog[2]);"},
        {[] { ko_set_attribute_array_enabled(1, true); }, "glEnableVertexAttribArray(1);"},
        {[] { ko_set_attribute_array_enabled(1, false); }, "glDisableVertexAttribArray(1);"},
        {[] { ko_set_uniform1f(4, 0.5f); }, "{GLfloat v = 0.500000;\nglUniform1fv(4, 1, &v);}"},
        {[&] { ko_set_uniform2f(4, v); }, "{const GLfloat v[] = {1.000000, 2.000000};\nglUniform2fv(4, 1, v);}"},
        {[&] { ko_set_uniform3f(4, v); },
         "{const GLfloat v[] = {1.000000, 2.000000, 3.000000};\nglUniform3fv(4, 1, v);}"},
        {[&] { ko_set_uniform4f(4, v); },
         "{const GLfloat v[] = {1.000000, 2.000000, 3.000000, 4.000000};\nglUniform4fv(4, 1, v);}"},
        {[] { ko_set_uniform1i(4, -3); }, "{GLint v = -3;\nglUniform1iv(4, 1, &v);}"},
        {[&] { ko_set_uniform2i(4, iv); }, "{const GLint v[] = {1, -2};\nglUniform2iv(4, 1, v);}"},
        {[&] { ko_set_uniform3i(4, iv); }, "{const GLint v[] = {1, -2, 3};\nglUniform3iv(4, 1, v);}"},
        {[&] { ko_set_uniform4i(4, iv); }, "{const GLint v[] = {1, -2, 3, -4};\nglUniform4iv(4, 1, v);}"},
        {[&] { ko_set_uniform_mat2(4, v); },
         "{const GLfloat v[] = {\n1.000000, 2.000000, \n3.000000, 4.000000};\nglUniformMatrix2fv(4, 1, GL_FALSE, v);}"},
        {[&] { ko_set_uniform_mat3(4, v); },
         "{const GLfloat v[] = {\n1.000000, 2.000000, 3.000000,\n4.000000, 5.000000, 6.000000,\n7.000000, 8.000000, "
         "9.000000};\nglUniformMatrix3fv(4, 1, GL_FALSE, v);}"},
        {[&] { ko_set_uniform_mat4(4, v); },
         "{const GLfloat v[] = {\n1.000000, 2.000000, 3.000000, 4.000000,\n5.000000, 6.000000, 7.000000, 8.000000,\n"
         "9.000000, 10.000000, 11.000000, 12.000000,\n13.000000, 14.000000, 15.000000, 16.000000};\n"
         "glUniformMatrix4fv(4, 1, GL_FALSE, v);}"},
        {[] { ko_set_attribute1f(1, 0.5f); }, "glVertexAttrib1f(1, 0.500000);"},
        {[&] { ko_set_attribute2f(1, v); }, "{const GLfloat v[] = {1.000000, 2.000000};\nglVertexAttrib2fv(1, v);}"},
        {[&] { ko_set_attribute3f(1, v); },
         "{const GLfloat v[] = {1.000000, 2.000000, 3.000000};\nglVertexAttrib3fv(1, v);}"},
        {[&] { ko_set_attribute4f(1, v); },
         "{const GLfloat v[] = {1.000000, 2.000000, 3.000000, 4.000000};\nglVertexAttrib4fv(1, v);}"},
        {[] { ko_set_attribute_pointer(1, 3, KO_ATTRIBUTE_UNSIGNED_SHORT, true, 16, 8); },
         "glVertexAttribPointer(1, 3, GL_UNSIGNED_SHORT, 1, 16, (void*)((uintptr_t)8));"},
        {[] { ko_set_active_texture_unit(2); }, "glActiveTexture(GL_TEXTURE0 + 2);"},
        {[] { ko_set_active_texture_unit(32); }, ""},
        {[] { EXPECT_EQ(ko_create_texture(), 4u); }, "// about to call glGenTextures\nglGenTextures(1, &tex[4]);"},
        {[] { ko_bind_texture(KO_TEXTURE_TARGET_CUBE_MAP, 4); }, "glBindTexture(GL_TEXTURE_CUBE_MAP, tex[4]);"},
        {[] { ko_delete_texture(4); }, "glDeleteTextures(1, &tex[4]);"},
        {[] { ko_copy_texture_image_2d(KO_TEXTURE_COPY_CUBE_POSITIVE_X, 0, KO_TEXTURE_FORMAT_RGB, 1, 2, 3, 4); },
         "glCopyTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, GL_RGB, 1, 2, 3, 4, 0);"},
        {[] { ko_copy_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 1, 2, 3, 4, 5, 6, 7); },
         "glCopyTexSubImage2D(GL_TEXTURE_2D, 1, 2, 3, 4, 5, 6, 7);"},
        {[] { ko_generate_mipmap(KO_TEXTURE_TARGET_2D); }, "glGenerateMipmap(GL_TEXTURE_2D);"},
        {[&] {
             // Two texels of luminance and alpha at one byte each make 2 * 1 * 2 = 4 bytes, so the
             // whole of pixels is dumped. GL_LUMINANCE_ALPHA appears twice in the statement
             // because it serves both as internal format and as data format.
             ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_LUMINANCE_ALPHA, 2, 1,
                                     KO_TEXTURE_TYPE_UNSIGNED_BYTE, pixels);
         },
         "ptr[ADDR] = (void*)\"\\x01\\x02\\x03\\xFF\";\n"
         "glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, 2, 1, 0, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, "
         "ptr[ADDR]);"},
        {[&] {
             // A packed 4_4_4_4 texel takes 16 bits for all four channels, so a 1 by 1 update
             // dumps just two bytes. Counting a byte per channel would dump all four.
             ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 1, 1, 1, 1, KO_TEXTURE_FORMAT_RGBA,
                                         KO_TEXTURE_TYPE_UNSIGNED_SHORT_4_4_4_4, pixels);
         },
         "ptr[ADDR] = (void*)\"\\x01\\x02\";\n"
         "glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, ptr[ADDR]);"},
        {[] { ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, KO_MIN_FILTER_LINEAR_MIPMAP_NEAREST); },
         "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);"},
        {[] { ko_set_texture_mag_filter(KO_TEXTURE_TARGET_2D, KO_MAG_FILTER_LINEAR); },
         "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);"},
        {[] { ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_CLAMP_TO_EDGE, KO_WRAP_MIRRORED_REPEAT); },
         "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);\n"
         "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);"},
        {[] { EXPECT_EQ(ko_create_renderbuffer(), 5u); },
         "// about to call glGenRenderbuffers\nglGenRenderbuffers(1, &rbuf[5]);"},
        {[] { ko_bind_renderbuffer(5); }, "glBindRenderbuffer(GL_RENDERBUFFER, rbuf[5]);"},
        {[] { ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24, 16, 16); },
         "glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, 16, 16);"},
        {[] { ko_set_renderbuffer_storage(KO_RENDERBUFFER_STENCIL8, 16, 16); },
         "glRenderbufferStorage(GL_RENDERBUFFER, GL_STENCIL_INDEX8, 16, 16);"},
        {[] { ko_delete_renderbuffer(5); }, "glDeleteRenderbuffers(1, &rbuf[5]);"},
        {[] { EXPECT_EQ(ko_create_framebuffer(), 6u); },
         "// about to call glGenFramebuffers\nglGenFramebuffers(1, &fbuf[6]);"},
        {[] { ko_bind_framebuffer(6); }, "glBindFramebuffer(GL_FRAMEBUFFER, fbuf[6]);"},
        {[] { ko_check_framebuffer_status(); },
         "// about to call glCheckFramebufferStatus\nglCheckFramebufferStatus(GL_FRAMEBUFFER); // "
         "GL_FRAMEBUFFER_COMPLETE"},
        {[] { ko_set_framebuffer_renderbuffer(KO_STENCIL_ATTACHMENT, 5); },
         "glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rbuf[5]);"},
        {[] { ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, 4); },
         "glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[4], 0);"},
        {[] { ko_delete_framebuffer(6); }, "glDeleteFramebuffers(1, &fbuf[6]);"},
        {[&] {
             // The replay's buffer is sized from the rectangle: 2 * 1 pixels of four bytes give
             // data[8]. The position 3, 4 plays no part in it.
             unsigned char px[8];
             ko_read_pixels(3, 4, 2, 1, px);
         },
         "{char data[8];\nglReadPixels(3, 4, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, (void*)data);}"},
        {[] { ko_draw_arrays(KO_DRAW_LINE_LOOP, 2, 5); }, "glDrawArrays(GL_LINE_LOOP, 2, 5);"},
        {[] { ko_draw_elements(KO_DRAW_TRIANGLE_STRIP, 6, KO_ELEMENT_INDEX_16, 0); },
         "glDrawElements(GL_TRIANGLE_STRIP, 6, GL_UNSIGNED_SHORT, 0);"},
    };
    // The operations run only now, one at a time, so each create call inside a lambda takes its
    // name in table order. An empty expected text, as for texture unit 32, demands that nothing is
    // logged. EXPECT_EQ lets the loop carry on after a mismatch, so one run shows all the
    // differing statements.
    for (const auto &c : cases) EXPECT_EQ(written_by(c.first), c.second);
}

TEST_F(GlLogTest, BufferUploadDumpsEveryByteUnderTheStatementsAddress) {
    ko_init_gl();
    // The first byte is zero, so a dump that stopped at a terminator would come out empty. 0x41 is
    // a letter but is expected as an escape too: a plain A after \x00 would be read by the
    // compiler as one more hex digit of that escape.
    const unsigned char bytes[3] = {0x00, 0x41, 0xFF};
    recorded.clear();
    ko_set_buffer_data(KO_ARRAY_BUFFER, 3, bytes, KO_BUFFER_USAGE_STATIC);
    ASSERT_EQ(recorded.size(), 2u);
    // These matches keep iterators into the strings in recorded, which therefore must stay
    // unchanged until the last use of dump and call.
    std::smatch dump, call;
    ASSERT_TRUE(std::regex_match(recorded[0], dump, std::regex("ptr\\[(0x[0-9a-f]+)\\] = \\(void\\*\\)\"(.*)\";")))
        << recorded[0];
    EXPECT_EQ(dump[2].str(), "\\x00\\x41\\xFF");
    ASSERT_TRUE(std::regex_match(recorded[1], call,
                                 std::regex("glBufferData\\(GL_ARRAY_BUFFER, 3, ptr\\[(0x[0-9a-f]+)\\], GL_STATIC_DRAW\\);")))
        << recorded[1];
    EXPECT_EQ(dump[1].str(), call[1].str());
    // The key is the caller's own address in lower-case hex, spelled out here without %p, whose
    // format is left to the C library.
    char addr[32];
    snprintf(addr, sizeof(addr), "0x%llx", (unsigned long long)(uintptr_t)bytes);
    EXPECT_EQ(dump[1].str(), addr);
    // The file holds the same text as the recorder saw.
    EXPECT_NE(log_text().find(recorded[0] + "\n" + recorded[1] + "\n"), std::string::npos);
}

TEST_F(GlLogTest, ReplayBreakersAreWrittenSoTheProgramStillCompiles) {
    ko_init_gl();
    // A null data pointer is map entry 0; %p would print "(nil)".
    EXPECT_EQ(written_by([] { ko_set_buffer_data(KO_ARRAY_BUFFER, 64, nullptr, KO_BUFFER_USAGE_DYNAMIC); }),
              "glBufferData(GL_ARRAY_BUFFER, 64, ptr[0], GL_DYNAMIC_DRAW);");
    EXPECT_EQ(written_by([] {
                  ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 4, 4,
                                          KO_TEXTURE_TYPE_UNSIGNED_BYTE, nullptr);
              }),
              "glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, ptr[0]);");
    // A bare non-zero integer is no pointer argument in C++.
    EXPECT_EQ(written_by([] { ko_draw_elements(KO_DRAW_TRIANGLES, 6, KO_ELEMENT_INDEX_32, 12); }),
              "glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, (void*)((uintptr_t)12));");
    // A whole-screen read-back would not fit the replay's stack.
    std::vector<unsigned char> big(1920 * 1080 * 4);
    // 1920 * 1080 * 4 is 8294400 bytes, so heap memory is expected in place of an array, with the
    // SDL_free inside the same braces.
    EXPECT_EQ(written_by([&] { ko_read_pixels(0, 0, 1920, 1080, big.data()); }),
              "{char *data = (char*)SDL_malloc(8294400);\n"
              "glReadPixels(0, 0, 1920, 1080, GL_RGBA, GL_UNSIGNED_BYTE, (void*)data);\nSDL_free(data);}");
    // No pixels means 0 bytes, but standard C++ has no zero-length array, so the declared size is
    // raised to 1.
    EXPECT_EQ(written_by([&] { ko_read_pixels(0, 0, 0, 5, big.data()); }),
              "{char data[1];\nglReadPixels(0, 0, 0, 5, GL_RGBA, GL_UNSIGNED_BYTE, (void*)data);}");
    // Out-of-range values reach GL as 0, which no family names.
    EXPECT_EQ(written_by([] { ko_set_depth_func((ko_depth_func)99); }),
              "glDepthFunc(0x0 /* <UNKNOWN GL CONSTANT> */);");
    // Non-finite floats are written as expressions.
    EXPECT_EQ(written_by([] { ko_set_uniform1f(1, std::numeric_limits<float>::infinity()); }),
              "{GLfloat v = (1.0f/0.0f);\nglUniform1fv(1, 1, &v);}");
    EXPECT_EQ(written_by([] { ko_set_line_width(std::numeric_limits<float>::quiet_NaN()); }),
              "glLineWidth((0.0f/0.0f));");
}

TEST_F(GlLogTest, ShaderCompilesAppearAsSourceTranslationAndData) {
    ko_init_gl();
    const char *src = "attribute vec2 vert; /* the */ /* end */\nvoid main() {\n  gl_Position = vec4(vert, 0.0, 1.0);\n}";
    char *msg = nullptr, *line_str = nullptr;
    int line;
    recorded.clear();
    ASSERT_TRUE(ko_compile_shader(7, KO_VERTEX_SHADER, src, &msg, &line, &line_str));
    // In order: source, translation, data dump, glShaderSource, glCompileShader, verdict. The
    // first two are comments for the reader; the replay itself compiles the dumped text.
    ASSERT_EQ(recorded.size(), 6u);
    // "*/" inside the source must not close the comment early.
    EXPECT_EQ(recorded[0], "/*\nattribute vec2 vert; /* the * / /* end * /\nvoid main() {\n  gl_Position = vec4(vert, "
                           "0.0, 1.0);\n}\n*/");
    EXPECT_EQ(recorded[1].rfind("/* ANGLE translation:\n#version 120\n", 0), 0u) << recorded[1];
    // The first comment end found must be the last two characters, which shows that none inside
    // the translation closes it early.
    EXPECT_EQ(recorded[1].find("*/"), recorded[1].size() - 2);
    // The data dump carries the translated text, which the glShaderSource line names.
    std::string translated = gl_fake.last_source;
    std::string escaped;
    // Builds the expected dump from what the fake received. The unsigned type matters, as a
    // negative char would widen to FFFFFFxx under %X. No final \x00 is expected: the string
    // literal in the replay brings its own terminator, which glShaderSource relies on when its
    // lengths are NULL.
    for (unsigned char c : translated) {
        char b[8];
        snprintf(b, sizeof(b), "\\x%02X", c);
        escaped += b;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(recorded[2], m, std::regex("ptr\\[(0x[0-9a-f]+)\\] = \\(void\\*\\)\"(.*)\";")));
    EXPECT_EQ(m[2].str(), escaped);
    EXPECT_EQ(recorded[3], "glShaderSource(shader[7], 1, (const char**)&ptr[" + m[1].str() + "], NULL);");
    EXPECT_EQ(recorded[4], "glCompileShader(shader[7]);");
    EXPECT_EQ(recorded[5], "// compile succeeded");

    // A translation failure: the source, then the verdict, and nothing for GL.
    recorded.clear();
    // The translator rejects this source before GL is involved, so there is no translation to show
    // and no statement to replay.
    EXPECT_FALSE(ko_compile_shader(7, KO_VERTEX_SHADER, "void main() { +; }", &msg, &line, &line_str));
    free(msg);
    free(line_str);
    EXPECT_EQ(recorded, (std::vector<std::string>{"/*\nvoid main() { +; }\n*/", "// compile FAILED"}));

    // A driver failure.
    gl_fake.compile_status = 0;
    gl_fake.shader_log = "bad";
    recorded.clear();
    EXPECT_FALSE(ko_compile_shader(7, KO_VERTEX_SHADER, src, &msg, &line, &line_str));
    free(msg);
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[5], "// compile FAILED");

    // Without a context only the verdict is written.
    ko_destroy_gl();
    // Logging is set on explicitly, so the short result has to come from the layer being down and
    // not from the switch.
    ko_conf_log_gl_calls = true;
    recorded.clear();
    EXPECT_FALSE(ko_compile_shader(7, KO_VERTEX_SHADER, src, &msg, &line, &line_str));
    free(msg);
    EXPECT_EQ(recorded, (std::vector<std::string>{"// compile FAILED"}));
}

TEST_F(GlLogTest, FailedLinkIsNotedRightAfterTheLinkStatement) {
    ko_init_gl();
    // The link call stays in the log although it failed, and the verdict is only a comment, so the
    // replay repeats the same sequence. Program 3 was never created; the fake answers from its
    // scripted status.
    gl_fake.link_status = 0;
    recorded.clear();
    EXPECT_FALSE(ko_link_program(3));
    EXPECT_EQ(recorded, (std::vector<std::string>{"glLinkProgram(prog[3]);", "// link FAILED"}));
    gl_fake.validate_status = 0;
    recorded.clear();
    EXPECT_FALSE(ko_validate_program(3));
    EXPECT_EQ(recorded, (std::vector<std::string>{"glValidateProgram(prog[3]);", "// validation FAILED"}));
}

TEST_F(GlLogTest, AnExhaustedFrameBudgetStopsEverythingButTheFooter) {
    ko_init_gl();
    size_t before = log_text().size();
    // The budget is cut only after ko_init_gl, so the header is already in the file. The three
    // calls then try a state change, an object creation with its extra remark, and a free comment.
    ko_conf_log_gl_frames = 0;
    ko_set_viewport(0, 0, 1, 1);
    ko_create_texture();
    ko_log_gl("// destroy window");
    EXPECT_EQ(log_text().size(), before);
    // The footer is exempt because without its closing brace the header's main would never end and
    // the file would not compile.
    ko_destroy_gl();
    ko_close_gllog();  // the footer is the one text written without a flush
    std::string text = log_text();
    EXPECT_EQ(text.substr(before), "    SDL_Quit();\n}\n");
}

TEST_F(GlLogTest, WithLoggingOffNothingIsOpenedAndTheRecorderStillSeesLogLines) {
    ko_conf_log_gl_calls = false;
    ko_init_gl();
    ko_set_viewport(0, 0, 1, 1);
    // Drops whatever was recorded so far, so that the comparison at the end covers the remark, the
    // teardown and the close. Neither of the last two may add an entry.
    recorded.clear();
    ko_log_gl("// destroy audio");
    ko_destroy_gl();
    ko_close_gllog();
    struct stat st;
    EXPECT_NE(stat((scratch.path() + "/korvan_gllog.txt").c_str(), &st), 0);
    // Engine teardown tests read its comments through the recorder.
    EXPECT_EQ(recorded, (std::vector<std::string>{"// destroy audio"}));
}

TEST_F(GlLogTest, CloseIsSafeWithoutAFileAndAReopenStartsFromEmpty) {
    // Logging was asked for but no window ever initialised the layer.
    ko_close_gllog();
    ko_close_gllog();
    ko_log_gl("// exit");  // nothing open: nothing written, nothing crashes

    ko_init_gl();
    ko_set_viewport(0, 0, 11, 11);
    // Only the layer is torn down and the log is left open, so the next ko_init_gl has to cope
    // with a file from the previous round.
    ko_destroy_gl();
    ko_init_gl();  // the layer comes back (a new surface): the file starts again
    ko_set_viewport(0, 0, 22, 22);
    ko_destroy_gl();
    ko_close_gllog();
    std::string text = log_text();
    EXPECT_EQ(text.find("glViewport(0, 0, 11, 11);"), std::string::npos);
    EXPECT_NE(text.find("glViewport(0, 0, 22, 22);"), std::string::npos);
    EXPECT_EQ(text.rfind("#define SDL_MAIN_HANDLED 1\n", 0), 0u);
    // Starting at index 1 skips the header found at 0, so a second one would show that the file
    // was appended to instead of emptied.
    EXPECT_EQ(text.find("#define SDL_MAIN_HANDLED 1", 1), std::string::npos);
    // Once closed, the log takes no more lines; a late remark neither reopens the file nor changes
    // it.
    ko_log_gl("// after close");
    EXPECT_EQ(log_text(), text);
}

TEST_F(GlLogTest, AnUnwritableLogEndsTheProcess) {
    // A directory in the file's place: no user can open it for writing.
    ASSERT_EQ(mkdir((scratch.path() + "/korvan_gllog.txt").c_str(), 0755), 0);
    // ko_init_gl is expected to end the process, so EXPECT_EXIT runs it in a child and checks the
    // exit code and the message on standard error. The test process itself never initialises the
    // layer.
    EXPECT_EXIT(ko_init_gl(), ::testing::ExitedWithCode(1), "ERROR: unable to open korvan_gllog.txt for writing");
}
