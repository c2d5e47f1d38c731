// The Metal graphics layer over the recording device: recorded state, resources,
// shaders and the pipeline cache, driven through the ko_* interface directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ko_logging.h"
#include "ko_metal.h"
#include "metal_fake.h"

// Collects each line the layer logs, in order. The vector outlives a test, so SetUp empties it;
// tests then check exact counts and positions as well as text.
static std::vector<std::string> log_lines;
static void sink(const char *line) { log_lines.push_back(line); }

// Shared by most tests, which use the uniform locations it leads to: P is 0 and tint 1 from this
// stage, then level 2 and tex 3 from the fragment stage. tint is declared in both stages so that
// the link has something to merge, and it counts as active although this body doesn't read it.
static const char *vs_src =
    "attribute vec2 pos;\n"
    "uniform mat4 P;\n"
    "uniform vec4 tint;\n"
    "void main() { gl_Position = P * vec4(pos, 0.0, 1.0); }\n";
// tex is declared but not sampled, yet it still takes location 3. Tests that bind textures set
// that location with ko_set_uniform1i.
static const char *fs_src =
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "uniform float level;\n"
    "uniform sampler2D tex;\n"
    "void main() { gl_FragColor = tint * level; }\n";

// Gives each test a torn down layer over a newly installed recording device, but doesn't
// initialise the layer. A test can therefore make calls before init or set the ko_metal_window_*
// requests that init reads. The helpers build the smallest program, buffer, draw and framebuffer,
// and tests then read the device journal, the log lines and the ko_metal_* getters.
class MetalCore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tears down before the device is replaced, so that nothing the old layer does on its way
        // out lands in the new journal.
        ko_destroy_gl();
        metal_fake_install();
        // Some messages are logged once only. Without this, a message caused by an earlier test
        // would be missing from this test's log.
        ko_reset_log_cache();
        log_lines.clear();
        ko_set_log_sink(sink);
    }
    // Programs hold their translations until deleted, as the program module's
    // finalisers would.
    std::vector<unsigned> programs;
    // Undoes SetUp in an order that matters: programs go while the layer is still up, then the
    // layer, then the sink.
    void TearDown() override {
        // A test may end with the layer down, and a delete would then be a call before init. Tests
        // that destroy the layer themselves clear the list, since its handles would name nothing
        // or something else afterwards.
        if (ko_gl_is_initialized())
            for (unsigned p : programs) ko_delete_program(p);
        ko_destroy_gl();
        // Detached after the teardown, so that anything logged by it still goes to log_lines
        // rather than elsewhere.
        ko_set_log_sink(nullptr);
        ko_reset_log_cache();
    }
    // Brings the layer up and drops what init wrote to the journal, so that counts in a test start
    // from its own calls. Tests that want to see the textures made by init call ko_init_gl
    // themselves. A failed ASSERT here leaves this helper, not the calling test, though the test
    // is still marked failed.
    void init() {
        ko_init_gl();
        ASSERT_TRUE(ko_gl_is_initialized());
        metal_fake.journal.clear();
    }
    // Matches a whole line, not a part of it, so the text given must include any trailing newline
    // the message has.
    bool logged(const std::string &text) {
        return std::find(log_lines.begin(), log_lines.end(), text) != log_lines.end();
    }
    // Compiles source that is expected to be good. A failure is reported with the compiler's
    // message but the handle is still returned, so tests of failing source call ko_compile_shader
    // directly.
    unsigned shader(ko_shader_type type, const char *src) {
        unsigned s = ko_create_shader(type);
        char *msg = nullptr, *text = nullptr;
        int line = 0;
        bool ok = ko_compile_shader(s, type, src, &msg, &line, &text);
        EXPECT_TRUE(ok) << (msg ? msg : "");
        // The message and the source line are handed over to the caller, who frees them. Both may
        // still be null here, which free accepts.
        free(msg);
        free(text);
        return s;
    }
    // Links, deleting the shaders as the program module does; 0 on failure with the log.
    unsigned program(const char *vs, const char *fs, std::string *log = nullptr) {
        // Both shaders are made for this one link, so no shader handle outlives the helper.
        unsigned v = shader(KO_VERTEX_SHADER, vs), f = shader(KO_FRAGMENT_SHADER, fs);
        unsigned p = ko_create_program();
        ko_attach_shader(p, v);
        ko_attach_shader(p, f);
        bool ok = ko_link_program(p);
        // The shaders go whatever the link returned. A linked program must keep working without
        // them, which every later draw relies on.
        ko_delete_shader(v);
        ko_delete_shader(f);
        if (!ok) {
            // The log has to be fetched before the program is deleted, as the handle names nothing
            // after that. The copy is the caller's to free.
            char *l = ko_get_program_info_log(p);
            if (log) *log = l ? l : "";
            free(l);
            ko_delete_program(p);
            return 0;
        }
        // Only a linked program is listed for TearDown. A failed one was deleted above, and
        // deleting it again would log an internal error.
        programs.push_back(p);
        return p;
    }
    // Two triangles as six vertices of two floats: 6 * 2 * 4 = 48 bytes with a stride of 8. The
    // buffer is left bound to the array target.
    unsigned quad_buffer() {
        static const float v[12] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
        unsigned b = ko_create_buffer_object();
        ko_bind_buffer(KO_ARRAY_BUFFER, b);
        ko_set_buffer_data(KO_ARRAY_BUFFER, sizeof(v), v, KO_BUFFER_USAGE_STATIC);
        return b;
    }
    // Sets up all that a draw needs each time, so that between two calls a test changes just the
    // state it is about. Attribute 0 is pos, the one attribute these programs declare, and the
    // default stride of 8 is two floats.
    void draw(unsigned prog, unsigned buffer, int stride = 8, ko_attribute_client_type type = KO_ATTRIBUTE_FLOAT) {
        ko_use_program(prog);
        // The buffer must be bound before the pointer is set, because the pointer call takes
        // whichever array buffer is bound at that moment and does nothing when there is none.
        ko_bind_buffer(KO_ARRAY_BUFFER, buffer);
        ko_set_attribute_pointer(0, 2, type, false, stride, 0);
        ko_draw_arrays(KO_DRAW_TRIANGLES, 0, 6);
    }
    // A created framebuffer over a w x h texture, bound.
    unsigned framebuffer(int w, int h, unsigned *texture = nullptr) {
        unsigned t = ko_create_texture();
        ko_bind_texture(KO_TEXTURE_TARGET_2D, t);
        // No pixels are given, just a size. It comes before the attachment because the framebuffer
        // takes its dimensions from the texture.
        ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, w, h, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                                nullptr);
        unsigned fb = ko_create_framebuffer();
        ko_bind_framebuffer(fb);
        ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, t);
        if (texture) *texture = t;
        return fb;
    }
};

// Handles are freed 2 then 1, so they come back 1 then 2, last freed first. With the list used up,
// the next add makes a new slot, 4.
TEST(MetalFreelist, ReusesMostRecentlyFreedFirst) {
    ko_metal_freelist<int> list;
    // Handles count from 1, which leaves 0 free to mean no object.
    EXPECT_EQ(list.add(10), 1u);
    EXPECT_EQ(list.add(20), 2u);
    EXPECT_EQ(list.add(30), 3u);
    list.remove(2);
    list.remove(1);
    EXPECT_EQ(list.get(1), nullptr) << "a freed handle names nothing";
    EXPECT_EQ(list.add(40), 1u);
    EXPECT_EQ(list.add(50), 2u);
    EXPECT_EQ(list.add(60), 4u);
    EXPECT_EQ(*list.get(2), 50);
    // 0 and 5 lie just outside the four slots handed out, 1 to 4. Both give null rather than
    // reading past the storage.
    EXPECT_EQ(list.get(0), nullptr);
    EXPECT_EQ(list.get(5), nullptr);
}

// Checks that the order proved for the list itself holds through the ko_* calls: b is freed first
// and a last, so a comes back first.
TEST_F(MetalCore, TextureHandlesComeFromTheFreelist) {
    init();
    unsigned a = ko_create_texture(), b = ko_create_texture();
    ko_delete_texture(b);
    ko_delete_texture(a);
    EXPECT_EQ(ko_create_texture(), a);
    EXPECT_EQ(ko_create_texture(), b);
}

// Every value set here differs from its default where it is checked, so a setter that recorded
// nothing would show. The second half then checks that none of it survives a destroy and init.
TEST_F(MetalCore, SettersRecordAndInitRestoresDefaults) {
    init();
    ko_set_blend_enabled(true);
    // The arguments run source and destination for colour, then source and destination for alpha.
    // One for colour and zero for alpha tells the two pairs apart below.
    ko_set_blend_func(KO_BLEND_SFACTOR_ONE, KO_BLEND_DFACTOR_ONE, KO_BLEND_SFACTOR_ZERO, KO_BLEND_DFACTOR_ZERO);
    ko_set_stencil_test_enabled(true);
    // The reference and read mask serve both faces, while each face has its own compare: front
    // equal, recorded as 2, and back less, recorded as 4.
    ko_set_stencil_func(5, 0x0F, KO_STENCIL_FUNC_EQUAL, KO_STENCIL_FUNC_LESS);
    ko_set_stencil_op(KO_STENCIL_FACE_BACK, KO_STENCIL_OP_ZERO, KO_STENCIL_OP_INVERT, KO_STENCIL_OP_INCR_WRAP);
    // 2 is neither face. It must change neither the front, still at its default, nor the back
    // operations recorded by the line before.
    ko_set_stencil_op((ko_stencil_face_side)2, KO_STENCIL_OP_REPLACE, KO_STENCIL_OP_REPLACE, KO_STENCIL_OP_REPLACE);
    ko_set_viewport(-1, 2, 30, 40);
    ko_metal_recorded_state s = ko_metal_get_recorded_state();
    EXPECT_TRUE(s.blend_enabled);
    EXPECT_EQ(s.blend_sfactor_rgb, 1);
    EXPECT_EQ(s.blend_dfactor_alpha, 0);
    EXPECT_EQ(s.stencil_ref, 5);
    EXPECT_EQ(s.stencil_read_mask, 0x0Fu);
    EXPECT_EQ(s.stencil_func_front, 2);
    EXPECT_EQ(s.stencil_func_back, 4);
    // The operations are given as stencil fail, depth fail and pass, so zero lands in the fail
    // slot as 1 and wrapping increment in the pass slot as 6.
    EXPECT_EQ(s.stencil_op_fail_back, 1);
    EXPECT_EQ(s.stencil_op_zpass_back, 6);
    EXPECT_EQ(s.stencil_op_fail_front, 0) << "side 2 sets nothing";
    EXPECT_TRUE(s.viewport_set) << "x = -1 is a viewport like any other";
    EXPECT_EQ(s.viewport_x, -1);
    ko_set_stencil_test_enabled(false);
    EXPECT_FALSE(ko_metal_get_recorded_state().stencil_test_enabled);

    // Recorded state belongs to one life of the layer. A destroy followed by an init must return
    // all of it to the defaults checked below.
    ko_destroy_gl();
    ko_init_gl();
    s = ko_metal_get_recorded_state();
    EXPECT_FALSE(s.blend_enabled);
    // The numbers are the recorded enum values, not Metal's. In the factor table 6 is source alpha
    // and 7 is one minus source alpha, the usual alpha blend.
    EXPECT_EQ(s.blend_sfactor_rgb, 6);
    EXPECT_EQ(s.blend_dfactor_rgb, 7);
    EXPECT_EQ(s.depth_func, 1);
    EXPECT_FALSE(s.depth_mask);
    EXPECT_EQ(s.stencil_read_mask, 255u);
    EXPECT_EQ(s.stencil_write_mask, 255u);
    // 1 is the always compare, so a stencil test turned on with nothing else set lets everything
    // through.
    EXPECT_EQ(s.stencil_func_front, 1);
    EXPECT_EQ(s.stencil_op_fail_back, 0);
    EXPECT_EQ(s.face_cull_side, 1);
    EXPECT_EQ(s.face_winding, 1);
    EXPECT_EQ(ko_max_texture_size, 0);
    // A unit with no texture reads as -1, which can't be mistaken for a handle.
    EXPECT_EQ(ko_metal_get_texture_unit(0), -1);
    EXPECT_EQ(ko_metal_get_texture_unit(31), -1);
}

// A repeated init must be refused as a whole: it makes no device objects and leaves a single log
// line.
TEST_F(MetalCore, SecondInitChangesNothing) {
    init();
    int objects = (int)metal_fake.objects.size();
    ko_init_gl();
    EXPECT_EQ((int)metal_fake.objects.size(), objects);
    ASSERT_EQ(log_lines.size(), 1u);
    // rfind with position 0 can match only at the start, so comparing with 0 asks whether the line
    // starts with the prefix. The same form is used throughout these tests.
    EXPECT_EQ(log_lines[0].rfind("INTERNAL ERROR: ", 0), 0u);
}

// Five calls leave four lines, because the second ko_set_blend_enabled repeats an operation
// already logged. Calls that return something give a value meaning nothing: handle 0 or an unknown
// status.
TEST_F(MetalCore, CallsBeforeInitLogOncePerOperation) {
    ko_set_blend_enabled(true);
    ko_set_blend_enabled(true);
    ko_set_viewport(0, 0, 1, 1);
    EXPECT_EQ(ko_create_texture(), 0u);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_STATUS_UNKNOWN);
    ASSERT_EQ(log_lines.size(), 4u);
    for (const char *op : {"ko_set_blend_enabled", "ko_set_viewport", "ko_create_texture", "ko_check_framebuffer_status"}) {
        bool found = false;
        // Looks for the file prefix and the sentence separately, since a source position stands
        // between them and would change with any edit. The order of the lines doesn't matter.
        for (const std::string &l : log_lines)
            found = found || (l.find("ko_metal.cpp:") == 0 &&
                              l.find(std::string("attempt to call ") + op + " before metal initialized") != std::string::npos);
        EXPECT_TRUE(found) << op;
    }
    // The refusal comes before any device call, so nothing reaches the journal.
    EXPECT_TRUE(metal_fake.journal.empty());
}

// The window's sample count is the largest power of two within both the request and what the
// device supports, and at least 1. A request of 3 on a device with 4 gives 2, 8 gives 4, and 0
// gives 1.
TEST_F(MetalCore, WindowSampleCountAndDepthStencil) {
    struct {
        int requested, supported, samples;
    } rows[] = {{8, 4, 4}, {4, 4, 4}, {3, 4, 2}, {1, 4, 1}, {0, 4, 1}, {4, 1, 1}};
    for (auto &r : rows) {
        // Each row needs a whole new layer and device, since the sample count is settled when the
        // layer starts.
        ko_destroy_gl();
        metal_fake_install();
        // Set after the install, which would replace it, and before the init that reads it.
        metal_fake.max_sample_count = r.supported;
        ko_metal_window_msaa_samples = r.requested;
        ko_init_gl();
        ko_metal_framebuffer_info w = ko_metal_get_framebuffer(0);
        EXPECT_EQ(w.samples, r.samples) << r.requested;
        // A multisampled texture exists only when there is more than one sample. Otherwise its id
        // stays 0 and the window draws straight to the drawable.
        EXPECT_EQ(w.msaa_texture != 0, r.samples > 1) << r.requested;
    }
    ko_destroy_gl();
    metal_fake_install();
    ko_metal_window_msaa_samples = 1;
    // Asking for both gives one combined texture, and the two separate ids stay 0.
    ko_metal_window_depth_buffer = ko_metal_window_stencil_buffer = true;
    ko_init_gl();
    ko_metal_framebuffer_info w = ko_metal_get_framebuffer(0);
    EXPECT_NE(w.depthstencil_texture, 0u);
    EXPECT_EQ(w.depth_texture, 0u);
    EXPECT_EQ(w.stencil_texture, 0u);
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    // Drops what init and the program wrote, so that the pass found below is the one the draw
    // opened.
    metal_fake.journal.clear();
    draw(p, b);
    std::vector<std::string> pass = metal_fake_lines("renderCommandEncoderWithDescriptor");
    ASSERT_EQ(pass.size(), 1u);
    // The depth and stencil attachments must both name the combined texture. Their contents are
    // cleared at the start and not kept at the end of the pass.
    std::string ds = " tex " + std::to_string(w.depthstencil_texture);
    EXPECT_NE(pass[0].find("depth=clear/dontcare" + ds), std::string::npos) << pass[0];
    EXPECT_NE(pass[0].find("stencil=clear/dontcare" + ds), std::string::npos) << pass[0];
    // These requests are globals read by the next init, so they are put back for the tests that
    // follow.
    ko_metal_window_depth_buffer = ko_metal_window_stencil_buffer = false;
}

// The mapping functions take plain numbers and need no running layer, so nothing is initialised
// here. Values outside a table are tried as well, since each function must still return something
// Metal accepts or the caller can recognise.
TEST_F(MetalCore, MappingTables) {
    EXPECT_EQ(ko_metal_blend_operation(0), KO_MTL_BLEND_OP_ADD);
    EXPECT_EQ(ko_metal_blend_operation(1), KO_MTL_BLEND_OP_SUBTRACT);
    EXPECT_EQ(ko_metal_blend_operation(2), KO_MTL_BLEND_OP_REVERSE_SUBTRACT);
    // An unknown operation falls back to add.
    EXPECT_EQ(ko_metal_blend_operation(9), KO_MTL_BLEND_OP_ADD);
    // Indexed by the recorded factor, so the order of this array is the numbering under test.
    int expected_factors[] = {KO_MTL_BLEND_ZERO, KO_MTL_BLEND_ONE, KO_MTL_BLEND_SOURCE_COLOR,
                              KO_MTL_BLEND_ONE_MINUS_SOURCE_COLOR, KO_MTL_BLEND_DESTINATION_COLOR,
                              KO_MTL_BLEND_ONE_MINUS_DESTINATION_COLOR, KO_MTL_BLEND_SOURCE_ALPHA,
                              KO_MTL_BLEND_ONE_MINUS_SOURCE_ALPHA, KO_MTL_BLEND_DESTINATION_ALPHA,
                              KO_MTL_BLEND_ONE_MINUS_DESTINATION_ALPHA, KO_MTL_BLEND_BLEND_COLOR,
                              KO_MTL_BLEND_ONE_MINUS_BLEND_COLOR, KO_MTL_BLEND_BLEND_ALPHA,
                              KO_MTL_BLEND_ONE_MINUS_BLEND_ALPHA, KO_MTL_BLEND_SOURCE_ALPHA_SATURATED};
    // The second argument is true for a source factor. The two loops differ by one step because
    // factor 14, the saturated alpha, is accepted for a source only; as a destination it becomes
    // zero.
    for (int f = 0; f <= 14; f++) EXPECT_EQ(ko_metal_blend_factor(f, true), expected_factors[f]) << f;
    for (int f = 0; f <= 13; f++) EXPECT_EQ(ko_metal_blend_factor(f, false), expected_factors[f]) << f;
    EXPECT_EQ(ko_metal_blend_factor(14, false), KO_MTL_BLEND_ZERO) << "saturate is a source factor only";
    EXPECT_EQ(ko_metal_blend_factor(15, true), KO_MTL_BLEND_ZERO);

    // The recorded order differs from Metal's, so these can't be passed through as numbers: less
    // is 4 when recorded but 1 in the state Metal is given.
    int compares[] = {KO_MTL_COMPARE_NEVER, KO_MTL_COMPARE_ALWAYS, KO_MTL_COMPARE_EQUAL, KO_MTL_COMPARE_NOT_EQUAL,
                      KO_MTL_COMPARE_LESS,  KO_MTL_COMPARE_LESS_EQUAL, KO_MTL_COMPARE_GREATER,
                      KO_MTL_COMPARE_GREATER_EQUAL};
    for (int f = 0; f < 8; f++) EXPECT_EQ(ko_metal_compare_function(f), compares[f]) << f;
    // An unknown compare lets everything pass rather than nothing.
    EXPECT_EQ(ko_metal_compare_function(8), KO_MTL_COMPARE_ALWAYS);
    // Stencil operations have the same numbers on both sides and pass straight through from 0 to
    // 7. Anything above becomes keep, which leaves the stencil unchanged.
    for (int op = 0; op < 8; op++) EXPECT_EQ(ko_metal_stencil_operation(op), op);
    EXPECT_EQ(ko_metal_stencil_operation(8), KO_MTL_STENCIL_KEEP);

    // Floats take one to four components and ignore the normalized flag. A single byte component
    // has no format and is invalid, as are five components and an unknown type.
    struct {
        int type, size;
        bool normalized;
        int format;
    } formats[] = {
        {KO_ATTRIBUTE_FLOAT, 1, false, KO_MTL_VERTEX_FLOAT},       {KO_ATTRIBUTE_FLOAT, 4, true, KO_MTL_VERTEX_FLOAT4},
        {KO_ATTRIBUTE_BYTE, 1, false, KO_MTL_VERTEX_INVALID},      {KO_ATTRIBUTE_BYTE, 3, false, KO_MTL_VERTEX_CHAR3},
        {KO_ATTRIBUTE_BYTE, 4, true, KO_MTL_VERTEX_CHAR4_NORMALIZED},
        {KO_ATTRIBUTE_UNSIGNED_BYTE, 4, true, KO_MTL_VERTEX_UCHAR4_NORMALIZED},
        {KO_ATTRIBUTE_SHORT, 2, false, KO_MTL_VERTEX_SHORT2},
        {KO_ATTRIBUTE_UNSIGNED_SHORT, 3, true, KO_MTL_VERTEX_USHORT3_NORMALIZED},
        {KO_ATTRIBUTE_FLOAT, 5, false, KO_MTL_VERTEX_INVALID},     {7, 2, false, KO_MTL_VERTEX_INVALID},
    };
    for (auto &f : formats) EXPECT_EQ(ko_metal_vertex_format(f.type, f.size, f.normalized), f.format);

    // True keeps the winding as given and false swaps it, as a picture turned upside down reverses
    // the order in which a triangle's corners are seen.
    EXPECT_EQ(ko_metal_winding(KO_WINDING_CW, true), KO_MTL_WINDING_CLOCKWISE);
    EXPECT_EQ(ko_metal_winding(KO_WINDING_CW, false), KO_MTL_WINDING_COUNTER_CLOCKWISE);
    EXPECT_EQ(ko_metal_winding(KO_WINDING_CCW, true), KO_MTL_WINDING_COUNTER_CLOCKWISE);
    EXPECT_EQ(ko_metal_winding(KO_WINDING_CCW, false), KO_MTL_WINDING_CLOCKWISE);
    // An unknown winding gives counter-clockwise here, so 5 isn't treated like the clockwise value
    // it would otherwise have to be swapped from.
    EXPECT_EQ(ko_metal_winding(5, false), KO_MTL_WINDING_COUNTER_CLOCKWISE);
    // With culling off the side is ignored. With it on, an unknown side culls nothing, so a bad
    // value can't make geometry vanish.
    EXPECT_EQ(ko_metal_cull_mode(false, KO_CULL_FACE_FRONT), KO_MTL_CULL_NONE);
    EXPECT_EQ(ko_metal_cull_mode(true, KO_CULL_FACE_FRONT), KO_MTL_CULL_FRONT);
    EXPECT_EQ(ko_metal_cull_mode(true, KO_CULL_FACE_BACK), KO_MTL_CULL_BACK);
    EXPECT_EQ(ko_metal_cull_mode(true, 2), KO_MTL_CULL_NONE);
}

// Follows uniforms from the linked table into the byte blocks sent to each stage. Locations are
// table indices, and a uniform shared by both stages has one location but bytes in both blocks.
TEST_F(MetalCore, UniformTableAndBlocks) {
    init();
    unsigned p = program(vs_src, fs_src);
    ASSERT_NE(p, 0u);
    // P and tint of the vertex stage; tint merges, level and tex join from the fragment stage.
    ASSERT_EQ(ko_get_program_active_uniforms(p), 4);
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
        char *name = nullptr;
        ko_uniform_var_type type;
        int size = 0;
        // Starts at a value no location here has, so a call that leaves it unwritten fails the
        // check below.
        unsigned loc = 99;
        ko_get_active_uniform(p, i, &name, &type, &size, &loc);
        names.push_back(std::string(name) + ":" + std::to_string(type));
        EXPECT_EQ(loc, (unsigned)i);
        EXPECT_EQ(size, 1);
        // Each name is a copy owned by the caller.
        free(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"P:14", "tint:3", "level:0", "tex:15"}));
    // Vertex: mat4 at 0 and vec4 at 64 -> 80 bytes, round16 + 16 = 96.
    EXPECT_EQ(ko_metal_program_uniform_block(p, 0).size(), 96u);
    // Fragment: vec4 at 0, float at 16 -> 20, rounded to 32, + 16.
    EXPECT_EQ(ko_metal_program_uniform_block(p, 1).size(), 48u);
    // The setters take no program, so they write to the one in use.
    ko_use_program(p);
    float tint[4] = {0.5f, 0.25f, 2, 4};
    // One call has to reach both copies of tint: the vertex one at 16 + 64 = 80, after the matrix,
    // and the fragment one at 16 + 0.
    ko_set_uniform4f(1, tint);
    ko_set_uniform1f(2, 3);
    ko_set_uniform1i(2, 7);  // a float: nothing
    std::vector<uint8_t> vb = ko_metal_program_uniform_block(p, 0), fb = ko_metal_program_uniform_block(p, 1);
    float got[4];
    // Offsets within a block are the translator's plus 16, because the first 16 bytes of each
    // block are kept apart from the uniforms.
    memcpy(got, &vb[16 + 64], 16);
    EXPECT_EQ(got[1], 0.25f) << "first uniform byte is 16 or later: P at 16, tint at 80";
    memcpy(got, &fb[16], 16);
    EXPECT_EQ(got[3], 4.0f);
    float level = 0;
    // level follows the four floats of tint, so it sits at 16 + 16 = 32.
    memcpy(&level, &fb[32], 4);
    EXPECT_EQ(level, 3.0f) << "ko_set_uniform1i on a float changed it";
    // Setting uniforms must not touch the leading 16 bytes, which stay zero until something other
    // than a setter fills them.
    for (int i = 0; i < 16; i++) EXPECT_EQ(vb[i], 0) << i;
}

// A mat3 is given as nine tight floats but stored as three columns padded to 16 bytes each: 3 * 16
// = 48, and 48 + 16 = 64 for the block. Copying the nine floats in one piece would shift the
// second and third columns.
TEST_F(MetalCore, Mat3ColumnsAre16BytesApart) {
    init();
    unsigned p = program("attribute vec2 pos;\nuniform mat3 M;\nvoid main() { gl_Position = vec4(M * vec3(pos, 1.0), 1.0); }\n",
                         "precision highp float;\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    ASSERT_NE(p, 0u);
    EXPECT_EQ(ko_metal_program_uniform_block(p, 0).size(), 64u);
    ko_use_program(p);
    float m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ko_set_uniform_mat3(0, m);
    std::vector<uint8_t> b = ko_metal_program_uniform_block(p, 0);
    float cols[12];
    memcpy(cols, &b[16], 48);
    // In floats, the columns start at 0, 4 and 8, so input 4 lands at index 4 and input 7 at 8.
    // The last input, 9, is two further on at 10.
    EXPECT_EQ(cols[0], 1);
    EXPECT_EQ(cols[4], 4);
    EXPECT_EQ(cols[8], 7);
    EXPECT_EQ(cols[10], 9);
}

// Ordinary uniforms of one name share a location across the stages, but samplers don't: each stage
// gets an entry of its own. A shared name with two types can't be merged and fails the link.
TEST_F(MetalCore, SamplersInBothStagesAndTypeClash) {
    init();
    const char *vs = "attribute vec2 pos;\nuniform sampler2D tex;\nuniform float k;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
    const char *fs = "precision highp float;\nuniform sampler2D tex;\nvoid main() { gl_FragColor = vec4(1.0); }\n";
    unsigned p = program(vs, fs);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(ko_get_program_active_uniforms(p), 3) << "k, then tex once per stage";
    std::string log;
    // k is a float in the vertex shader and a vec2 here. Both shaders compile; the clash shows
    // when the program is linked.
    EXPECT_EQ(program(vs, "precision highp float;\nuniform vec2 k;\nvoid main() { gl_FragColor = vec4(1.0); }\n", &log), 0u);
    EXPECT_EQ(log, "uniform k has different types in vertex and fragment shaders");
}

// These declarations compile and are turned down at the link, with a message naming the uniform.
// The rows with a precision qualifier check that the extra word doesn't hide the type or the array
// from the check.
TEST_F(MetalCore, UnsupportedUniformsFailTheLink) {
    init();
    struct {
        const char *decl, *log;
    } rows[] = {
        {"uniform vec4 arr[2];", "uniform arr is an array (sorry, uniforms arrays not supported)"},
        {"uniform mediump vec4 arr[2];", "uniform arr is an array (sorry, uniforms arrays not supported)"},
        {"uniform int i;", "uniform i has unsupported type"},
        {"uniform mediump int i;", "uniform i has unsupported type"},
        {"uniform lowp bvec2 b;", "uniform b has unsupported type"},
    };
    for (auto &r : rows) {
        // The declaration goes into the fragment shader and is not used by its body, so being
        // declared is enough to fail the link.
        std::string fs = std::string("precision highp float;\n") + r.decl + "\nvoid main() { gl_FragColor = vec4(1.0); }\n";
        std::string log;
        EXPECT_EQ(program(vs_src, fs.c_str(), &log), 0u) << r.decl;
        EXPECT_EQ(log, r.log);
    }
}

// The line number is taken from the start of the translator's log: "(3:7)" gives 3, and the third
// source line is returned with it. A log without a position, or a position past the four lines of
// source, gives -1 and no text.
TEST_F(MetalCore, CompileErrorNamesTheLine) {
    init();
    const char *src = "line one\nline two\nline three\nline four\n";
    struct {
        const char *log;
        int line;
        const char *text;
    } rows[] = {{"(3:7): error: bad", 3, "line three"}, {"no line here", -1, nullptr}, {"(9:1): past the end", -1, nullptr}};
    for (auto &r : rows) {
        // Makes the fake translator reject the source with the row's log. The shader is compiled
        // directly because the helper treats a failure as a test error.
        metal_fake_translator.fail = true;
        metal_fake_translator.fail_log = r.log;
        unsigned s = ko_create_shader(KO_FRAGMENT_SHADER);
        char *msg = nullptr, *text = nullptr;
        int line = 0;
        EXPECT_FALSE(ko_compile_shader(s, KO_FRAGMENT_SHADER, src, &msg, &line, &text));
        // The translator's log is passed on unchanged, even when a line number was read from it.
        EXPECT_STREQ(msg, r.log);
        EXPECT_EQ(line, r.line) << r.log;
        if (r.text) EXPECT_STREQ(text, r.text);
        else EXPECT_EQ(text, nullptr);
        free(msg);
        free(text);
        ko_delete_shader(s);
    }
    // A failed translation has to be deleted as well, so after three failures and three deleted
    // shaders the two counts must agree.
    EXPECT_EQ(metal_fake_translator.deletions, metal_fake_translator.translations);
}

// Draws once so that the lazily made objects, such as the pipeline and its depth-stencil state,
// exist before the program and buffer are deleted.
TEST_F(MetalCore, ProgramsReleaseWhatTheyHold) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    draw(p, b);
    // Finishes the frame first, so that no unfinished frame is still using the objects about to be
    // deleted.
    ko_gl_end_framebuffer_render();
    ko_gl_end_frame(true);
    ko_delete_program(p);
    // p is gone already, so it must not be deleted a second time in TearDown.
    programs.clear();
    ko_delete_buffer(b);
    // One translation per stage.
    EXPECT_EQ(metal_fake_translator.deletions, 2);
    for (const char *kind : {"library", "function", "pipeline", "depth_stencil", "buffer"})
        EXPECT_EQ(metal_fake_live(kind), 0) << kind;
    // Objects were released during this test, yet the count is 0: the fake doesn't journal
    // ordinary releases, just ones it has to complain about.
    EXPECT_EQ(metal_fake_count("release"), 0) << "nothing over-released";
}

// GL measures the viewport from the bottom left and Metal from the top left. The window is 64
// high, so y becomes 64 - (8 + 30) = 26, while x and the size stay as given.
TEST_F(MetalCore, ViewportIsFlippedToTopLeft) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    ko_set_viewport(4, 8, 20, 30);
    draw(p, b);
    EXPECT_EQ(metal_fake_lines("setViewport"), (std::vector<std::string>{"setViewport 4 26 20 30 0 1"}));
}

// Walks through storage and attachment rules with one 128x128 depth renderbuffer and one 256x256
// texture shared by two framebuffers. Most misuse here is logged and then ignored, but a size
// mismatch is logged and the attachment still made.
TEST_F(MetalCore, RenderbuffersAndAttachments) {
    init();
    unsigned rb = ko_create_renderbuffer();
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24, 8, 8);
    EXPECT_TRUE(logged("error: attempt to set renderbuffer storage without first binding a renderbuffer"));
    ko_bind_renderbuffer(rb);
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24, 128, 128);
    // The second call must not replace the storage: a single texture is made, and the mismatch
    // message below still says 128x128.
    ko_set_renderbuffer_storage(KO_RENDERBUFFER_DEPTH24, 64, 64);
    EXPECT_TRUE(logged("error: attempt to set renderbuffer storage twice"));
    EXPECT_EQ(metal_fake_count("newTextureWithDescriptor"), 1);

    // Depth first: no check while the framebuffer has no size, and it is incomplete.
    unsigned fb1 = ko_create_framebuffer();
    ko_bind_framebuffer(fb1);
    ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, rb);
    EXPECT_EQ(ko_metal_get_framebuffer(fb1).width, 0);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT);

    unsigned tex = 0;
    // The helper leaves fb2 bound, so the attachments that follow go to it.
    unsigned fb2 = framebuffer(256, 256, &tex);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);
    ko_set_framebuffer_renderbuffer(KO_DEPTH_ATTACHMENT, rb);
    EXPECT_TRUE(logged("error: setting framebuffer renderbuffer with incompatible dimensions (128x128 vs 256x256)"));
    // Both framebuffers name the same depth texture, which shows that the mismatched attachment
    // took effect.
    EXPECT_EQ(ko_metal_get_framebuffer(fb2).depth_texture, ko_metal_get_framebuffer(fb1).depth_texture);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, tex);
    EXPECT_TRUE(logged("error: attempt to set framebuffer color attachement twice"));

    // fb1 already holds a depth attachment but has had no size until now.
    ko_bind_framebuffer(fb1);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, tex);
    EXPECT_EQ(ko_metal_get_framebuffer(fb1).width, 256) << "the texture's size after a depth-first attach";
}

// A read-back needs the drawing so far to be finished, so it ends the open pass. The next draw has
// to open another and load what is there, or it would wipe the picture.
TEST_F(MetalCore, ReadBackEndsThePassAndTheNextDrawLoads) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    framebuffer(16, 16);
    ko_set_framebuffer_clear_color(1, 0, 0, 1);
    // Clears through a pass of its own, which is the first of the three counted below; the two
    // draws make the others.
    ko_clear_framebuffer(true, false, false);
    draw(p, b);
    std::vector<uint8_t> pixels(16 * 16 * 4);
    ko_read_pixels(0, 0, 16, 16, pixels.data());
    // The first byte is red at full strength, from the clear colour.
    EXPECT_EQ(pixels[0], 255);
    draw(p, b);
    std::vector<std::string> passes = metal_fake_lines("renderCommandEncoderWithDescriptor");
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_NE(passes[0].find("color=clear/store"), std::string::npos);
    EXPECT_NE(passes[1].find("color=load/store"), std::string::npos);
    EXPECT_NE(passes[2].find("color=load/store"), std::string::npos) << "after the read-back";
    // The encoder must have been ended before the bytes are read, with two other journal lines in
    // between. Reading the texture while its pass was still being encoded would give stale pixels.
    auto &j = metal_fake.journal;
    auto get = std::find_if(j.begin(), j.end(), [](const std::string &l) { return l.rfind("getBytes", 0) == 0; });
    ASSERT_NE(get, j.end());
    EXPECT_EQ(*(get - 3), "endEncoding");
}

// A unit still holding the handle after the delete would pick up whatever texture is given that
// handle next.
TEST_F(MetalCore, DeletedTextureLeavesNoUnitNamingIt) {
    init();
    unsigned t = ko_create_texture();
    ko_set_active_texture_unit(3);
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t);
    EXPECT_EQ(ko_metal_get_texture_unit(3), (int)t);
    ko_delete_texture(t);
    EXPECT_EQ(ko_metal_get_texture_unit(3), -1);
}

// Textures are kept as four bytes a pixel, so each input is a single pixel and each output its
// expanded form. Missing colour becomes 0 for alpha, grey is repeated, and missing alpha becomes
// 255.
TEST_F(MetalCore, NarrowPixelsAreWidenedToRgba8) {
    init();
    unsigned t = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t);
    // The packed rows list their bytes low byte first. {0x00, 0xF8} is 0xF800, whose top five bits
    // are full red; {0x0F, 0xF0} is 0xF00F, red 15 and alpha 15; {0x01, 0x00} is 0x0001, just the
    // alpha bit. Full narrow values widen to 255, so 31 and 15 both become 255.
    struct {
        ko_texture_format format;
        ko_texture_type type;
        std::vector<uint8_t> in;
        uint8_t out[4];
    } rows[] = {
        {KO_TEXTURE_FORMAT_ALPHA, KO_TEXTURE_TYPE_UNSIGNED_BYTE, {9}, {0, 0, 0, 9}},
        {KO_TEXTURE_FORMAT_LUMINANCE, KO_TEXTURE_TYPE_UNSIGNED_BYTE, {9}, {9, 9, 9, 255}},
        {KO_TEXTURE_FORMAT_LUMINANCE_ALPHA, KO_TEXTURE_TYPE_UNSIGNED_BYTE, {9, 7}, {9, 9, 9, 7}},
        {KO_TEXTURE_FORMAT_RGB, KO_TEXTURE_TYPE_UNSIGNED_BYTE, {1, 2, 3}, {1, 2, 3, 255}},
        {KO_TEXTURE_FORMAT_RGB, KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5, {0x00, 0xF8}, {255, 0, 0, 255}},
        {KO_TEXTURE_FORMAT_RGBA, KO_TEXTURE_TYPE_UNSIGNED_SHORT_4_4_4_4, {0x0F, 0xF0}, {255, 0, 0, 255}},
        {KO_TEXTURE_FORMAT_RGBA, KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_5_5_1, {0x01, 0x00}, {0, 0, 0, 255}},
    };
    for (auto &r : rows) {
        ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, r.format, 1, 1, r.type, r.in.data());
        // The Metal texture is looked up after each upload, since a new image may have moved the
        // handle to another one.
        const std::vector<uint8_t> &px = metal_fake.objects[ko_metal_get_texture_object(t)].bytes;
        ASSERT_EQ(px.size(), 4u);
        EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.end()), std::vector<uint8_t>(r.out, r.out + 4))
            << r.format << "/" << r.type;
    }
}

// Each bad call is turned down with one internal error line and no crash, so the log size tells
// how many calls were refused.
TEST_F(MetalCore, BadHandlesAndRangesAreRefused) {
    init();
    unsigned b = quad_buffer();
    float f[4] = {1, 2, 3, 4};
    // 40 + 16 = 56 runs past the 48 bytes of the buffer, although it starts inside.
    ko_set_buffer_sub_data(KO_ARRAY_BUFFER, 40, 16, f);
    EXPECT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines.back().rfind("INTERNAL ERROR: ", 0), 0u);
    // The first delete is fine and logs nothing. The second one, texture 0 and the unused program
    // 12 add a line each, which with the range error makes four.
    ko_delete_buffer(b);
    ko_delete_buffer(b);
    ko_delete_texture(0);
    ko_delete_program(12);
    EXPECT_EQ(log_lines.size(), 4u);
    for (const std::string &l : log_lines) EXPECT_EQ(l.rfind("INTERNAL ERROR: ", 0), 0u) << l;
}

// Each program keeps its pipelines keyed by the state built into them. The count after each change
// shows whether that piece of state is part of the key, so each step should alter as little as
// possible.
TEST_F(MetalCore, PipelineCache) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    auto pipelines = [&] { return ko_metal_program_pipeline_count(p); };
    draw(p, b);
    draw(p, b);
    EXPECT_EQ(pipelines(), 1);
    ko_set_blend_enabled(true);
    draw(p, b);
    EXPECT_EQ(pipelines(), 2);
    ko_set_blend_enabled(false);
    draw(p, b);
    EXPECT_EQ(pipelines(), 2) << "blending off finds the first";
    // Four draws set a pipeline three times, because the second draw finds its pipeline already
    // set on the encoder.
    std::vector<std::string> states = metal_fake_lines("setRenderPipelineState");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0], states[2]);

    // Metal sets these on the encoder or passes them with the draw. Were they in the key, each new
    // reference value or viewport would build another pipeline.
    ko_set_stencil_func(3, 255, KO_STENCIL_FUNC_ALWAYS, KO_STENCIL_FUNC_ALWAYS);
    ko_set_viewport(1, 1, 10, 10);
    ko_use_program(p);
    ko_set_uniform1f(2, 0.5f);
    draw(p, b);
    EXPECT_EQ(pipelines(), 2) << "stencil reference, viewport and uniforms are not in the key";
    draw(p, b, 12);
    EXPECT_EQ(pipelines(), 3) << "stride";
    // Keeps the stride of 12, so that the client type is the one difference from the draw before.
    draw(p, b, 12, KO_ATTRIBUTE_SHORT);
    EXPECT_EQ(pipelines(), 4) << "client type";

    framebuffer(16, 16);
    draw(p, b);
    EXPECT_EQ(pipelines(), 5) << "another target";
    std::vector<std::string> bytes = metal_fake_lines("setVertexBytes");
    // The bytes sent with a draw carry 1.0 for the window and -1.0 for a framebuffer. The space
    // before 1.0 in the second search keeps it from matching -1.0.
    EXPECT_NE(bytes.back().find(" -1.0 "), std::string::npos) << bytes.back();
    EXPECT_NE(bytes.front().find(" 1.0 "), std::string::npos) << bytes.front();

    // Makes the next pipeline fail. Blending is switched on so that the draw needs one that isn't
    // cached yet.
    metal_fake.fail_pipelines = 1;
    ko_set_blend_enabled(true);
    int draws = metal_fake_count("drawPrimitives");
    draw(p, b);
    EXPECT_EQ(metal_fake_count("drawPrimitives"), draws) << "a failed pipeline skips the draw";
    EXPECT_TRUE(logged("Metal pipeline creation error: fake pipeline failure\n"));
    // A failed pipeline leaves no entry behind, so the same draw tries again and succeeds below.
    EXPECT_EQ(pipelines(), 5);
    draw(p, b);
    EXPECT_EQ(pipelines(), 6) << "the failure was not cached";
}

// The same program drawn into a 4 sample window and a 1 sample framebuffer needs two pipelines,
// since Metal requires a pipeline's sample count to match its target.
TEST_F(MetalCore, SampleCountsGiveOnePipelineEach) {
    ko_metal_window_msaa_samples = 4;
    init();
    // The layer has read the request by now, so the global can be put back at once, before
    // anything below can end the test early.
    ko_metal_window_msaa_samples = 1;
    // Gives the window the same pixel format as the framebuffer's texture. The sample count is
    // then what sets the two pipelines apart, not the colour format.
    metal_fake.drawable_format = KO_MTL_PIXEL_FORMAT_RGBA8_UNORM;
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    draw(p, b);
    ko_gl_end_framebuffer_render();
    framebuffer(16, 16);
    draw(p, b);
    EXPECT_EQ(ko_metal_program_pipeline_count(p), 2);
    std::vector<std::string> made = metal_fake_lines("newRenderPipelineStateWithDescriptor");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].rfind("newRenderPipelineStateWithDescriptor samples 4 ", 0), 0u);
    EXPECT_EQ(made[1].rfind("newRenderPipelineStateWithDescriptor samples 1 ", 0), 0u);
}

// Fans and line loops have no Metal counterpart. They are drawn as strips with the same start and
// count, and each kind warns the first time only.
TEST_F(MetalCore, PrimitiveSubstitutionsWarnOnce) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    draw(p, b);
    ko_draw_arrays(KO_DRAW_TRIANGLE_FAN, 0, 4);
    ko_draw_arrays(KO_DRAW_TRIANGLE_FAN, 0, 4);
    ko_draw_arrays(KO_DRAW_LINE_LOOP, 0, 4);
    EXPECT_EQ(metal_fake_count("drawPrimitives"), 4);
    // Index 0 is the helper's triangle draw and 1 and 2 are the fans, so the line loop is 3.
    EXPECT_EQ(metal_fake_lines("drawPrimitives")[2], "drawPrimitives trianglestrip 0 4");
    EXPECT_EQ(metal_fake_lines("drawPrimitives")[3], "drawPrimitives linestrip 0 4");
    EXPECT_EQ(std::count(log_lines.begin(), log_lines.end(),
                         "WARNING: triangle_fan primitives are not supported on Metal, using triangle_strip instead"),
              1);
    EXPECT_TRUE(logged("WARNING: line_loop primitives are not supported on Metal, using line_strip instead"));
    ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, 0);
    // Closes the open pass. Otherwise the indexed draw could join it, and the unchanged count
    // would prove nothing.
    ko_gl_end_framebuffer_render();
    int passes = metal_fake_count("renderCommandEncoderWithDescriptor");
    ko_draw_elements(KO_DRAW_TRIANGLES, 3, KO_ELEMENT_INDEX_16, 0);
    EXPECT_EQ(metal_fake_count("renderCommandEncoderWithDescriptor"), passes) << "no element buffer: no pass";
}

// The window is cleared by its first pass of a frame only. Coming back to it from another
// framebuffer must load, or the first draw would be lost.
TEST_F(MetalCore, WindowPassesAfterTheFirstLoad) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    unsigned fb = framebuffer(16, 16);
    ko_bind_framebuffer(0);
    draw(p, b);
    ko_bind_framebuffer(fb);  // a framebuffer drawn in the middle of the window's render
    draw(p, b);
    ko_bind_framebuffer(0);
    draw(p, b);
    std::vector<std::string> passes = metal_fake_lines("renderCommandEncoderWithDescriptor");
    ASSERT_EQ(passes.size(), 3u);
    ko_metal_framebuffer_info w = ko_metal_get_framebuffer(0);
    // The texture id is part of the search for the first and third pass, to be sure that they are
    // the window's and not the framebuffer's.
    std::string window_tex = " tex " + std::to_string(w.color_texture);
    EXPECT_NE(passes[0].find("color=clear/store" + window_tex), std::string::npos) << passes[0];
    EXPECT_NE(passes[1].find("color=load/store"), std::string::npos) << passes[1];
    EXPECT_NE(passes[2].find("color=load/store" + window_tex), std::string::npos) << "the window keeps its first draw";
    ko_gl_end_framebuffer_render();
    ko_gl_end_frame(true);
    EXPECT_EQ(metal_fake_count("renderCommandEncoderWithDescriptor"), 3) << "no clearing pass over drawn contents";
}

// A draw that samples a texture is encoded before the GPU runs it. Writing into that texture now
// would change what the draw sees, so the handle moves to a copy and the write goes there.
TEST_F(MetalCore, TextureWrittenAfterADrawReadItGetsAFreshObject) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    unsigned t = ko_create_texture();
    ko_set_active_texture_unit(0);
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t);
    std::vector<uint8_t> red(4 * 4 * 4, 0);
    // Sets the red and alpha bytes of each pixel and leaves green and blue at 0.
    for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 4, 4, KO_TEXTURE_TYPE_UNSIGNED_BYTE, red.data());
    ko_use_program(p);
    // Location 3 is tex, pointed at unit 0, so the draw really samples t. Without that the write
    // could go in place.
    ko_set_uniform1i(3, 0);
    draw(p, b);
    ko_mtl_id drawn = ko_metal_get_texture_object(t);
    uint8_t green[4] = {0, 255, 0, 255};
    ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 1, 1, 1, 1, KO_TEXTURE_FORMAT_RGBA, KO_TEXTURE_TYPE_UNSIGNED_BYTE, green);
    ko_mtl_id fresh = ko_metal_get_texture_object(t);
    EXPECT_NE(fresh, drawn);
    const std::vector<uint8_t> &px = metal_fake.objects[fresh].bytes;
    EXPECT_EQ(px[0], 255) << "filled from the old texture";
    // Pixel (1, 1) of a texture 4 wide starts at byte (1 * 4 + 1) * 4 = 20, and its green byte is
    // 21.
    EXPECT_EQ(px[(1 * 4 + 1) * 4 + 1], 255) << "then written";
    ko_gl_end_framebuffer_render();
    ko_gl_end_frame(true);
    EXPECT_EQ(metal_fake_count("hazard"), 0);
    // Between frames nothing reads it: the write goes into the same texture.
    ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 0, 0, 1, 1, KO_TEXTURE_FORMAT_RGBA, KO_TEXTURE_TYPE_UNSIGNED_BYTE, green);
    EXPECT_EQ(ko_metal_get_texture_object(t), fresh);
}

// Medium and low precision floats are carried as 32-bit floats at the translator's
// offsets, as high precision ones are.
TEST_F(MetalCore, FloatUniformsOfEveryPrecisionLink) {
    // Each row puts one uniform u after a float named first, so that u's offset depends on its own
    // alignment. Precision may come from the header or from the declaration itself.
    init();
    struct {
        const char *header, *decl;
        int type, floats;
    } rows[] = {
        {"precision mediump float;", "uniform vec4 u;", KO_UNIFORM_VAR_VEC4, 4},
        {"precision lowp float;", "uniform float u;", KO_UNIFORM_VAR_FLOAT, 1},
        {"precision highp float;", "uniform mediump vec2 u;", KO_UNIFORM_VAR_VEC2, 2},
        {"precision highp float;", "uniform lowp vec3 u;", KO_UNIFORM_VAR_VEC3, 3},
        {"precision mediump float;", "uniform mat4 u;", KO_UNIFORM_VAR_MAT4, 16},
        {"precision mediump float;", "uniform highp vec4 u;", KO_UNIFORM_VAR_VEC4, 4},
    };
    for (auto &r : rows) {
        std::string fs = std::string(r.header) + "\nuniform float first;\n" + r.decl +
                         "\nuniform sampler2D tex;\nvoid main() { gl_FragColor = vec4(first); }\n";
        std::string log;
        unsigned p = program(vs_src, fs.c_str(), &log);
        ASSERT_NE(p, 0u) << r.decl << ": " << log;
        // P and tint of the vertex stage, then first, u and tex.
        ASSERT_EQ(ko_get_program_active_uniforms(p), 5) << r.decl;
        char *name = nullptr;
        ko_uniform_var_type type;
        int size = 0;
        unsigned loc = 0;
        // Index 3 is u: P and tint take 0 and 1, first takes 2, and tex comes last.
        ko_get_active_uniform(p, 3, &name, &type, &size, &loc);
        EXPECT_STREQ(name, "u");
        EXPECT_EQ(type, r.type) << r.decl;
        free(name);
        float v[16];
        // Halves are exact in binary floating point, so the values can be compared for equality
        // after the round trip.
        for (int i = 0; i < 16; i++) v[i] = 0.5f + i;
        ko_use_program(p);
        ko_set_uniform1f(2, 0.25f);
        // The setter has to fit the type of the uniform, as one of another type is ignored.
        switch (r.floats) {
            case 1: ko_set_uniform1f(3, v[0]); break;
            case 2: ko_set_uniform2f(3, v); break;
            case 3: ko_set_uniform3f(3, v); break;
            case 4: ko_set_uniform4f(3, v); break;
            default: ko_set_uniform_mat4(3, v); break;
        }
        // Stage 1 is the fragment block. For a vec2 the float ends at 4, u is aligned to 8, and so
        // it starts at 16 + 8 = 24.
        std::vector<uint8_t> block = ko_metal_program_uniform_block(p, 1);
        // first is a float at 0; u follows at its alignment (4, 8 or 16).
        int at = 16 + (r.floats == 1 ? 4 : r.floats == 2 ? 8 : 16);
        // Checked before the copy below, which would otherwise read past the end of a block that
        // came out too short.
        ASSERT_GE(block.size(), (size_t)at + 4 * r.floats) << r.decl;
        float first = 0, got[16];
        memcpy(&first, &block[16], 4);
        memcpy(got, &block[at], 4 * r.floats);
        EXPECT_EQ(first, 0.25f) << r.decl;
        for (int i = 0; i < r.floats; i++) EXPECT_EQ(got[i], v[i]) << r.decl << " float " << i;
    }
}

// A framebuffer names its texture by handle: when the texture's pixels move into a
// fresh Metal texture (written after a draw sampled it, or given a new image), passes
// and read-back follow them.
TEST_F(MetalCore, FramebufferFollowsItsTextureIntoAFreshObject) {
    // Runs twice, once changing one pixel of the texture and once giving it a whole new image.
    // Both leave the same picture, red with green at (1, 1), so the checks after them are shared.
    const uint8_t red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255};
    for (int rewrite = 0; rewrite < 2; rewrite++) {
        // Each round gets its own device and layer, and with them an empty journal and log.
        SetUp();
        init();
        unsigned p = program(vs_src, fs_src);
        unsigned b = quad_buffer();
        unsigned t = 0;
        unsigned fb = framebuffer(4, 4, &t);
        std::vector<uint8_t> pixels(4 * 4 * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) memcpy(&pixels[i], red, 4);
        ko_set_active_texture_unit(0);
        ko_bind_texture(KO_TEXTURE_TARGET_2D, t);
        ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 0, 0, 4, 4, KO_TEXTURE_FORMAT_RGBA,
                                    KO_TEXTURE_TYPE_UNSIGNED_BYTE, pixels.data());
        // The window's draw samples the texture.
        ko_bind_framebuffer(0);
        ko_use_program(p);
        // Points tex at unit 0, where t is bound, so that the window's draw holds on to the
        // present Metal texture.
        ko_set_uniform1i(3, 0);
        draw(p, b);
        ko_mtl_id before = ko_metal_get_texture_object(t);
        if (rewrite == 0) {
            ko_set_texture_sub_image_2d(KO_TEXTURE_COPY_2D, 0, 1, 1, 1, 1, KO_TEXTURE_FORMAT_RGBA,
                                        KO_TEXTURE_TYPE_UNSIGNED_BYTE, green);
        } else {
            // Puts the green pixel into the image itself at byte 20, to match what the other round
            // writes with a sub-image.
            memcpy(&pixels[(1 * 4 + 1) * 4], green, 4);
            ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 4, 4,
                                    KO_TEXTURE_TYPE_UNSIGNED_BYTE, pixels.data());
        }
        ko_mtl_id fresh = ko_metal_get_texture_object(t);
        ASSERT_NE(fresh, before) << rewrite;
        // The framebuffer was not bound or attached again, so it can only have the new id by
        // looking it up through the handle.
        EXPECT_EQ(ko_metal_get_framebuffer(fb).color_texture, fresh) << rewrite;
        // Ends the window's pass before the journal is cleared, so the single pass found below
        // belongs to the framebuffer.
        ko_gl_end_framebuffer_render();
        metal_fake.journal.clear();
        ko_bind_framebuffer(fb);
        EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);
        ko_set_blend_enabled(true);  // a pipeline of its own for the framebuffer
        draw(p, b);
        std::vector<std::string> pass = metal_fake_lines("renderCommandEncoderWithDescriptor");
        ASSERT_EQ(pass.size(), 1u);
        // The pass must load, since the pixels written from the CPU would be lost to a clear.
        EXPECT_NE(pass[0].find("color=load/store tex " + std::to_string(fresh)), std::string::npos) << pass[0];
        std::vector<std::string> made = metal_fake_lines("newRenderPipelineStateWithDescriptor");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NE(made[0].find(" color 70 "), std::string::npos) << made[0];
        // Filled with 7, a value in neither colour, so bytes the read-back leaves alone would
        // show.
        std::vector<uint8_t> back(4 * 4 * 4, 7);
        ko_read_pixels(0, 0, 4, 4, back.data());
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4), std::vector<uint8_t>(red, red + 4));
        // Bytes 20 to 23 are pixel (1, 1). It comes back in the row it was uploaded to, so the
        // read-back doesn't turn the picture over.
        EXPECT_EQ(std::vector<uint8_t>(back.begin() + 20, back.begin() + 24), std::vector<uint8_t>(green, green + 4));
        EXPECT_EQ(metal_fake_count("release"), 0) << "nothing over-released";
        // Deleted while this round's layer is up, and the list emptied, because the next round
        // hands out the same handles again.
        for (unsigned q : programs) ko_delete_program(q);
        programs.clear();
        ko_destroy_gl();
    }
}

// The depth-stencil description each draw's pipeline was built with.
static std::string last_depth_stencil() {
    std::vector<std::string> made = metal_fake_lines("newDepthStencilStateWithDescriptor");
    // No state made yet gives an empty string, which matches none of the expected lines.
    if (made.empty()) return "";
    std::string l = made.back();
    // Cuts off the id of the new object after the arrow. Ids depend on how many objects came
    // before, so they can't be written into the expected text.
    return l.substr(0, l.rfind(" -> "));
}

// The layer skips setting a pipeline that is already set, so it has to notice that another
// program's pipeline came in between. Comparing positions in the cache alone would miss it, as
// both are first in theirs.
TEST_F(MetalCore, ProgramSwitchReappliesThePipeline) {
    init();
    unsigned p1 = program(vs_src, fs_src);
    unsigned p2 = program(vs_src, "precision highp float;\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    unsigned b = quad_buffer();
    draw(p1, b);
    // Repeats the draw with nothing changed, so it must add no line: four draws, three settings.
    draw(p1, b);
    draw(p2, b);
    draw(p1, b);
    std::vector<std::string> made = metal_fake_lines("newRenderPipelineStateWithDescriptor");
    ASSERT_EQ(made.size(), 2u);
    // The new object's id is the last word of the line.
    auto id = [](const std::string &l) { return l.substr(l.rfind(' ') + 1); };
    // Both programs' pipelines sit at index 0 of their own caches.
    EXPECT_EQ(metal_fake_lines("setRenderPipelineState"),
              (std::vector<std::string>{"setRenderPipelineState " + id(made[0]), "setRenderPipelineState " + id(made[1]),
                                        "setRenderPipelineState " + id(made[0])}));
    // Cull mode and winding go with the pipeline, once for each time it is set and not once a
    // draw.
    EXPECT_EQ(metal_fake_count("setCullMode"), 3);
    EXPECT_EQ(metal_fake_count("setFrontFacingWinding"), 3);
}

// The reference isn't part of the pipeline, so it is sent separately. It goes out again for each
// draw even when unchanged, including 0, and not at all while the stencil test is off.
TEST_F(MetalCore, StencilReferenceAtEveryDrawWithTheTestOn) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    struct {
        bool enabled;
        int ref;
        const char *line;  // nullptr: none
    } rows[] = {
        {true, 5, "setStencilReferenceValue 5"},
        {true, 5, "setStencilReferenceValue 5"},
        {true, 200, "setStencilReferenceValue 200"},
        {false, 7, nullptr},
        {true, 0, "setStencilReferenceValue 0"},
    };
    for (auto &r : rows) {
        metal_fake.journal.clear();
        ko_set_stencil_test_enabled(r.enabled);
        ko_set_stencil_func(r.ref, 0x3F, KO_STENCIL_FUNC_EQUAL, KO_STENCIL_FUNC_EQUAL);
        draw(p, b);
        std::vector<std::string> set = metal_fake_lines("setStencilReferenceValue");
        if (r.line) EXPECT_EQ(set, std::vector<std::string>{r.line}) << r.ref;
        else EXPECT_TRUE(set.empty()) << r.ref;
        // The draw itself happens in each row, so a missing reference line means it was left out
        // and not that the draw was skipped.
        ASSERT_EQ(metal_fake_count("drawPrimitives"), 1) << r.ref;
    }
}

// The index type and byte offset must reach Metal as given. Three 32-bit indices from offset 12
// are bytes 12 to 23, the second half of the buffer's 24.
TEST_F(MetalCore, IndexTypesAndOffsetsReachTheDraw) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    const uint32_t indices[6] = {0, 1, 2, 3, 4, 5};
    unsigned e = ko_create_buffer_object();
    ko_bind_buffer(KO_ELEMENT_ARRAY_BUFFER, e);
    ko_set_buffer_data(KO_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, KO_BUFFER_USAGE_STATIC);
    // Read after the data was set, because a buffer handle has no Metal buffer until then.
    std::string id = std::to_string(ko_metal_get_buffer_object(e));
    struct {
        ko_element_index_type type;
        int count, offset;
        std::string line;
    } rows[] = {
        {KO_ELEMENT_INDEX_32, 6, 0, "drawIndexedPrimitives triangle 6 uint32 " + id + " 0"},
        {KO_ELEMENT_INDEX_16, 6, 0, "drawIndexedPrimitives triangle 6 uint16 " + id + " 0"},
        {KO_ELEMENT_INDEX_32, 3, 12, "drawIndexedPrimitives triangle 3 uint32 " + id + " 12"},
    };
    for (auto &r : rows) {
        metal_fake.journal.clear();
        // Does by hand what the draw helper does, since the helper ends in a draw without indices.
        ko_use_program(p);
        ko_bind_buffer(KO_ARRAY_BUFFER, b);
        ko_set_attribute_pointer(0, 2, KO_ATTRIBUTE_FLOAT, false, 8, 0);
        ko_draw_elements(KO_DRAW_TRIANGLES, r.count, r.type, r.offset);
        EXPECT_EQ(metal_fake_lines("drawIndexedPrimitives"), std::vector<std::string>{r.line});
    }
}

// The expected text lists the depth compare and write, then for the front face the read mask,
// write mask, three operations and compare, and for the back face its operations and compare.
// Compares are in Metal's numbering.
TEST_F(MetalCore, DepthStencilStateFollowsTheRecordedState) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    struct {
        bool depth_test, depth_mask;
        ko_depth_func depth_func;
        bool stencil;
        ko_stencil_func front, back;
        const char *state;
    } rows[] = {
        // Writes are off whenever the test is: GL writes no depth without it.
        {false, true, KO_DEPTH_FUNC_LESS, false, KO_STENCIL_FUNC_ALWAYS, KO_STENCIL_FUNC_ALWAYS,
         "compare 7 write 0 front 0 0 0 0 0 7 back 0 0 0 7"},
        {true, true, KO_DEPTH_FUNC_LESS, false, KO_STENCIL_FUNC_ALWAYS, KO_STENCIL_FUNC_ALWAYS,
         "compare 1 write 1 front 0 0 0 0 0 7 back 0 0 0 7"},
        {true, false, KO_DEPTH_FUNC_GEQUAL, false, KO_STENCIL_FUNC_ALWAYS, KO_STENCIL_FUNC_ALWAYS,
         "compare 6 write 0 front 0 0 0 0 0 7 back 0 0 0 7"},
        // Each face keeps its own compare and operations.
        {false, false, KO_DEPTH_FUNC_LESS, true, KO_STENCIL_FUNC_EQUAL, KO_STENCIL_FUNC_LESS,
         "compare 7 write 0 front 15 240 1 2 3 2 back 5 6 7 1"},
        {false, false, KO_DEPTH_FUNC_LESS, true, KO_STENCIL_FUNC_NEVER, KO_STENCIL_FUNC_GREATER,
         "compare 7 write 0 front 15 240 1 2 3 0 back 5 6 7 4"},
    };
    // Set once for all rows. With the stencil test off they must not show, so those rows have
    // zeros and the always compare, 7. With it on, front reads 1 2 3 and back 5 6 7.
    ko_set_stencil_op(KO_STENCIL_FACE_FRONT, KO_STENCIL_OP_ZERO, KO_STENCIL_OP_REPLACE, KO_STENCIL_OP_INCR);
    ko_set_stencil_op(KO_STENCIL_FACE_BACK, KO_STENCIL_OP_INVERT, KO_STENCIL_OP_INCR_WRAP, KO_STENCIL_OP_DECR_WRAP);
    // 0xF0 is the 240 and the read mask 0x0F the 15 in the stencil rows. The two share no bit, so
    // a mix-up would show.
    ko_set_framebuffer_stencil_mask(0xF0);
    for (auto &r : rows) {
        ko_set_depth_test_enabled(r.depth_test);
        ko_set_framebuffer_depth_mask(r.depth_mask);
        ko_set_depth_func(r.depth_func);
        ko_set_stencil_test_enabled(r.stencil);
        ko_set_stencil_func(1, 0x0F, r.front, r.back);
        // Each row is a combination not drawn before, so exactly one new state is due. That also
        // ensures the description read below is this row's and not an older one.
        int made = metal_fake_count("newDepthStencilStateWithDescriptor");
        draw(p, b);
        ASSERT_EQ(metal_fake_count("newDepthStencilStateWithDescriptor"), made + 1) << r.state;
        EXPECT_EQ(last_depth_stencil(), std::string("newDepthStencilStateWithDescriptor ") + r.state);
    }
}

// Metal fixes a texture's usage when it is made, so one made for sampling can't become a render
// target. Attaching it makes a second texture with both usages, copies the pixels and moves the
// handle over.
TEST_F(MetalCore, FirstConversionGivesRenderTargetUsageAndKeepsThePixels) {
    init();
    unsigned t = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, t);
    std::vector<uint8_t> pixels(8 * 4 * 4);
    // Multiplying by 7 and wrapping at 256 gives 128 different bytes, so a shifted or swapped row
    // in the copy would be noticed.
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (uint8_t)(i * 7);
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 8, 4, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                            pixels.data());
    ko_mtl_id sampled = ko_metal_get_texture_object(t);
    EXPECT_EQ(metal_fake.objects[sampled].texture.usage, 0) << "a sampled texture has Metal's default usage";
    unsigned fb = ko_create_framebuffer();
    ko_bind_framebuffer(fb);
    // The attachment is what triggers the conversion; creating and binding the framebuffer leave
    // the texture alone.
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, t);
    ko_mtl_id target = ko_metal_get_texture_object(t);
    ASSERT_NE(target, sampled);
    const metal_fake_object &o = metal_fake.objects[target];
    EXPECT_EQ(o.texture.usage, KO_MTL_USAGE_SHADER_READ | KO_MTL_USAGE_RENDER_TARGET);
    EXPECT_EQ(o.texture.pixel_format, KO_MTL_PIXEL_FORMAT_RGBA8_UNORM);
    EXPECT_EQ(o.texture.width, 8);
    EXPECT_EQ(o.texture.height, 4);
    EXPECT_EQ(o.bytes, pixels) << "the pixels are copied over";
    EXPECT_EQ(metal_fake.objects[sampled].refs, 0) << "the sampled one is released";
    // One copy of the full 8x4 image, from the old texture to the new.
    EXPECT_EQ(metal_fake_lines("copyFromTexture"),
              std::vector<std::string>{"copyFromTexture " + std::to_string(sampled) + " " + std::to_string(target) +
                                       " 8x4"});
    EXPECT_EQ(ko_metal_get_framebuffer(fb).color_texture, target);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);
}

// The new descriptor lines of the textures made since the journal was cleared.
static std::vector<std::string> made_textures() {
    std::vector<std::string> out;
    // The arrow and id at the end are dropped, so that whole lines can be compared with fixed
    // text.
    for (const std::string &l : metal_fake_lines("newTextureWithDescriptor")) out.push_back(l.substr(0, l.rfind(" -> ")));
    return out;
}

TEST_F(MetalCore, ResizeRebuildsDrawableDepthAndMsaa) {
    // The host's requests stay as they were for the whole run.
    struct restore {
        ~restore() {
            ko_metal_window_msaa_samples = 1;
            ko_metal_window_depth_buffer = ko_metal_window_stencil_buffer = false;
            ko_metal_window_pwidth = ko_metal_window_pheight = 0;
        }
    } restore_requests;
    ko_metal_window_msaa_samples = 4;
    ko_metal_window_depth_buffer = ko_metal_window_stencil_buffer = true;
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    ko_metal_framebuffer_info before = ko_metal_get_framebuffer(0);
    // Draws and finishes one frame at the first size, so that the resize meets targets that have
    // already been used.
    draw(p, b);
    ko_gl_end_framebuffer_render();
    ko_gl_end_frame(true);

    metal_fake.journal.clear();
    // The host just changes these two numbers. The next draw that needs the window notices the
    // difference and rebuilds before it opens its pass.
    ko_metal_window_pwidth = 32;
    ko_metal_window_pheight = 48;
    draw(p, b);
    EXPECT_EQ(metal_fake_lines("setDrawableSize"), std::vector<std::string>{"setDrawableSize 32 48"});
    // The MSAA texture copies the drawable's format; both are multisampled private targets.
    EXPECT_EQ(made_textures(), (std::vector<std::string>{
                                   "newTextureWithDescriptor 80 32x48 usage 4 storage 2 samples 4 type 4",
                                   "newTextureWithDescriptor 260 32x48 usage 4 storage 2 samples 4 type 4",
                               }));
    ko_metal_framebuffer_info after = ko_metal_get_framebuffer(0);
    EXPECT_EQ(after.width, 32);
    EXPECT_EQ(after.height, 48);
    EXPECT_EQ(metal_fake.objects[after.color_texture].texture.width, 32) << "the drawable is the new size";
    EXPECT_EQ(metal_fake.objects[after.color_texture].texture.height, 48);
    EXPECT_NE(after.msaa_texture, before.msaa_texture);
    EXPECT_NE(after.depthstencil_texture, before.depthstencil_texture);
    // The replaced textures hold the size of the whole window, so keeping them would cost more
    // memory with each resize.
    EXPECT_EQ(metal_fake.objects[before.msaa_texture].refs, 0);
    EXPECT_EQ(metal_fake.objects[before.depthstencil_texture].refs, 0);
    std::vector<std::string> pass = metal_fake_lines("renderCommandEncoderWithDescriptor");
    ASSERT_EQ(pass.size(), 1u);
    // With multisampling the pass draws into the MSAA texture and resolves into the drawable, so
    // both ids have to be the new ones.
    EXPECT_NE(pass[0].find("color=clear/resolve tex " + std::to_string(after.msaa_texture) + " resolve " +
                           std::to_string(after.color_texture)),
              std::string::npos)
        << pass[0];
    EXPECT_NE(pass[0].find("depth=clear/dontcare tex " + std::to_string(after.depthstencil_texture)),
              std::string::npos)
        << pass[0];

    // The next frame at the same size rebuilds nothing.
    ko_gl_end_framebuffer_render();
    ko_gl_end_frame(true);
    // Emptied between the frames, so that anything found below was made by the second frame alone.
    metal_fake.journal.clear();
    draw(p, b);
    EXPECT_EQ(metal_fake_count("setDrawableSize"), 0);
    EXPECT_TRUE(made_textures().empty());
    ko_metal_framebuffer_info same = ko_metal_get_framebuffer(0);
    EXPECT_EQ(same.msaa_texture, after.msaa_texture);
    EXPECT_EQ(same.depthstencil_texture, after.depthstencil_texture);
}

// Depth, stencil or both each give one texture, and the pipeline must state the same formats. A
// part the window lacks is 0 in the pipeline and has no attachment in the pass.
TEST_F(MetalCore, WindowDepthAndStencilFormats) {
    struct {
        bool depth, stencil;
        const char *texture;   // the descriptor made for it
        const char *pipeline;  // the formats the pipeline gets
        bool depth_attached, stencil_attached;
    } rows[] = {
        {true, true, "newTextureWithDescriptor 260 64x64 usage 4 storage 2 samples 1 type 2", " depth 260 stencil 260",
         true, true},
        {true, false, "newTextureWithDescriptor 252 64x64 usage 4 storage 2 samples 1 type 2", " depth 252 stencil 0",
         true, false},
        {false, true, "newTextureWithDescriptor 253 64x64 usage 4 storage 2 samples 1 type 2", " depth 0 stencil 253",
         false, true},
    };
    for (auto &r : rows) {
        ko_destroy_gl();
        // Handles from before the teardown mean nothing to the new layer.
        programs.clear();
        metal_fake_install();
        ko_metal_window_msaa_samples = 1;
        ko_metal_window_depth_buffer = r.depth;
        ko_metal_window_stencil_buffer = r.stencil;
        ko_init_gl();
        // The requests are needed just for the init above, so they are put back before any check
        // can end the test.
        ko_metal_window_depth_buffer = ko_metal_window_stencil_buffer = false;
        // The journal hasn't been cleared since the install, so this sees what init made: exactly
        // one texture.
        EXPECT_EQ(made_textures(), std::vector<std::string>{r.texture}) << r.texture;
        unsigned p = program(vs_src, fs_src);
        unsigned b = quad_buffer();
        draw(p, b);
        std::vector<std::string> made = metal_fake_lines("newRenderPipelineStateWithDescriptor");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NE(made[0].find(r.pipeline), std::string::npos) << made[0];
        std::vector<std::string> pass = metal_fake_lines("renderCommandEncoderWithDescriptor");
        ASSERT_EQ(pass.size(), 1u);
        // Not finding "depth=none" means that depth is attached. Stencil is checked the same way.
        EXPECT_EQ(pass[0].find("depth=none") == std::string::npos, r.depth_attached) << pass[0];
        EXPECT_EQ(pass[0].find("stencil=none") == std::string::npos, r.stencil_attached) << pass[0];
        EXPECT_EQ(metal_fake_count("setDepthStencilState"), 1);
        // Deleted in the row that made it, as the next row starts by tearing the layer down.
        ko_delete_program(p);
        programs.clear();
    }
}

// Renderbuffers get the same pixel formats as the window's own depth and stencil textures, and
// have one sample each.
TEST_F(MetalCore, RenderbufferFormats) {
    init();
    struct {
        ko_renderbuffer_format format;
        const char *texture;
    } rows[] = {
        {KO_RENDERBUFFER_DEPTH24, "newTextureWithDescriptor 252 8x4 usage 4 storage 2 samples 1 type 2"},
        {KO_RENDERBUFFER_STENCIL8, "newTextureWithDescriptor 253 8x4 usage 4 storage 2 samples 1 type 2"},
        {KO_RENDERBUFFER_DEPTH24_STENCIL8, "newTextureWithDescriptor 260 8x4 usage 4 storage 2 samples 1 type 2"},
    };
    for (auto &r : rows) {
        metal_fake.journal.clear();
        unsigned rb = ko_create_renderbuffer();
        ko_bind_renderbuffer(rb);
        ko_set_renderbuffer_storage(r.format, 8, 4);
        EXPECT_EQ(made_textures(), std::vector<std::string>{r.texture});
    }
}

// The depth texture, the MSAA colour texture and the pipeline must agree on the sample count, or
// Metal rejects the pass. A request of 3 becomes 2 in all three, and with 1 there is no MSAA
// texture.
TEST_F(MetalCore, MsaaSampleCountReachesEveryWindowTarget) {
    struct {
        int requested;
        std::vector<std::string> textures;
        const char *pipeline;
    } rows[] = {
        {4,
         {"newTextureWithDescriptor 252 64x64 usage 4 storage 2 samples 4 type 4",
          "newTextureWithDescriptor 80 64x64 usage 4 storage 2 samples 4 type 4"},
         "newRenderPipelineStateWithDescriptor samples 4 "},
        {3,
         {"newTextureWithDescriptor 252 64x64 usage 4 storage 2 samples 2 type 4",
          "newTextureWithDescriptor 80 64x64 usage 4 storage 2 samples 2 type 4"},
         "newRenderPipelineStateWithDescriptor samples 2 "},
        {1, {"newTextureWithDescriptor 252 64x64 usage 4 storage 2 samples 1 type 2"},
         "newRenderPipelineStateWithDescriptor samples 1 "},
    };
    for (auto &r : rows) {
        ko_destroy_gl();
        programs.clear();
        metal_fake_install();
        ko_metal_window_msaa_samples = r.requested;
        ko_metal_window_depth_buffer = true;
        ko_init_gl();
        ko_metal_window_msaa_samples = 1;
        ko_metal_window_depth_buffer = false;
        // The depth texture is made before the colour one, and the comparison depends on that
        // order.
        EXPECT_EQ(made_textures(), r.textures) << r.requested;
        unsigned p = program(vs_src, fs_src);
        unsigned b = quad_buffer();
        draw(p, b);
        std::vector<std::string> made = metal_fake_lines("newRenderPipelineStateWithDescriptor");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].rfind(r.pipeline, 0), 0u) << made[0];
        ko_delete_program(p);
        programs.clear();
    }
}

// The value set on a sampler is a texture unit, looked up at the draw. The texture goes to
// fragment index 0 whichever unit it came from, because tex is the one sampler of the stage.
TEST_F(MetalCore, SamplerUniformSetAs1iPicksTheUnit) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    unsigned t2 = ko_create_texture(), t5 = ko_create_texture();
    uint8_t px[4] = {1, 2, 3, 4};
    // Two textures on two units, so that binding the wrong one shows up in the id.
    for (auto unit_texture : {std::make_pair(2, t2), std::make_pair(5, t5)}) {
        ko_set_active_texture_unit(unit_texture.first);
        ko_bind_texture(KO_TEXTURE_TARGET_2D, unit_texture.second);
        ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 1, 1, KO_TEXTURE_TYPE_UNSIGNED_BYTE, px);
    }
    // Taken after the images were set, when the handles have their Metal textures.
    std::string id2 = std::to_string(ko_metal_get_texture_object(t2)), id5 = std::to_string(ko_metal_get_texture_object(t5));
    struct {
        int unit;
        std::vector<std::string> bound;
    } rows[] = {
        {5, {"setFragmentTexture " + id5 + " index 0"}},
        {2, {"setFragmentTexture " + id2 + " index 0"}},
        {7, {}},  // a unit holding no texture binds nothing
    };
    for (auto &r : rows) {
        metal_fake.journal.clear();
        ko_use_program(p);
        ko_set_uniform1i(3, r.unit);  // tex
        draw(p, b);
        EXPECT_EQ(metal_fake_lines("setFragmentTexture"), r.bound) << r.unit;
        // The sampler state goes with the texture: one of each, or neither for an empty unit.
        EXPECT_EQ(metal_fake_count("setFragmentSamplerState"), (int)r.bound.size()) << r.unit;
    }
}

// The second pointer call differs from the first in size, type, stride and offset. Any part of it
// that was recorded would show in the binding or in the pipeline.
TEST_F(MetalCore, AttributePointerWithoutArrayBufferChangesNothing) {
    init();
    unsigned p = program(vs_src, fs_src);
    unsigned b = quad_buffer();
    std::string id = std::to_string(ko_metal_get_buffer_object(b));
    ko_use_program(p);
    ko_bind_buffer(KO_ARRAY_BUFFER, b);
    ko_set_attribute_pointer(0, 2, KO_ATTRIBUTE_FLOAT, false, 8, 4);
    ko_bind_buffer(KO_ARRAY_BUFFER, 0);
    ko_set_attribute_pointer(0, 3, KO_ATTRIBUTE_SHORT, false, 12, 16);
    // Drawn with no array buffer bound. The attribute still uses the buffer it was given when its
    // pointer was set.
    ko_draw_arrays(KO_DRAW_TRIANGLES, 0, 3);
    std::vector<std::string> binds = metal_fake_lines("setVertexBuffer");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].rfind("setVertexBuffer " + id + " offset 4 index 1 ", 0), 0u) << binds[0];
    std::vector<std::string> made = metal_fake_lines("newRenderPipelineStateWithDescriptor");
    ASSERT_EQ(made.size(), 1u);
    // Two floats from buffer index 1 with a stride of 8, all from the first call.
    EXPECT_NE(made[0].find(" attr0=" + std::to_string(KO_MTL_VERTEX_FLOAT2) + "@1/8"), std::string::npos) << made[0];
}

// A delete has to clear the binding too. The freed handle is given out again at once, and a
// binding left in place would then quietly mean the new buffer.
TEST_F(MetalCore, DeletingABoundBufferUnbindsIt) {
    init();
    for (ko_buffer_target target : {KO_ARRAY_BUFFER, KO_ELEMENT_ARRAY_BUFFER}) {
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        unsigned b = ko_create_buffer_object();
        ko_bind_buffer(target, b);
        ko_set_buffer_data(target, sizeof(data), data, KO_BUFFER_USAGE_STATIC);
        ko_delete_buffer(b);
        unsigned c = ko_create_buffer_object();
        // The test depends on this reuse: with another handle, a stale binding would go unnoticed.
        ASSERT_EQ(c, b) << "the freed handle comes back";
        metal_fake.journal.clear();
        // Nothing is bound now, so the data goes nowhere, not into the new buffer.
        ko_set_buffer_data(target, sizeof(data), data, KO_BUFFER_USAGE_STATIC);
        // Neither a Metal buffer made nor one found under the handle shows that the data was
        // dropped.
        EXPECT_EQ(metal_fake_count("newBufferWithBytes"), 0) << target;
        EXPECT_EQ(ko_metal_get_buffer_object(c), 0u) << target;
        // Frees the handle, so that the next target starts from the same state.
        ko_delete_buffer(c);
    }
}

// The framebuffer stores a texture handle, so deleting the texture must also take it off the
// framebuffer. Otherwise drawing would go into whatever texture gets the handle next.
TEST_F(MetalCore, DeletedTextureLeavesNoFramebufferDrawingIntoItsHandle) {
    init();
    unsigned t = 0;
    unsigned fb = framebuffer(4, 4, &t);
    ko_delete_texture(t);
    unsigned u = ko_create_texture();
    ASSERT_EQ(u, t) << "the freed handle comes back";
    ko_bind_texture(KO_TEXTURE_TARGET_2D, u);
    // The new texture has the same size and format as the old one, so a stale attachment would
    // look complete and be drawn into.
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 4, 4, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                            nullptr);
    ko_bind_framebuffer(fb);
    EXPECT_EQ(ko_metal_get_framebuffer(fb).color_texture, 0u);
    EXPECT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT);
    metal_fake.journal.clear();
    // With no attachment left there is nothing to clear, so the call must not open a pass.
    ko_clear_framebuffer(true, false, false);
    EXPECT_EQ(metal_fake_count("renderCommandEncoderWithDescriptor"), 0) << "no pass on the new texture";
}
