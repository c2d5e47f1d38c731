/*
 * Turns GL calls into lines of a C++ program and writes them to one file, held in gllog_file. The
 * run goes in order: ko_gllog_open writes the start of main, statements follow through
 * ko_gllog_write, ko_log_gl and ko_gllog_dump, then ko_gllog_write_footer ends main and
 * ko_close_gllog drops the handle. The text helpers give callers the arguments for those
 * statements: constant names from per-family tables, floats and pointer keys. Statements pass only
 * while the file is open, logging is on and frames remain; header and footer ignore the frame
 * budget. An optional recorder vector receives the same text.
 */
#include "ko_gl_log.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_config.h"
#include "ko_gl.h"
#include "ko_util.h"

// Null means closed. write_raw and ko_gllog_dump use the handle directly, so every path to them
// has to establish first that it is open.
static FILE *gllog_file = nullptr;
// Borrowed from the caller and not freed here; the vector has to stay alive until another pointer
// or null is set.
static std::vector<std::string> *gllog_recorder = nullptr;

// Null turns recording off. Lines can be recorded without any file, because ko_log_gl feeds the
// recorder even when the log is inactive.
void ko_set_gl_log_recorder(std::vector<std::string> *lines) { gllog_recorder = lines; }

// ---------------------------------------------------------------------------------
// Names of GL constants

struct constant_name {
    unsigned value;
    const char *name;
};

// Like each table here, this ends in a row with a null name. The lookup stops on the name and not
// on the value, since 0 is a real constant in some families; a table without that row would be
// read past its end.
static const constant_name blend_equation_names[] = {
    {0x8006, "GL_FUNC_ADD"}, {0x800A, "GL_FUNC_SUBTRACT"}, {0x800B, "GL_FUNC_REVERSE_SUBTRACT"}, {0, nullptr}};

// GL_ZERO has the value 0 of the closing row but a non-null name, so a lookup of 0 finds it in the
// first row.
static const constant_name blend_factor_names[] = {{0, "GL_ZERO"},
                                                   {1, "GL_ONE"},
                                                   {0x0300, "GL_SRC_COLOR"},
                                                   {0x0301, "GL_ONE_MINUS_SRC_COLOR"},
                                                   {0x0306, "GL_DST_COLOR"},
                                                   {0x0307, "GL_ONE_MINUS_DST_COLOR"},
                                                   {0x0302, "GL_SRC_ALPHA"},
                                                   {0x0303, "GL_ONE_MINUS_SRC_ALPHA"},
                                                   {0x0304, "GL_DST_ALPHA"},
                                                   {0x0305, "GL_ONE_MINUS_DST_ALPHA"},
                                                   {0x8001, "GL_CONSTANT_COLOR"},
                                                   {0x8002, "GL_ONE_MINUS_CONSTANT_COLOR"},
                                                   {0x8003, "GL_CONSTANT_ALPHA"},
                                                   {0x8004, "GL_ONE_MINUS_CONSTANT_ALPHA"},
                                                   {0x0308, "GL_SRC_ALPHA_SATURATE"},
                                                   {0, nullptr}};

static const constant_name comparison_names[] = {
    {0x0200, "GL_NEVER"},   {0x0201, "GL_LESS"},     {0x0202, "GL_EQUAL"},  {0x0203, "GL_LEQUAL"},
    {0x0204, "GL_GREATER"}, {0x0205, "GL_NOTEQUAL"}, {0x0206, "GL_GEQUAL"}, {0x0207, "GL_ALWAYS"},
    {0, nullptr}};

static const constant_name face_names[] = {{0x0404, "GL_FRONT"}, {0x0405, "GL_BACK"}, {0, nullptr}};

static const constant_name stencil_op_names[] = {
    {0x1E00, "GL_KEEP"},   {0, "GL_ZERO"},         {0x1E01, "GL_REPLACE"},      {0x1E02, "GL_INCR"},
    {0x1E03, "GL_DECR"},   {0x150A, "GL_INVERT"},  {0x8507, "GL_INCR_WRAP"},    {0x8508, "GL_DECR_WRAP"},
    {0, nullptr}};

static const constant_name buffer_target_names[] = {
    {0x8892, "GL_ARRAY_BUFFER"}, {0x8893, "GL_ELEMENT_ARRAY_BUFFER"}, {0, nullptr}};

static const constant_name buffer_usage_names[] = {
    {0x88E0, "GL_STREAM_DRAW"}, {0x88E4, "GL_STATIC_DRAW"}, {0x88E8, "GL_DYNAMIC_DRAW"}, {0, nullptr}};

static const constant_name winding_names[] = {{0x0900, "GL_CW"}, {0x0901, "GL_CCW"}, {0, nullptr}};

static const constant_name shader_type_names[] = {
    {0x8B31, "GL_VERTEX_SHADER"}, {0x8B30, "GL_FRAGMENT_SHADER"}, {0, nullptr}};

// 0x1401 is listed here and again in texture_type_names: a lookup searches one family only, so a
// value needs a row in each family where it may be asked for.
static const constant_name type_names[] = {{0x1400, "GL_BYTE"},
                                           {0x1401, "GL_UNSIGNED_BYTE"},
                                           {0x1402, "GL_SHORT"},
                                           {0x1403, "GL_UNSIGNED_SHORT"},
                                           {0x1404, "GL_INT"},
                                           {0x1405, "GL_UNSIGNED_INT"},
                                           {0x1406, "GL_FLOAT"},
                                           {0x140C, "GL_FIXED"},
                                           {0x8B50, "GL_FLOAT_VEC2"},
                                           {0x8B51, "GL_FLOAT_VEC3"},
                                           {0x8B52, "GL_FLOAT_VEC4"},
                                           {0x8B53, "GL_INT_VEC2"},
                                           {0x8B54, "GL_INT_VEC3"},
                                           {0x8B55, "GL_INT_VEC4"},
                                           {0x8B56, "GL_BOOL"},
                                           {0x8B57, "GL_BOOL_VEC2"},
                                           {0x8B58, "GL_BOOL_VEC3"},
                                           {0x8B59, "GL_BOOL_VEC4"},
                                           {0x8B5A, "GL_FLOAT_MAT2"},
                                           {0x8B5B, "GL_FLOAT_MAT3"},
                                           {0x8B5C, "GL_FLOAT_MAT4"},
                                           {0x8B5E, "GL_SAMPLER_2D"},
                                           {0x8B60, "GL_SAMPLER_CUBE"},
                                           {0, nullptr}};

// Holds the two targets a texture is bound to and the six cube faces, which are separate targets
// when images are uploaded.
static const constant_name texture_target_names[] = {{0x0DE1, "GL_TEXTURE_2D"},
                                                     {0x8513, "GL_TEXTURE_CUBE_MAP"},
                                                     {0x8515, "GL_TEXTURE_CUBE_MAP_POSITIVE_X"},
                                                     {0x8516, "GL_TEXTURE_CUBE_MAP_NEGATIVE_X"},
                                                     {0x8517, "GL_TEXTURE_CUBE_MAP_POSITIVE_Y"},
                                                     {0x8518, "GL_TEXTURE_CUBE_MAP_NEGATIVE_Y"},
                                                     {0x8519, "GL_TEXTURE_CUBE_MAP_POSITIVE_Z"},
                                                     {0x851A, "GL_TEXTURE_CUBE_MAP_NEGATIVE_Z"},
                                                     {0, nullptr}};

static const constant_name texture_format_names[] = {{0x1906, "GL_ALPHA"},     {0x1909, "GL_LUMINANCE"},
                                                     {0x190A, "GL_LUMINANCE_ALPHA"}, {0x1907, "GL_RGB"},
                                                     {0x1908, "GL_RGBA"},      {0, nullptr}};

static const constant_name texture_type_names[] = {{0x1401, "GL_UNSIGNED_BYTE"},
                                                   {0x8363, "GL_UNSIGNED_SHORT_5_6_5"},
                                                   {0x8033, "GL_UNSIGNED_SHORT_4_4_4_4"},
                                                   {0x8034, "GL_UNSIGNED_SHORT_5_5_5_1"},
                                                   {0, nullptr}};

static const constant_name filter_names[] = {{0x2600, "GL_NEAREST"},
                                             {0x2601, "GL_LINEAR"},
                                             {0x2700, "GL_NEAREST_MIPMAP_NEAREST"},
                                             {0x2701, "GL_LINEAR_MIPMAP_NEAREST"},
                                             {0x2702, "GL_NEAREST_MIPMAP_LINEAR"},
                                             {0x2703, "GL_LINEAR_MIPMAP_LINEAR"},
                                             {0, nullptr}};

static const constant_name wrap_names[] = {
    {0x812F, "GL_CLAMP_TO_EDGE"}, {0x8370, "GL_MIRRORED_REPEAT"}, {0x2901, "GL_REPEAT"}, {0, nullptr}};

static const constant_name renderbuffer_format_names[] = {
    {0x81A6, "GL_DEPTH_COMPONENT24"}, {0x8D48, "GL_STENCIL_INDEX8"}, {0x88F0, "GL_DEPTH24_STENCIL8"}, {0, nullptr}};

// In a build without KO_GLES, 0x8CD9 has no row, so ko_gllog_constant writes it as a number with
// the unknown marker.
static const constant_name framebuffer_status_names[] = {{0x8CD5, "GL_FRAMEBUFFER_COMPLETE"},
                                                         {0x8CD6, "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT"},
                                                         {0x8CD7, "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT"},
                                                         {0x8CDD, "GL_FRAMEBUFFER_UNSUPPORTED"},
#if defined(KO_GLES)
                                                         {0x8CD9, "GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS"},
#endif
                                                         {0, nullptr}};

static const constant_name attachment_names[] = {
    {0x8CE0, "GL_COLOR_ATTACHMENT0"}, {0x8D00, "GL_DEPTH_ATTACHMENT"}, {0x8D20, "GL_STENCIL_ATTACHMENT"},
    {0, nullptr}};

static const constant_name draw_mode_names[] = {
    {0, "GL_POINTS"},         {1, "GL_LINES"},          {2, "GL_LINE_LOOP"},       {3, "GL_LINE_STRIP"},
    {4, "GL_TRIANGLES"},      {5, "GL_TRIANGLE_STRIP"}, {6, "GL_TRIANGLE_FAN"},    {0, nullptr}};

// Indexed directly by ko_gl_name_family, so the order here must equal the order of the enum. A
// family added to the enum needs its table at the same position; otherwise the later families
// would look up names in the wrong table without any error.
static const constant_name *family_tables[] = {
    blend_equation_names, blend_factor_names,   comparison_names,     face_names,
    stencil_op_names,     buffer_target_names,  buffer_usage_names,   winding_names,
    shader_type_names,    type_names,           texture_target_names, texture_format_names,
    texture_type_names,   filter_names,         wrap_names,           renderbuffer_format_names,
    framebuffer_status_names, attachment_names, draw_mode_names,
};

// The family picks the table, which matters because values repeat between families: 1 is GL_ONE as
// a blend factor but GL_LINES as a draw mode. The returned string is static and must not be freed.
const char *ko_gl_constant_name(ko_gl_name_family family, unsigned value) {
    // The cast turns a negative family into a large number, so one comparison rejects both ends of
    // the range.
    if ((unsigned)family >= sizeof(family_tables) / sizeof(family_tables[0])) return nullptr;
    for (const constant_name *c = family_tables[family]; c->name; c++)
        if (c->value == value) return c->name;
    return nullptr;
}

// An unknown 0x1234 becomes 0x1234 followed by the marker comment, which is still a valid argument
// in the replay. The longest such text, with eight hex digits, fits the 96 bytes.
ko_gllog_text ko_gllog_constant(ko_gl_name_family family, unsigned value) {
    ko_gllog_text t;
    const char *name = ko_gl_constant_name(family, value);
    if (name)
        snprintf(t.s, sizeof(t.s), "%s", name);
    else
        snprintf(t.s, sizeof(t.s), "0x%X /* <UNKNOWN GL CONSTANT> */", value);
    return t;
}

// NaN and infinity are handled before the general case because printf would write them as words
// such as nan or inf, which are not C++ literals. The division is in parentheses so that it stays
// one operand wherever the text is inserted.
ko_gllog_text ko_gllog_float(double v, int decimals) {
    ko_gllog_text t;
    if (std::isnan(v))
        snprintf(t.s, sizeof(t.s), "(0.0f/0.0f)");
    else if (std::isinf(v))
        snprintf(t.s, sizeof(t.s), v > 0 ? "(1.0f/0.0f)" : "(-1.0f/0.0f)");
    else
        snprintf(t.s, sizeof(t.s), "%.*f", decimals, v);
    return t;
}

// The text serves as a key of the ptr map, so one address must give the same text wherever it is
// logged. The cast to an integer and %llx avoid %p, whose output differs between C libraries.
ko_gllog_text ko_gllog_address(const void *p) {
    ko_gllog_text t;
    // glibc prints a null %p as "(nil)", which is no map key; null is entry 0.
    if (!p)
        snprintf(t.s, sizeof(t.s), "0");
    else
        snprintf(t.s, sizeof(t.s), "0x%llx", (unsigned long long)(uintptr_t)p);
    return t;
}

// ---------------------------------------------------------------------------------
// Writing

static bool gate_open() { return ko_conf_log_gl_calls && ko_conf_log_gl_frames > 0; }

// Evaluated afresh on each call, so a change of the flag or of the remaining frames takes effect
// with the next statement.
bool ko_gllog_active() { return gllog_file && gate_open(); }

static void record(const char *text, size_t len) {
    if (!gllog_recorder) return;
    // Drops one line feed only, so an entry normally holds a statement without its line end. Text
    // ending in two line feeds keeps the first, and line feeds inside the text stay.
    if (len > 0 && text[len - 1] == '\n') len--;
    gllog_recorder->emplace_back(text, len);
}

// The common way out for formatted text: one call makes one fwrite and at most one recorder entry.
// The file must be open, which is not checked here.
static void write_raw(const char *text, size_t len, bool flush) {
    fwrite(text, 1, len, gllog_file);
    // Flushing per statement hands the text to the system at once, so the log still shows the last
    // calls if the process dies in a later one.
    if (flush) fflush(gllog_file);
    record(text, len);
}

// Formats into a stack buffer first and goes to the heap only for longer text, so long statements
// such as shader sources are not cut. The caller keeps ownership of ap and ends it.
static void vwrite(bool flush, const char *fmt, va_list ap) {
    char small[1024];
    va_list copy;
    // The first vsnprintf uses up its argument list, and a long text needs a second pass;
    // formatting from a copy leaves ap fresh for that.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return;
    // n does not count the closing NUL: 1023 characters still fit the 1024 bytes, while 1024
    // characters take the heap path with 1025 bytes.
    if ((size_t)n < sizeof(small)) {
        write_raw(small, (size_t)n, flush);
        return;
    }
    char *big = (char *)malloc((size_t)n + 1);
    // Without memory the whole statement is dropped; no part of it reaches the file or the
    // recorder.
    if (!big) return;
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    write_raw(big, (size_t)n, flush);
    free(big);
}

void ko_gllog_write(const char *fmt, ...) {
    // Checked before any formatting, so an inactive log costs little here, though the caller has
    // already evaluated the arguments.
    if (!ko_gllog_active()) return;
    va_list ap;
    va_start(ap, fmt);
    vwrite(true, fmt, ap);
    va_end(ap);
}

// Does not ask whether the log is active, so the caller must have made sure that the file is open.
// The text stays in the stdio buffer until a later flush or fclose.
static void write_unflushed(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(false, fmt, ap);
    va_end(ap);
}

void ko_log_gl(const char *line) {
    // Records directly only when the log is inactive. When it is active, the write below reaches
    // record by itself, and pushing here too would enter the line twice.
    if (gllog_recorder && !ko_gllog_active()) gllog_recorder->push_back(line);
    if (!ko_gllog_active()) return;
    // The line is passed as an argument and not as the format, so a percent sign in it is written
    // as it is.
    ko_gllog_write("%s\n", line);
}

// Streams the dump in pieces instead of building one string, since vertex or texture data can be
// large; the full text is collected only for a recorder. A size of 0 with non-null data still
// writes an entry, with an empty literal.
void ko_gllog_dump(const void *data, size_t size) {
    if (!ko_gllog_active() || !data) return;
    const unsigned char *bytes = (const unsigned char *)data;
    std::string recorded;
    char head[64];
    // The return value is used as the byte count, so the text must fit head: a 64-bit address
    // takes at most 18 characters and the whole at most 34.
    int n = snprintf(head, sizeof(head), "ptr[%s] = (void*)\"", ko_gllog_address(data).s);
    fwrite(head, 1, (size_t)n, gllog_file);
    if (gllog_recorder) recorded.append(head, (size_t)n);
    static const char hex[] = "0123456789ABCDEF";
    char chunk[4096];
    size_t used = 0;
    // Each byte becomes four characters, printable ones too: 0x4A gives \x4A. A hex escape in C++
    // runs on as long as hex digits follow, so a plain character such as A after it would be
    // absorbed; the backslash of the next escape ends it.
    for (size_t i = 0; i < size; i++) {
        chunk[used++] = '\\';
        chunk[used++] = 'x';
        chunk[used++] = hex[bytes[i] >> 4];
        chunk[used++] = hex[bytes[i] & 15];
        // Keeps room for one more escape at the top of the loop. 1024 bytes of data fill the 4096
        // characters exactly, and the chunk is then written and restarted.
        if (used + 4 > sizeof(chunk)) {
            fwrite(chunk, 1, used, gllog_file);
            if (gllog_recorder) recorded.append(chunk, used);
            used = 0;
        }
    }
    // Writes what remains after the last full chunk, which may be nothing.
    fwrite(chunk, 1, used, gllog_file);
    if (gllog_recorder) recorded.append(chunk, used);
    fputs("\";\n", gllog_file);
    fflush(gllog_file);
    if (gllog_recorder) {
        // Leaves out the line feed that the file gets, matching what record does for other
        // statements.
        recorded += "\";";
        gllog_recorder->push_back(recorded);
    }
}

char *ko_gllog_comment_safe(const char *text) {
    size_t len = strlen(text);
    size_t extra = 0;
    // Written as i + 1 < len because len - 1 would wrap around for an empty text.
    for (size_t i = 0; i + 1 < len; i++)
        if (text[i] == '*' && text[i + 1] == '/') extra++;
    char *out = (char *)malloc(len + extra + 1);
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        out[o++] = text[i];
        // At the last character, text[i + 1] is the closing NUL, so this read stays inside the
        // string.
        if (text[i] == '*' && text[i + 1] == '/') out[o++] = ' ';
    }
    out[o] = 0;
    return out;
}

// ---------------------------------------------------------------------------------
// Opening, header, footer, closing

static const char *const header_lines[] = {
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
};

// Leaves the file open with main begun, or does not return at all, so the handle can be used
// straight afterwards. The logging flag is not consulted here.
void ko_gllog_open() {
    // A second initialisation starts the file again from empty.
    if (gllog_file) {
        fclose(gllog_file);
        gllog_file = nullptr;
    }
    gllog_file = ko_fopen(KO_GLLOG_FILE_NAME, "w");
    if (!gllog_file) {
        fprintf(stderr, "ERROR: unable to open " KO_GLLOG_FILE_NAME " for writing\n");
        fflush(stderr);
        exit(1);
    }
    std::string header;
    for (const char *line : header_lines) {
        header += line;
        header += '\n';
    }
    // Blank lines set the fixed start apart from the logged calls.
    header += "\n\n";
    // Goes out in one call, so a recorder gets the whole header as a single entry with line feeds
    // inside.
    write_raw(header.data(), header.size(), true);
}

// Tests the flag but not the frame budget: once the frames are used up ko_gllog_active is false,
// yet main still needs its closing brace for the replay to compile. It has to run before
// ko_close_gllog, whose fclose also writes out these unflushed lines.
void ko_gllog_write_footer() {
    if (!gllog_file || !ko_conf_log_gl_calls) return;
    write_unflushed("    SDL_Quit();\n");
    write_unflushed("}\n");
}

void ko_close_gllog() {
    // Only an open handle: a run that never opened a window has nothing to close.
    if (!ko_conf_log_gl_calls || !gllog_file) return;
    fclose(gllog_file);
    // Makes ko_gllog_active false and a second close harmless, and lets ko_gllog_open start anew.
    gllog_file = nullptr;
}
