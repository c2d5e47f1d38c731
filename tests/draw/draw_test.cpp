// Draws over the recording GL fake: attribute locations bound before the last link,
// vertex counts against the bound arrays, element offsets, pass filters, texture
// units, and vertex-buffer uploads once per render and only the dirty range.
#include <gtest/gtest.h>

#include "gl_engine_fixture.h"
#include "ko_buffer.h"
#include "ko_program.h"
#include "ko_texture2d.h"
#include "ko_vbo.h"

// Expected call lists are written as a temporary of this type inside an extra pair of parentheses,
// because the preprocessor does not treat braces as grouping and would split the macro's arguments
// at each comma.
typedef std::vector<std::string> lines;

// The two attributes declared here must stay in step with the names and types that
// script_attributes() makes the fake driver report.
static const char *vs_pos_uv =
    "attribute vec2 pos;\nattribute vec2 uv;\nvarying vec2 v;\n"
    "void main() { v = uv; gl_Position = vec4(pos, 0.0, 1.0); }\n";
static const char *fs_plain = "precision mediump float;\nvarying vec2 v;\nvoid main() { gl_FragColor = vec4(v, 0.0, 1.0); }\n";

// Wraps both shaders in Lua long brackets, so their quotes and newlines need no escaping; neither
// source may contain "]]". The result is stored in the global `prog`, which lets later chunks and
// global_object() reach it, and the closing newline lets more Lua be appended directly.
static std::string program_code(const char *vs, const char *fs) {
    return std::string("prog = ko.program([[") + vs + "]], [[" + fs + "]])\n";
}

class DrawTest : public GlEngineTest {
  protected:
    // A driver that places attributes at locations of its own choosing.
    void before_init() override {}
    // Call this before compiling the program, since the attribute list is what the fake reports
    // about it. Locations 3 and 7 differ from the 0 and 1 expected by the first test, so a program
    // that simply kept the driver's choice would be noticed.
    void script_attributes() {
        gl_fake.attributes = {{"pos", 1, FAKE_GL_FLOAT_VEC2, 3}, {"uv", 1, FAKE_GL_FLOAT_VEC2, 7}};
        gl_fake.uniforms = {};
    }
};

// A binding made with glBindAttribLocation takes effect at the next link, so a link is needed
// after the bindings. The expected sequence is link, bind 0, bind 1, link.
TEST_F(DrawTest, AttributeLocationsAreBoundInOrderBeforeTheLastLink) {
    script_attributes();
    ASSERT_EQ(run(program_code(vs_pos_uv, fs_plain)), "");
    ko_program *p = global_object<ko_program>("prog");
    std::vector<std::string> order;
    // Other GL calls are skipped, so the test fixes the order of these two kinds alone. For a
    // binding, args[1] is the location, which is why the entries read "BindAttribLocation 0x0" and
    // so on.
    for (const gl_call &c : gl_fake.calls)
        if (c.name == "BindAttribLocation") order.push_back(c.name + " " + c.args[1]);
        else if (c.name == "LinkProgram") order.push_back(c.name);
    // the link that counts comes after both bindings
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "LinkProgram");
    EXPECT_EQ(order[1], "BindAttribLocation 0x0");
    EXPECT_EQ(order[2], "BindAttribLocation 0x1");
    EXPECT_EQ(order[3], "LinkProgram");
    // This must stop the test on failure, because the next two lines index params[0] and
    // params[1].
    ASSERT_EQ(p->num_attributes, 2);
    EXPECT_EQ(p->params[0].location, 0);
    EXPECT_EQ(p->params[1].location, 1);

    // Forget what compiling recorded, so the checks below see just this one render. Each buffer
    // has 24 bytes and a vec2 takes 8, hence the 3 vertices in the final DrawArrays.
    gl_fake.calls.clear();
    ASSERT_EQ(run("local pos = ko.buffer(24):view('vec2') local uv = ko.buffer(24):view('vec2')\n"
                  "scene = ko.use_program(prog) ^ ko.bind{pos = pos, uv = uv} ^ ko.draw('triangles')"),
              "");
    render("scene");
    EXPECT_EQ(calls("EnableVertexAttribArray"), (lines{"EnableVertexAttribArray(0x0)", "EnableVertexAttribArray(0x1)"}));
    std::vector<gl_call> pointers = gl_fake_calls("VertexAttribPointer");
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[0].args[0], "0x0");
    EXPECT_EQ(pointers[1].args[0], "0x1");
    EXPECT_EQ(calls("DrawArrays"), (lines{"DrawArrays(0x4, 0, 3)"}));
}

// The bound arrays limit how much may be drawn: pos holds 32 / 8 = 4 elements and uv 48 / 8 = 6,
// so no draw may go past vertex 4. The draw node `d` is global so that each case can change it
// without rebuilding the scene.
TEST_F(DrawTest, VertexCountsFollowTheSmallestArray) {
    script_attributes();
    ASSERT_EQ(run(program_code(vs_pos_uv, fs_plain) +
                  "local pos = ko.buffer(32):view('vec2') local uv = ko.buffer(48):view('vec2')\n"
                  "d = ko.draw('triangles')\n"
                  "scene = ko.use_program(prog) ^ ko.bind{pos = pos, uv = uv} ^ d"),
              "");
    struct draw_case {
        const char *setup;
        lines expected;
    };
    // The rows depend on their order, since a setup changes `d` and the next row inherits the
    // result. The fourth row sets just the count and still has first = 1 from the third; the last
    // row inherits first = 1 as well. `first` counts from 1 while GL counts from 0, so first = 3
    // becomes offset 2 and leaves 4 - 2 = 2 vertices. In the fifth row, first plus count would
    // exceed a 32-bit int.
    const draw_case cases[] = {
        {"", {"DrawArrays(0x4, 0, 4)"}},                        // 4 and 6 elements: 4
        {"d.first = 3", {"DrawArrays(0x4, 2, 2)"}},             // from the third: 2 left
        {"d.first = 1 d.count = 100", {"DrawArrays(0x4, 0, 4)"}},  // clipped silently
        {"d.count = 3", {"DrawArrays(0x4, 0, 3)"}},
        {"d.first = 5 d.count = 2147483647", {}},              // beyond the end
        {"d.first = 1 d.count = 0", {}},
        {"d.count = 2 d.primitive = 'line_strip'", {"DrawArrays(0x3, 0, 2)"}},
    };
    for (const draw_case &c : cases) {
        ASSERT_EQ(run(c.setup), "") << c.setup;
        // Clearing after the setup and before the render leaves one draw at most in the record, so
        // an empty expected list means that no GL draw was issued.
        gl_fake.calls.clear();
        render("scene");
        EXPECT_EQ(calls("DrawArrays"), c.expected) << c.setup;
    }
    // Clipped, empty and out-of-range draws are all silent; none of the seven cases may log.
    EXPECT_TRUE(log_lines().empty());
}

// With no arrays bound there is nothing to derive a vertex count from. An explicit count is then
// used as given, while a draw without one has no limit and is skipped with a warning.
TEST_F(DrawTest, AnExplicitCountDrawsWithoutAttributeArrays) {
    gl_fake.attributes = {};
    gl_fake.uniforms = {};
    ASSERT_EQ(run(program_code("void main() { gl_Position = vec4(0.0); }\n",
                               "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n") +
                  "counted = ko.use_program(prog) ^ ko.draw('triangles', 1, 3)\n"
                  "unlimited = ko.use_program(prog) ^ ko.draw('triangles')"),
              "");
    render("counted");
    EXPECT_EQ(calls("DrawArrays"), (lines{"DrawArrays(0x4, 0, 3)"}));
    gl_fake.calls.clear();
    // Rendering twice shows that the warning does not repeat: the log must hold exactly one line
    // after both frames.
    render("unlimited");
    render("unlimited");
    EXPECT_TRUE(calls("DrawArrays").empty());
    EXPECT_EQ(log_lines(), (lines{"WARNING: ignoring draw, because no attribute arrays have been bound"}));
}

// The index view starts 4 bytes into a 16-byte buffer, which skips the two leading 9s and leaves
// 12 / 2 = 6 indices. The byte offset passed to DrawElements has to include that start, or the 9s
// would be drawn although there are just 4 vertices.
TEST_F(DrawTest, ElementDrawsStartAtTheViewsOffset) {
    script_attributes();
    ASSERT_EQ(run(program_code(vs_pos_uv, fs_plain) +
                  "local pos = ko.buffer(32):view('vec2') local uv = ko.buffer(32):view('vec2')\n"
                  "local b = ko.buffer(16) b:view('ushort'):set({9, 9, 0, 1, 2, 3, 2, 1})\n"
                  "idx = b:view('ushort', 4)\n"
                  "d = ko.draw('triangle_strip', idx)\n"
                  "wide = ko.buffer(16):view('uint_elem') wide:set({1, 2, 3, 4})\n"
                  "scene = ko.use_program(prog) ^ ko.bind{pos = pos, uv = uv} ^ d"),
              "");
    render("scene");
    EXPECT_EQ(calls("DrawElements"), (lines{"DrawElements(0x5, 6, 0x1403, @0x4)"}));
    gl_fake.calls.clear();
    // `first` counts indices from 1 and is scaled by the index size: 4 bytes of view offset plus
    // (3 - 1) * 2 gives @0x8.
    ASSERT_EQ(run("d.first = 3 d.count = 2"), "");
    render("scene");
    EXPECT_EQ(calls("DrawElements"), (lines{"DrawElements(0x5, 2, 0x1403, @0x8)"}));
    gl_fake.calls.clear();
    // Swapping the element view on the live node must change the index type and the offset
    // together. The new view holds 16 / 4 = 4 indices from byte 0, so the huge count is cut to 4
    // and the offset prints as null.
    ASSERT_EQ(run("d.elements = wide d.first = 1 d.count = 2147483647"), "");
    render("scene");
    EXPECT_EQ(calls("DrawElements"), (lines{"DrawElements(0x5, 4, 0x1405, null)"}));
    EXPECT_TRUE(log_lines().empty());
}

// The two draws use different counts, 3 and 6, so the record shows which one ran in which pass.
// The unfiltered draw must not appear again when the second pass walks the same tree. Both counts
// fit the 80 / 8 = 10 vertices.
TEST_F(DrawTest, DrawsOutsidePassFiltersHappenInTheFirstPassOnly) {
    script_attributes();
    ASSERT_EQ(run(program_code(vs_pos_uv, fs_plain) +
                  "local pos = ko.buffer(80):view('vec2') local uv = ko.buffer(80):view('vec2')\n"
                  "local top = ko.bind{pos = pos, uv = uv}\n"
                  "top:append(ko.draw('triangles', 1, 3))\n"
                  "top:append(ko.pass(2) ^ ko.draw('triangles', 1, 6))\n"
                  "scene = ko.use_program(prog) ^ top"),
              "");
    render("scene");
    EXPECT_EQ(calls("DrawArrays"), (lines{"DrawArrays(0x4, 0, 3)", "DrawArrays(0x4, 0, 6)"}));
}

// Uploads of the vertex buffers, one line per call that moves bytes.
static lines uploads() {
    lines out;
    for (const gl_call &c : gl_fake.calls) {
        // BufferData takes the size as its second argument, giving "data <size>"; BufferSubData
        // takes offset and then size, giving "sub <offset> <size>".
        if (c.name == "BufferData") out.push_back("data " + c.args[1]);
        else if (c.name == "BufferSubData") out.push_back("sub " + c.args[1] + " " + c.args[2]);
    }
    return out;
}

// The view arguments after the type are byte offset, stride and element count, so 12 elements of 8
// bytes cover 96 of the 100 bytes. The uploads still say 100, because the whole buffer is sent and
// not just the viewed part.
TEST_F(DrawTest, VertexBuffersUploadOncePerRenderAndOnlyTheDirtyRange) {
    script_attributes();
    // two 100-byte buffers: 12 vec2 elements each, 4 bytes spare
    ASSERT_EQ(run(program_code(vs_pos_uv, fs_plain) +
                  "pos_buf = ko.buffer(100) local uv = ko.buffer(100):view('vec2', 0, 8, 12)\n"
                  "scene = ko.use_program(prog) ^ ko.bind{pos = pos_buf:view('vec2', 0, 8, 12), uv = uv} ^ "
                  "ko.draw('triangles')"),
              "");
    for (int i = 0; i < 3; i++) render("scene");
    EXPECT_EQ(uploads(), (lines{"data 100", "data 100"})) << "once, whole, however many renders";
    EXPECT_EQ(calls("GenBuffers").size(), 2u);

    gl_fake.calls.clear();
    // Writing through a second view of the same buffer marks just the bytes of that view dirty,
    // although the scene draws from the vec2 view.
    ASSERT_EQ(run("pos_buf:view('ubyte', 10, 1, 10):set(7)"), "");
    render("scene");
    render("scene");
    EXPECT_EQ(uploads(), (lines{"sub 10 10"})) << "bytes 10-19 at offset 10, once";

    // A second flush of the same buffer within one render still uploads, and the
    // change is not lost: nothing stays dirty behind it.
    gl_fake.calls.clear();
    ko_buffer *b = global_object<ko_buffer>("pos_buf");
    ASSERT_EQ(run("pos_buf:view('ubyte', 0, 1, 4):set(1)"), "");
    // Flushed directly, outside a render. If the first range stayed dirty after this, the next
    // flush would send the merged bytes 0 to 47 as "sub 0 48" instead of "sub 40 8".
    b->update_if_dirty();
    ASSERT_EQ(run("pos_buf:view('ubyte', 40, 1, 8):set(2)"), "");
    b->update_if_dirty();
    EXPECT_EQ(uploads(), (lines{"sub 0 4", "sub 40 8"}));
    EXPECT_FALSE(b->is_dirty());
    render("scene");
    EXPECT_EQ(uploads(), (lines{"sub 0 4", "sub 40 8"})) << "nothing left to upload";
    EXPECT_TRUE(log_lines().empty());

    // Released, the buffer object is made again and filled whole.
    gl_fake.calls.clear();
    // Releasing drops the GL object while the bytes stay in the ko_buffer. Nothing is dirty at
    // this point, so the next render has to upload because the object is new, not because data
    // changed. A single "data 100" also shows that uv was left alone.
    ASSERT_EQ(run("pos_buf:release_vbo()"), "");
    EXPECT_EQ(b->arraybuf->get_latest_id(), 0u);
    EXPECT_EQ(calls("DeleteBuffers").size(), 1u);
    render("scene");
    EXPECT_EQ(uploads(), (lines{"data 100"}));
    EXPECT_NE(b->arraybuf->get_latest_id(), 0u);
}

// Checks that a nested bind takes the next unit, that a sibling can reuse it after the first one
// is left, and that the counter is back at its start after the frame.
TEST_F(DrawTest, TextureUnitsAreTakenInNestingOrderAndGivenBack) {
    gl_fake.attributes = {{"pos", 1, FAKE_GL_FLOAT_VEC2, 0}};
    gl_fake.uniforms = {{"tex_a", 1, FAKE_GL_SAMPLER_2D, 4}, {"tex_b", 1, FAKE_GL_SAMPLER_2D, 5}};
    const char *vs = "attribute vec2 pos;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
    const char *fs =
        "precision mediump float;\nuniform sampler2D tex_a;\nuniform sampler2D tex_b;\n"
        "void main() { gl_FragColor = texture2D(tex_a, vec2(0.5)) + texture2D(tex_b, vec2(0.5)); }\n";
    ASSERT_EQ(run(program_code(vs, fs) +
                  "local t1, t2, t3 = ko.texture2d(2), ko.texture2d(2), ko.texture2d(2)\n"
                  "local pos = ko.buffer(24):view('vec2')\n"
                  "local outer = ko.bind{tex_a = t1}\n"
                  "local inner = ko.bind{tex_b = t2}\n"
                  "local same = ko.bind{tex_a = t3}\n"
                  "outer:append(inner) inner:append(ko.bind{pos = pos} ^ ko.draw('triangles'))\n"
                  "outer:append(same) same:append(ko.bind{pos = pos, tex_b = t2} ^ ko.draw('triangles'))\n"
                  "scene = ko.use_program(prog) ^ outer"),
              "");
    // Creating textures may itself call GL, so the record is emptied before the frame whose calls
    // are counted.
    gl_fake.calls.clear();
    render("scene");
    // first draw: tex_a on unit 0, tex_b on unit 1; second: tex_a replaced on unit 0,
    // tex_b on the next free unit, 1 again. The samplers name the same units both
    // times and t2 is still bound on unit 1, so neither is sent again.
    EXPECT_EQ(calls("Uniform1iv").size(), 2u);
    // One bind each for t1, t2 and t3. t2 is used by both draws, yet it is sent once.
    EXPECT_EQ(calls("BindTexture").size(), 3u);
    std::vector<std::string> units;
    for (const gl_call &c : gl_fake_calls("ActiveTexture")) units.push_back(c.args[0]);
    EXPECT_EQ(units, (lines{"0x84C0", "0x84C1", "0x84C0", "0x84C1"}));
    // A unit that was taken and not returned would shift the units of the next frame and in time
    // use them up.
    EXPECT_EQ(ko_global_render_state->next_texture_unit, 0);
    EXPECT_EQ(calls("DrawArrays").size(), 2u);
}

// Two quads under their own translates share a program, a texture and their arrays:
// what they share reaches the driver once, and only the model-view is sent per quad.
// The record survives frames, and a texture made again under a deleted one's name is
// bound again.
TEST_F(DrawTest, SharedStateIsSentOnceAndAgainAfterATextureComesBackUnderItsName) {
    gl_fake.attributes = {{"pos", 1, FAKE_GL_FLOAT_VEC2, 0}, {"uv", 1, FAKE_GL_FLOAT_VEC2, 1}};
    gl_fake.uniforms = {{"MV", 1, FAKE_GL_FLOAT_MAT4, 2}, {"P", 1, FAKE_GL_FLOAT_MAT4, 3},
                        {"tex", 1, FAKE_GL_SAMPLER_2D, 4}};
    const char *vs =
        "attribute vec2 pos;\nattribute vec2 uv;\nuniform mat4 MV;\nuniform mat4 P;\nvarying vec2 v;\n"
        "void main() { v = uv; gl_Position = P * MV * vec4(pos, 0.0, 1.0); }\n";
    const char *fs =
        "precision mediump float;\nuniform sampler2D tex;\nvarying vec2 v;\n"
        "void main() { gl_FragColor = texture2D(tex, v); }\n";
    // `quad` is one node placed under two translates, so both draws use the very same program,
    // binding and arrays. `binding` and `tex` are globals because later chunks replace the texture
    // in place.
    ASSERT_EQ(run(program_code(vs, fs) +
                  "tex = ko.texture2d(2)\n"
                  "binding = ko.bind{tex = tex, pos = ko.buffer(48):view('vec2'), uv = ko.buffer(48):view('vec2')}\n"
                  "local quad = ko.use_program(prog) ^ binding ^ ko.draw('triangles')\n"
                  "scene = ko.group{ko.translate(1, 0) ^ quad, ko.translate(2, 0) ^ quad}"),
              "");
    gl_fake.calls.clear();
    render("scene");
    EXPECT_EQ(calls("UseProgram").size(), 2u) << "once for the quads, once to end the frame";
    EXPECT_EQ(calls("ActiveTexture").size(), 1u);
    EXPECT_EQ(calls("BindTexture").size(), 1u);
    EXPECT_EQ(calls("Uniform1iv").size(), 1u);
    EXPECT_EQ(calls("BindBuffer").size(), 2u) << "pos, then uv";
    EXPECT_EQ(calls("VertexAttribPointer").size(), 2u);
    std::vector<gl_call> matrices = gl_fake_calls("UniformMatrix4fv");
    // Three matrix uploads: P does not change between the quads and goes once, while MV differs by
    // the translate and goes twice.
    ASSERT_EQ(matrices.size(), 3u) << "P once, MV for each quad";
    EXPECT_EQ(calls("DrawArrays").size(), 2u);

    // The next frame sends the program and the changing matrices, nothing bound.
    gl_fake.calls.clear();
    render("scene");
    EXPECT_EQ(calls("BindTexture").size(), 0u);
    EXPECT_EQ(calls("BindBuffer").size(), 0u);
    EXPECT_EQ(calls("VertexAttribPointer").size(), 0u);
    EXPECT_EQ(calls("Uniform1iv").size(), 0u);
    EXPECT_EQ(calls("DrawArrays").size(), 2u);

    // Replace the texture, let the old one go, and make a third under its name.
    ko_texture2d *old_tex = global_object<ko_texture2d>("tex");
    // Read the name now: the collection below frees the object, and old_tex must not be used after
    // it.
    unsigned old_name = old_tex->texture_id;
    // Two collections, because Lua runs an object's finalizer in one cycle and reclaims the object
    // in a later one. The binding has to be changed first, or it would keep the old texture alive.
    ASSERT_EQ(run("tex = ko.texture2d(2) binding.tex = tex collectgarbage() collectgarbage()"), "");
    ASSERT_EQ(calls("DeleteTextures").size(), 1u) << "the first is gone";
    render("scene");
    // Set before the script runs, since the fake hands out this name when the third texture is
    // created. The assertion after it confirms the reuse; without that, the single bind counted
    // below would prove nothing about a repeated name.
    gl_fake.next_name = old_name;
    ASSERT_EQ(run("tex = ko.texture2d(2) binding.tex = tex collectgarbage() collectgarbage()"), "");
    ASSERT_EQ(global_object<ko_texture2d>("tex")->texture_id, old_name);
    gl_fake.calls.clear();
    render("scene");
    EXPECT_EQ(calls("BindTexture").size(), 1u) << "the name is the same, the texture is not";
    EXPECT_EQ(calls("DrawArrays").size(), 2u);
}
