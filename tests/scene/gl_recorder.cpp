/*
 * Turns the calls recorded by the GL fake into lines of text in the engine's own terms, so that a
 * test can compare a whole traversal as a list of strings. GL calls and a test's own notes share
 * the list gl_fake.calls, which keeps them in the order they happened. The lines are built from
 * that list on request and reading them does not empty it; installing or clearing does. GL
 * constants go back through tables to engine values, and one that is not in its table shows as -1.
 * Calls with no wording of their own come out as name and arguments.
 */
#include "gl_recorder.h"

#include <cstdlib>
#include <map>

#include "gl_fake.h"
#include "ko_gl.h"

// The fake goes in first so that the engine's GL set-up runs against it. Set-up is done once per
// process, and clearing last keeps its calls out of the first test's lines.
void gl_recorder_install() {
    gl_fake_install();
    if (!ko_gl_is_initialized()) ko_init_gl();
    gl_recorder_clear();
}

void gl_recorder_clear() { gl_fake.calls.clear(); }

// Stored as a call without arguments, so it prints as the bare line. The text must not equal a
// call name handled below, such as Enable, because those branches read arguments.
void gl_recorder_note(const std::string &line) {
    gl_call c;
    c.name = line;
    gl_fake.calls.push_back(c);
}

// Base 0 accepts both the hexadecimal and the decimal arguments found in the records, so "0x404"
// gives 1028. Text that is not a number gives 0.
static unsigned num(const std::string &s) { return (unsigned)strtoul(s.c_str(), nullptr, 0); }

// GL values back to the engine's enumeration values.
static int engine_value(const std::map<unsigned, int> &table, const std::string &arg) {
    auto it = table.find(num(arg));
    return it == table.end() ? -1 : it->second;
}

// The right-hand values follow the engine's order and not GL's: 0x207 is 1 while 0x201 is 4. If
// the engine's enumeration is reordered, this table and the ones below have to follow.
static const std::map<unsigned, int> comparisons = {{0x200, 0}, {0x207, 1}, {0x202, 2}, {0x205, 3},
                                                    {0x201, 4}, {0x203, 5}, {0x204, 6}, {0x206, 7}};
static const std::map<unsigned, int> stencil_ops = {{0x1E00, 0}, {0, 1},      {0x1E01, 2}, {0x1E02, 3},
                                                    {0x1E03, 4}, {0x150A, 5}, {0x8507, 6}, {0x8508, 7}};
static const std::map<unsigned, int> faces = {{0x404, 0}, {0x405, 1}};
static const std::map<unsigned, int> equations = {{0x8006, 0}, {0x800A, 1}, {0x800B, 2}};
static const std::map<unsigned, int> factors = {{0, 0},      {1, 1},      {0x300, 2},  {0x301, 3},  {0x306, 4},
                                                {0x307, 5},  {0x302, 6},  {0x303, 7},  {0x304, 8},  {0x305, 9},
                                                {0x8001, 10}, {0x8002, 11}, {0x8003, 12}, {0x8004, 13}, {0x308, 14}};
static const std::map<unsigned, std::string> capabilities = {
    {0xB71, "depth_test"}, {0xB90, "stencil_test"}, {0xC11, "scissor_test"}, {0xB44, "cull_face"}, {0xBE2, "blend"}};

// Puts a space before each argument, so the result can be added straight to a name and is empty
// when there are none. The text stays as recorded.
static std::string join(const std::vector<std::string> &args) {
    std::string s;
    for (auto &a : args) s += " " + a;
    return s;
}

// Like join, but rewrites each argument in decimal, so "0xff" becomes 255.
static std::string nums(const std::vector<std::string> &args) {
    std::string s;
    for (auto &a : args) s += " " + std::to_string(num(a));
    return s;
}

std::vector<std::string> gl_recorder_lines() {
    std::vector<std::string> out;
    const std::vector<gl_call> &calls = gl_fake.calls;
    // An index loop, because the stencil branch looks at the next call and may use it up.
    for (size_t i = 0; i < calls.size(); i++) {
        const gl_call &c = calls[i];
        const std::vector<std::string> &a = c.args;
        const std::string &n = c.name;
        if (n == "Viewport") out.push_back("viewport" + join(a));
        else if (n == "Scissor") out.push_back("scissor" + join(a));
        else if (n == "Enable" || n == "Disable") {
            // Enable(0xB71) becomes "depth_test 1" and Disable gives 0. A capability outside the
            // table keeps its number after "cap".
            auto it = capabilities.find(num(a[0]));
            out.push_back((it == capabilities.end() ? "cap " + a[0] : it->second) + (n == "Enable" ? " 1" : " 0"));
        } else if (n == "ColorMask") out.push_back("color_mask" + join(a));
        else if (n == "DepthMask") out.push_back("depth_mask" + join(a));
        else if (n == "DepthFunc") out.push_back("depth_func " + std::to_string(engine_value(comparisons, a[0])));
        else if (n == "StencilFuncSeparate") {
            // One engine call sets both faces: front, then back.
            if (num(a[0]) == 0x404 && i + 1 < calls.size() && calls[i + 1].name == "StencilFuncSeparate") {
                const std::vector<std::string> &b = calls[i + 1].args;
                // The reference and mask are taken from the front call and only the comparison
                // from the back one. Front (0x207, 1, 0xff) followed by back 0x202 gives
                // "stencil_func 1 255 1 2".
                out.push_back("stencil_func " + a[2] + " " + std::to_string(num(a[3])) + " " +
                              std::to_string(engine_value(comparisons, a[1])) + " " +
                              std::to_string(engine_value(comparisons, b[1])));
                // Skips the back call, which would otherwise be printed again as a separate line.
                i++;
            } else {
                out.push_back("stencil_func_separate" + join(a));
            }
        } else if (n == "StencilOpSeparate") {
            out.push_back(std::string("stencil_op ") + (engine_value(faces, a[0]) == 0 ? "front" : "back") + " " +
                          std::to_string(engine_value(stencil_ops, a[1])) + " " +
                          std::to_string(engine_value(stencil_ops, a[2])) + " " +
                          std::to_string(engine_value(stencil_ops, a[3])));
        } else if (n == "StencilMask") out.push_back("stencil_mask" + nums(a));
        else if (n == "CullFace") out.push_back("cull_side " + std::to_string(engine_value(faces, a[0])));
        else if (n == "BlendEquation" || n == "BlendEquationSeparate") {
            // The one-argument form uses the same equation for colour and alpha, so both forms
            // give the same line when their effect is the same.
            int rgb = engine_value(equations, a[0]);
            int alpha = engine_value(equations, a.size() > 1 ? a[1] : a[0]);
            out.push_back("blend_equation " + std::to_string(rgb) + " " + std::to_string(alpha));
        } else if (n == "BlendFunc" || n == "BlendFuncSeparate") {
            std::vector<std::string> f = a;
            // The two-argument form is widened to four in the same way: BlendFunc(0x302, 0x303)
            // gives "blend_func 6 7 6 7".
            if (f.size() == 2) f = {a[0], a[1], a[0], a[1]};
            std::string s = "blend_func";
            for (auto &x : f) s += " " + std::to_string(engine_value(factors, x));
            out.push_back(s);
        } else if (n == "BlendColor") out.push_back("blend_color" + join(a));
        else if (n == "UseProgram") out.push_back("use_program" + nums(a));
        else if (n == "EnableVertexAttribArray") out.push_back("attribute_array" + nums(a) + " 1");
        else if (n == "DisableVertexAttribArray") out.push_back("attribute_array" + nums(a) + " 0");
        else if (n == "BindFramebuffer") out.push_back("bind_framebuffer " + std::to_string(num(a[1])));
        else if (n == "ClearColor") out.push_back("clear_color" + join(a));
        else if (n == "ClearStencil") out.push_back("clear_stencil" + join(a));
        else if (n == "Clear") {
            // The mask is split into colour, depth and stencil flags in that order, so 0x4100
            // gives "clear 1 1 0".
            unsigned m = num(a[0]);
            out.push_back(std::string("clear ") + ((m & 0x4000) ? "1" : "0") + ((m & 0x100) ? " 1" : " 0") +
                          ((m & 0x400) ? " 1" : " 0"));
        } else if (n == "GetError") {
            // error checks are not part of the traversal
        } else out.push_back(n + join(a));
    }
    return out;
}
