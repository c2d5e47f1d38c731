// The shader translator without a display: validation of GLSL ES 1.00 with the
// WebGL limits, and the rewrite to desktop GLSL 1.20.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gl_support.h"
#include "ko_config.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_shader_translator.h"

// Checks the shader translator at two levels. The ShaderRewrite tests call the plain text
// functions directly, passing the limits below, and compare whole strings. The TranslatorTest
// tests run complete translations through translate_shader, which reads its limits from globals
// and works only between init_shader_translators and destroy_shader_translators, so the fixture
// brackets each test with that pair. Both levels insist that source lines keep their numbers,
// because errors are reported by line. The fields below are positional: 16 vertex attributes
// first, 4 draw buffers last.
static const ko_shader_limits test_limits = {16, 256, 15, 8, 32, 16, 224, 4};

TEST(ShaderRewrite, DropsEsOnlyPartsAndKeepsEverythingElse) {
    const struct {
        const char *what;
        const char *in;
        const char *out;
    } cases[] = {
        {"version line replaced in place", "#version 100\nvoid main(){}\n", "#version 120\nvoid main(){}\n"},
        {"no version line: one added, line numbers kept by #line",
         "attribute vec2 vert;\n", "#version 120\n#line 0\nattribute vec2 vert;\n"},
        {"precision statement dropped, its line kept", "#version 100\nprecision mediump float;\nuniform vec4 c;\n",
         "#version 120\n\nuniform vec4 c;\n"},
        {"precision statement over lines", "#version 100\nprecision\n  highp\n  int;uniform int i;\n",
         "#version 120\n\n\nuniform int i;\n"},
        {"qualifiers dropped everywhere",
         "#version 100\nvarying lowp vec2 v_uv;\nvoid f(in highp float x, mediump vec2 y){}\n",
         "#version 120\nvarying   vec2 v_uv;\nvoid f(in   float x,   vec2 y){}\n"},
        {"names that contain the qualifier words are kept",
         "#version 100\nuniform float highpass, lowp_gain, my_mediump;\n",
         "#version 120\nuniform float highpass, lowp_gain, my_mediump;\n"},
        {"derivatives extension dropped, others kept",
         "#version 100\n#extension GL_OES_standard_derivatives : enable\n#extension GL_EXT_draw_buffers : enable\n",
         "#version 120\n\n#extension GL_EXT_draw_buffers : enable\n"},
        {"limit constants become literals",
         "#version 100\nint a = gl_MaxVertexAttribs + gl_MaxVertexUniformVectors + gl_MaxVaryingVectors;\n"
         "int b = gl_MaxVertexTextureImageUnits + gl_MaxCombinedTextureImageUnits + gl_MaxTextureImageUnits;\n"
         "int c = gl_MaxFragmentUniformVectors * gl_MaxDrawBuffers;\n",
         "#version 120\nint a = 16 + 256 + 15;\nint b = 8 + 32 + 16;\nint c = 224 * 4;\n"},
        {"numbers with exponents and suffix letters are copied whole",
         "#version 100\nfloat x = 1.5e-3 + 2E+2 + .5;\n", "#version 120\nfloat x = 1.5e-3 + 2E+2 + .5;\n"},
        {"names desktop GLSL keeps as keywords get a prefix, longer names do not",
         "#version 100\nuniform vec4 centroid;\nvarying vec2 mat2x3;\nfloat mat4x4(float centroids, float mat3x3_b) "
         "{ mat2 mat2x2; return mat3x2 + mat2x4 + mat3x3 + mat3x4 + mat4x2 + mat4x3 + dmat2 + dmat4x3; }\n",
         "#version 120\nuniform vec4 ko__centroid;\nvarying vec2 ko__mat2x3;\nfloat ko__mat4x4(float centroids, "
         "float mat3x3_b) { mat2 ko__mat2x2; return ko__mat3x2 + ko__mat2x4 + ko__mat3x3 + ko__mat3x4 + ko__mat4x2 + "
         "ko__mat4x3 + ko__dmat2 + ko__dmat4x3; }\n"},
        {"attribute, uniform and varying names unchanged",
         "#version 100\nattribute vec3 vert;\nuniform mat4 MV, P;\nvarying vec4 v_color;\n",
         "#version 120\nattribute vec3 vert;\nuniform mat4 MV, P;\nvarying vec4 v_color;\n"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const auto &c : cases)
        EXPECT_EQ(ko_rewrite_es_shader_for_desktop(c.in, test_limits), c.out) << c.what;
}

// Names the driver reports (struct fields too) back to the script's, and forward.
TEST(ShaderRewrite, DriverNamesMapBackToTheScriptsNames) {
    // A name may be a path, and each part is mapped by itself: in `centroid.mat4x4` both parts
    // take the prefix, in `lights[0].mat3x3` only the field does.
    const struct {
        const char *script, *driver;
    } rows[] = {
        {"centroid", "ko__centroid"},
        {"mat2x3", "ko__mat2x3"},
        {"light.centroid", "light.ko__centroid"},
        {"centroid.mat4x4", "ko__centroid.ko__mat4x4"},
        {"lights[0].mat3x3", "lights[0].ko__mat3x3"},
        {"centroids", "centroids"},
        {"color", "color"},
        {"gl_Vertex", "gl_Vertex"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(ko_shader_name_from_desktop(r.driver), r.script) << r.driver;
        EXPECT_EQ(ko_shader_name_to_desktop(r.script), r.driver) << r.script;
    }
    // Only the prefix the rewrite adds, and only before one of those words, comes off.
    EXPECT_EQ(ko_shader_name_from_desktop("ko__color"), "ko__color");
    // One underscore instead of two is not the rewrite's prefix, so a script's own `ko_centroid`
    // has to come back untouched.
    EXPECT_EQ(ko_shader_name_from_desktop("ko_centroid"), "ko_centroid");
}

class TranslatorTest : public ::testing::Test {
protected:
    // The limits are globals and are set before init_shader_translators, the order a test must
    // also follow when it changes one. They repeat the first seven values of test_limits; the draw
    // buffer count is not set here.
    void SetUp() override {
        gl_test_reset_settings();
        gl_test_capture_log();
        ko_max_vertex_attribs = 16;
        ko_max_vertex_uniform_vectors = 256;
        ko_max_varying_vectors = 15;
        ko_max_vertex_texture_image_units = 8;
        ko_max_combined_texture_image_units = 32;
        ko_max_texture_image_units = 16;
        ko_max_fragment_uniform_vectors = 224;
        init_shader_translators();
    }
    // Settings and limits are globals that outlive a test, so they are reset here as well as in
    // SetUp.
    void TearDown() override {
        destroy_shader_translators();
        gl_test_reset_settings();
        gl_test_release_log();
    }
    // The translation, or "FAILED:" and the log.
    static std::string translate(int type, const char *src) {
        // Both strings belong to the caller and are released with free, not delete. Starting from
        // null lets both be freed below whatever the outcome, as free accepts null.
        char *out = nullptr, *log = nullptr;
        bool ok = translate_shader(type, src, &out, &log);
        std::string result = ok ? std::string(out) : "FAILED:" + std::string(log ? log : "(no log)");
        // Exactly one of the two strings is set: the translation on success, the log on failure. A
        // failure without a log is caught here too, not only by the "(no log)" text.
        EXPECT_EQ(ok, out != nullptr);
        EXPECT_EQ(ok, log == nullptr);
        free(out);
        free(log);
        return result;
    }
};

TEST_F(TranslatorTest, ValidShadersComeOutAsDesktopGlsl) {
    const char *frag =
        "#ifdef GL_ES\nprecision mediump float;\n#endif\n#define TINT(c) (c * 0.5)\n"
        "uniform sampler2D tex;\nuniform vec4 color;\nvarying vec2 v_uv;\n"
        "void main() {\n  gl_FragColor = TINT(texture2D(tex, v_uv) * color); // tint\n}\n";
    std::string out = translate(1, frag);
    ASSERT_EQ(out.rfind("#version 120\n#line 0\n", 0), 0u) << out;
    EXPECT_EQ(out.find("precision"), std::string::npos) << out;
    EXPECT_EQ(out.find("TINT"), std::string::npos) << "macros are expanded: " << out;
    EXPECT_NE(out.find("uniform sampler2D tex;"), std::string::npos) << out;
    EXPECT_NE(out.find("uniform vec4 color;"), std::string::npos) << out;
    EXPECT_NE(out.find("varying vec2 v_uv;"), std::string::npos) << out;
    // Lines keep their numbers: main's body is line 9 of the script.
    std::vector<std::string> lines = gl_test_split_lines(out);
    ASSERT_GE(lines.size(), 11u);
    EXPECT_NE(lines[2 + 8].find("gl_FragColor"), std::string::npos) << out;
}

// The engine's own shaders skip the front end's check: a valid source comes out the
// same either way, and what only the check would refuse goes through unchecked.
TEST_F(TranslatorTest, UncheckedSourcesComeOutAsCheckedOnes) {
    const char *valid =
        "precision mediump float;\nuniform vec4 color;\nvarying vec2 v_uv;\n"
        "void main() { gl_FragColor = color * v_uv.x; }\n";
    // Type 0 is a vertex shader and type 1 a fragment shader, as the sources chosen for them show.
    for (int type : {0, 1}) {
        const char *src = type == 1 ? valid : "attribute vec2 vert;\nvoid main() { gl_Position = vec4(vert, 0.0, 1.0); }\n";
        char *checked = nullptr, *unchecked = nullptr, *log = nullptr;
        ASSERT_TRUE(translate_shader(type, src, &checked, &log, true)) << (log ? log : "");
        ASSERT_TRUE(translate_shader(type, src, &unchecked, &log, false)) << (log ? log : "");
        EXPECT_STREQ(checked, unchecked);
        free(checked);
        free(unchecked);
    }
    // An int where ES 1.00 wants a float: the check refuses it, the unchecked path does not look.
    const char *loose = "precision mediump float;\nvoid main() { float x = 1; gl_FragColor = vec4(x); }\n";
    // The helper leaves out the last argument, so this also pins down that checking is the
    // default.
    EXPECT_EQ(translate(1, loose).rfind("FAILED:", 0), 0u);
    char *out = nullptr, *log = nullptr;
    EXPECT_TRUE(translate_shader(1, loose, &out, &log, false));
    EXPECT_EQ(log, nullptr);
    free(out);
    free(log);
    // Preprocessor errors and foreign versions are still reported.
    EXPECT_FALSE(translate_shader(1, "#version 330\nvoid main() {}\n", &out, &log, false));
    EXPECT_NE(log, nullptr);
    free(out);
    free(log);
}

TEST_F(TranslatorTest, AScriptsVersionLineBecomesTheDesktopOne) {
    std::string out = translate(0, "#version 100\nattribute vec2 vert;\nvoid main() { gl_Position = vec4(vert, 0.0, 1.0); }\n");
    EXPECT_EQ(out.rfind("#version 120\nattribute vec2 vert;\n", 0), 0u) << out;
}

TEST_F(TranslatorTest, ErrorsComeInTheLineFormTheEngineReads) {
    // Each row breaks one rule, and its prefix names the line at fault. The rows on ES 1.00 limits
    // use code that desktop GLSL would accept, so only the front end's check can refuse them.
    const struct {
        const char *what;
        int type;
        const char *src;
        const char *prefix;  // the log starts with it
    } cases[] = {
        {"syntax error on line 3", 1,
         "precision mediump float;\nvoid main() {\n  gl_FragColor = vec4(1.0) +;\n}\n", "ERROR: 0:3:"},
        {"fragment float without a default precision", 1, "void main() {\n  float x = 1.0;\n  gl_FragColor = vec4(x);\n}\n",
         "ERROR: 0:2:"},
        {"loop with a uniform bound (GLSL ES 1.00 limits)", 1,
         "precision mediump float;\nuniform int n;\nvoid main() {\n  float s = 0.0;\n"
         "  for (int i = 0; i < n; i++) s += 1.0;\n  gl_FragColor = vec4(s);\n}\n",
         "ERROR: 0:5:"},
        {"while loop (GLSL ES 1.00 limits)", 0,
         "void main() {\n  float s = 0.0;\n  while (s < 1.0) s += 0.5;\n  gl_Position = vec4(s);\n}\n", "ERROR: 0:3:"},
        {"uniform array indexed by a varying in a fragment shader (GLSL ES 1.00 limits)", 1,
         "precision mediump float;\nuniform vec4 c[4];\nvarying float f;\n"
         "void main() {\n  gl_FragColor = c[int(f)];\n}\n",
         "ERROR: 0:5:"},
        {"derivatives without the extension", 1,
         "precision mediump float;\nvarying vec2 v;\nvoid main() {\n  gl_FragColor = vec4(dFdx(v.x));\n}\n",
         "ERROR: 0:4:"},
        {"desktop-only keyword", 0, "in vec2 vert;\nvoid main() { gl_Position = vec4(vert, 0.0, 1.0); }\n",
         "ERROR: 0:1:"},
        {"frag depth enabled on line 2", 1,
         "precision mediump float;\n#extension GL_EXT_frag_depth : require\n"
         "void main() { gl_FragColor = vec4(1.0); gl_FragDepthEXT = 0.5; }\n",
         "ERROR: 0:2: 'GL_EXT_frag_depth' : extension not supported on desktop OpenGL\n"},
        {"texture lod enabled after a skipped block", 1,
         "precision mediump float;\n#ifdef NOT_DEFINED\nint x;\nint y;\n#endif\n"
         "#extension GL_EXT_shader_texture_lod : enable\nuniform sampler2D t;\n"
         "void main() { gl_FragColor = texture2DLodEXT(t, vec2(0.5), 1.0); }\n",
         "ERROR: 0:6: 'GL_EXT_shader_texture_lod' : extension not supported on desktop OpenGL\n"},
        {"GLSL ES 3.00 is not WebGL 1", 0,
         "#version 300 es\nin vec2 vert;\nvoid main() { gl_Position = vec4(vert, 0.0, 1.0); }\n", "ERROR: 0:1:"},
    };
    for (const auto &c : cases) {
        std::string out = translate(c.type, c.src);
        EXPECT_EQ(out.rfind(std::string("FAILED:") + c.prefix, 0), 0u) << c.what << "\n" << out;
    }
}

TEST_F(TranslatorTest, DerivativesCompileOnceTheExtensionIsEnabled) {
    std::string out = translate(1,
                                "#extension GL_OES_standard_derivatives : enable\nprecision mediump float;\n"
                                "varying vec2 v;\nvoid main() {\n  gl_FragColor = vec4(dFdx(v.x), dFdy(v.y), "
                                "fwidth(v.x), 1.0);\n}\n");
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
    // GLSL 1.20 has dFdx, dFdy and fwidth built in, so the directive must vanish while the calls
    // stay.
    EXPECT_EQ(out.find("GL_OES_standard_derivatives"), std::string::npos) << out;
    EXPECT_NE(out.find("dFdx"), std::string::npos) << out;
}

TEST_F(TranslatorTest, HighPrecisionIsAvailableInFragmentShaders) {
    // If the front end did not define the macro, the `#else` branch would reach `#error` and the
    // translation would fail.
    std::string out = translate(1,
                                "#ifdef GL_FRAGMENT_PRECISION_HIGH\nprecision highp float;\n#else\n#error no highp\n"
                                "#endif\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
}

TEST_F(TranslatorTest, ConfiguredLimitsAreWrittenAsLiterals) {
    ko_max_vertex_attribs = 8;
    // The limit changes first and init follows, as in SetUp. There is no destroy in between, so
    // init has to cope with translators that already exist.
    init_shader_translators();
    std::string out = translate(0, "uniform vec4 u[gl_MaxVertexAttribs];\nvoid main() {\n  gl_Position = "
                                   "u[0] * float(gl_MaxDrawBuffers);\n}\n");
    EXPECT_NE(out.find("uniform vec4 u[8];"), std::string::npos) << out;
    // The draw buffer count is 4 although the fixture sets no global for it.
    EXPECT_NE(out.find("float(4)"), std::string::npos) << out;
}

TEST_F(TranslatorTest, WithoutTranslatorsEveryTranslationFails) {
    // The first half fails for lack of translators. They are then created again, so that the
    // second failure can only come from type 2, which is neither vertex nor fragment, and so that
    // TearDown finds them in place.
    destroy_shader_translators();
    std::string out = translate(0, "void main() { gl_Position = vec4(0.0); }\n");
    EXPECT_EQ(out.rfind("FAILED:ERROR: ", 0), 0u) << out;
    init_shader_translators();
    out = translate(2, "void main() { gl_Position = vec4(0.0); }\n");
    EXPECT_EQ(out.rfind("FAILED:ERROR: ", 0), 0u) << out;
}

TEST_F(TranslatorTest, DumpSettingLogsEachTranslation) {
    // Set after init and cleared below without another init, so the setting has to be read at each
    // translation.
    ko_conf_dump_translated_shaders = true;
    std::string out = translate(0, "attribute vec2 vert;\nvoid main() { gl_Position = vec4(vert, 0.0, 1.0); }\n");
    ASSERT_EQ(gl_test_log.size(), 1u);
    const std::string &line = gl_test_log[0];
    // The log line is matched in two pieces because the source line number between them is free to
    // change.
    EXPECT_EQ(line.rfind("DEBUG:ko_shader_translator.cpp:", 0), 0u) << line;
    EXPECT_NE(line.find(": translated shader:\n" + out), std::string::npos) << line;
    ko_conf_dump_translated_shaders = false;
    translate(0, "attribute vec2 vert;\nvoid main() { gl_Position = vec4(vert, 0.0, 1.0); }\n");
    EXPECT_EQ(gl_test_log.size(), 1u);  // and logs nothing when off, even the same text
}
