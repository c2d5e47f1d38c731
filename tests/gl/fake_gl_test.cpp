// The OpenGL implementation against the recording fake: conversions, the context
// check, error-check placement, counters and compile-log parsing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>

#include "gl_fake.h"
#include "gl_support.h"
#include "ko_config.h"
#include "ko_gl.h"
#include "ko_logging.h"

// Smallest ES-style shader pair that the translator accepts. Tests that must get past translation
// and reach the fake driver compile these instead of a source of their own.
static const char *valid_vertex = "attribute vec2 vert;\nvoid main() {\n  gl_Position = vec4(vert, 0.0, 1.0);\n}\n";
// The leading precision line matters: the success test expects it to be gone from the translated
// text, and the ANGLE test expects the text to arrive with it still in place.
static const char *valid_fragment =
    "precision mediump float;\nuniform vec4 color;\nvoid main() {\n  gl_FragColor = color;\n}\n";

// ---------------------------------------------------------------------------------
// Conversions

struct conversion_case {
    // Label for failure messages, but also compared with "ko_buffer_usage" below to leave out the
    // value -1, so changing that one string changes which values are tried.
    const char *enumeration;
    std::function<void(int)> call;  // passes the engine value
    // Name as the fake records it, without the "gl" prefix. A wrong name finds no calls and stops
    // the test at the emptiness check.
    const char *gl_function;
    // Counted from zero in the GL call's own argument order, which can differ from the order of
    // the engine function's parameters.
    size_t arg;  // which argument carries the converted value
    // Its length also sets the range tried: with n entries the loop passes 0 to n, and n itself,
    // having no entry, must convert to 0.
    std::vector<unsigned> expected;  // GL value of engine value 0, 1, ...
};

// Runs each row's engine call with the values of its table and with values outside it, then
// compares one argument of the last matching GL call the fake recorded. In two rows the value just
// past the table is swapped: the separate renderbuffer formats send 3 in place of 2, and the
// attachments send 4 in place of 3. The combined depth-stencil forms have a test of their own
// further down.
TEST_F(GlFakeTest, EveryEnumerationConvertsByItsTableAndOutOfRangeGivesZero) {
    // Must come first: before initialisation the layer refuses calls, so nothing would be recorded
    // and the first row would already fail.
    ko_init_gl();
    // Static, so the lambdas can use it without a capture. The uploads here read at most four
    // bytes of it: a 4-byte buffer or a single pixel.
    static char pixels[64];
    const std::vector<conversion_case> cases = {
        {"ko_blend_equation", [](int v) { ko_set_blend_equation((ko_blend_equation)v, (ko_blend_equation)v); },
         "BlendEquation", 0, {0x8006, 0x800A, 0x800B}},
        {"ko_blend_sfactor",
         [](int v) {
             // The value goes into both the colour and the alpha half. With differing halves the
             // layer would send BlendFuncSeparate, and the lookup for "BlendFunc" would find
             // nothing.
             ko_set_blend_func((ko_blend_sfactor)v, KO_BLEND_DFACTOR_ZERO, (ko_blend_sfactor)v, KO_BLEND_DFACTOR_ZERO);
         },
         "BlendFunc", 0,
         {0, 1, 0x0300, 0x0301, 0x0306, 0x0307, 0x0302, 0x0303, 0x0304, 0x0305, 0x8001, 0x8002, 0x8003, 0x8004,
          0x0308}},
        {"ko_blend_dfactor",
         [](int v) {
             // Again both halves are equal to get the two-argument BlendFunc. The destination
             // factor is its second argument, hence index 1 in this row.
             ko_set_blend_func(KO_BLEND_SFACTOR_ONE, (ko_blend_dfactor)v, KO_BLEND_SFACTOR_ONE, (ko_blend_dfactor)v);
         },
         "BlendFunc", 1,
         {0, 1, 0x0300, 0x0301, 0x0306, 0x0307, 0x0302, 0x0303, 0x0304, 0x0305, 0x8001, 0x8002, 0x8003, 0x8004}},
        {"ko_depth_func", [](int v) { ko_set_depth_func((ko_depth_func)v); }, "DepthFunc", 0,
         {0x0200, 0x0207, 0x0202, 0x0205, 0x0201, 0x0203, 0x0204, 0x0206}},
        {"ko_stencil_func", [](int v) { ko_set_stencil_func(0, 0xFF, (ko_stencil_func)v, (ko_stencil_func)v); },
         "StencilFuncSeparate", 1, {0x0200, 0x0207, 0x0202, 0x0205, 0x0201, 0x0203, 0x0204, 0x0206}},
        {"ko_stencil_op",
         [](int v) {
             // One value fills all three operation parameters, but index 3 compares just the last
             // of them, as index 0 is the face.
             ko_set_stencil_op(KO_STENCIL_FACE_FRONT, (ko_stencil_op)v, (ko_stencil_op)v, (ko_stencil_op)v);
         },
         "StencilOpSeparate", 3, {0x1E00, 0, 0x1E01, 0x1E02, 0x1E03, 0x150A, 0x8507, 0x8508}},
        {"ko_stencil_face_side",
         [](int v) {
             // The operations are held fixed here, so the face at index 0 is the one argument that
             // changes with the value.
             ko_set_stencil_op((ko_stencil_face_side)v, KO_STENCIL_OP_KEEP, KO_STENCIL_OP_KEEP, KO_STENCIL_OP_KEEP);
         },
         "StencilOpSeparate", 0, {0x0404, 0x0405}},
        {"ko_cull_face_side", [](int v) { ko_set_cull_face_side((ko_cull_face_side)v); }, "CullFace", 0,
         {0x0404, 0x0405}},
        {"ko_face_winding", [](int v) { ko_set_front_face_winding((ko_face_winding)v); }, "FrontFace", 0,
         {0x0900, 0x0901}},
        // the array buffer is bound when something needs it: here the upload
        {"ko_buffer_target",
         [](int v) {
             // Buffer name 7 is arbitrary; the target is what this row checks.
             ko_bind_buffer((ko_buffer_target)v, 7);
             ko_set_buffer_data((ko_buffer_target)v, 4, pixels, KO_BUFFER_USAGE_STATIC);
         },
         "BindBuffer", 0,
         {0x8892, 0x8893}},
        {"ko_buffer_usage", [](int v) { ko_set_buffer_data(KO_ARRAY_BUFFER, 4, pixels, (ko_buffer_usage)v); },
         "BufferData", 3, {0x88E0, 0x88E4, 0x88E8}},
        {"ko_shader_type", [](int v) { ko_create_shader((ko_shader_type)v); }, "CreateShader", 0, {0x8B31, 0x8B30}},
        {"ko_attribute_client_type",
         // a new offset each time: a pointer equal to the last one sent is skipped
         [](int v) { ko_set_attribute_pointer(1, 2, (ko_attribute_client_type)v, false, 8, (v + 2) * 4); },
         "VertexAttribPointer", 2, {0x1400, 0x1402, 0x1401, 0x1403, 0x1406}},
        {"ko_texture_bind_target", [](int v) { ko_bind_texture((ko_texture_bind_target)v, 3); }, "BindTexture", 0,
         {0x0DE1, 0x8513}},
        {"ko_texture_copy_target",
         [](int v) {
             ko_set_texture_image_2d((ko_texture_copy_target)v, 0, KO_TEXTURE_FORMAT_RGBA, 1, 1,
                                     KO_TEXTURE_TYPE_UNSIGNED_BYTE, pixels);
         },
         "TexImage2D", 0, {0x0DE1, 0x8515, 0x8516, 0x8517, 0x8518, 0x8519, 0x851A}},
        {"ko_texture_format (pixel format)",
         [](int v) {
             // TexImage2D takes two formats: the internal one at index 2 and the pixel format at
             // index 6. This row checks the second, and the next row checks the pixel type at
             // index 7.
             ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, (ko_texture_format)v, 1, 1, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                                     pixels);
         },
         "TexImage2D", 6, {0x1906, 0x1909, 0x190A, 0x1907, 0x1908}},
        {"ko_texture_type",
         [](int v) {
             ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 1, 1, (ko_texture_type)v, pixels);
         },
         "TexImage2D", 7, {0x1401, 0x8363, 0x8033, 0x8034}},
        {"ko_texture_min_filter",
         [](int v) { ko_set_texture_min_filter(KO_TEXTURE_TARGET_2D, (ko_texture_min_filter)v); }, "TexParameteri", 2,
         {0x2600, 0x2601, 0x2700, 0x2701, 0x2702, 0x2703}},
        {"ko_texture_mag_filter",
         [](int v) { ko_set_texture_mag_filter(KO_TEXTURE_TARGET_2D, (ko_texture_mag_filter)v); }, "TexParameteri", 2,
         {0x2600, 0x2601}},
        {"ko_renderbuffer_format (separate storage)",
         [](int v) { ko_set_renderbuffer_storage((ko_renderbuffer_format)(v == 2 ? 3 : v), 4, 4); },
         "RenderbufferStorage", 1, {0x81A6, 0x8D48}},
        {"ko_framebuffer_attachment",
         [](int v) { ko_set_framebuffer_renderbuffer((ko_framebuffer_attachment)(v == 3 ? 4 : v), 5); },
         "FramebufferRenderbuffer", 1, {0x8CE0, 0x8D00, 0x8D20}},
        {"ko_draw_mode", [](int v) { ko_draw_arrays((ko_draw_mode)v, 0, 3); }, "DrawArrays", 0, {0, 1, 3, 2, 4, 5, 6}},
        {"ko_element_index_type", [](int v) { ko_draw_elements(KO_DRAW_TRIANGLES, 3, (ko_element_index_type)v, 0); },
         "DrawElements", 2, {0x1403, 0x1405}},
    };
    for (const auto &c : cases) {
        std::vector<int> values;
        // The bound is inclusive on purpose. A table of three entries gives 0, 1, 2 and 3, and the
        // 3 tests the upper edge of the conversion.
        for (int v = 0; v <= (int)c.expected.size(); v++) values.push_back(v);
        // ko_buffer_usage (from the buffer module) has no fixed underlying type, so
        // only the values its range holds are passed.
        if (std::string(c.enumeration) != "ko_buffer_usage") values.push_back(-1);
        for (int v : values) {
            // Emptied for each value, so the last recorded call cannot be left over from the value
            // before.
            gl_fake.calls.clear();
            c.call(v);
            std::vector<gl_call> calls = gl_fake_calls(c.gl_function);
            // An assertion that ends the test, because calling back() on an empty vector below
            // would be undefined.
            ASSERT_FALSE(calls.empty()) << c.enumeration << " " << v;
            // The sign is tested before the cast to an index. For the three-entry blend equation
            // table, value 2 wants 0x800B, while 3 and -1 both want 0.
            unsigned want = v >= 0 && v < (int)c.expected.size() ? c.expected[v] : 0;
            // The last matching call is taken, since one engine call may send several. at() throws
            // if the call has too few arguments, where plain indexing would read past the end.
            const std::string &got = calls.back().args.at(c.arg);
            // unsigned parameters print in hex, int ones (glTexParameteri) in decimal
            EXPECT_TRUE(got == hx(want) || got == std::to_string(want))
                << c.enumeration << " value " << v << ": " << got << " != " << hx(want);
        }
    }
    // Texture wrap converts both directions, one call each.
    gl_fake.calls.clear();
    // The two directions get different modes, so a swap between them would show in the recorded
    // values.
    ko_set_texture_wrap(KO_TEXTURE_TARGET_CUBE_MAP, KO_WRAP_MIRRORED_REPEAT, KO_WRAP_REPEAT);
    std::vector<gl_call> wrap = gl_fake_calls("TexParameteri");
    // Stops here unless there are exactly two calls, as both are indexed next.
    ASSERT_EQ(wrap.size(), 2u);
    EXPECT_EQ(wrap[0].text(), "TexParameteri(0x8513, 0x2802, 33648)");  // GL_MIRRORED_REPEAT
    EXPECT_EQ(wrap[1].text(), "TexParameteri(0x8513, 0x2803, 10497)");  // GL_REPEAT
    gl_fake.calls.clear();
    // Wrap value 3 is out of range. The second direction must become 0 while the first still
    // converts, so one bad mode does not spoil the other.
    ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_CLAMP_TO_EDGE, (ko_texture_wrap)3);
    wrap = gl_fake_calls("TexParameteri");
    // The value is an int parameter, which the fake prints in decimal, so 0x812F is compared as
    // the text "33071".
    EXPECT_EQ(wrap[0].args[2], std::to_string(0x812F));
    EXPECT_EQ(wrap[1].args[2], "0");
}

// Pins down when the layer may use the short GL form. Colour and alpha settings are compared after
// conversion, and the four-argument call is kept for halves that really differ.
TEST_F(GlFakeTest, BlendCallsCollapseOnlyWhenBothHalvesAgree) {
    ko_init_gl();
    gl_fake.calls.clear();
    ko_set_blend_func(KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA, KO_BLEND_SFACTOR_SRC_ALPHA,
                      KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA);
    // The colour half is the same as in the call before, but the alpha half differs, so all four
    // factors have to be sent.
    ko_set_blend_func(KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA, KO_BLEND_SFACTOR_ONE,
                      KO_BLEND_DFACTOR_ZERO);
    // The same rule for equations: differing halves need BlendEquationSeparate, and the equal pair
    // on the next line collapses to one argument.
    ko_set_blend_equation(KO_BLEND_ADD, KO_BLEND_SUBTRACT);
    ko_set_blend_equation(KO_BLEND_SUBTRACT, KO_BLEND_SUBTRACT);
    // Both out-of-range factors convert to 0 and so agree.
    ko_set_blend_func((ko_blend_sfactor)15, KO_BLEND_DFACTOR_ONE, KO_BLEND_SFACTOR_ZERO, KO_BLEND_DFACTOR_ONE);
    std::vector<std::string> texts;
    // The texts of all recorded calls are kept in order, so an additional call or a changed order
    // fails the comparison as well.
    for (const auto &c : gl_fake.calls) texts.push_back(c.text());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "BlendFunc(0x302, 0x303)",
                         "BlendFuncSeparate(0x302, 0x303, 0x1, 0x0)",
                         "BlendEquationSeparate(0x8006, 0x800A)",
                         "BlendEquation(0x800A)",
                         "BlendFunc(0x0, 0x1)",
                     }));
}

// Feeds made-up attributes and uniforms to the fake and reads them back through the layer. It
// covers the mapping from GL types to engine types, the array size, the location, and the limit on
// the name's length.
TEST_F(GlFakeTest, IntrospectionMapsTypesBackAndPassesMissingLocationsAsAllBits) {
    ko_init_gl();
    const unsigned attribute_types[] = {0x1406, 0x8B50, 0x8B51, 0x8B52, 0x8B5A, 0x8B5B, 0x8B5C, 0x1404, 0x8B5E};
    // Runs parallel to the array above. The last two types share the result 7, so the mapping back
    // is not one to one.
    const int attribute_expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 7};
    for (size_t i = 0; i < sizeof(attribute_types) / sizeof(attribute_types[0]); i++)
        gl_fake.attributes.push_back({"a" + std::to_string(i), 1, attribute_types[i], (int)i});
    // Nineteen types: the first seventeen map to their own index, and the last two both map to 17.
    const unsigned uniform_types[] = {0x1406, 0x8B50, 0x8B51, 0x8B52, 0x1404, 0x8B53, 0x8B54, 0x8B55, 0x8B56, 0x8B57,
                                      0x8B58, 0x8B59, 0x8B5A, 0x8B5B, 0x8B5C, 0x8B5E, 0x8B60, 0x8B5F, 0x8B65};
    for (size_t i = 0; i < sizeof(uniform_types) / sizeof(uniform_types[0]); i++)
        gl_fake.uniforms.push_back({"u" + std::to_string(i), 3, uniform_types[i], 10 + (int)i});
    // The twentieth entry has location -1, which is how GL says that a name has no location.
    gl_fake.uniforms.push_back({"unused", 1, 0x1406, -1});

    // The 9 passed in is a program name. The 9 expected is the number of attributes set up above;
    // the two are unrelated.
    ASSERT_EQ(ko_get_program_active_attributes(9), 9);
    for (unsigned i = 0; i < 9; i++) {
        char *name = nullptr;
        ko_attribute_var_type type;
        int size = 0;
        unsigned loc = 0;
        ko_get_active_attribute(9, i, &name, &type, &size, &loc);
        // Checked with an assertion because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), "a" + std::to_string(i));
        EXPECT_EQ((int)type, attribute_expected[i]) << i;
        EXPECT_EQ(size, 1);
        EXPECT_EQ(loc, i);
        // The name is handed over as a heap copy that the caller must free, here once in each
        // round.
        free(name);
    }
    // Nineteen typed uniforms and the one without a location make 20.
    ASSERT_EQ(ko_get_program_active_uniforms(9), 20);
    for (unsigned i = 0; i < 20; i++) {
        char *name = nullptr;
        ko_uniform_var_type type;
        int size = 0;
        unsigned loc = 0;
        ko_get_active_uniform(9, i, &name, &type, &size, &loc);
        // Index 5 wants 5, indexes 17 and 18 want 17, and index 19, which reuses the first type in
        // the list, wants 0.
        int want = i < 17 ? (int)i : i < 19 ? 17 : 0;
        EXPECT_EQ((int)type, want) << name;
        // The typed uniforms were given size 3 and the last one size 1, so a size copied from the
        // wrong entry would show.
        EXPECT_EQ(size, i < 19 ? 3 : 1);
        // The location is returned as unsigned, so -1 arrives with all its bits set and has to be
        // compared in that form.
        if (i == 19)
            EXPECT_EQ(loc, 0xFFFFFFFFu);
        else
            EXPECT_EQ(loc, 10 + i);
        free(name);
    }
    // The name buffer is 100 bytes: a longer name comes back as its first 99.
    gl_fake.uniforms = {{std::string(150, 'n'), 1, 0x1406, 2}};
    char *name = nullptr;
    ko_uniform_var_type type;
    int size;
    unsigned loc;
    ko_get_active_uniform(9, 0, &name, &type, &size, &loc);
    EXPECT_EQ(std::string(name), std::string(99, 'n'));
    free(name);
    // The third argument is the buffer size given to GL. Checking it shows that the driver itself
    // is told the limit, so the cut is not made afterwards.
    EXPECT_EQ(gl_fake_calls("GetActiveUniform").back().args[2], "100");
}

// Sets the fake's answer for each case and reads it through the layer. Four codes have an engine
// status of their own; the others tried, 0 included, come back as unknown.
TEST_F(GlFakeTest, FramebufferStatusMapsBackAndUnknownAnswersGiveFive) {
    ko_init_gl();
    const struct {
        unsigned gl;
        ko_framebuffer_status expected;
    } cases[] = {
        {0x8CD5, KO_FRAMEBUFFER_COMPLETE},
        {0x8CD6, KO_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
        {0x8CD7, KO_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT},
        {0x8CDD, KO_FRAMEBUFFER_UNSUPPORTED},
        {0x8CD9, KO_FRAMEBUFFER_STATUS_UNKNOWN},  // incomplete dimensions: a GLES answer only
        {0x8CDB, KO_FRAMEBUFFER_STATUS_UNKNOWN},
        {0, KO_FRAMEBUFFER_STATUS_UNKNOWN},
    };
    for (const auto &c : cases) {
        gl_fake.framebuffer_status = c.gl;
        EXPECT_EQ(ko_check_framebuffer_status(), c.expected) << hx(c.gl);
    }
}

// Plain TEST without the fixture: these size functions work from their arguments and need neither
// the fake nor an initialised layer.
TEST(GlSizes, ClientTypeAndPixelSizes) {
    // Bytes per component for client types 0 to 4. The final 0 belongs to index 5, which is past
    // the last type, and -1 below must give 0 too.
    const int client[] = {1, 2, 1, 2, 4, 0};
    for (int t = 0; t < 6; t++) EXPECT_EQ(ko_attribute_client_type_size((ko_attribute_client_type)t), client[t]) << t;
    EXPECT_EQ(ko_attribute_client_type_size((ko_attribute_client_type)-1), 0);
    // Bytes per pixel with one byte per component. Format 5 has a size here, although the
    // conversion test expects it to have no GL pixel format.
    const int bytes8[] = {1, 1, 2, 3, 4, 2};
    for (int f = 0; f < 6; f++)
        EXPECT_EQ(ko_compute_pixel_size((ko_texture_format)f, KO_TEXTURE_TYPE_UNSIGNED_BYTE), bytes8[f]) << f;
    // Types 1 to 3 pack a whole pixel into 16 bits, so the size is 2 whatever the format is.
    for (int t = 1; t <= 3; t++)
        for (int f = 0; f < 5; f++) EXPECT_EQ(ko_compute_pixel_size((ko_texture_format)f, (ko_texture_type)t), 2);
    EXPECT_EQ(ko_compute_pixel_size(KO_TEXTURE_FORMAT_RGB, KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5), 2);
    // Type 4 is past the last one and gives 0, even with a valid format.
    EXPECT_EQ(ko_compute_pixel_size(KO_TEXTURE_FORMAT_RGBA, (ko_texture_type)4), 0);
}

// ---------------------------------------------------------------------------------
// The context check

TEST_F(GlFakeTest, WithoutContextEveryOperationDoesNothingAndReportsOncePerOperation) {
    float f4[16] = {0};
    int i4[4] = {0};
    char *s = nullptr;
    ko_attribute_var_type at;
    ko_uniform_var_type ut;
    // This size and the location below start at 7, and the name starts null, so any write by a
    // refused query can be seen at the end.
    int size = 7;
    unsigned loc = 7;
    // The names must match the operation name in the log line exactly, as they are used as keys
    // into the counts at the end of the test.
    const std::vector<std::pair<const char *, std::function<void()>>> ops = {
        {"ko_set_blend_enabled", [] { ko_set_blend_enabled(true); }},
        {"ko_set_blend_color", [] { ko_set_blend_color(1, 1, 1, 1); }},
        {"ko_set_blend_equation", [] { ko_set_blend_equation(KO_BLEND_ADD, KO_BLEND_ADD); }},
        {"ko_set_depth_test_enabled", [] { ko_set_depth_test_enabled(true); }},
        {"ko_set_depth_func", [] { ko_set_depth_func(KO_DEPTH_FUNC_LESS); }},
        {"ko_set_depth_range", [] { ko_set_depth_range(0, 1); }},
        {"ko_set_stencil_func", [] { ko_set_stencil_func(1, 0xFF, KO_STENCIL_FUNC_LESS, KO_STENCIL_FUNC_LESS); }},
        {"ko_set_scissor", [] { ko_set_scissor(0, 0, 1, 1); }},
        {"ko_set_viewport", [] { ko_set_viewport(0, 0, 1, 1); }},
        {"ko_clear_framebuffer", [] { ko_clear_framebuffer(true, true, true); }},
        {"ko_set_framebuffer_color_mask", [] { ko_set_framebuffer_color_mask(true, true, true, true); }},
        {"ko_bind_buffer", [] { ko_bind_buffer(KO_ARRAY_BUFFER, 1); }},
        {"ko_set_buffer_data", [] { ko_set_buffer_data(KO_ARRAY_BUFFER, 0, nullptr, KO_BUFFER_USAGE_STATIC); }},
        {"ko_use_program", [] { ko_use_program(1); }},
        {"ko_set_uniform4f", [&] { ko_set_uniform4f(0, f4); }},
        {"ko_set_uniform2i", [&] { ko_set_uniform2i(0, i4); }},
        {"ko_set_uniform_mat4", [&] { ko_set_uniform_mat4(0, f4); }},
        {"ko_set_attribute_pointer", [] { ko_set_attribute_pointer(0, 2, KO_ATTRIBUTE_FLOAT, false, 0, 0); }},
        {"ko_get_active_attribute", [&] { ko_get_active_attribute(1, 0, &s, &at, &size, &loc); }},
        {"ko_get_active_uniform", [&] { ko_get_active_uniform(1, 0, &s, &ut, &size, &loc); }},
        {"ko_set_active_texture_unit", [] { ko_set_active_texture_unit(0); }},
        {"ko_set_texture_wrap", [] { ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_REPEAT, KO_WRAP_REPEAT); }},
        {"ko_read_pixels", [&] { ko_read_pixels(0, 0, 1, 1, f4); }},
        {"ko_draw_arrays", [] { ko_draw_arrays(KO_DRAW_TRIANGLES, 0, 3); }},
        {"ko_draw_elements", [] { ko_draw_elements(KO_DRAW_TRIANGLES, 3, KO_ELEMENT_INDEX_16, 0); }},
    };
    // The whole list runs twice, so other operations come between the two calls of the same one. A
    // filter that only compared with the previous log line would not pass.
    for (int round = 0; round < 2; round++)
        for (const auto &op : ops) op.second();
    // Functions that return something must give a harmless value when refused: name 0, false, a
    // count of 0, a null log or the unknown status.
    EXPECT_EQ(ko_create_buffer_object(), 0u);
    EXPECT_EQ(ko_create_program(), 0u);
    EXPECT_EQ(ko_create_shader(KO_VERTEX_SHADER), 0u);
    EXPECT_EQ(ko_create_texture(), 0u);
    EXPECT_EQ(ko_create_renderbuffer(), 0u);
    EXPECT_EQ(ko_create_framebuffer(), 0u);
    EXPECT_FALSE(ko_link_program(1));
    EXPECT_FALSE(ko_validate_program(1));
    EXPECT_EQ(ko_get_program_info_log(1), nullptr);
    EXPECT_EQ(ko_get_program_active_attributes(1), 0);
    EXPECT_EQ(ko_get_program_active_uniforms(1), 0);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_STATUS_UNKNOWN);
    EXPECT_EQ(s, nullptr);  // introspection outputs untouched
    EXPECT_EQ(size, 7);
    EXPECT_EQ(loc, 7u);
    // The streamed message is evaluated only if the check fails, so calls[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(gl_fake.calls.empty()) << gl_fake.calls[0].text();
    // Refused calls must not be counted either, or the frame figures would include draws that GL
    // never received.
    EXPECT_EQ(ko_frame_draw_calls, 0);
    EXPECT_EQ(ko_frame_use_program_calls, 0);

    // Each operation is named once, however often it was called.
    const std::regex pattern("ko_gl\\.cpp:[0-9]+: attempt to call ([a-z0-9_]+) without a valid gl context");
    // Counts log lines by operation. Looking up a name that was never logged yields 0, so a
    // missing report fails the comparison just as a repeated one does.
    std::map<std::string, int> seen;
    for (const auto &line : gl_test_log) {
        std::smatch m;
        // Every log line must match, with the source line number left open, so moving code around
        // in ko_gl.cpp does not break the test.
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        seen[m[1]]++;
    }
    for (const auto &op : ops) EXPECT_EQ(seen[op.first], 1) << op.first;
    EXPECT_EQ(seen["ko_create_framebuffer"], 1);
    EXPECT_EQ(seen["ko_check_framebuffer_status"], 1);
}

// Compiling has its own way of reporting a missing context: the message goes to the caller's
// output and nothing is logged, unlike the operations in the test above.
TEST_F(GlFakeTest, CompileWithoutContextFailsWithItsOwnMessageOnly) {
    // Starts non-null, and the line number below starts at 0, so the test can tell that a failed
    // compile really resets both.
    char *msg = nullptr, *line_str = (char *)"x";
    int line = 0;
    EXPECT_FALSE(ko_compile_shader(1, KO_VERTEX_SHADER, valid_vertex, &msg, &line, &line_str));
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, "gl not initialized");
    EXPECT_EQ(line, -1);
    EXPECT_EQ(line_str, nullptr);
    free(msg);
    EXPECT_TRUE(gl_test_log.empty());
    EXPECT_TRUE(gl_fake.calls.empty());
}

// After teardown the layer must behave as it did before initialisation: no GL call gets through,
// and two refused calls leave a single log line.
TEST_F(GlFakeTest, AfterDestroyTheLayerRefusesCallsAgain) {
    ko_init_gl();
    EXPECT_TRUE(ko_gl_is_initialized());
    // The fake's record is emptied after this, so calls made by the teardown itself do not count
    // against the check below.
    ko_destroy_gl();
    EXPECT_FALSE(ko_gl_is_initialized());
    gl_fake.calls.clear();
    ko_set_viewport(0, 0, 2, 2);
    ko_set_viewport(0, 0, 2, 2);
    EXPECT_TRUE(gl_fake.calls.empty());
    ASSERT_EQ(gl_test_log.size(), 1u);
    EXPECT_NE(gl_test_log[0].find("attempt to call ko_set_viewport without a valid gl context"), std::string::npos);
    ko_destroy_gl();  // a second teardown does nothing
    EXPECT_FALSE(ko_gl_is_initialized());
}

TEST_F(GlFakeTest, SecondInitLogsEveryTimeAndChangesNothing) {
    ko_init_gl();
    int units = ko_max_combined_texture_image_units;
    gl_fake.calls.clear();
    // Changes what the fake would answer for the first limit. If a second init read the limits
    // again, the stored value would become 99.
    gl_fake.integers[0x8B4D] = 99;
    ko_init_gl();
    ko_init_gl();
    EXPECT_TRUE(gl_fake.calls.empty());
    EXPECT_EQ(ko_max_combined_texture_image_units, units);
    // The same text appears twice, so this message is logged on each call and does not follow the
    // once-only rule of the refused operations.
    EXPECT_EQ(gl_test_log, (std::vector<std::string>{"INTERNAL ERROR: gl already initialized",
                                                     "INTERNAL ERROR: gl already initialized"}));
}

// ---------------------------------------------------------------------------------
// Initialisation, error checks and counters

TEST_F(GlFakeTest, InitReadsDesktopLimitsAndResetsStateInOrder) {
    // The whole start-up sequence is compared in order: ten limits, two strings, then the state
    // reset. A step added to or moved within ko_init_gl has to be changed here as well.
    ko_init_gl();
    std::vector<std::string> texts;
    // Cuts the output pointer, which differs between runs: "GetIntegerv(0x8B4D, @...)" becomes
    // "GetIntegerv(0x8B4D". Without a pointer find() gives npos, and substr then keeps the whole
    // text.
    for (const auto &c : gl_fake.calls) texts.push_back(c.text().substr(0, c.text().find(", @")));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "GetIntegerv(0x8B4D", "GetIntegerv(0x851C", "GetIntegerv(0x8B49", "GetIntegerv(0x84E8",
                         "GetIntegerv(0x8872", "GetIntegerv(0xD33",  "GetIntegerv(0x8B4B", "GetIntegerv(0x8869",
                         "GetIntegerv(0x8B4C", "GetIntegerv(0x8B4A", "GetString(0x1F02)", "GetString(0x1F03)",
                         "PixelStorei(0xD05, 1)", "PixelStorei(0xCF5, 1)", "Hint(0x8192, 0x1102)",
                         "Disable(0xB71)", "DepthFunc(0x207)", "Disable(0xB44)", "FrontFace(0x901)",
                         "CullFace(0x405)", "Disable(0xBE2)", "BlendEquation(0x8006)", "BlendFunc(0x302, 0x303)",
                         "BlendColor(1, 1, 1, 1)", "Enable(0x8861)", "Enable(0x8642)",
                     }));
    // The limits are checked after the calls because some are converted: where desktop GL counts
    // single components, the engine keeps vectors of four.
    EXPECT_EQ(ko_max_combined_texture_image_units, 32);
    EXPECT_EQ(ko_max_cube_map_texture_size, 2048);
    EXPECT_EQ(ko_max_fragment_uniform_vectors, 256);  // 1024 components / 4
    EXPECT_EQ(ko_max_renderbuffer_size, 4096);
    EXPECT_EQ(ko_max_texture_image_units, 16);
    EXPECT_EQ(ko_max_texture_size, 8192);
    EXPECT_EQ(ko_max_varying_vectors, 15);  // 60 floats / 4
    EXPECT_EQ(ko_max_vertex_attribs, 16);
    EXPECT_EQ(ko_max_vertex_texture_image_units, 8);
    EXPECT_EQ(ko_max_vertex_uniform_vectors, 512);
}

TEST_F(GlFakeTest, GlesContextReadsVectorCountsAndSkipsPointSprites) {
    // Has to be set before ko_init_gl, which picks the set of limits to ask for while it runs.
    ko_conf_d3dangle = true;
    ko_init_gl();
    std::vector<std::string> names = gl_fake_call_names();
    std::vector<gl_call> limits = gl_fake_calls("GetIntegerv");
    ASSERT_EQ(limits.size(), 10u);
    // Positions 2, 6 and 9 are where the two query lists differ. On desktop GL the same positions
    // hold 0x8B49, 0x8B4B and 0x8B4A.
    EXPECT_EQ(limits[2].args[0], "0x8DFD");
    EXPECT_EQ(limits[6].args[0], "0x8DFC");
    EXPECT_EQ(limits[9].args[0], "0x8DFB");
    // These answers are already counted in vectors, so they are stored as they come, without the
    // division by 4 used on desktop GL.
    EXPECT_EQ(ko_max_fragment_uniform_vectors, 224);
    EXPECT_EQ(ko_max_varying_vectors, 14);
    EXPECT_EQ(ko_max_vertex_uniform_vectors, 500);
    // The two Enable calls that end the desktop start-up must both be missing here.
    EXPECT_TRUE(gl_fake_calls("Enable").empty());
}

// The calls between consecutive error checks, with checks on.
static std::vector<std::string> names_with_checks(const std::function<void()> &op) {
    // Empties the record first, so the names returned belong to this one operation.
    gl_fake.calls.clear();
    op();
    return gl_fake_call_names();
}

// With checks on, the fake records GetError like any other call, so the list of names shows
// exactly where each check stands. Some operations check after each GL call, some once after a
// group, and some not at all.
TEST_F(GlFakeTest, ErrorChecksStandWhereTheOperationSays) {
    ko_conf_check_gl_errors = true;
    ko_init_gl();
    // Init checks once up front, after each limit and after each reset step, but
    // not after the point-sprite switches.
    {
        std::vector<std::string> n;
        // Needed before the second init: on a layer that is already initialised, ko_init_gl logs
        // an error and makes no GL calls.
        ko_destroy_gl();
        gl_fake.calls.clear();
        ko_init_gl();
        n = gl_fake_call_names();
        ASSERT_GE(n.size(), 3u);
        EXPECT_EQ(n[0], "GetError");
        // Index 0 is the check made up front, so limit i sits at 1 + 2i with its check right after
        // it: the first pair at 1 and 2, the tenth at 19 and 20.
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(n[1 + 2 * i], "GetIntegerv");
            EXPECT_EQ(n[2 + 2 * i], "GetError");
        }
        std::vector<std::string> tail(n.end() - 4, n.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"BlendColor", "GetError", "Enable", "Enable"}));
        // Adds up to 23: one up front, ten for the limits, three for the pixel-store and hint
        // calls, and nine from the first Disable to BlendColor. The two GetString calls and the
        // last two Enable calls have none.
        EXPECT_EQ(std::count(n.begin(), n.end(), "GetError"), 1 + 10 + 3 + 9);
    }
    // One attribute here and one uniform below give the introspection calls at index 0 something
    // to describe.
    gl_fake.attributes = {{"vert", 1, 0x8B50, 0}};
    gl_fake.uniforms = {{"MV", 1, 0x8B5C, 1}};
    char *s = nullptr, *line_str = nullptr;
    ko_attribute_var_type at;
    ko_uniform_var_type ut;
    int size, line;
    unsigned loc;
    typedef std::vector<std::string> names;
    // Front and back are set as a pair and share one check, whereas the two texture wrap calls
    // below are checked one by one.
    EXPECT_EQ(names_with_checks([] { ko_set_stencil_func(1, 2, KO_STENCIL_FUNC_LESS, KO_STENCIL_FUNC_EQUAL); }),
              (names{"StencilFuncSeparate", "StencilFuncSeparate", "GetError"}));
    EXPECT_EQ(names_with_checks([] { ko_set_texture_wrap(KO_TEXTURE_TARGET_2D, KO_WRAP_REPEAT, KO_WRAP_REPEAT); }),
              (names{"TexParameteri", "GetError", "TexParameteri", "GetError"}));
    // The link status is read before the check, so a single GetError covers both calls.
    EXPECT_EQ(names_with_checks([] { ko_link_program(3); }), (names{"LinkProgram", "GetProgramiv", "GetError"}));
    // The source upload has a check of its own. The compile and the reading of its status share
    // the second one.
    EXPECT_EQ(names_with_checks([&] {
                  EXPECT_TRUE(ko_compile_shader(4, KO_VERTEX_SHADER, valid_vertex, &s, &line, &line_str));
              }),
              (names{"ShaderSource", "GetError", "CompileShader", "GetShaderiv", "GetError"}));
    EXPECT_EQ(names_with_checks([&] {
                  ko_get_active_attribute(3, 0, &s, &at, &size, &loc);
                  // The name is freed inside the lambda because each call hands over a new copy.
                  // GetError is also expected after the location lookup, not just after the first
                  // query.
                  free(s);
              }),
              (names{"GetActiveAttrib", "GetError", "GetAttribLocation", "GetError"}));
    EXPECT_EQ(names_with_checks([&] {
                  ko_get_active_uniform(3, 0, &s, &ut, &size, &loc);
                  free(s);
              }),
              (names{"GetActiveUniform", "GetError", "GetUniformLocation", "GetError"}));
    // Reading the info log, validating a program and asking for the framebuffer status make no
    // error check, even with checks switched on.
    EXPECT_EQ(names_with_checks([] { free(ko_get_program_info_log(3)); }), (names{"GetProgramiv"}));
    EXPECT_EQ(names_with_checks([] { ko_validate_program(3); }), (names{"ValidateProgram", "GetProgramiv"}));
    EXPECT_EQ(names_with_checks([] { ko_check_framebuffer_status(); }), (names{"CheckFramebufferStatus"}));
    EXPECT_EQ(names_with_checks([] { ko_set_viewport(0, 0, 4, 4); }), (names{"Viewport", "GetError"}));
    EXPECT_EQ(names_with_checks([] { ko_create_texture(); }), (names{"GenTextures", "GetError"}));

    // With checks off glGetError is never called.
    ko_conf_check_gl_errors = false;
    EXPECT_EQ(names_with_checks([] { ko_set_stencil_func(1, 2, KO_STENCIL_FUNC_LESS, KO_STENCIL_FUNC_EQUAL); }),
              (names{"StencilFuncSeparate", "StencilFuncSeparate"}));
    EXPECT_EQ(names_with_checks([] { ko_draw_arrays(KO_DRAW_POINTS, 0, 1); }), (names{"DrawArrays"}));
    EXPECT_TRUE(gl_test_log.empty());
}

TEST_F(GlFakeTest, ErrorsAreLoggedOnceByNameAndNeverChangeResults) {
    ko_conf_check_gl_errors = true;
    ko_init_gl();
    gl_test_log.clear();
    // Each check takes one answer from this list: seven for the depth calls, one for the link, and
    // two for the attribute query. The 0 is that query's clean first check, so its error comes
    // from the location lookup.
    gl_fake.errors = {0x0500, 0x0500, 0x0501, 0x0502, 0x0505, 0x0506, 0x1234, 0x0502, 0, 0x0501};
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);  // the same text again: not repeated
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);
    ko_set_depth_func(KO_DEPTH_FUNC_LESS);
    EXPECT_TRUE(ko_link_program(3));  // an error does not turn success into failure
    // Location 5 must still be returned although the check after its lookup reports an error.
    gl_fake.attributes = {{"vert", 1, 0x8B51, 5}};
    char *name = nullptr;
    ko_attribute_var_type type;
    int size;
    unsigned loc;
    ko_get_active_attribute(3, 0, &name, &type, &size, &loc);
    EXPECT_EQ(loc, 5u);
    free(name);
    std::vector<std::string> stripped;
    const std::regex pattern("OpenGL error at ko_gl\\.cpp:[0-9]+ (.*)");
    for (const auto &l : gl_test_log) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, pattern)) << l;
        // Keeps the part after the line number: the operation's name and the error's name.
        stripped.push_back(m[1]);
    }
    // Ten answers give eight lines: the repeated first error and the 0 are not logged. The last
    // line names the helper that looks up the location, not the public function.
    EXPECT_EQ(stripped, (std::vector<std::string>{
                            "ko_set_depth_func: INVALID_ENUM",
                            "ko_set_depth_func: INVALID_VALUE",
                            "ko_set_depth_func: INVALID_OPERATION",
                            "ko_set_depth_func: OUT_OF_MEMORY",
                            "ko_set_depth_func: INVALID_FRAMEBUFFER_OPERATION",
                            "ko_set_depth_func: UNKNOWN",
                            "ko_link_program: INVALID_OPERATION",
                            "get_attribute_location: INVALID_VALUE",
                        }));
}

TEST_F(GlFakeTest, StateResetErrorsReportAsResetGl) {
    // Set before init, as the checks inside ko_init_gl are what this test is about.
    ko_conf_check_gl_errors = true;
    // pending error from the host, ten clean limits, then the first pixel-store call fails
    gl_fake.errors = {0x0502, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0500};
    ko_init_gl();
    ASSERT_EQ(gl_test_log.size(), 2u);
    EXPECT_NE(gl_test_log[0].find(" ko_init_gl: INVALID_OPERATION"), std::string::npos) << gl_test_log[0];
    // The space before the name makes it match as a whole word, so a longer name that merely ends
    // in reset_gl would not pass.
    EXPECT_NE(gl_test_log[1].find(" reset_gl: INVALID_ENUM"), std::string::npos) << gl_test_log[1];
}

// The counters measure calls handed to GL, not successful ones. A draw that raises a GL error
// counts, and one refused for lack of a context does not.
TEST_F(GlFakeTest, CountersCountDrawsAndProgramSwitchesThatReachedTheApi) {
    ko_init_gl();
    ko_draw_arrays(KO_DRAW_TRIANGLES, 0, 3);
    // Follows a real draw, so the zero below shows that the reset works and not just that the
    // counter began at 0.
    ko_reset_gl_frame_stats();
    EXPECT_EQ(ko_frame_draw_calls, 0);
    ko_conf_check_gl_errors = true;
    // The first two draws each meet an error and are still counted, which gives 3 draws along with
    // the clean third.
    gl_fake.errors = {0x0502, 0x0502};
    ko_draw_arrays(KO_DRAW_TRIANGLES, 0, 3);
    ko_draw_elements(KO_DRAW_TRIANGLES, 3, KO_ELEMENT_INDEX_16, 0);
    ko_draw_arrays(KO_DRAW_LINES, 0, 2);
    ko_use_program(4);
    EXPECT_EQ(ko_frame_draw_calls, 3);
    EXPECT_EQ(ko_frame_use_program_calls, 1);
    ko_destroy_gl();
    ko_draw_arrays(KO_DRAW_TRIANGLES, 0, 3);
    ko_use_program(4);
    EXPECT_EQ(ko_frame_draw_calls, 3);  // counters keep their values and count no refused call
    EXPECT_EQ(ko_frame_use_program_calls, 1);
    // Called after the teardown: resetting the counters needs no context.
    ko_reset_gl_frame_stats();
    EXPECT_EQ(ko_frame_draw_calls, 0);
    EXPECT_EQ(ko_frame_use_program_calls, 0);
}

// ---------------------------------------------------------------------------------
// Other operations' calls

TEST_F(GlFakeTest, TextureUnitsAboveTheLimitAreRefusedWithAWarning) {
    ko_init_gl();
    gl_fake.calls.clear();
    // With a limit of 32 the units run from 0 to 31, so this is the last one accepted and the next
    // line tries the first one refused.
    ko_set_active_texture_unit(31);
    ko_set_active_texture_unit(32);
    ko_set_active_texture_unit(40);
    std::vector<gl_call> active = gl_fake_calls("ActiveTexture");
    ASSERT_EQ(active.size(), 1u);
    // The unit is added to the GL base value: 0x84C0 + 31 is 0x84DF.
    EXPECT_EQ(active[0].args[0], hx(0x84C0 + 31));
    // Units 32 and 40 are both refused but leave a single warning, so the line is not repeated on
    // every frame of a faulty program.
    EXPECT_EQ(gl_test_log, (std::vector<std::string>{"WARNING: too many active texture units (max 32)"}));
}

// A combined format or attachment is reported, yet the GL call still goes out with 0 in its place.
// Callers are expected to ask ko_gl_requires_combined_depthstencil first, which answers false
// here.
TEST_F(GlFakeTest, CombinedDepthStencilIsRefusedByThisBackend) {
    ko_init_gl();
    EXPECT_FALSE(ko_gl_requires_combined_depthstencil());
    gl_fake.calls.clear();
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24_STENCIL8, 8, 8);
    ko_set_framebuffer_renderbuffer(KO_DEPTH_STENCIL_ATTACHMENT, 3);
    // The third call leaves no third log line: the two attachment calls share one message between
    // them.
    ko_set_framebuffer_texture2d(KO_DEPTH_STENCIL_ATTACHMENT, KO_TEXTURE_COPY_2D, 4);
    std::vector<std::string> texts;
    for (const auto &c : gl_fake.calls) texts.push_back(c.text());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "RenderbufferStorage(0x8D41, 0x0, 8, 8)",
                         "FramebufferRenderbuffer(0x8D40, 0x0, 0x8D41, 0x3)",
                         "FramebufferTexture2D(0x8D40, 0x0, 0xDE1, 0x4, 0)",
                     }));
    EXPECT_EQ(gl_test_log, (std::vector<std::string>{
                               "error: combined depthstencil format unsupported in this backend",
                               "error: combined depthstencil attachment unsupported in this backend",
                           }));
}

// Covers the arguments that the enumeration test ignores: their order, counts, flags and offsets,
// across a mixed set of operations.
TEST_F(GlFakeTest, OperationsPassTheirArgumentsThrough) {
    ko_init_gl();
    gl_fake.calls.clear();
    const float v[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const int iv[4] = {-1, 2, -3, 4};
    ko_set_stencil_func(3, 0x0F, KO_STENCIL_FUNC_LESS, KO_STENCIL_FUNC_GREATER);
    // The flags are joined into one mask, 0x4400 for the two set here. With none set, the next
    // line still sends Clear(0x0).
    ko_clear_framebuffer(true, false, true);
    ko_clear_framebuffer(false, false, false);
    ko_set_framebuffer_color_mask(true, false, true, false);
    ko_set_sample_coverage(0.5f, true);
    ko_set_uniform1f(2, 0.25f);
    ko_set_uniform3f(2, v);
    ko_set_uniform4i(2, iv);
    ko_set_uniform_mat3(2, v);
    ko_set_attribute1f(1, 3.5f);
    // The offset 24 is passed to GL as a pointer, so it is recorded as @0x18. The element offset
    // 12 below appears as @0xc in the same way.
    ko_set_attribute_pointer(1, 3, KO_ATTRIBUTE_FLOAT, true, 12, 24);
    ko_draw_elements(KO_DRAW_TRIANGLE_FAN, 6, KO_ELEMENT_INDEX_32, 12);
    ko_copy_texture_image_2d(KO_TEXTURE_COPY_CUBE_NEGATIVE_Z, 1, KO_TEXTURE_FORMAT_RGB, 1, 2, 3, 4);
    ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 1, 2, 3, 4, KO_TEXTURE_FORMAT_RGBA,
                                KO_TEXTURE_TYPE_UNSIGNED_BYTE, nullptr);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_CUBE_POSITIVE_Y, 6);
    ko_bind_framebuffer(0);
    std::vector<std::string> texts;
    for (const auto &c : gl_fake.calls) {
        // The pattern replaces pointers of six or more hex digits at the end of a call. Small
        // offsets such as @0x18 are shorter and stay in the text to be compared.
        std::string t = c.text();
        // data pointers differ from run to run
        t = std::regex_replace(t, std::regex("@0x[0-9a-f]{6,}\\)"), "@)");
        texts.push_back(t);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "StencilFuncSeparate(0x404, 0x201, 3, 0xF)",
                         "StencilFuncSeparate(0x405, 0x204, 3, 0xF)",
                         "Clear(0x4400)",
                         "Clear(0x0)",
                         "ColorMask(1, 0, 1, 0)",
                         "SampleCoverage(0.5, 1)",
                         "Uniform1fv(2, 1, @)",
                         "Uniform3fv(2, 1, @)",
                         "Uniform4iv(2, 1, @)",
                         "UniformMatrix3fv(2, 1, 0, @)",
                         "VertexAttrib1f(0x1, 3.5)",
                         "VertexAttribPointer(0x1, 3, 0x1406, 1, 12, @0x18)",
                         "DrawElements(0x6, 6, 0x1405, @0xc)",
                         "CopyTexImage2D(0x851A, 1, 0x1907, 1, 2, 3, 4, 0)",
                         "TexSubImage2D(0xDE1, 0, 1, 2, 3, 4, 0x1908, 0x1401, null)",
                         "FramebufferTexture2D(0x8D40, 0x8CE0, 0x8517, 0x6, 0)",
                         "BindFramebuffer(0x8D40, 0x0)",
                     }));
}

TEST_F(GlFakeTest, ProgramInfoLogIsCopiedOrUnknownError) {
    ko_init_gl();
    // With an empty log the function gives a fixed text, so a caller showing the message never has
    // to deal with an empty one.
    gl_fake.program_log = "";
    char *log = ko_get_program_info_log(3);
    EXPECT_STREQ(log, "unknown error");
    // The fixed text is freed like a copied log, so a caller need not know which of the two it
    // received.
    free(log);
    gl_fake.program_log = "x";  // a length of 2 already holds a text
    log = ko_get_program_info_log(3);
    EXPECT_STREQ(log, "x");
    free(log);
    gl_fake.program_log = "error: vertex shader lacks `main'";
    log = ko_get_program_info_log(3);
    EXPECT_STREQ(log, "error: vertex shader lacks `main'");
    free(log);
}

// ---------------------------------------------------------------------------------
// Compile-log parsing

TEST_F(GlFakeTest, CompileFailureReadsTheLineTheLogNames) {
    // Each case fails a compile with a chosen log. A line number is taken only if the log begins
    // with "ERROR: 0:N:" and N is at least 1; the line's text comes from the source that was
    // passed in.
    ko_init_gl();
    const char *four_lines = "precision mediump float;\nuniform vec4 color;\nvoid main() {gl_FragColor = color;}\n// end";
    const char *two_lines = "precision mediump float;\nvoid main() {gl_FragColor = vec4(1.0);}";
    const struct {
        const char *source;
        const char *log;
        // -1 means that no line was named. A number beyond the end of the source, such as 99 for
        // two lines, is still returned, but without any text.
        int line;
        const char *line_text;  // null: none
        // Null means that the message must equal the log itself. It has to be given where the two
        // differ, as with the empty log.
        const char *message;
    } cases[] = {
        {four_lines, "ERROR: 0:3: 'x' : undeclared", 3, "void main() {gl_FragColor = color;}",
         "ERROR: 0:3: 'x' : undeclared"},
        {four_lines, "ERROR: 0:4: last line has no line feed", 4, "// end", nullptr},
        {four_lines, "ERROR: 0:1: first", 1, "precision mediump float;", nullptr},
        {two_lines, "ERROR: 0:99: far away", 99, nullptr, nullptr},
        {two_lines, "ERROR: 0:0: line zero", -1, nullptr, nullptr},
        {two_lines, "0:2(5): error: the other format", -1, nullptr, nullptr},
        {two_lines, "WARNING: 0:1: not at the start\nERROR: 0:2: x", -1, nullptr, nullptr},
        {two_lines, "", -1, nullptr, "unknown error"},
    };
    for (const auto &c : cases) {
        gl_fake.compile_status = 0;
        gl_fake.shader_log = c.log;
        char *msg = nullptr, *line_str = nullptr;
        // Starts at 0, which no case expects, so a line number left unset is noticed.
        int line = 0;
        EXPECT_FALSE(ko_compile_shader(5, KO_FRAGMENT_SHADER, c.source, &msg, &line, &line_str));
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.message ? c.message : c.log);
        EXPECT_EQ(line, c.line) << c.log;
        if (c.line_text)
            EXPECT_STREQ(line_str, c.line_text) << c.log;
        else
            EXPECT_EQ(line_str, nullptr) << c.log;
        free(msg);
        // May be null in cases without a line text; free accepts that.
        free(line_str);
    }
}

TEST_F(GlFakeTest, CompileSuccessLeavesTheOutputsEmpty) {
    ko_init_gl();
    // These point at string literals, so the function must overwrite the outputs without reading
    // or freeing what they held before.
    char *msg = (char *)"stale", *line_str = (char *)"stale";
    int line = 5;
    EXPECT_TRUE(ko_compile_shader(5, KO_FRAGMENT_SHADER, valid_fragment, &msg, &line, &line_str));
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(line_str, nullptr);
    EXPECT_EQ(line, -1);
    // The driver got the translation, not the script's text.
    EXPECT_EQ(gl_fake.last_source.rfind("#version 120\n", 0), 0u) << gl_fake.last_source;
    // The precision statement belongs to the ES language and has to be gone from the version 120
    // text.
    EXPECT_EQ(gl_fake.last_source.find("precision"), std::string::npos);
}

// A syntax error is found by the translator, before any GL call. The caller still gets the
// message, line number and line text in the same form as for a driver's error.
TEST_F(GlFakeTest, TranslatorRejectionNeverReachesTheDriver) {
    ko_init_gl();
    gl_fake.calls.clear();
    // The stray "+" stands on the third line, which is the number expected in the message and in
    // the output.
    const char *bad = "attribute vec2 vert;\nvoid main() {\n  gl_Position = vec4(vert, 0.0, 1.0) +;\n}\n";
    char *msg = nullptr, *line_str = nullptr;
    int line = 0;
    EXPECT_FALSE(ko_compile_shader(5, KO_VERTEX_SHADER, bad, &msg, &line, &line_str));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg).rfind("ERROR: 0:3:", 0), 0u) << msg;
    EXPECT_EQ(line, 3);
    // The text is the script's own line, with its two leading spaces, and not a line of translated
    // code.
    EXPECT_STREQ(line_str, "  gl_Position = vec4(vert, 0.0, 1.0) +;");
    EXPECT_TRUE(gl_fake.calls.empty());
    free(msg);
    free(line_str);
}

TEST_F(GlFakeTest, WithD3dAngleTheSourceReachesTheDriverUnchanged) {
    // Set before init and still in force at the compile. In this mode the translation step does
    // not alter the text given to the driver.
    ko_conf_d3dangle = true;
    ko_init_gl();
    char *msg = nullptr, *line_str = nullptr;
    int line = 0;
    EXPECT_TRUE(ko_compile_shader(5, KO_FRAGMENT_SHADER, valid_fragment, &msg, &line, &line_str));
    EXPECT_EQ(gl_fake.last_source, valid_fragment);
}

// ---------------------------------------------------------------------------------
// Loading entry points

static std::map<std::string, void *> lookup_table;
static void *table_lookup(const char *name) {
    // Uses find, since indexing the map would add an empty entry for each name that is missing.
    auto it = lookup_table.find(name);
    return it == lookup_table.end() ? nullptr : it->second;
}
static double depth_range_seen[2];
// Stands in for a driver's double-precision function and must have its exact signature and calling
// convention, because it is called through a cast pointer.
static void KO_GLAPI double_depth_range(double n, double f) {
    depth_range_seen[0] = n;
    depth_range_seen[1] = f;
}

// Loads the whole table through a lookup that knows the fake's functions, first with one entry
// replaced by its double form and then with two entries missing for good.
TEST_F(GlFakeTest, EntryPointsLoadByNameWithDoubleFallbacks) {
    // A copy is needed because ko_gl is emptied below, and its pointers are what the lookup hands
    // out.
    ko_gl_api fake = ko_gl;
    lookup_table.clear();
// Applied to the engine's own list of entry points, so a function added there is covered here
// without a change.
#define KO_FILL(result, name, params) lookup_table["gl" #name] = reinterpret_cast<void *>(fake.name);
    KO_GL_ENTRY_POINTS(KO_FILL)
#undef KO_FILL
    // A GL 2.1 driver without the single-precision forms.
    lookup_table.erase("glDepthRangef");
    lookup_table["glDepthRange"] = reinterpret_cast<void *>(double_depth_range);
    // Emptied so that a pointer still present from the fixture cannot pass for one that was
    // loaded.
    ko_gl = ko_gl_api();
    ASSERT_TRUE(ko_load_gl_entry_points(table_lookup));
    EXPECT_EQ(ko_gl.Viewport, fake.Viewport);
    // Called in single precision, it must arrive at the double version. Both numbers are exact in
    // binary, so the comparison below needs no tolerance.
    ko_gl.DepthRangef(0.25f, 0.75f);
    EXPECT_EQ(depth_range_seen[0], 0.25);
    EXPECT_EQ(depth_range_seen[1], 0.75);

    // No double form of this one is in the lookup table, so the fallback fails too. The name
    // erased next is missing without any replacement.
    lookup_table.erase("glClearDepthf");
    lookup_table.erase("glStencilOpSeparate");
    // Loading fails as a whole but does not stop at the first gap: both names are logged, so one
    // run shows everything a driver lacks.
    EXPECT_FALSE(ko_load_gl_entry_points(table_lookup));
    EXPECT_EQ(gl_test_log, (std::vector<std::string>{"ERROR: unable to load OpenGL entry point glClearDepthf",
                                                     "ERROR: unable to load OpenGL entry point glStencilOpSeparate"}));
}
