// The OBJ reader on exact-size, unterminated copies of each text (so the address
// sanitizer sees any read past the end): layouts and vertex bytes, or the message.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_logging.h"
#include "ko_model.h"
#include "ko_test_host.h"
#include "ko_util.h"

// Owns copies of what the reader returned, so tests need not free anything. After a refusal the
// numbers are 0 and floats is empty.
struct parsed {
    bool ok;
    std::string error;
    int stride, normal_offset, texcoord_offset;
    std::vector<float> floats;
};

// Runs the reader under the fixed name m.obj, which is why the expected messages and warnings
// start with it.
static parsed parse(const std::string &text) {
    // Exactly the text's bytes: no terminator after them.
    char *copy = (char *)malloc(text.size() ? text.size() : 1);
    memcpy(copy, text.data(), text.size());
    // Left uninitialised, so its fields may be read only when the reader reports success.
    ko_obj_mesh mesh;
    char *error = nullptr;
    parsed p;
    p.ok = ko_parse_obj(nullptr, "m.obj", copy, text.size(), &mesh, &error);
    // The text is freed before the result is looked at, so a mesh or message that still pointed
    // into it would show up as a use after free.
    free(copy);
    p.error = error ? error : "";
    free(error);
    p.stride = p.normal_offset = p.texcoord_offset = 0;
    if (p.ok) {
        p.stride = mesh.stride;
        p.normal_offset = mesh.normal_offset;
        p.texcoord_offset = mesh.texcoord_offset;
        // The size is in bytes: one triangle of plain positions is 9 floats, so 36.
        EXPECT_EQ(mesh.size % 4, 0);
        p.floats.assign(mesh.data, mesh.data + mesh.size / 4);
        free(mesh.data);
    }
    return p;
}

static const char *tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

// Stride and offsets are in bytes, while floats lists the vertex data corner by corner in face
// order.
struct layout_case {
    const char *what;
    std::string text;
    int stride, normal_offset, texcoord_offset;  // -1: nil
    std::vector<float> floats;
};

TEST(ObjReader, LayoutsAndBytes) {
    // The face names position, texture coordinates, normal, but the bytes go position, normal,
    // texture coordinates. That is 3 + 3 + 2 floats: stride 32, normal at 12, texture coordinates
    // at 24.
    std::string full = std::string(tri) + "vt 0.25 0.75\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n";
    std::vector<float> full_floats = {0, 0, 0, 0, 0, 1, 0.25f, 0.75f, 1, 0, 0, 0, 0, 1, 0.25f, 0.75f,
                                      0, 1, 0, 0, 0, 1, 0.25f, 0.75f};
    std::string crlf;
    for (char c : full) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Corners are written out one by one with no index buffer, so "f 3 2 1" gives the three
    // positions in reverse. Without normals the texture coordinates move up to offset 12 and the
    // stride is 20; a third vt value is dropped. Where a plain "f 1 2 3" comes first, the layout
    // stays at 12 bytes and the normals named by a later face are left out.
    layout_case cases[] = {
        {"v/vt/vn", full, 32, 12, 24, full_floats},
        {"CR LF line ends", crlf, 32, 12, 24, full_floats},
        {"v//vn", std::string(tri) + "vn 0 0 -1\nf 1//1 2//1 3//1\n", 24, 12, -1,
         {0, 0, 0, 0, 0, -1, 1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, -1}},
        {"plain v", std::string(tri) + "f 3 2 1\n", 12, -1, -1, {0, 1, 0, 1, 0, 0, 0, 0, 0}},
        {"v/vt", std::string(tri) + "vt 1 0 0.5\nvt 0 1\nf 1/2 2/1 3/2\n", 20, -1, 12,
         {0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"faces before the vertices they name", "f 1 2 3\n" + std::string(tri), 12, -1, -1,
         {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"no final newline", std::string(tri) + "f 1 2 3", 12, -1, -1, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"a NUL byte ends the text", std::string(tri) + "f 1 2 3\n" + std::string(1, '\0') + "f 1 2 9\n", 12, -1,
         -1, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        // an exponent without digits ends the number before its "e", and the next
        // number of the line cannot start there: it reads 0
        {"number forms", "v -1.5e2 +2.5 .5\nv 1e-1 3. 7E+1\nv 2e 1 1\nv -0 1e+ 5\nf 1 2 3\nf 4 4 4\n", 12, -1, -1,
         {-150, 2.5f, 0.5f, 0.1f, 3, 70, 2, 0, 0, -0.0f, 1, 0, -0.0f, 1, 0, -0.0f, 1, 0}},
        {"a missing coordinate reads 0", "v 1 2\nv 3 4 5\nv 6 7 8\nf 1 2 3\n", 12, -1, -1,
         {1, 2, 0, 3, 4, 5, 6, 7, 8}},
        {"comments, groups and materials are skipped",
         "# a comment\no thing\ng group\ns 1\nmtllib x.mtl\nusemtl red\n\n" + std::string(tri) + "f 1 2 3\n", 12,
         -1, -1, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"indexes the layout has no room for are ignored", std::string(tri) + "vn 0 0 1\nf 1 2 3\nf 1//1 2//1 3//1\n",
         12, -1, -1, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"separators between references", std::string(tri) + "f\t1 ,2,, 3   \n", 12, -1, -1,
         {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        // the mark is skipped: the first vertex is vertex 1, the unused last one stays unused
        {"a byte-order mark before the first line", "\xEF\xBB\xBF" + std::string(tri) + "v 5 5 5\nf 1 2 3\n", 12, -1,
         -1, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"a byte-order mark before a comment", "\xEF\xBB\xBF# made by an editor\r\n" + std::string(tri) + "f 3 2 1\n",
         12, -1, -1, {0, 1, 0, 1, 0, 0, 0, 0, 0}},
        {"tabs after each keyword and between values",
         "v\t0\t0\t0\nv\t1 0 0\nv\t0\t1\t0\nvt\t0.25\t0.75\nvn\t0\t0\t1\nf\t1/1/1\t2/1/1\t3/1/1\n", 32, 12, 24,
         full_floats},
    };
    for (auto &c : cases) {
        parsed p = parse(c.text);
        // Fatal, because after a refusal there is no layout to compare; the message says which
        // case stopped the test.
        ASSERT_TRUE(p.ok) << c.what << ": " << p.error;
        EXPECT_EQ(p.stride, c.stride) << c.what;
        EXPECT_EQ(p.normal_offset, c.normal_offset) << c.what;
        EXPECT_EQ(p.texcoord_offset, c.texcoord_offset) << c.what;
        // Also fatal, since the loop below indexes p.floats by the expected length.
        ASSERT_EQ(p.floats.size(), c.floats.size()) << c.what;
        for (size_t i = 0; i < c.floats.size(); i++) {
            EXPECT_EQ(p.floats[i], c.floats[i]) << c.what << ", float " << i;
            // -0.0 equals 0.0 in the comparison above, so the sign is checked on its own. The
            // "number forms" case needs this: its "-0" must arrive as -0.0.
            EXPECT_EQ(std::signbit(p.floats[i]), std::signbit(c.floats[i])) << c.what << ", float " << i;
        }
    }
}

TEST(ObjReader, MalformedFilesGiveTheirMessage) {
    // One normal and one texture coordinate, so index 1 of either exists and index 2 is missing.
    std::string nt = std::string(tri) + "vn 0 0 1\nvt 0 0\n";
    // Two ways of counting are fixed here. The triangle message counts faces from 0, so a bad
    // second face is f1, while the missing-index messages count faces and corners from 1, so the
    // same face is face 2. Negative indexes are refused, not taken as relative to the end, and an
    // index too large for 64 bits must be refused as well, not wrapped round to a valid one.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"", "m.obj contains no faces"},
        {tri, "m.obj contains no faces"},
        {std::string(tri) + std::string(1, '\0') + "f 1 2 3\n", "m.obj contains no faces"},
        {std::string(tri) + "f 1 2 3 1\n", "m.obj: sorry, only triangle faces are currently supported (f0=4)"},
        {std::string(tri) + "f 1 2 3 1\r\n", "m.obj: sorry, only triangle faces are currently supported (f0=4)"},
        {std::string(tri) + "f 1 2 3\nf 1 2\n", "m.obj: sorry, only triangle faces are currently supported (f1=2)"},
        {std::string(tri) + "f\n", "m.obj: sorry, only triangle faces are currently supported (f0=0)"},
        {std::string(tri) + "f\r\n", "m.obj: sorry, only triangle faces are currently supported (f0=0)"},
        // the triangle check runs over every face before any index is looked at
        {std::string(tri) + "f 9 9 9\nf 1 2 3 1\n",
         "m.obj: sorry, only triangle faces are currently supported (f1=4)"},
        {std::string(tri) + "f 0 1 2\n", "m.obj: missing vertex in face 1, vertex 1"},
        {std::string(tri) + "f 1 2 4\n", "m.obj: missing vertex in face 1, vertex 3"},
        {std::string(tri) + "f -1 -2 -3\n", "m.obj: missing vertex in face 1, vertex 1"},
        {std::string(tri) + "f 1 2 3\nf 1 7 3\n", "m.obj: missing vertex in face 2, vertex 2"},
        {std::string(tri) + "f 1 2 99999999999999999999\n", "m.obj: missing vertex in face 1, vertex 3"},
        {std::string(tri) + "f 1 2 /3\n", "m.obj: missing vertex in face 1, vertex 3"},
        {nt + "f 1//1 2 3//1\n", "m.obj: missing normal in face 1, t_vertex 2"},
        {nt + "f 1//1 2//1 3//2\n", "m.obj: missing normal in face 1, t_vertex 3"},
        {nt + "f 1/1 2/2 3/1\n", "m.obj: missing texture coords in face 1, vertex 2"},
        {nt + "f 1/1/1 2/1/1 3/1/1\nf 1/1/1 2//1 3/1/1\n", "m.obj: missing texture coords in face 2, vertex 2"},
        {nt + "f 1/1/1 2/1/0 3/1/1\n", "m.obj: missing normal in face 1, t_vertex 2"},
        // the position is checked before the normal and the texture coordinates
        {nt + "f 1/1/1 5/9/9 3/1/1\n", "m.obj: missing vertex in face 1, vertex 2"},
        // a byte-order mark or tabs change none of the refusals
        {"\xEF\xBB\xBF" + std::string(tri) + "f 1 2 3 1\n",
         "m.obj: sorry, only triangle faces are currently supported (f0=4)"},
        {"\xEF\xBB\xBF" + std::string(tri) + "f\t-1\t-2\t-3\n", "m.obj: missing vertex in face 1, vertex 1"},
        {"v\t0 0 0\nv\t1 0 0\nf\t1\t2\t3\t1\n", "m.obj: sorry, only triangle faces are currently supported (f0=4)"},
        // a mark anywhere else is just bytes of a line that is ignored
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(tri) + "f 1 2 3\n", "m.obj: missing vertex in face 1, vertex 3"},
    };
    // In the last case just the first mark is removed. The second one spoils the line "v 0 0 0",
    // two vertices are left, and index 3 is the one reported missing.
    for (auto &c : cases) {
        parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        // The whole message is compared, so a change of wording in the reader has to be made here
        // too.
        EXPECT_EQ(p.error, c.message) << c.text;
    }
}

// File-level because the sink function receives a line and no context pointer.
static std::vector<std::string> log_lines;
static void capture(const char *line) { log_lines.push_back(line); }

TEST(ObjReader, WarningsNameTheLineAndLoadingGoesOn) {
    log_lines.clear();
    ko_set_log_sink(capture);
    parsed p = parse(std::string(tri) + "vp 0.5 0.5\n# fine\nvx 1\nv,1 2 3\nf 1 2 3\nv");
    // Removed before the first fatal check, which would leave the test early and keep the sink set
    // for later tests.
    ko_set_log_sink(nullptr);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.floats.size(), 9u);
    std::vector<std::string> want = {
        "m.obj:4: WARNING: ignoring parameter space vertices",
        "m.obj:6: WARNING: ignoring unrecognised definition",
        "m.obj:7: WARNING: ignoring unrecognised definition",
        "m.obj:9: WARNING: ignoring unrecognised definition",
    };
    // Comparing the full list also shows that the comment and the good lines logged nothing.
    EXPECT_EQ(log_lines, want);
}

TEST(ObjReader, SkipLineStopsAtTheEnd) {
    const char text[] = {'a', 'b', '\n', 'c', 'd'};  // no terminator
    const char *end = text + sizeof(text);
    // The newline is at index 2, and the result is the start of the next line, index 3. Without a
    // newline the result is end itself, as the next two checks show, the last one starting where
    // no byte may be read.
    EXPECT_EQ(ko_obj_skip_line(text, end), text + 3);
    EXPECT_EQ(ko_obj_skip_line(text + 3, end), end);
    EXPECT_EQ(ko_obj_skip_line(end, end), end);
}

// A locale with a decimal comma changes what strtod reads; the model must not change.
TEST(ObjReader, NumbersIgnoreTheLocale) {
    std::string dir = ko_test_make_temp_dir("korvan_locale_");
    // The directory name has to match the name given to setlocale below, as the C library looks it
    // up under LOCPATH.
    std::string out = dir + "/de_DE.UTF-8";
    const char *argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
    // Building the locale depends on the machine's tools and locale sources, so a failure skips
    // the test.
    if (!ko_execute_shell_cmd(argv)) GTEST_SKIP() << "localedef cannot build de_DE here";
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char *stop = nullptr;
    double d = strtod("1.5", &stop);
    // Proves that the comma locale is in force: strtod stops at the dot and gives 1. Without this
    // the test could pass while checking nothing.
    EXPECT_EQ(d, 1.0) << "the locale reads a decimal comma";
    parsed p = parse("v 1.5 -2.25 3e-1\nv 0 0 0\nv 0 0 0\nf 1 2 3\n");
    // The locale belongs to the whole process, so it is put back before the fatal check below can
    // leave the test.
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.floats[0], 1.5f);
    EXPECT_EQ(p.floats[1], -2.25f);
    EXPECT_EQ(p.floats[2], 0.3f);
}
