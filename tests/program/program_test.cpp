// Programs over the recording GL fake: the compile and link messages as the driver's
// log shapes them, nothing left behind by a failed creation, parameter records and
// shared name slots, the point-size flag, and the finaliser.
#include <gtest/gtest.h>

#include "gl_engine_fixture.h"
#include "ko_program.h"

typedef std::vector<std::string> lines;

static const char *vs = "attribute vec2 pos;\nuniform vec4 color;\nvoid main() {\n  gl_Position = vec4(pos, 0.0, 1.0) * color;\n}\n";
static const char *fs = "precision mediump float;\nuniform vec4 color;\nvoid main() { gl_FragColor = color; }\n";

class ProgramTest : public GlEngineTest {
  protected:
    // The sources go into Lua long brackets, so their newlines and quotes need no escaping; a
    // source containing "]]" would end the string early. The result is empty on success and the
    // error text otherwise. The program is stored in a Lua global called name, which is where
    // global_object finds it afterwards.
    std::string make(const char *name = "prog", const char *v = vs, const char *f = fs) {
        return run(std::string(name) + " = ko.program([[" + v + "]], [[" + f + "]])");
    }
    // Counts the calls recorded since gl_fake.calls was last cleared, so a test that counts per
    // case has to clear first. Names are given without the gl prefix.
    static int count(const char *name) { return (int)gl_fake_calls(name).size(); }
};

TEST_F(ProgramTest, CompileMessagesFollowTheDriversLog) {
    // The cases cover a log with and without a final newline (same message), a log with no line
    // number, a number past the end of the source (no source line is quoted), and percent signs,
    // which must come out unchanged rather than be taken as format directives.
    struct message_case {
        const char *log;
        const char *expected;
    };
    // Source line 4 is "  gl_Position = vec4(pos, 0.0, 1.0) * color;".
    const message_case cases[] = {
        {"ERROR: 0:4: bad thing", "vertex shader compilation error:\nERROR: 0:4: bad thing\nline 4:  gl_Position = vec4(pos, 0.0, 1.0) * color;"},
        {"ERROR: 0:4: bad thing\n", "vertex shader compilation error:\nERROR: 0:4: bad thing\nline 4:  gl_Position = vec4(pos, 0.0, 1.0) * color;"},
        {"something went wrong", "vertex shader compilation error:\nsomething went wrong"},
        {"ERROR: 0:99: past the end", "vertex shader compilation error:\nERROR: 0:99: past the end"},
        {"100% wrong %s %d", "vertex shader compilation error:\n100% wrong %s %d"},
    };
    for (const message_case &c : cases) {
        // Every compile now fails. The vertex shader is compiled first, so creation stops there
        // and the fragment shader is never made, which is why one CreateShader is expected and not
        // two.
        gl_fake.compile_status = 0;
        gl_fake.shader_log = c.log;
        gl_fake.calls.clear();
        EXPECT_EQ(make(), c.expected) << c.log;
        // the vertex shader was made and deleted; no program object was
        EXPECT_EQ(count("CreateShader"), 1);
        EXPECT_EQ(count("DeleteShader"), 1);
        EXPECT_EQ(count("CreateProgram"), 0);
    }
}

TEST_F(ProgramTest, ALinkFailureReleasesEverything) {
    // Both shaders compile and only the link fails, so by then two shaders and a program exist and
    // are attached. The counts below require each of them to be let go.
    gl_fake.link_status = 0;
    gl_fake.program_log = "attribute limit exceeded";
    EXPECT_EQ(make(), "shader program link error:\nattribute limit exceeded");
    EXPECT_EQ(count("DetachShader"), 2);
    EXPECT_EQ(count("DeleteShader"), 2);
    EXPECT_EQ(count("DeleteProgram"), 1);
}

TEST_F(ProgramTest, UnsupportedVariablesReleaseEverythingAndKeepEarlierNames) {
    // The lists stand for what the linked program reports and need not match the GLSL text. Each
    // entry holds name, array size, type and location.
    struct type_case {
        std::vector<gl_fake_variable> attributes, uniforms;
        const char *expected;
    };
    // Support depends on the role as well as the type: a mat4 is refused as an attribute here but
    // accepted as a uniform in later tests. A vec4 uniform is fine with size 1 and refused with
    // size 2. The second case places a good uniform before the bad one, so that a name is interned
    // before the failure.
    const type_case cases[] = {
        {{{"pos", 1, FAKE_GL_FLOAT_VEC2, 0}, {"m", 1, FAKE_GL_FLOAT_MAT4, 1}}, {},
         "sorry, attribute 'm' is of an unsupported type"},
        {{{"pos", 1, FAKE_GL_FLOAT_VEC2, 0}}, {{"first_ok", 1, FAKE_GL_FLOAT, 0}, {"k", 1, FAKE_GL_INT, 1}},
         "sorry, uniform 'k' is of an unsupported type"},
        {{}, {{"arr", 2, FAKE_GL_FLOAT_VEC4, 0}}, "sorry, uniform 'arr' is of an unsupported type"},
    };
    for (const type_case &c : cases) {
        gl_fake.attributes = c.attributes;
        gl_fake.uniforms = c.uniforms;
        // Cleared for each case, so the single DeleteProgram and the two DeleteShader calls belong
        // to this failure alone.
        gl_fake.calls.clear();
        EXPECT_EQ(make(), c.expected);
        EXPECT_EQ(count("DeleteProgram"), 1) << c.expected;
        EXPECT_EQ(count("DeleteShader"), 2) << c.expected;
    }
    // Names interned before the failing one stay interned.
    ASSERT_EQ(run("probe = ko.read_uniform('first_ok')"), "");
    // Pushes the engine's table from parameter name to slot number, to look inside it directly.
    lua_rawgeti(L, LUA_REGISTRYINDEX, KO_PARAM_NAME_TABLE_REF);
    lua_getfield(L, -1, "first_ok");
    EXPECT_TRUE(lua_isnumber(L, -1));
    // The table is at -2 now because the first lookup's result lies above it. The pop of three at
    // the end removes the table and both results.
    lua_getfield(L, -2, "arr");
    EXPECT_TRUE(lua_isnil(L, -1)) << "an array uniform is refused before its name is interned";
    lua_pop(L, 3);
}

TEST_F(ProgramTest, ParametersAttributesFirstWithSharedNameSlots) {
    gl_fake.attributes = {{"pos", 1, FAKE_GL_FLOAT_VEC2, 0}, {"w", 1, FAKE_GL_FLOAT, 1}};
    gl_fake.uniforms = {{"color", 1, FAKE_GL_FLOAT_VEC4, 5}, {"tex", 1, FAKE_GL_SAMPLER_2D, 6},
                        {"xf", 1, FAKE_GL_FLOAT_MAT4, 7}};
    ASSERT_EQ(make("p1"), "");
    // The fake's lists are replaced before the second program is made, so the checks on p1 below
    // also show that it kept its own records.
    gl_fake.attributes = {{"other", 1, FAKE_GL_FLOAT_VEC3, 0}};
    gl_fake.uniforms = {{"color", 1, FAKE_GL_FLOAT_VEC4, 9}};
    ASSERT_EQ(make("p2"), "");
    ko_program *p1 = global_object<ko_program>("p1");
    ko_program *p2 = global_object<ko_program>("p2");
    // An assertion rather than an expectation, because the loop below indexes five records.
    // Attributes take 0 and 1, uniforms 2 to 4.
    ASSERT_EQ(p1->num_params, 5);
    EXPECT_EQ(p1->num_attributes, 2);
    const ko_program_param_type expected[] = {KO_VEC2_ATTRIBUTE, KO_FLOAT_ATTRIBUTE, KO_VEC4_UNIFORM,
                                              KO_SAMPLER2D_UNIFORM, KO_MAT4_UNIFORM};
    for (int i = 0; i < 5; i++) EXPECT_EQ(p1->params[i].type, expected[i]) << i;
    EXPECT_EQ(p1->params[2].location, 5);
    ASSERT_EQ(p2->num_params, 2);
    // The name field is a slot index shared by all programs, while the location belongs to each
    // program: 'color' has one slot but sits at 5 in p1 and at 9 in p2.
    EXPECT_EQ(p2->params[1].name, p1->params[2].name) << "one slot for 'color'";
    EXPECT_EQ(p2->params[1].location, 9);
    EXPECT_STREQ(ko_global_render_state->param_name_slots[p1->params[2].name].name, "color");
    EXPECT_NE(p1->params[0].name, p1->params[1].name);
}

TEST_F(ProgramTest, PointSizeIsASubstringTestOnTheVertexSource) {
    // gl_PointSize appears only in a comment here, and the flag is still expected to be set, since
    // the test looks at the text and does not parse the shader.
    const char *commented = "// gl_PointSize is set by no one\nattribute vec2 pos;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
    const char *plain = "attribute vec2 pos;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
    ASSERT_EQ(make("a", commented), "");
    ASSERT_EQ(make("b", plain), "");
    EXPECT_TRUE(global_object<ko_program>("a")->sets_point_size);
    EXPECT_FALSE(global_object<ko_program>("b")->sets_point_size);
}

TEST_F(ProgramTest, TheFinaliserDeletesTheProgramAndForgetsItWasBound) {
    ASSERT_EQ(make(), "");
    unsigned id = global_object<ko_program>("prog")->program_id;
    // Set by hand as if the program had just been drawn with, so that the finaliser meets a
    // program that is still bound.
    ko_global_render_state->bound_program_id = id;
    gl_fake.calls.clear();
    // Dropping the global leaves the program unreachable, and a full collection then runs its
    // finaliser. The second pass collects what finalisation kept alive during the first.
    ASSERT_EQ(run("prog = nil collectgarbage() collectgarbage()"), "");
    // GL keeps a deleted program alive for as long as it is current, so it has to be unbound for
    // the deletion to take effect.
    EXPECT_EQ(calls("UseProgram"), (lines{"UseProgram(0x0)"}));
    EXPECT_EQ(calls("DeleteProgram"), (lines{"DeleteProgram(" + hx(id) + ")"}));
    EXPECT_EQ(ko_global_render_state->bound_program_id, 0u) << "a new program may get the same id";
}

TEST_F(ProgramTest, ValuesOfEveryKindBindAsFloats) {
    gl_fake.attributes = {{"pos", 1, FAKE_GL_FLOAT, 0}};
    gl_fake.uniforms = {{"f", 1, FAKE_GL_FLOAT, 1}, {"v2", 1, FAKE_GL_FLOAT_VEC2, 2}, {"m", 1, FAKE_GL_FLOAT_MAT4, 3}};
    ASSERT_EQ(make(), "");
    // a float attribute takes a view of two floats without complaint: two components
    ASSERT_EQ(run("local v = ko.buffer(16):view('vec2')\n"
                  "scene = ko.use_program(prog) ^ ko.bind{pos = v, f = 0.5, v2 = vec2(1, 2), m = mat4(3)} ^ "
                  "ko.draw('triangles')"),
              "");
    gl_fake.calls.clear();
    render("scene");
    // The streamed part is evaluated only when the expectation fails, so log_lines()[0] is not
    // read from an empty list.
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
    std::vector<gl_call> pointer = gl_fake_calls("VertexAttribPointer");
    ASSERT_EQ(pointer.size(), 1u);
    // The component count comes from the vec2 view and not from the attribute's float type.
    EXPECT_EQ(pointer[0].args[1], "2");
    EXPECT_EQ(count("Uniform1fv"), 1);
    EXPECT_EQ(count("Uniform2fv"), 1);
    EXPECT_EQ(count("UniformMatrix4fv"), 1);
    // The vertex count comes from the view: 16 bytes at 8 bytes for each vec2 make 2 vertices.
    EXPECT_EQ(calls("DrawArrays"), (lines{"DrawArrays(0x4, 0, 2)"}));
}

TEST_F(ProgramTest, ClientTypeNamesOfEveryView) {
    struct name_case {
        const char *view;
        const char *expected;
    };
    const name_case cases[] = {
        {"float", "array of float"},       {"vec4", "array of vec4"},         {"dvec2", "array of dvec2"},
        {"ubyte3", "array of ubyte3"},      {"byte_norm", "array of byte_norm"}, {"ushort_norm4", "array of ushort_norm4"},
        {"short2", "array of short2"},     {"uint4", "array of uint4"},       {"int3", "array of int"},
        {"ushort_elem", "array of ushort_elem"}, {"uint_elem", "array of uint_elem"},
    };
    for (const name_case &c : cases) {
        ASSERT_EQ(run(std::string("v = ko.buffer(64):view('") + c.view + "')"), "") << c.view;
        // The value is filled in by hand with a type and a view pointer. The global v keeps the
        // view alive while the pointer is in use, and the next case replaces both.
        ko_program_param_value value;
        value.type = KO_PARAM_ARRAY;
        value.view = global_object<ko_buffer_view>("v");
        EXPECT_STREQ(ko_program_param_client_type_name(&value), c.expected);
    }
    // Freeing the buffer leaves the view object alive, so the name function has to notice the
    // missing buffer before it describes the elements.
    ASSERT_EQ(run("v = ko.buffer(64):view('float') v.buffer:free()"), "");
    ko_program_param_value value;
    value.type = KO_PARAM_ARRAY;
    value.view = global_object<ko_buffer_view>("v");
    EXPECT_STREQ(ko_program_param_client_type_name(&value), "freed buffer");
    value.type = KO_PARAM_UNSET;
    EXPECT_STREQ(ko_program_param_client_type_name(&value), "uninitialized parameter");
    EXPECT_STREQ(ko_program_param_type_name(11), "vec4 attribute array");
    // 11 is the last type with a name; one past it gives a null pointer instead of a read beyond
    // the names.
    EXPECT_EQ(ko_program_param_type_name(12), nullptr);
}
