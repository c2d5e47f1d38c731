/*
 * Replaces the OpenGL entry points in ko_gl with functions that log their calls and return
 * scripted answers, so code can run without a driver. gl_fake_install resets the shared gl_fake
 * state, points each listed entry at a generic recorder, then overrides the entries that must
 * return or write something. Those overrides read their answers from gl_fake, so a test sets its
 * values after installing, because installing wipes them. Logged calls pile up in call order, and
 * the helpers at the end read them back.
 */
#include "gl_fake.h"

#include <cstdio>
#include <cstring>

gl_fake_state gl_fake;

std::string hx(unsigned v) {
    char b[16];
    snprintf(b, sizeof(b), "0x%X", v);
    return b;
}

// Joins the formatted arguments with commas, so name "GenBuffers" with args "2" and "null" gives
// "GenBuffers(2, null)".
std::string gl_call::text() const {
    std::string s = name + "(";
    for (size_t i = 0; i < args.size(); i++) s += (i ? ", " : "") + args[i];
    return s + ")";
}

// Overloads choose the notation by argument type: unsigned values, object names included, log as
// hex, while signed ones log as decimal. 16u becomes "0x10" but 16 becomes "16".
static std::string fmt(unsigned v) { return hx(v); }
static std::string fmt(int v) { return std::to_string(v); }
static std::string fmt(unsigned char v) { return std::to_string((int)v); }
static std::string fmt(long v) { return std::to_string(v); }
static std::string fmt(float v) {
    char b[32];
    // %g keeps six significant digits and drops trailing zeros: 1.0f logs as "1", and floats that
    // differ only beyond the sixth digit log alike.
    snprintf(b, sizeof(b), "%g", v);
    return b;
}
// Pointers, C strings included, log as an address and not as their contents. Data passed by
// pointer therefore has to be checked another way, as last_source does for shader text.
template <class T>
static std::string fmt(T *p) {
    if (!p) return "null";
    char b[32];
    snprintf(b, sizeof(b), "@0x%llx", (unsigned long long)(uintptr_t)p);
    return b;
}

template <class... A>
static void record(const char *name, A... a) {
    gl_call c;
    c.name = name;
    // A braced list evaluates left to right, so args keeps the parameter order; a call without
    // arguments leaves it empty.
    c.args = {fmt(a)...};
    gl_fake.calls.push_back(c);
}

// Only the specialization below is defined, so an entry whose type is not a matching function
// pointer fails to compile.
template <class F>
struct recorder;
template <class R, class... A>
struct recorder<R(KO_GLAPI *)(A...)> {
    // Name is a template parameter because a plain function pointer carries no context: two
    // entries with the same signature still get separate functions, each logging its own name.
    template <const char *Name>
    static R KO_GLAPI fn(A... a) {
        record(Name, a...);
        // R() gives zero for numbers and null for pointers, and is also valid when R is void.
        return R();
    }
};

// A string literal cannot be a template argument, so each name gets a static array that
// recorder::fn can take instead.
#define KO_FAKE_NAME(result, name, params) static constexpr char fake_name_##name[] = #name;
KO_GL_ENTRY_POINTS(KO_FAKE_NAME)
#undef KO_FAKE_NAME

static unsigned KO_GLAPI fake_GetError() {
    record("GetError");
    // Each call consumes one queued error, then 0 follows, so a loop that polls until 0 ends. A
    // queue of 5, 6 yields 5, 6, 0.
    if (gl_fake.errors.empty()) return 0;
    unsigned e = gl_fake.errors.front();
    gl_fake.errors.pop_front();
    return e;
}

static void KO_GLAPI fake_GetIntegerv(unsigned pname, int *data) {
    record("GetIntegerv", pname, data);
    // find avoids adding an entry for an unknown pname, which simply reads as 0.
    auto it = gl_fake.integers.find(pname);
    *data = it == gl_fake.integers.end() ? 0 : it->second;
}

// The counter is shared with programs and shaders, so names differ across object kinds. With
// next_name at 5, generating two buffers yields 5 and 6, and the next shader gets 7.
static void gen(const char *name, int n, unsigned *out) {
    record(name, n, out);
    for (int i = 0; i < n; i++) out[i] = gl_fake.next_name++;
}
static void KO_GLAPI fake_GenBuffers(int n, unsigned *o) { gen("GenBuffers", n, o); }
static void KO_GLAPI fake_GenTextures(int n, unsigned *o) { gen("GenTextures", n, o); }
static void KO_GLAPI fake_GenRenderbuffers(int n, unsigned *o) { gen("GenRenderbuffers", n, o); }
static void KO_GLAPI fake_GenFramebuffers(int n, unsigned *o) { gen("GenFramebuffers", n, o); }
static unsigned KO_GLAPI fake_CreateProgram() {
    record("CreateProgram");
    return gl_fake.next_name++;
}
static unsigned KO_GLAPI fake_CreateShader(unsigned type) {
    record("CreateShader", type);
    return gl_fake.next_name++;
}

static void KO_GLAPI fake_ShaderSource(unsigned shader, int count, const char *const *strings, const int *lengths) {
    record("ShaderSource", shader, count, strings, lengths);
    // Only the first string is kept, read up to its terminator, and each call overwrites the
    // previous source.
    gl_fake.last_source = strings[0];
}

static void KO_GLAPI fake_GetShaderiv(unsigned shader, unsigned pname, int *out) {
    record("GetShaderiv", shader, pname, out);
    if (pname == 0x8B81) *out = gl_fake.compile_status;
    // The reported length counts the terminator, so "abc" gives 4, while an empty log gives 0. Any
    // other pname leaves *out untouched.
    if (pname == 0x8B84) *out = gl_fake.shader_log.empty() ? 0 : (int)gl_fake.shader_log.size() + 1;
}

// Truncates to fit and always terminates: "error" with bufsize 4 writes "err" and reports length
// 3, terminator excluded. bufsize must be at least 1; length may be null.
static void copy_log(const std::string &log, int bufsize, int *length, char *out) {
    int n = (int)log.size() < bufsize - 1 ? (int)log.size() : bufsize - 1;
    memcpy(out, log.data(), (size_t)n);
    out[n] = 0;
    if (length) *length = n;
}

static void KO_GLAPI fake_GetShaderInfoLog(unsigned shader, int bufsize, int *length, char *log) {
    record("GetShaderInfoLog", shader, bufsize, length, log);
    copy_log(gl_fake.shader_log, bufsize, length, log);
}

static void KO_GLAPI fake_GetProgramiv(unsigned program, unsigned pname, int *out) {
    record("GetProgramiv", program, pname, out);
    switch (pname) {
        case 0x8B82: *out = gl_fake.link_status; break;
        case 0x8B83: *out = gl_fake.validate_status; break;
        case 0x8B84: *out = gl_fake.program_log.empty() ? 0 : (int)gl_fake.program_log.size() + 1; break;
        // Taken from the same vector that active() indexes, so a loop up to this count stays in
        // range.
        case 0x8B86: *out = (int)gl_fake.uniforms.size(); break;
        case 0x8B89: *out = (int)gl_fake.attributes.size(); break;
    }
}

static void KO_GLAPI fake_GetProgramInfoLog(unsigned program, int bufsize, int *length, char *log) {
    record("GetProgramInfoLog", program, bufsize, length, log);
    copy_log(gl_fake.program_log, bufsize, length, log);
}

static void active(const std::vector<gl_fake_variable> &vars, unsigned index, int bufsize, int *length, int *size,
                   unsigned *type, char *name) {
    // An index past the end writes nothing, leaving the caller's outputs as they were.
    if (index >= vars.size()) return;
    copy_log(vars[index].name, bufsize, length, name);
    *size = vars[index].size;
    *type = vars[index].type;
}

static void KO_GLAPI fake_GetActiveAttrib(unsigned program, unsigned index, int bufsize, int *length, int *size,
                                          unsigned *type, char *name) {
    record("GetActiveAttrib", program, index, bufsize, length, size, type, name);
    active(gl_fake.attributes, index, bufsize, length, size, type, name);
}

static void KO_GLAPI fake_GetActiveUniform(unsigned program, unsigned index, int bufsize, int *length, int *size,
                                           unsigned *type, char *name) {
    record("GetActiveUniform", program, index, bufsize, length, size, type, name);
    active(gl_fake.uniforms, index, bufsize, length, size, type, name);
}

// Matches the whole name, so "col" does not find "color". The first of any duplicates wins, and -1
// means not found.
static int location(const std::vector<gl_fake_variable> &vars, const char *name) {
    for (const auto &v : vars)
        if (v.name.compare(0, std::string::npos, name) == 0) return v.location;
    return -1;
}

static int KO_GLAPI fake_GetAttribLocation(unsigned program, const char *name) {
    record("GetAttribLocation", program, name);
    // Locations fixed by the last link take precedence over those declared in attributes.
    auto it = gl_fake.linked_attrib_locations.find(name);
    if (it != gl_fake.linked_attrib_locations.end()) return it->second;
    return location(gl_fake.attributes, name);
}

static void KO_GLAPI fake_BindAttribLocation(unsigned program, unsigned index, const char *name) {
    record("BindAttribLocation", program, index, name);
    // Held as pending until the next LinkProgram, as in real GL, so a location query does not see
    // it yet. The map is keyed by name alone, shared by all programs.
    gl_fake.bound_attrib_locations[name] = (int)index;
}

static void KO_GLAPI fake_LinkProgram(unsigned program) {
    record("LinkProgram", program);
    // Copies the pending bindings, so binding "pos" to 3 after this point shows up only once
    // another link runs.
    gl_fake.linked_attrib_locations = gl_fake.bound_attrib_locations;
}

static const unsigned char *KO_GLAPI fake_GetString(unsigned name) {
    record("GetString", name);
    auto it = gl_fake.strings.find(name);
    // The pointer refers to text owned by gl_fake.strings, so it lasts only until that entry
    // changes or the state is reset.
    return it == gl_fake.strings.end() ? nullptr : (const unsigned char *)it->second.c_str();
}

static int KO_GLAPI fake_GetUniformLocation(unsigned program, const char *name) {
    record("GetUniformLocation", program, name);
    return location(gl_fake.uniforms, name);
}

static unsigned KO_GLAPI fake_CheckFramebufferStatus(unsigned target) {
    record("CheckFramebufferStatus", target);
    return gl_fake.framebuffer_status;
}

void gl_fake_install() {
    gl_fake = gl_fake_state();
    // Desktop GL answers: component counts, which the layer divides by 4.
    gl_fake.integers = {
        {0x8B4D, 32},   {0x851C, 2048}, {0x8B49, 1024}, {0x84E8, 4096}, {0x8872, 16},
        {0x0D33, 8192}, {0x8B4B, 60},   {0x8869, 16},   {0x8B4C, 8},    {0x8B4A, 2048},
        // GLES vector counts, read directly when the context is GLES
        {0x8DFD, 224},  {0x8DFC, 14},   {0x8DFB, 500},
    };
// decltype takes the signature from the table member itself, so the recorder always matches the
// entry it fills.
#define KO_FAKE_INSTALL(result, name, params) \
    ko_gl.name = recorder<decltype(ko_gl.name)>::template fn<fake_name_##name>;
    // Must run before the assignments below, since it writes every listed entry and would
    // otherwise replace the specific fakes.
    KO_GL_ENTRY_POINTS(KO_FAKE_INSTALL)
#undef KO_FAKE_INSTALL
    ko_gl.GetError = fake_GetError;
    ko_gl.GetIntegerv = fake_GetIntegerv;
    ko_gl.GenBuffers = fake_GenBuffers;
    ko_gl.GenTextures = fake_GenTextures;
    ko_gl.GenRenderbuffers = fake_GenRenderbuffers;
    ko_gl.GenFramebuffers = fake_GenFramebuffers;
    ko_gl.CreateProgram = fake_CreateProgram;
    ko_gl.CreateShader = fake_CreateShader;
    ko_gl.ShaderSource = fake_ShaderSource;
    ko_gl.GetShaderiv = fake_GetShaderiv;
    ko_gl.GetShaderInfoLog = fake_GetShaderInfoLog;
    ko_gl.GetProgramiv = fake_GetProgramiv;
    ko_gl.GetProgramInfoLog = fake_GetProgramInfoLog;
    ko_gl.GetActiveAttrib = fake_GetActiveAttrib;
    ko_gl.GetActiveUniform = fake_GetActiveUniform;
    ko_gl.GetAttribLocation = fake_GetAttribLocation;
    ko_gl.GetUniformLocation = fake_GetUniformLocation;
    ko_gl.CheckFramebufferStatus = fake_CheckFramebufferStatus;
    ko_gl.BindAttribLocation = fake_BindAttribLocation;
    ko_gl.LinkProgram = fake_LinkProgram;
    ko_gl.GetString = fake_GetString;
}

// Returns copies in call order, matched on the exact name without a "gl" prefix, such as
// "LinkProgram"; empty if it was never called.
std::vector<gl_call> gl_fake_calls(const std::string &name) {
    std::vector<gl_call> out;
    for (const auto &c : gl_fake.calls)
        if (c.name == name) out.push_back(c);
    return out;
}

std::vector<std::string> gl_fake_call_names() {
    std::vector<std::string> out;
    for (const auto &c : gl_fake.calls) out.push_back(c.name);
    return out;
}
