/*
 * Puts the engine's own enumerations and argument types in front of the driver's entry points,
 * which it keeps in a table of function pointers. A typical wrapper checks that a context exists,
 * converts its enumerations through positional tables, writes a replayable line to the call log,
 * makes the call and then optionally reads the error flag. Binds, attribute pointers and uniform
 * values go through a shared record of what was last sent, so that repeats can be dropped. The
 * entry points must be loaded before initialisation, which reads the driver's limits and sets a
 * known starting state; wrappers called outside that lifetime report an error.
 */
#include "ko_gl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ko_config.h"
#include "ko_gl_log.h"
#include "ko_logging.h"
#if !defined(KO_GLES)
#include "ko_shader_translator.h"
#endif

// Messages name this file; any stable name will do, and a short one reads better
// than the build's full path.
#define KO_GL_FILE "ko_gl.cpp"

// The GL constants used here, by value: the module includes no GL header, so the
// same source serves desktop GL and GLES builds.
enum : unsigned {
    GL_NO_ERROR = 0,
    GL_INVALID_ENUM = 0x0500,
    GL_INVALID_VALUE = 0x0501,
    GL_INVALID_OPERATION = 0x0502,
    GL_OUT_OF_MEMORY = 0x0505,
    GL_INVALID_FRAMEBUFFER_OPERATION = 0x0506,
    GL_BLEND = 0x0BE2,
    GL_DEPTH_TEST = 0x0B71,
    GL_STENCIL_TEST = 0x0B90,
    GL_SAMPLE_ALPHA_TO_COVERAGE = 0x809E,
    GL_SAMPLE_COVERAGE = 0x80A0,
    GL_SCISSOR_TEST = 0x0C11,
    GL_CULL_FACE = 0x0B44,
    GL_POLYGON_OFFSET_FILL = 0x8037,
    GL_DITHER = 0x0BD0,
    GL_POINT_SPRITE = 0x8861,
    GL_VERTEX_PROGRAM_POINT_SIZE = 0x8642,
    GL_FRONT = 0x0404,
    GL_BACK = 0x0405,
    GL_COLOR_BUFFER_BIT = 0x4000,
    GL_DEPTH_BUFFER_BIT = 0x0100,
    GL_STENCIL_BUFFER_BIT = 0x0400,
    GL_COMPILE_STATUS = 0x8B81,
    GL_LINK_STATUS = 0x8B82,
    GL_VALIDATE_STATUS = 0x8B83,
    GL_INFO_LOG_LENGTH = 0x8B84,
    GL_ACTIVE_UNIFORMS = 0x8B86,
    GL_ACTIVE_ATTRIBUTES = 0x8B89,
    GL_TEXTURE0 = 0x84C0,
    GL_TEXTURE_MAG_FILTER = 0x2800,
    GL_TEXTURE_MIN_FILTER = 0x2801,
    GL_TEXTURE_WRAP_S = 0x2802,
    GL_TEXTURE_WRAP_T = 0x2803,
    GL_FRAMEBUFFER = 0x8D40,
    GL_RENDERBUFFER = 0x8D41,
    GL_RGBA = 0x1908,
    GL_UNSIGNED_BYTE = 0x1401,
    GL_PACK_ALIGNMENT = 0x0D05,
    GL_UNPACK_ALIGNMENT = 0x0CF5,
    GL_GENERATE_MIPMAP_HINT = 0x8192,
    GL_NICEST = 0x1102,
    GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS = 0x8B4D,
    GL_MAX_CUBE_MAP_TEXTURE_SIZE = 0x851C,
    // Uniform and varying limits come in two units: ES contexts report vectors of four, desktop
    // contexts report single components. ko_init_gl picks the matching name of each pair and
    // divides the component figure by four.
    GL_MAX_FRAGMENT_UNIFORM_VECTORS = 0x8DFD,
    GL_MAX_FRAGMENT_UNIFORM_COMPONENTS = 0x8B49,
    GL_MAX_RENDERBUFFER_SIZE = 0x84E8,
    GL_MAX_TEXTURE_IMAGE_UNITS = 0x8872,
    GL_MAX_TEXTURE_SIZE = 0x0D33,
    GL_MAX_VARYING_VECTORS = 0x8DFC,
    GL_MAX_VARYING_FLOATS = 0x8B4B,
    GL_MAX_VERTEX_ATTRIBS = 0x8869,
    GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS = 0x8B4C,
    GL_MAX_VERTEX_UNIFORM_VECTORS = 0x8DFB,
    GL_MAX_VERTEX_UNIFORM_COMPONENTS = 0x8B4A,
    GL_FLOAT = 0x1406,
    GL_INT = 0x1404,
    GL_FLOAT_VEC2 = 0x8B50,
    GL_FLOAT_VEC3 = 0x8B51,
    GL_FLOAT_VEC4 = 0x8B52,
    GL_INT_VEC2 = 0x8B53,
    GL_INT_VEC3 = 0x8B54,
    GL_INT_VEC4 = 0x8B55,
    GL_BOOL = 0x8B56,
    GL_BOOL_VEC2 = 0x8B57,
    GL_BOOL_VEC3 = 0x8B58,
    GL_BOOL_VEC4 = 0x8B59,
    GL_FLOAT_MAT2 = 0x8B5A,
    GL_FLOAT_MAT3 = 0x8B5B,
    GL_FLOAT_MAT4 = 0x8B5C,
    GL_SAMPLER_2D = 0x8B5E,
    GL_SAMPLER_CUBE = 0x8B60,
    GL_FRAMEBUFFER_COMPLETE = 0x8CD5,
    GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT = 0x8CD6,
    GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT = 0x8CD7,
    GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS = 0x8CD9,
    GL_FRAMEBUFFER_UNSUPPORTED = 0x8CDD,
    GL_VERSION = 0x1F02,
    GL_EXTENSIONS = 0x1F03,
};

// One function pointer per entry point, null until ko_load_gl_entry_points fills the table. The
// wrappers call through it without testing the pointers, so loading has to succeed before
// ko_init_gl runs.
ko_gl_api ko_gl;

// Driver limits, 0 until ko_init_gl reads them and left as they are by ko_destroy_gl. The first
// one is also used here: ko_set_active_texture_unit refuses a unit that is not below it.
int ko_max_combined_texture_image_units = 0;
int ko_max_cube_map_texture_size = 0;
int ko_max_fragment_uniform_vectors = 0;
int ko_max_renderbuffer_size = 0;
int ko_max_texture_image_units = 0;
int ko_max_texture_size = 0;
int ko_max_varying_vectors = 0;
int ko_max_vertex_attribs = 0;
int ko_max_vertex_texture_image_units = 0;
int ko_max_vertex_uniform_vectors = 0;

// Counts since the last ko_reset_gl_frame_stats. They rise after the driver call has been made, so
// a draw or program switch refused for want of a context is not counted.
int ko_frame_draw_calls = 0;
int ko_frame_use_program_calls = 0;

// Gate for the wrappers: true from the start of ko_init_gl until ko_destroy_gl. It tells nothing
// about whether the context is current on the calling thread.
static bool gl_initialized = false;
// Found out once in ko_init_gl. ko_set_renderbuffer_storage consults it before asking for the
// combined depth and stencil format.
static bool packed_depthstencil = false;

// ---------------------------------------------------------------------------------
// Conversions of the engine's enumerations

static const unsigned blend_equations[] = {0x8006, 0x800A, 0x800B};
// These tables are positional: the engine's enumeration value is the index, so reordering an
// enumeration means reordering its table. The source and destination factor tables agree in their
// first fourteen entries; the source table has one more, which makes index 14 valid for a source
// and out of range for a destination.
static const unsigned blend_sfactors[] = {0,      1,      0x0300, 0x0301, 0x0306, 0x0307, 0x0302, 0x0303,
                                          0x0304, 0x0305, 0x8001, 0x8002, 0x8003, 0x8004, 0x0308};
static const unsigned blend_dfactors[] = {0,      1,      0x0300, 0x0301, 0x0306, 0x0307, 0x0302,
                                          0x0303, 0x0304, 0x0305, 0x8001, 0x8002, 0x8003, 0x8004};
static const unsigned comparisons[] = {0x0200, 0x0207, 0x0202, 0x0205, 0x0201, 0x0203, 0x0204, 0x0206};
static const unsigned stencil_ops[] = {0x1E00, 0, 0x1E01, 0x1E02, 0x1E03, 0x150A, 0x8507, 0x8508};
// Shared by culling and by the stencil operations, whose separate enumerations must therefore
// number front and back alike: 0 gives GL_FRONT, 1 gives GL_BACK.
static const unsigned face_sides[] = {GL_FRONT, GL_BACK};
static const unsigned windings[] = {0x0900, 0x0901};
static const unsigned buffer_targets[] = {0x8892, 0x8893};
static const unsigned buffer_usages[] = {0x88E0, 0x88E4, 0x88E8};
static const unsigned shader_types[] = {0x8B31, 0x8B30};
static const unsigned client_types[] = {0x1400, 0x1402, 0x1401, 0x1403, 0x1406};
static const unsigned bind_targets[] = {0x0DE1, 0x8513};
// Images are addressed by a different list than binds: entry 0 is the same value as in
// bind_targets, but the other six are consecutive values of their own, where bind_targets has a
// single second entry.
static const unsigned copy_targets[] = {0x0DE1, 0x8515, 0x8516, 0x8517, 0x8518, 0x8519, 0x851A};
static const unsigned texture_formats[] = {0x1906, 0x1909, 0x190A, 0x1907, 0x1908};
static const unsigned texture_types[] = {0x1401, 0x8363, 0x8033, 0x8034};
static const unsigned min_filters[] = {0x2600, 0x2601, 0x2700, 0x2701, 0x2702, 0x2703};
static const unsigned mag_filters[] = {0x2600, 0x2601};
static const unsigned wraps[] = {0x812F, 0x8370, 0x2901};
static const unsigned renderbuffer_formats[] = {0x81A6, 0x8D48, 0x88F0};
static const unsigned attachments[] = {0x8CE0, 0x8D00, 0x8D20};
// The engine's order differs from GL's numbering here: index 2 gives 3 and index 3 gives 2.
// Passing the engine value straight through would swap those two modes.
static const unsigned draw_modes[] = {0, 1, 3, 2, 4, 5, 6};
static const unsigned index_types[] = {0x1403, 0x1405};

// Looks value up in a table whose length N is deduced from the array, so adding an entry needs no
// other change. A negative or too large value yields 0 and reads nothing outside the table. In the
// draw mode table, for example, 6 gives 6 and 7 is out of range.
template <size_t N>
static unsigned conv(const unsigned (&table)[N], int value) {
    return value >= 0 && (size_t)value < N ? table[value] : 0;
}

// Maps the type the driver reports for an active attribute. Integer and other types outside the
// list come back as KO_ATTRIBUTE_VAR_UNKNOWN, so callers have to be ready for that value.
static ko_attribute_var_type attribute_var_type(unsigned gl_type) {
    switch (gl_type) {
        case GL_FLOAT: return KO_ATTRIBUTE_VAR_FLOAT;
        case GL_FLOAT_VEC2: return KO_ATTRIBUTE_VAR_VEC2;
        case GL_FLOAT_VEC3: return KO_ATTRIBUTE_VAR_VEC3;
        case GL_FLOAT_VEC4: return KO_ATTRIBUTE_VAR_VEC4;
        case GL_FLOAT_MAT2: return KO_ATTRIBUTE_VAR_MAT2;
        case GL_FLOAT_MAT3: return KO_ATTRIBUTE_VAR_MAT3;
        case GL_FLOAT_MAT4: return KO_ATTRIBUTE_VAR_MAT4;
        default: return KO_ATTRIBUTE_VAR_UNKNOWN;
    }
}

// The uniform counterpart of attribute_var_type, with integers, booleans and two sampler kinds
// added. Anything else, such as a non-square matrix or a 3D sampler, becomes
// KO_UNIFORM_VAR_UNKNOWN.
static ko_uniform_var_type uniform_var_type(unsigned gl_type) {
    switch (gl_type) {
        case GL_FLOAT: return KO_UNIFORM_VAR_FLOAT;
        case GL_FLOAT_VEC2: return KO_UNIFORM_VAR_VEC2;
        case GL_FLOAT_VEC3: return KO_UNIFORM_VAR_VEC3;
        case GL_FLOAT_VEC4: return KO_UNIFORM_VAR_VEC4;
        case GL_INT: return KO_UNIFORM_VAR_INT;
        case GL_INT_VEC2: return KO_UNIFORM_VAR_IVEC2;
        case GL_INT_VEC3: return KO_UNIFORM_VAR_IVEC3;
        case GL_INT_VEC4: return KO_UNIFORM_VAR_IVEC4;
        case GL_BOOL: return KO_UNIFORM_VAR_BOOL;
        case GL_BOOL_VEC2: return KO_UNIFORM_VAR_BVEC2;
        case GL_BOOL_VEC3: return KO_UNIFORM_VAR_BVEC3;
        case GL_BOOL_VEC4: return KO_UNIFORM_VAR_BVEC4;
        case GL_FLOAT_MAT2: return KO_UNIFORM_VAR_MAT2;
        case GL_FLOAT_MAT3: return KO_UNIFORM_VAR_MAT3;
        case GL_FLOAT_MAT4: return KO_UNIFORM_VAR_MAT4;
        case GL_SAMPLER_2D: return KO_UNIFORM_VAR_SAMPLER_2D;
        case GL_SAMPLER_CUBE: return KO_UNIFORM_VAR_SAMPLER_CUBE;
        default: return KO_UNIFORM_VAR_UNKNOWN;
    }
}

// Translates the completeness result. The dimensions case is compiled for GLES builds alone; on a
// desktop build that status falls through to KO_FRAMEBUFFER_STATUS_UNKNOWN, like any status not
// listed.
static ko_framebuffer_status framebuffer_status(unsigned gl_status) {
    switch (gl_status) {
        case GL_FRAMEBUFFER_COMPLETE: return KO_FRAMEBUFFER_COMPLETE;
        case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return KO_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
#if defined(KO_GLES)
        case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS: return KO_FRAMEBUFFER_INCOMPLETE_DIMENSIONS;
#endif
        case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return KO_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT;
        case GL_FRAMEBUFFER_UNSUPPORTED: return KO_FRAMEBUFFER_UNSUPPORTED;
        default: return KO_FRAMEBUFFER_STATUS_UNKNOWN;
    }
}

// Text for the error report. Returns string literals, so nothing is to be freed, and a code
// outside the five listed reads as UNKNOWN.
static const char *gl_error_name(unsigned err) {
    switch (err) {
        case GL_INVALID_ENUM: return "INVALID_ENUM";
        case GL_INVALID_VALUE: return "INVALID_VALUE";
        case GL_INVALID_OPERATION: return "INVALID_OPERATION";
        case GL_OUT_OF_MEMORY: return "OUT_OF_MEMORY";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "INVALID_FRAMEBUFFER_OPERATION";
        default: return "UNKNOWN";
    }
}

// Bytes of one component, not of a whole attribute: three KO_ATTRIBUTE_FLOAT components take 3 * 4
// = 12 bytes. An unlisted type gives 0, which a caller must not divide by.
int ko_attribute_client_type_size(ko_attribute_client_type type) {
    switch (type) {
        case KO_ATTRIBUTE_BYTE: return 1;
        case KO_ATTRIBUTE_SHORT: return 2;
        case KO_ATTRIBUTE_UNSIGNED_BYTE: return 1;
        case KO_ATTRIBUTE_UNSIGNED_SHORT: return 2;
        case KO_ATTRIBUTE_FLOAT: return 4;
        default: return 0;
    }
}

// Bytes per pixel for a format and type pair. With unsigned bytes the size follows the number of
// channels, so RGB is 3. The packed 16-bit types hold the whole pixel in two bytes, and the format
// is not looked at. An unlisted type gives 0, which makes upload_size 0 as well.
int ko_compute_pixel_size(ko_texture_format format, ko_texture_type type) {
    switch (type) {
        case KO_TEXTURE_TYPE_UNSIGNED_BYTE:
            switch (format) {
                case KO_TEXTURE_FORMAT_ALPHA: return 1;
                case KO_TEXTURE_FORMAT_LUMINANCE: return 1;
                case KO_TEXTURE_FORMAT_LUMINANCE_ALPHA: return 2;
                case KO_TEXTURE_FORMAT_RGB: return 3;
                case KO_TEXTURE_FORMAT_RGBA: return 4;
                default: return 2;
            }
        case KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5:
        case KO_TEXTURE_TYPE_UNSIGNED_SHORT_4_4_4_4:
        case KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_5_5_1: return 2;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------------
// The wrapper steps: context check, log, call, error check

#if defined(_WIN32)
#define OPNAME(name) "unknown"
#else
// Hides the operation name in Windows builds, where messages say "unknown" and the line number is
// what identifies the call. The macro argument may be a literal or a variable, as in
// set_capability.
#define OPNAME(name) name
#endif

// The line comes from the macro at the point of use. For helpers shared by several wrappers, such
// as set_capability, it is the helper's line, and the operation name tells the callers apart.
static void report_no_context(const char *op, int line) {
    ko_log(nullptr, 0, true, "%s:%d: attempt to call %s without a valid gl context", KO_GL_FILE, line, op);
}

static void report_gl_error(const char *op, int line) {
    // Read once: the flag is not drained, so an older error may still be pending.
    unsigned err = ko_gl.GetError();
    // One glGetError call takes one error flag. The error is attributed to op, though an earlier
    // unchecked call, such as one made by the host, may have raised it.
    if (err != GL_NO_ERROR)
        ko_log(nullptr, 0, true, "OpenGL error at %s:%d %s: %s", KO_GL_FILE, line, op, gl_error_name(err));
}

// Expands to a bare if that returns from the function using it, so it belongs at the top of a void
// wrapper, before any record in sent is touched. Used lower down it could leave the record
// claiming something the driver was not given.
#define CHECK_CONTEXT(op)                            \
    if (!gl_initialized) {                           \
        report_no_context(OPNAME(op), __LINE__);     \
        return;                                      \
    }
// The same test for wrappers that return a value. The result is the failure value the caller sees:
// 0 for object names, false for link and validate, null for an info log.
#define CHECK_CONTEXT_RET(op, result)                \
    if (!gl_initialized) {                           \
        report_no_context(OPNAME(op), __LINE__);     \
        return result;                               \
    }
// Reads the error flag only when ko_conf_check_gl_errors is set, because glGetError can force the
// driver to synchronise. With the setting off, errors stay pending in the driver. The do-while
// makes the macro a single statement, usable after an if.
#define CHECK_ERROR(op)                                                      \
    do {                                                                     \
        if (ko_conf_check_gl_errors) report_gl_error(OPNAME(op), __LINE__); \
    } while (0)
// Tested before each log line, so that the formatting macros below are not evaluated while no log
// is being written. Keep new uses of NAME, FLT, FLT2 and ADDR behind this test too.
#define LOGGING ko_gllog_active()
#define NAME(family, value) ko_gllog_constant(family, value).s
#define FLT(v) ko_gllog_float(v).s
#define FLT2(v) ko_gllog_float(v, 2).s
#define ADDR(p) ko_gllog_address(p).s

// ---------------------------------------------------------------------------------
// What the driver was last sent
//
// Binds, attribute pointers and uniform values that repeat what the driver already
// has cost a call each and make Mesa's draw-time validation redo work, so they are
// skipped. Every call that changes this state passes through this file, which keeps
// the record exact; deletions forget what they touch and a new context forgets all.

static const unsigned UNKNOWN = 0xFFFFFFFFu;
// Attribute locations from 64 upwards have no slot in the record, so their pointers are sent on
// each call. That costs speed, not correctness.
static const int MAX_RECORDED_ATTRIBS = 64;
// Caps the growth of each program's uniform record. A sent_uniform is 65 bytes, so a full record
// takes 1024 * 65 = 66560 bytes. Values for higher locations are sent without being recorded.
static const int MAX_RECORDED_UNIFORM_LOCATIONS = 1024;

// The arguments of the last glVertexAttribPointer for one location, plus the array buffer it
// captured. The buffer belongs here because GL stores the binding with the pointer at the time of
// the call: equal arguments over another buffer make a different pointer. The other fields mean
// nothing while known is false.
struct sent_attribute_pointer {
    bool known;
    unsigned buffer;
    int size;
    unsigned type;
    bool normalized;
    int stride;
    int offset;
};

// The last value sent to one uniform location. The 64 bytes are sized for the largest setter, a
// 4x4 matrix of 16 floats at 4 bytes each; shorter values use the front and leave the rest stale.
struct sent_uniform {
    uint8_t kind;  // 0: nothing sent yet; else which setter sent it
    uint8_t bytes[64];
};

// UNKNOWN is kept apart from 0 because 0 is a real binding, meaning no object. An unknown entry
// fails the comparisons, so the first call after a reset reaches the driver. A GL call made
// elsewhere that changes these bindings would make the record wrong and cause needed calls to be
// skipped.
struct sent_state {
    // The array buffer binding only matters to attribute pointers and uploads, so a
    // bind is held back until one of them needs it: a draw whose pointers already
    // name the right buffers then binds nothing.
    unsigned wanted_array_buffer = UNKNOWN;
    // What the driver has bound now. It may lag behind wanted_array_buffer until
    // send_array_buffer_binding brings the two together.
    unsigned array_buffer = UNKNOWN;
    unsigned element_buffer = UNKNOWN;
    // -1 until the first ko_set_active_texture_unit after a reset. While it is negative,
    // ko_bind_texture cannot tell which unit it is changing and neither skips nor records.
    int active_unit = -1;
    std::vector<unsigned> unit_textures;  // 2D texture per unit
    sent_attribute_pointer attributes[MAX_RECORDED_ATTRIBS];
    // Uniform values live in their program, so they are kept per program.
    std::unordered_map<unsigned, std::vector<sent_uniform>> uniforms;
    // Points at the map entry of the program in use, which spares a lookup per uniform call. The
    // pointer survives insertions, since std::unordered_map does not move its elements when it
    // rehashes, but not an erase: ko_delete_program has to clear it first. Null when no program is
    // in use, and then nothing is recorded.
    std::vector<sent_uniform> *current_uniforms = nullptr;
};
// A single record for the process, so it describes one context. Switching between contexts would
// need a record for each, or a reset at each switch.
static sent_state sent;

// Rebuilds the object in place, which also frees the vectors and the map and restores the member
// defaults. The loop then marks the attribute slots unknown, since sent_attribute_pointer has no
// defaults of its own. Called when a context starts and when it ends, because object names and
// bindings do not carry over.
static void forget_sent_state() {
    sent.~sent_state();
    new (&sent) sent_state();
    for (sent_attribute_pointer &a : sent.attributes) a.known = false;
}

// True when exactly these bytes were the last sent to loc of the program in use;
// otherwise records them.
static void send_array_buffer_binding() {
    // Carries out the bind that ko_bind_buffer held back. It must run before any call that reads
    // the array buffer binding: uploads to that target and glVertexAttribPointer. With no bind
    // requested since the reset there is nothing to send; a request for buffer 0 is a real one and
    // is sent.
    unsigned want = sent.wanted_array_buffer;
    if (want == UNKNOWN || want == sent.array_buffer) return;
    sent.array_buffer = want;
    unsigned t = buffer_targets[KO_ARRAY_BUFFER];
    if (LOGGING) ko_gllog_write("glBindBuffer(%s, buf[%u]);\n", NAME(KO_GLN_BUFFER_TARGET, t), want);
    ko_gl.BindBuffer(t, want);
    CHECK_ERROR("ko_bind_buffer");
}

// Compares raw bytes, not numbers, so 0.0 and -0.0 count as different and a NaN with the same bits
// counts as equal. The setters call it before logging, so a skipped value does not appear in the
// log either. It records the value at once, so after a false result the caller must go on to send
// it.
static bool uniform_unchanged(unsigned loc, uint8_t kind, const void *v, size_t n) {
    std::vector<sent_uniform> *u = sent.current_uniforms;
    // Also catches location -1, which arrives as 4294967295. Such a call goes through to the
    // driver, which ignores uniforms at -1, and the vector is not grown for it.
    if (!u || loc >= (unsigned)MAX_RECORDED_UNIFORM_LOCATIONS) return false;
    // Grows to just the location needed. New slots get kind 0, which no setter uses, so an
    // untouched location cannot match by accident, even for a value whose bytes are all zero.
    if (loc >= u->size()) u->resize(loc + 1, sent_uniform{0, {}});
    sent_uniform &r = (*u)[loc];
    // The kind must match as well as the bytes: the integer 1065353216 and the float 1.0 have the
    // same four bytes, and a vec4 and a 2x2 matrix have the same length. A matching kind also
    // guarantees that n bytes were stored earlier.
    if (r.kind == kind && memcmp(r.bytes, v, n) == 0) return true;
    r.kind = kind;
    memcpy(r.bytes, v, n);
    return false;
}

// One number per setter. They start at 1 because 0 marks a slot that holds nothing yet, and they
// end at 11, well within the uint8_t that stores them.
enum { SENT_1F = 1, SENT_2F, SENT_3F, SENT_4F, SENT_1I, SENT_2I, SENT_3I, SENT_4I, SENT_M2, SENT_M3, SENT_M4 };

// Returns a malloc copy that the receiver releases with free, or null when memory runs out. Names
// and messages handed out by this module come from malloc or calloc, so one way of releasing them
// fits them all. s must not be null.
static char *copy_string(const char *s) {
    size_t n = strlen(s);
    char *out = (char *)malloc(n + 1);
    if (out) memcpy(out, s, n + 1);
    return out;
}

// ---------------------------------------------------------------------------------
// Lifecycle and frame

bool ko_gl_is_initialized() { return gl_initialized; }
// Nothing to do on this backend: framebuffer changes take effect through ordinary binds, and
// read-back goes through ko_read_pixels.
void ko_gl_end_framebuffer_render() {}
// A presented frame is handed to the driver here: on a surface nobody shows (SDL's
// offscreen driver) nothing else flushes, and Mesa would queue every frame in memory.
// A flush keeps memory flat and, unlike a finish, does not stall the pipeline.
void ko_gl_end_frame(bool present) {
    // A frame that is not presented is not flushed here, and without a context the call returns
    // silently, unlike the wrappers that use CHECK_CONTEXT.
    if (!present || !gl_initialized) return;
    ko_gl.Flush();
    if (LOGGING) ko_gllog_write("glFlush();\n");
}
// Depth and stencil may be attached separately here. This agrees with attachment_point, which logs
// an error for the combined attachment.
bool ko_gl_requires_combined_depthstencil() { return false; }
// Meaningful after ko_init_gl; before that it reports false. A packed buffer is attached by naming
// it at the depth and at the stencil attachment point in two calls.
bool ko_gl_has_packed_depthstencil() { return packed_depthstencil; }

// Whole-word match in the space-separated extension string.
static bool has_extension(const char *list, const char *name) {
    // name must not be empty, because the search moves on by its length after a failed match.
    size_t n = strlen(name);
    for (const char *p = list; (p = strstr(p, name)) != nullptr; p += n) {
        // The test for the list's start comes first, so p[-1] is not read before the string. The
        // check on both sides is needed because one extension's name can be the beginning of
        // another's: a hit followed by an underscore or a letter is rejected and the search
        // continues.
        bool starts = p == list || p[-1] == ' ';
        bool ends = p[n] == 0 || p[n] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

// Tries the version first and the extension list second. On a desktop build a version string such
// as "3.3.0" answers at once, while "2.1" goes on to the extensions. An ES version string starts
// with a letter, fails the digit test and takes the same path.
static bool detect_packed_depthstencil() {
    const char *version = (const char *)ko_gl.GetString(GL_VERSION);
    const char *extensions = (const char *)ko_gl.GetString(GL_EXTENSIONS);
#if !defined(KO_GLES)
    // Desktop GL 3.0 made packed depth-stencil core; an ES version string starts with "OpenGL ES".
    if (version && version[0] >= '3' && version[0] <= '9' && version[1] == '.') return true;
#else
    (void)version;
#endif
    // A null list counts as no extensions. A core profile context answers the old extension query
    // this way, but its version has already settled the matter on a desktop build.
    if (!extensions) return false;
    return has_extension(extensions, "GL_EXT_packed_depth_stencil") ||
           has_extension(extensions, "GL_OES_packed_depth_stencil") ||
           has_extension(extensions, "GL_ARB_framebuffer_object");
}

void ko_reset_gl_frame_stats() {
    ko_frame_draw_calls = 0;
    ko_frame_use_program_calls = 0;
}

// If the driver refuses the query, v keeps its 0 and the limit becomes 0. The divisor turns
// components into vectors: 4096 components with divisor 4 give 1024 vectors. An error is reported
// under the name of ko_init_gl, with the line taken from this helper.
static void read_limit(unsigned pname, int *out, int divisor) {
    int v = 0;
    ko_gl.GetIntegerv(pname, &v);
    CHECK_ERROR("ko_init_gl");
    *out = v / divisor;
}

// Expects a current context and a filled ko_gl. The order inside matters: the flag goes up first,
// then limits and features are read, then the log opens, and finally the starting state is set
// through the wrappers.
void ko_init_gl() {
    // A second call changes nothing. Running on would discard a record that is still right and
    // start the translators twice; ko_destroy_gl has to come in between.
    if (gl_initialized) {
        ko_log(nullptr, 0, false, "INTERNAL ERROR: %s", "gl already initialized");
        return;
    }
    // Set before anything else because the state setters further down test it and would otherwise
    // report a missing context and do nothing.
    gl_initialized = true;
    forget_sent_state();
    // Reports an error left pending by the host's context set-up.
    CHECK_ERROR("ko_init_gl");

#if defined(KO_GLES)
    const bool es_context = true;
#else
    // A desktop build can still sit on an ES context, when it runs through ANGLE. The choice is
    // then made at run time, and it decides the limit names below and the point settings at the
    // end.
    const bool es_context = ko_conf_d3dangle;
#endif
    read_limit(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &ko_max_combined_texture_image_units, 1);
    read_limit(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &ko_max_cube_map_texture_size, 1);
    if (es_context)
        read_limit(GL_MAX_FRAGMENT_UNIFORM_VECTORS, &ko_max_fragment_uniform_vectors, 1);
    else
        read_limit(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, &ko_max_fragment_uniform_vectors, 4);
    read_limit(GL_MAX_RENDERBUFFER_SIZE, &ko_max_renderbuffer_size, 1);
    read_limit(GL_MAX_TEXTURE_IMAGE_UNITS, &ko_max_texture_image_units, 1);
    read_limit(GL_MAX_TEXTURE_SIZE, &ko_max_texture_size, 1);
    if (es_context)
        read_limit(GL_MAX_VARYING_VECTORS, &ko_max_varying_vectors, 1);
    else
        read_limit(GL_MAX_VARYING_FLOATS, &ko_max_varying_vectors, 4);
    read_limit(GL_MAX_VERTEX_ATTRIBS, &ko_max_vertex_attribs, 1);
    read_limit(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &ko_max_vertex_texture_image_units, 1);
    if (es_context)
        read_limit(GL_MAX_VERTEX_UNIFORM_VECTORS, &ko_max_vertex_uniform_vectors, 1);
    else
        read_limit(GL_MAX_VERTEX_UNIFORM_COMPONENTS, &ko_max_vertex_uniform_vectors, 4);

    // Needs the context but not the log. It runs before the first renderbuffer can be created,
    // since ko_set_renderbuffer_storage relies on the answer.
    packed_depthstencil = detect_packed_depthstencil();

#if !defined(KO_GLES)
    init_shader_translators();
#endif
    // Opened after the limits are read and before the first state change, so the log holds the
    // state calls that follow but not the queries above.
    if (ko_conf_log_gl_calls) ko_gllog_open();

    // Rows are packed without padding in both directions, as upload_size assumes. With GL's
    // default alignment of 4, an RGB row 3 pixels wide would be read as 12 bytes where the caller
    // supplied 9.
    if (LOGGING) ko_gllog_write("glPixelStorei(GL_PACK_ALIGNMENT, %d);\n", 1);
    ko_gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    CHECK_ERROR("reset_gl");
    if (LOGGING) ko_gllog_write("glPixelStorei(GL_UNPACK_ALIGNMENT, %d);\n", 1);
    ko_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    CHECK_ERROR("reset_gl");
    if (LOGGING) ko_gllog_write("glHint(GL_GENERATE_MIPMAP_HINT, %s);\n", "GL_NICEST");
    ko_gl.Hint(GL_GENERATE_MIPMAP_HINT, GL_NICEST);
    CHECK_ERROR("reset_gl");

    // Sets the starting state explicitly, as a host may have changed the context already. Going
    // through the wrappers also puts these calls into the log, so a replay begins from the same
    // state.
    ko_set_depth_test_enabled(false);
    ko_set_depth_func(KO_DEPTH_FUNC_ALWAYS);
    ko_set_cull_face_enabled(false);
    ko_set_front_face_winding(KO_WINDING_CCW);
    ko_set_cull_face_side(KO_CULL_FACE_BACK);
    ko_set_blend_enabled(false);
    ko_set_blend_equation(KO_BLEND_ADD, KO_BLEND_ADD);
    // Ordinary alpha blending, with the same pair for colour and alpha, so ko_set_blend_func
    // issues the short glBlendFunc form. Blending is switched off above; this is what applies once
    // a caller enables it.
    ko_set_blend_func(KO_BLEND_SFACTOR_SRC_ALPHA, KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA, KO_BLEND_SFACTOR_SRC_ALPHA,
                      KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA);
    ko_set_blend_color(1, 1, 1, 1);

    // Compatibility-profile capabilities. ES contexts do not have these two and would answer
    // glEnable with INVALID_ENUM; there, point sizes and point coordinates work without them.
    if (!es_context) {
        // Scripts size points with gl_PointSize and read gl_PointCoord, as on GLES.
        if (LOGGING) ko_gllog_write("glEnable(%s);\n", "GL_POINT_SPRITE");
        ko_gl.Enable(GL_POINT_SPRITE);
        if (LOGGING) ko_gllog_write("glEnable(%s);\n", "GL_VERTEX_PROGRAM_POINT_SIZE");
        ko_gl.Enable(GL_VERTEX_PROGRAM_POINT_SIZE);
    }
}

// Does nothing when no context is active, so a second call is harmless. It makes no GL call and
// deletes no GL objects, so it can run when the context is already gone. Wrappers called
// afterwards, such as late deletions, report a missing context and return.
void ko_destroy_gl() {
    if (!gl_initialized) return;
    gl_initialized = false;
    // Names from the old context may be given out again by the next one. A surviving record would
    // make the first binds there look like repeats.
    forget_sent_state();
#if !defined(KO_GLES)
    destroy_shader_translators();
#endif
    // Follows the setting that opened the log in ko_init_gl, so the footer closes off what was
    // started there.
    if (ko_conf_log_gl_calls) ko_gllog_write_footer();
}

// ---------------------------------------------------------------------------------
// Fixed-function state

static void set_capability(const char *op, unsigned cap, const char *cap_name, bool enabled) {
    // Shared body of the enable and disable wrappers. op names the public function for messages,
    // cap_name is the text for the log. The state is not recorded, so a repeated enable goes to
    // the driver again.
    CHECK_CONTEXT(op);
    if (LOGGING) ko_gllog_write(enabled ? "glEnable(%s);\n" : "glDisable(%s);\n", cap_name);
    if (enabled)
        ko_gl.Enable(cap);
    else
        ko_gl.Disable(cap);
    CHECK_ERROR(op);
}

void ko_set_blend_enabled(bool enabled) { set_capability("ko_set_blend_enabled", GL_BLEND, "GL_BLEND", enabled); }

void ko_set_depth_test_enabled(bool enabled) {
    set_capability("ko_set_depth_test_enabled", GL_DEPTH_TEST, "GL_DEPTH_TEST", enabled);
}

void ko_set_stencil_test_enabled(bool enabled) {
    set_capability("ko_set_stencil_test_enabled", GL_STENCIL_TEST, "GL_STENCIL_TEST", enabled);
}

void ko_set_sample_alpha_to_coverage_enabled(bool enabled) {
    set_capability("ko_set_sample_alpha_to_coverage_enabled", GL_SAMPLE_ALPHA_TO_COVERAGE,
                   "GL_SAMPLE_ALPHA_TO_COVERAGE", enabled);
}

void ko_set_sample_coverage_enabled(bool enabled) {
    set_capability("ko_set_sample_coverage_enabled", GL_SAMPLE_COVERAGE, "GL_SAMPLE_COVERAGE", enabled);
}

void ko_set_scissor_test_enabled(bool enabled) {
    set_capability("ko_set_scissor_test_enabled", GL_SCISSOR_TEST, "GL_SCISSOR_TEST", enabled);
}

void ko_set_cull_face_enabled(bool enabled) {
    set_capability("ko_set_cull_face_enabled", GL_CULL_FACE, "GL_CULL_FACE", enabled);
}

void ko_set_polygon_offset_fill_enabled(bool enabled) {
    set_capability("ko_set_polygon_offset_fill_enabled", GL_POLYGON_OFFSET_FILL, "GL_POLYGON_OFFSET_FILL", enabled);
}

void ko_set_dither_enabled(bool enabled) { set_capability("ko_set_dither_enabled", GL_DITHER, "GL_DITHER", enabled); }

void ko_set_blend_color(float r, float g, float b, float a) {
    CHECK_CONTEXT("ko_set_blend_color");
    if (LOGGING) ko_gllog_write("glBlendColor(%s, %s, %s, %s);\n", FLT2(r), FLT2(g), FLT2(b), FLT2(a));
    ko_gl.BlendColor(r, g, b, a);
    CHECK_ERROR("ko_set_blend_color");
}

// Compares after conversion: equal results take the single call, which sets both channels, and
// different ones take the separate call. Either way both the colour and the alpha equation are
// set, so nothing remains from an earlier call.
void ko_set_blend_equation(ko_blend_equation rgb, ko_blend_equation alpha) {
    CHECK_CONTEXT("ko_set_blend_equation");
    unsigned grgb = conv(blend_equations, rgb), galpha = conv(blend_equations, alpha);
    if (grgb == galpha) {
        if (LOGGING) ko_gllog_write("glBlendEquation(%s);\n", NAME(KO_GLN_BLEND_EQUATION, grgb));
        ko_gl.BlendEquation(grgb);
    } else {
        if (LOGGING)
            ko_gllog_write("glBlendEquationSeparate(%s, %s);\n", NAME(KO_GLN_BLEND_EQUATION, grgb),
                           NAME(KO_GLN_BLEND_EQUATION, galpha));
        ko_gl.BlendEquationSeparate(grgb, galpha);
    }
    CHECK_ERROR("ko_set_blend_equation");
}

// Uses the same shortcut as ko_set_blend_equation, and it needs both pairs to be equal. Sharing
// the source factor while the destinations differ still takes glBlendFuncSeparate. The source and
// destination values are looked up in different tables, so the two enumerations must not be mixed.
void ko_set_blend_func(ko_blend_sfactor src_rgb, ko_blend_dfactor dst_rgb, ko_blend_sfactor src_alpha,
                       ko_blend_dfactor dst_alpha) {
    CHECK_CONTEXT("ko_set_blend_func");
    unsigned srgb = conv(blend_sfactors, src_rgb), drgb = conv(blend_dfactors, dst_rgb);
    unsigned salpha = conv(blend_sfactors, src_alpha), dalpha = conv(blend_dfactors, dst_alpha);
    if (srgb == salpha && drgb == dalpha) {
        if (LOGGING)
            ko_gllog_write("glBlendFunc(%s, %s);\n", NAME(KO_GLN_BLEND_FACTOR, srgb), NAME(KO_GLN_BLEND_FACTOR, drgb));
        ko_gl.BlendFunc(srgb, drgb);
    } else {
        if (LOGGING)
            ko_gllog_write("glBlendFuncSeparate(%s, %s, %s, %s);\n", NAME(KO_GLN_BLEND_FACTOR, srgb),
                           NAME(KO_GLN_BLEND_FACTOR, drgb), NAME(KO_GLN_BLEND_FACTOR, salpha),
                           NAME(KO_GLN_BLEND_FACTOR, dalpha));
        ko_gl.BlendFuncSeparate(srgb, drgb, salpha, dalpha);
    }
    CHECK_ERROR("ko_set_blend_func");
}

void ko_set_depth_func(ko_depth_func func) {
    CHECK_CONTEXT("ko_set_depth_func");
    unsigned f = conv(comparisons, func);
    if (LOGGING) ko_gllog_write("glDepthFunc(%s);\n", NAME(KO_GLN_COMPARISON, f));
    ko_gl.DepthFunc(f);
    CHECK_ERROR("ko_set_depth_func");
}

void ko_set_depth_range(float near_val, float far_val) {
    CHECK_CONTEXT("ko_set_depth_range");
    if (LOGGING) ko_gllog_write("glDepthRangef(%s, %s);\n", FLT(near_val), FLT(far_val));
    // May point to a desktop glDepthRange through an adaptor; see ko_load_gl_entry_points. GL
    // clamps both values to 0..1.
    ko_gl.DepthRangef(near_val, far_val);
    CHECK_ERROR("ko_set_depth_range");
}

// The two faces can have different comparisons but share the reference and the mask. Two calls are
// needed since one sets a single face; CHECK_ERROR after the second covers both.
void ko_set_stencil_func(int ref, unsigned mask, ko_stencil_func front, ko_stencil_func back) {
    CHECK_CONTEXT("ko_set_stencil_func");
    unsigned f = conv(comparisons, front), b = conv(comparisons, back);
    if (LOGGING) {
        ko_gllog_write("glStencilFuncSeparate(%s, %s, %d, %u);\n", "GL_FRONT", NAME(KO_GLN_COMPARISON, f), ref, mask);
        ko_gllog_write("glStencilFuncSeparate(%s, %s, %d, %u);\n", "GL_BACK", NAME(KO_GLN_COMPARISON, b), ref, mask);
    }
    ko_gl.StencilFuncSeparate(GL_FRONT, f, ref, mask);
    ko_gl.StencilFuncSeparate(GL_BACK, b, ref, mask);
    CHECK_ERROR("ko_set_stencil_func");
}

// Changes one face per call, so a caller that wants the same behaviour on both sides calls it
// twice. The order of the operations is GL's: stencil test fails, depth test fails, both pass.
void ko_set_stencil_op(ko_stencil_face_side face, ko_stencil_op sfail, ko_stencil_op dpfail, ko_stencil_op dppass) {
    CHECK_CONTEXT("ko_set_stencil_op");
    unsigned gface = conv(face_sides, face);
    unsigned a = conv(stencil_ops, sfail), b = conv(stencil_ops, dpfail), c = conv(stencil_ops, dppass);
    if (LOGGING)
        ko_gllog_write("glStencilOpSeparate(%s, %s, %s, %s);\n", NAME(KO_GLN_FACE, gface), NAME(KO_GLN_STENCIL_OP, a),
                       NAME(KO_GLN_STENCIL_OP, b), NAME(KO_GLN_STENCIL_OP, c));
    ko_gl.StencilOpSeparate(gface, a, b, c);
    CHECK_ERROR("ko_set_stencil_op");
}

void ko_set_sample_coverage(float value, bool invert) {
    CHECK_CONTEXT("ko_set_sample_coverage");
    if (LOGGING) ko_gllog_write("glSampleCoverage(%s, %d);\n", FLT(value), invert ? 1 : 0);
    ko_gl.SampleCoverage(value, invert ? 1 : 0);
    CHECK_ERROR("ko_set_sample_coverage");
}

// The rectangle is kept by GL even while the scissor test is off. A negative width or height is
// refused with INVALID_VALUE and the old rectangle stays.
void ko_set_scissor(int x, int y, int w, int h) {
    CHECK_CONTEXT("ko_set_scissor");
    if (LOGGING) ko_gllog_write("glScissor(%d, %d, %d, %d);\n", x, y, w, h);
    ko_gl.Scissor(x, y, w, h);
    CHECK_ERROR("ko_set_scissor");
}

void ko_set_viewport(int x, int y, int w, int h) {
    CHECK_CONTEXT("ko_set_viewport");
    if (LOGGING) ko_gllog_write("glViewport(%d, %d, %d, %d);\n", x, y, w, h);
    ko_gl.Viewport(x, y, w, h);
    CHECK_ERROR("ko_set_viewport");
}

void ko_set_front_face_winding(ko_face_winding winding) {
    CHECK_CONTEXT("ko_set_front_face_winding");
    unsigned w = conv(windings, winding);
    if (LOGGING) ko_gllog_write("glFrontFace(%s);\n", NAME(KO_GLN_WINDING, w));
    ko_gl.FrontFace(w);
    CHECK_ERROR("ko_set_front_face_winding");
}

void ko_set_cull_face_side(ko_cull_face_side side) {
    CHECK_CONTEXT("ko_set_cull_face_side");
    unsigned s = conv(face_sides, side);
    if (LOGGING) ko_gllog_write("glCullFace(%s);\n", NAME(KO_GLN_FACE, s));
    ko_gl.CullFace(s);
    CHECK_ERROR("ko_set_cull_face_side");
}

// The range of widths depends on the driver, which clamps or refuses values outside its limits;
// nothing is checked against them here.
void ko_set_line_width(float width) {
    CHECK_CONTEXT("ko_set_line_width");
    if (LOGGING) ko_gllog_write("glLineWidth(%s);\n", FLT(width));
    ko_gl.LineWidth(width);
    CHECK_ERROR("ko_set_line_width");
}

void ko_set_polygon_offset(float factor, float units) {
    CHECK_CONTEXT("ko_set_polygon_offset");
    if (LOGGING) ko_gllog_write("glPolygonOffset(%s, %s);\n", FLT(factor), FLT(units));
    ko_gl.PolygonOffset(factor, units);
    CHECK_ERROR("ko_set_polygon_offset");
}

// ---------------------------------------------------------------------------------
// Clearing and write masks

void ko_clear_framebuffer(bool color, bool depth, bool stencil) {
    CHECK_CONTEXT("ko_clear_framebuffer");
    if (LOGGING)
        ko_gllog_write("glClear(%s | %s | %s);\n", color ? "GL_COLOR_BUFFER_BIT" : "0",
                       depth ? "GL_DEPTH_BUFFER_BIT" : "0", stencil ? "GL_STENCIL_BUFFER_BIT" : "0");
    // Planes not asked for add nothing to the mask, and with all three false the call clears
    // nothing. GL applies the current write masks and the scissor rectangle to a clear, so a
    // caller that wants a full clear has to open those first, as ko_framebuffer::clear promises
    // for the write masks.
    unsigned mask = (color ? GL_COLOR_BUFFER_BIT : 0) | (depth ? GL_DEPTH_BUFFER_BIT : 0) |
                    (stencil ? GL_STENCIL_BUFFER_BIT : 0);
    ko_gl.Clear(mask);
    CHECK_ERROR("ko_clear_framebuffer");
}

// Sets the value for later clears and clears nothing itself. The same holds for the depth and
// stencil values below, so all of them have to be set before ko_clear_framebuffer.
void ko_set_framebuffer_clear_color(float r, float g, float b, float a) {
    CHECK_CONTEXT("ko_set_framebuffer_clear_color");
    if (LOGGING) ko_gllog_write("glClearColor(%s, %s, %s, %s);\n", FLT2(r), FLT2(g), FLT2(b), FLT2(a));
    ko_gl.ClearColor(r, g, b, a);
    CHECK_ERROR("ko_set_framebuffer_clear_color");
}

void ko_set_framebuffer_clear_depth(float depth) {
    CHECK_CONTEXT("ko_set_framebuffer_clear_depth");
    if (LOGGING) ko_gllog_write("glClearDepthf(%s);\n", FLT(depth));
    // Like DepthRangef, this entry may be an adaptor over the double version on a desktop driver.
    ko_gl.ClearDepthf(depth);
    CHECK_ERROR("ko_set_framebuffer_clear_depth");
}

void ko_set_framebuffer_clear_stencil_val(int value) {
    CHECK_CONTEXT("ko_set_framebuffer_clear_stencil_val");
    if (LOGGING) ko_gllog_write("glClearStencil(%d);\n", value);
    ko_gl.ClearStencil(value);
    CHECK_ERROR("ko_set_framebuffer_clear_stencil_val");
}

// The mask remains in force for later draws and for clears alike: a channel left off here also
// keeps its old contents through ko_clear_framebuffer.
void ko_set_framebuffer_color_mask(bool r, bool g, bool b, bool a) {
    CHECK_CONTEXT("ko_set_framebuffer_color_mask");
    if (LOGGING) ko_gllog_write("glColorMask(%d, %d, %d, %d);\n", r ? 1 : 0, g ? 1 : 0, b ? 1 : 0, a ? 1 : 0);
    ko_gl.ColorMask(r ? 1 : 0, g ? 1 : 0, b ? 1 : 0, a ? 1 : 0);
    CHECK_ERROR("ko_set_framebuffer_color_mask");
}

void ko_set_framebuffer_depth_mask(bool write) {
    CHECK_CONTEXT("ko_set_framebuffer_depth_mask");
    if (LOGGING) ko_gllog_write("glDepthMask(%d);\n", write ? 1 : 0);
    ko_gl.DepthMask(write ? 1 : 0);
    CHECK_ERROR("ko_set_framebuffer_depth_mask");
}

// One mask for both faces, with a bit per stencil plane. It limits stencil clears too, so a mask
// of 0 makes them have no effect.
void ko_set_framebuffer_stencil_mask(unsigned mask) {
    CHECK_CONTEXT("ko_set_framebuffer_stencil_mask");
    if (LOGGING) ko_gllog_write("glStencilMask(%u);\n", mask);
    ko_gl.StencilMask(mask);
    CHECK_ERROR("ko_set_framebuffer_stencil_mask");
}

// ---------------------------------------------------------------------------------
// Buffer objects

unsigned ko_create_buffer_object() {
    CHECK_CONTEXT_RET("ko_create_buffer_object", 0);
    // Logged ahead of the call because the real line needs the name the driver returns. If the
    // driver crashes inside, this is the last line in the log. The create functions and queries
    // below follow the same pattern.
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGenBuffers");
    unsigned b = 0;
    ko_gl.GenBuffers(1, &b);
    CHECK_ERROR("ko_create_buffer_object");
    // The log uses the driver's name as an index into an array of names. In a replay the driver
    // may hand out other numbers, but buf[5] still stands for the buffer that was 5 here.
    if (LOGGING) ko_gllog_write("glGenBuffers(1, &buf[%u]);\n", b);
    return b;
}

// Binding an array buffer makes no GL call, it notes the wish; send_array_buffer_binding acts on
// it later. Binding buffers A, B and A again with no upload or pointer in between costs no call if
// A was bound already. Other targets are bound at once.
void ko_bind_buffer(ko_buffer_target target, unsigned buffer) {
    CHECK_CONTEXT("ko_bind_buffer");
    if (target == KO_ARRAY_BUFFER) {
        sent.wanted_array_buffer = buffer;
        return;
    }
    if (target == KO_ELEMENT_ARRAY_BUFFER) {
        // The element buffer is not held back, since glDrawElements reads this binding directly
        // and ko_draw_elements does nothing to bring it up to date. Repeats are still dropped.
        if (sent.element_buffer == buffer) return;
        sent.element_buffer = buffer;
    }
    unsigned t = conv(buffer_targets, target);
    if (LOGGING) ko_gllog_write("glBindBuffer(%s, buf[%u]);\n", NAME(KO_GLN_BUFFER_TARGET, t), buffer);
    ko_gl.BindBuffer(t, buffer);
    CHECK_ERROR("ko_bind_buffer");
}

void ko_set_buffer_data(ko_buffer_target target, int size, const void *data, ko_buffer_usage usage) {
    CHECK_CONTEXT("ko_set_buffer_data");
    // Without this the upload would go into whichever array buffer the driver still has bound. An
    // element buffer needs no such step, because its bind was sent straight away.
    if (target == KO_ARRAY_BUFFER) send_array_buffer_binding();
    unsigned t = conv(buffer_targets, target), u = conv(buffer_usages, usage);
    if (LOGGING) {
        // The contents are dumped before the line that refers to them by address. Sizes of zero or
        // less have nothing to dump, and a negative one would become huge as a size_t.
        if (size > 0) ko_gllog_dump(data, (size_t)size);
        ko_gllog_write("glBufferData(%s, %d, ptr[%s], %s);\n", NAME(KO_GLN_BUFFER_TARGET, t), size, ADDR(data),
                       NAME(KO_GLN_BUFFER_USAGE, u));
    }
    ko_gl.BufferData(t, size, data, u);
    CHECK_ERROR("ko_set_buffer_data");
}

void ko_set_buffer_sub_data(ko_buffer_target target, int offset, int size, const void *data) {
    CHECK_CONTEXT("ko_set_buffer_sub_data");
    // Needed for the same reason as in ko_set_buffer_data. The range from offset to offset + size
    // must lie inside the storage made there; GL refuses it otherwise and changes nothing.
    if (target == KO_ARRAY_BUFFER) send_array_buffer_binding();
    unsigned t = conv(buffer_targets, target);
    if (LOGGING) {
        if (size > 0) ko_gllog_dump(data, (size_t)size);
        ko_gllog_write("glBufferSubData(%s, %d, %d, ptr[%s]);\n", NAME(KO_GLN_BUFFER_TARGET, t), offset, size,
                       ADDR(data));
    }
    ko_gl.BufferSubData(t, offset, size, data);
    CHECK_ERROR("ko_set_buffer_sub_data");
}

void ko_delete_buffer(unsigned buffer) {
    CHECK_CONTEXT("ko_delete_buffer");
    if (LOGGING) ko_gllog_write("glDeleteBuffers(1, &buf[%u]);\n", buffer);
    ko_gl.DeleteBuffers(1, &buffer);
    // The driver unbinds a deleted buffer; a new one may come back under its name.
    if (sent.array_buffer == buffer) sent.array_buffer = 0;
    // A held-back bind must not name the deleted buffer either. Setting the wish to 0 gives the
    // state GL would have reached had the bind been sent before the deletion.
    if (sent.wanted_array_buffer == buffer) sent.wanted_array_buffer = 0;
    if (sent.element_buffer == buffer) sent.element_buffer = 0;
    // Pointers that captured this buffer must be sent again. If a new buffer received the same
    // name and the same layout, the comparison in ko_set_attribute_pointer would otherwise skip a
    // call that is needed.
    for (sent_attribute_pointer &a : sent.attributes)
        if (a.buffer == buffer) a.known = false;
    CHECK_ERROR("ko_delete_buffer");
}

// ---------------------------------------------------------------------------------
// Shaders and programs

unsigned ko_create_program() {
    CHECK_CONTEXT_RET("ko_create_program", 0);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glCreateProgram");
    unsigned p = ko_gl.CreateProgram();
    CHECK_ERROR("ko_create_program");
    if (LOGGING) ko_gllog_write("prog[%u] = glCreateProgram();\n", p);
    return p;
}

unsigned ko_create_shader(ko_shader_type type) {
    CHECK_CONTEXT_RET("ko_create_shader", 0);
    unsigned t = conv(shader_types, type);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glCreateShader");
    unsigned s = ko_gl.CreateShader(t);
    CHECK_ERROR("ko_create_shader");
    if (LOGGING) ko_gllog_write("shader[%u] = glCreateShader(%s);\n", s, NAME(KO_GLN_SHADER_TYPE, t));
    return s;
}

// Reads "ERROR: 0:<n>:" at the start of a compile log and copies line n of the
// source (1-based, without its line feed).
static void find_error_line(const char *source, const char *msg, int *line_no, char **line_str) {
    // Handles logs in the form "ERROR: 0:3: ...". For that one n is 3, the loop steps over two
    // line feeds and the third line is copied. Logs in another form leave both outputs as the
    // caller set them. If the source is shorter than n, the line number is set but line_str stays
    // as it was.
    int n = 0;
    if (sscanf(msg, "ERROR: 0:%d:", &n) != 1 || n <= 0) return;
    *line_no = n;
    const char *p = source;
    for (int line = 1; line < n; line++) {
        p = strchr(p, '\n');
        if (!p) return;  // fewer lines than the log names
        p++;
    }
    // The last line may lack a line feed, in which case the copy runs to the end of the string.
    // The copy comes from malloc and passes to the caller.
    const char *end = strchr(p, '\n');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    char *copy = (char *)malloc(len + 1);
    if (!copy) return;
    memcpy(copy, p, len);
    copy[len] = 0;
    *line_str = copy;
}

// intro must open the comment, because the closing mark is written here. The text is first made
// fit for a comment, since a closing mark inside a shader would end it early and break the replay
// source. If no cleaned copy is returned, the comment is left out.
static void log_source_comment(const char *intro, const char *text) {
    char *safe = ko_gllog_comment_safe(text);
    if (!safe) return;
    ko_gllog_write("%s%s\n*/\n", intro, safe);
    free(safe);
}

// While true, ko_compile_shader asks the translator to skip its check, unless the environment
// variable KO_CHECK_ENGINE_SHADERS exists. Its value does not matter, even an empty one counts.
// Code that sets this flag has to put it back before script shaders are compiled.
bool ko_engine_shaders = false;

// Translates the source on desktop GL, hands it to the driver and reports the outcome. On failure
// msg holds the reason, and line_no and line_str name the source line if the log gives one;
// otherwise they stay -1 and null. The caller frees msg and line_str. msg can be null after a
// failure when memory runs out.
bool ko_compile_shader(unsigned shader, ko_shader_type type, const char *source, char **msg, int *line_no,
                       char **line_str) {
    *msg = nullptr;
    *line_str = nullptr;
    *line_no = -1;
    // Not CHECK_CONTEXT_RET, because the caller expects a message along with the false result.
    if (!gl_initialized) {
        *msg = copy_string("gl not initialized");
        if (LOGGING) ko_gllog_write("%s\n", "// compile FAILED");
        return false;
    }
    if (LOGGING) log_source_comment("/*\n", source);

    const char *text = source;
    char *translated = nullptr;
#if !defined(KO_GLES)
    // ANGLE on a desktop build takes the ES source as it is, so translation is left out, as it is
    // in GLES builds. text then still points at the caller's string and translated stays null.
    if (!ko_conf_d3dangle) {
        char *error_log = nullptr;
        bool check = !ko_engine_shaders || getenv("KO_CHECK_ENGINE_SHADERS");
        // The translator takes 1 for fragment, 0 for vertex and -1 for an unknown type. When it
        // refuses the source, the driver is not called, so the shader object keeps whatever it
        // had.
        if (!translate_shader(type == KO_FRAGMENT_SHADER ? 1 : type == KO_VERTEX_SHADER ? 0 : -1, source,
                              &translated, &error_log, check)) {
            *msg = error_log ? error_log : copy_string("unknown error");
            // Translation errors refer to the source as the script wrote it, so the line is looked
            // up there.
            find_error_line(source, *msg, line_no, line_str);
            if (LOGGING) ko_gllog_write("%s\n", "// compile FAILED");
            return false;
        }
        if (LOGGING) log_source_comment("/* ANGLE translation:\n", translated);
        text = translated;
    }
#endif

    if (LOGGING) {
        ko_gllog_dump(text, strlen(text));
        ko_gllog_write("glShaderSource(shader[%u], 1, (const char**)&ptr[%s], NULL);\n", shader, ADDR(text));
    }
    ko_gl.ShaderSource(shader, 1, &text, nullptr);
    CHECK_ERROR("ko_compile_shader");
    // glShaderSource copies the text, so the translation can go as soon as the call returns. text
    // must not be used after this point, as it may refer to the freed block. When nothing was
    // translated, free receives null and does nothing.
    free(translated);

    if (LOGGING) ko_gllog_write("glCompileShader(shader[%u]);\n", shader);
    ko_gl.CompileShader(shader);
    int status = 0;
    ko_gl.GetShaderiv(shader, GL_COMPILE_STATUS, &status);
    CHECK_ERROR("ko_compile_shader");

    if (status == 0) {
        int len = 0;
        ko_gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
        // GL counts the terminating zero in the length: 0 means no log and 1 an empty one. Both
        // get a fixed text so that the caller has something to show.
        if (len < 2) {
            *msg = copy_string("unknown error");
        } else {
            // Zero-filled, and ended explicitly after the call, so the text is terminated even if
            // the driver writes less than it announced or fills the whole buffer.
            char *log = (char *)calloc((size_t)len, 1);
            if (log) {
                ko_gl.GetShaderInfoLog(shader, len, nullptr, log);
                log[len - 1] = 0;
                *msg = log;
                find_error_line(source, log, line_no, line_str);
            }
        }
    }
    if (LOGGING) ko_gllog_write("%s\n", status ? "// compile succeeded" : "// compile FAILED");
    return status != 0;
}

void ko_attach_shader(unsigned program, unsigned shader) {
    CHECK_CONTEXT("ko_attach_shader");
    if (LOGGING) ko_gllog_write("glAttachShader(prog[%u], shader[%u]);\n", program, shader);
    ko_gl.AttachShader(program, shader);
    CHECK_ERROR("ko_attach_shader");
}

// A shader flagged for deletion while attached lives on until it is detached, so this call can be
// what finally frees it.
void ko_detach_shader(unsigned program, unsigned shader) {
    CHECK_CONTEXT("ko_detach_shader");
    if (LOGGING) ko_gllog_write("glDetachShader(prog[%u], shader[%u]);\n", program, shader);
    ko_gl.DetachShader(program, shader);
    CHECK_ERROR("ko_detach_shader");
}

bool ko_link_program(unsigned program) {
    CHECK_CONTEXT_RET("ko_link_program", false);
    if (LOGGING) ko_gllog_write("glLinkProgram(prog[%u]);\n", program);
    ko_gl.LinkProgram(program);
    // A link resets the program's uniforms.
    auto it = sent.uniforms.find(program);
    // Empties the vector but keeps the map entry, because current_uniforms may point at it when
    // the program in use is linked again. Without this a value equal to one sent before the link
    // would be skipped, while the driver had gone back to zero.
    if (it != sent.uniforms.end()) it->second.clear();
    int status = 0;
    ko_gl.GetProgramiv(program, GL_LINK_STATUS, &status);
    CHECK_ERROR("ko_link_program");
    if (LOGGING) ko_gllog_write("%s\n", status ? "// link succeeded" : "// link FAILED");
    return status != 0;
}

// Asks whether the program could run in the GL state of this moment, so the answer can change with
// texture bindings and sampler values. Call it just before a draw for a useful result.
bool ko_validate_program(unsigned program) {
    CHECK_CONTEXT_RET("ko_validate_program", false);
    if (LOGGING) ko_gllog_write("glValidateProgram(prog[%u]);\n", program);
    ko_gl.ValidateProgram(program);
    int status = 0;
    ko_gl.GetProgramiv(program, GL_VALIDATE_STATUS, &status);
    if (LOGGING) ko_gllog_write("%s\n", status ? "// validation succeeded" : "// validation FAILED");
    return status != 0;
}

// Meant for a failed link or validation. The caller frees the result. Null means that there was no
// context or no memory; an empty log gives the text "unknown error" instead.
char *ko_get_program_info_log(unsigned program) {
    CHECK_CONTEXT_RET("ko_get_program_info_log", nullptr);
    if (LOGGING) ko_gllog_write("%s\n", "// glGetProgramiInfoLog(...);");
    int len = 0;
    ko_gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
    if (len < 2) return copy_string("unknown error");
    char *log = (char *)calloc((size_t)len, 1);
    if (!log) return nullptr;
    ko_gl.GetProgramInfoLog(program, len, nullptr, log);
    log[len - 1] = 0;
    return log;
}

int ko_get_program_active_attributes(unsigned program) {
    CHECK_CONTEXT_RET("ko_get_program_active_attributes", 0);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGetProgramiv(GL_ACTIVE_ATTRIBUTES)");
    int n = 0;
    ko_gl.GetProgramiv(program, GL_ACTIVE_ATTRIBUTES, &n);
    CHECK_ERROR("ko_get_program_active_attributes");
    // Written as a block with an assert, so a replay on another driver stops where its answer
    // differs from the one recorded here. That matters for indices, since the calls that follow
    // use values taken from these answers.
    if (LOGGING)
        ko_gllog_write("{GLint v;\nglGetProgramiv(prog[%u], GL_ACTIVE_ATTRIBUTES, &v);\nassert(v == %d);}\n", program,
                       n);
    return n;
}

int ko_get_program_active_uniforms(unsigned program) {
    CHECK_CONTEXT_RET("ko_get_program_active_uniforms", 0);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGetProgramiv(GL_ACTIVE_UNIFORMS)");
    int n = 0;
    ko_gl.GetProgramiv(program, GL_ACTIVE_UNIFORMS, &n);
    CHECK_ERROR("ko_get_program_active_uniforms");
    if (LOGGING)
        ko_gllog_write("{GLint v;\nglGetProgramiv(prog[%u], GL_ACTIVE_UNIFORMS, &v);\nassert(v == %d);}\n", program,
                       n);
    return n;
}

// Room for 99 characters and the terminating zero. The same figure is written into the log, so the
// replay declares a buffer of equal size.
#define KO_ACTIVE_NAME_SIZE 100

// Names as the script wrote them: the translation prefixes the few that desktop GLSL
// reserves, so the driver's names are mapped back, and names given to it forward.
static char *script_name(const char *driver_name) {
#if !defined(KO_GLES)
    if (!ko_conf_d3dangle) return copy_string(ko_shader_name_from_desktop(driver_name).c_str());
#endif
    return copy_string(driver_name);
}

// Fills the outputs for index in 0 up to ko_get_program_active_attributes - 1. The caller frees
// *name. Without a context the outputs are not written, so they should be initialised beforehand.
void ko_get_active_attribute(unsigned program, unsigned index, char **name, ko_attribute_var_type *type, int *size,
                             unsigned *location) {
    CHECK_CONTEXT("ko_get_active_attribute");
    char nm[KO_ACTIVE_NAME_SIZE] = {0};
    int sz = 0;
    unsigned tp = 0;
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGetActiveAttrib");
    ko_gl.GetActiveAttrib(program, index, KO_ACTIVE_NAME_SIZE, nullptr, &sz, &tp, nm);
    CHECK_ERROR("ko_get_active_attribute");
    nm[KO_ACTIVE_NAME_SIZE - 1] = 0;
    if (LOGGING) {
        ko_gllog_write("{GLint sz; GLchar nm[%d]; GLenum tp;\nglGetActiveAttrib(prog[%u], %u, %d, NULL, &sz, &tp, nm);\n",
                       KO_ACTIVE_NAME_SIZE, program, index, KO_ACTIVE_NAME_SIZE);
        ko_gllog_write("assert(sz == %u);\nassert(tp == %s);\nassert(strcmp(nm, \"%s\") == 0);}\n", (unsigned)sz,
                       NAME(KO_GLN_TYPE, tp), nm);
    }
    *name = script_name(nm);
    *size = sz;
    *type = attribute_var_type(tp);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGetAttribLocation");
    // Asked with the driver's name in nm, not with the script's name returned in *name: after
    // translation the two can differ, and the driver knows only its own.
    int loc = ko_gl.GetAttribLocation(program, nm);
    CHECK_ERROR("get_attribute_location");
    if (LOGGING)
        ko_gllog_write("{GLuint l = glGetAttribLocation(prog[%u], \"%s\");\nassert(l == %u);}\n", program, nm,
                       (unsigned)loc);
    *location = (unsigned)loc;
}

// Works like ko_get_active_attribute. For an array, size is the number of elements, and the driver
// usually reports the name with "[0]" at the end.
void ko_get_active_uniform(unsigned program, unsigned index, char **name, ko_uniform_var_type *type, int *size,
                           unsigned *location) {
    CHECK_CONTEXT("ko_get_active_uniform");
    char nm[KO_ACTIVE_NAME_SIZE] = {0};
    int sz = 0;
    unsigned tp = 0;
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGetActiveUniform");
    ko_gl.GetActiveUniform(program, index, KO_ACTIVE_NAME_SIZE, nullptr, &sz, &tp, nm);
    CHECK_ERROR("ko_get_active_uniform");
    nm[KO_ACTIVE_NAME_SIZE - 1] = 0;
    if (LOGGING) {
        ko_gllog_write(
            "{GLint sz; GLchar nm[%d]; GLenum tp;\nglGetActiveUniform(prog[%u], %u, %d, NULL, &sz, &tp, nm);\n",
            KO_ACTIVE_NAME_SIZE, program, index, KO_ACTIVE_NAME_SIZE);
        ko_gllog_write("assert(sz == %u);\nassert(tp == %s);\nassert(strcmp(nm, \"%s\") == 0);}\n", (unsigned)sz,
                       NAME(KO_GLN_TYPE, tp), nm);
    }
    *name = script_name(nm);
    *size = sz;
    *type = uniform_var_type(tp);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGetUniformLocation");
    // A uniform without a location, such as a built-in, gives -1, which the cast stores as
    // 4294967295. Passing that on is harmless: uniform_unchanged does not record it, the setters
    // cast it back to -1, and GL ignores it.
    int loc = ko_gl.GetUniformLocation(program, nm);
    CHECK_ERROR("get_uniform_location");
    if (LOGGING)
        ko_gllog_write("{GLuint l = glGetUniformLocation(prog[%u], \"%s\");\nassert(l == %u);}\n", program, nm,
                       (unsigned)loc);
    *location = (unsigned)loc;
}

// Takes effect at the next ko_link_program; a program that is already linked keeps its locations
// until then.
void ko_bind_attribute_location(unsigned program, unsigned location, const char *name) {
    CHECK_CONTEXT("ko_bind_attribute_location");
#if !defined(KO_GLES)
    // Declared outside the if on purpose: name points into this string until the GL call is made,
    // so the string has to live to the end of the function.
    std::string desktop_name;
    if (!ko_conf_d3dangle) {
        desktop_name = ko_shader_name_to_desktop(name);
        name = desktop_name.c_str();
    }
#endif
    if (LOGGING) ko_gllog_write("glBindAttribLocation(prog[%u], %u, \"%s\");\n", program, location, name);
    ko_gl.BindAttribLocation(program, location, name);
    CHECK_ERROR("ko_bind_attribute_location");
}

// Sent each time, even for the program already in use, and counted each time, so the statistic
// shows requests and not real changes. The uniform setters write to the program chosen here.
void ko_use_program(unsigned program) {
    CHECK_CONTEXT("ko_use_program");
    if (LOGGING) ko_gllog_write("glUseProgram(prog[%u]);\n", program);
    ko_gl.UseProgram(program);
    // Indexing the map creates an empty record on a program's first use. Program 0 has no
    // uniforms, so the pointer becomes null and uniform_unchanged stops recording.
    sent.current_uniforms = program ? &sent.uniforms[program] : nullptr;
    CHECK_ERROR("ko_use_program");
    ko_frame_use_program_calls++;
}

void ko_delete_shader(unsigned shader) {
    CHECK_CONTEXT("ko_delete_shader");
    if (LOGGING) ko_gllog_write("glDeleteShader(shader[%u]);\n", shader);
    // GL postpones the deletion while the shader is attached to a program, so a caller may delete
    // it right after linking.
    ko_gl.DeleteShader(shader);
    CHECK_ERROR("ko_delete_shader");
}

void ko_delete_program(unsigned program) {
    CHECK_CONTEXT("ko_delete_program");
    if (LOGGING) ko_gllog_write("glDeleteProgram(prog[%u]);\n", program);
    ko_gl.DeleteProgram(program);
    auto it = sent.uniforms.find(program);
    if (it != sent.uniforms.end()) {
        // Must come before the erase, which destroys the vector this points to. GL keeps a deleted
        // program alive while it is in use; with the pointer null, further uniform values for it
        // are simply sent without being recorded.
        if (sent.current_uniforms == &it->second) sent.current_uniforms = nullptr;
        sent.uniforms.erase(it);
    }
    CHECK_ERROR("ko_delete_program");
}

// ---------------------------------------------------------------------------------
// Uniforms and vertex attributes

void ko_set_uniform1f(unsigned loc, float v) {
    CHECK_CONTEXT("ko_set_uniform1f");
    // The setters below share this shape: context check, comparison with the record, log, call. A
    // value that repeats returns here. loc belongs to the program in use, so ko_use_program has to
    // come first.
    if (uniform_unchanged(loc, SENT_1F, &v, sizeof(float))) return;
    if (LOGGING) ko_gllog_write("{GLfloat v = %s;\nglUniform1fv(%u, 1, &v);}\n", FLT(v), loc);
    ko_gl.Uniform1fv((int)loc, 1, &v);
    CHECK_ERROR("ko_set_uniform1f");
}

void ko_set_uniform2f(unsigned loc, const float *v) {
    CHECK_CONTEXT("ko_set_uniform2f");
    if (uniform_unchanged(loc, SENT_2F, v, 2 * sizeof(float))) return;
    if (LOGGING) ko_gllog_write("{const GLfloat v[] = {%s, %s};\nglUniform2fv(%u, 1, v);}\n", FLT(v[0]), FLT(v[1]), loc);
    ko_gl.Uniform2fv((int)loc, 1, v);
    CHECK_ERROR("ko_set_uniform2f");
}

void ko_set_uniform3f(unsigned loc, const float *v) {
    CHECK_CONTEXT("ko_set_uniform3f");
    if (uniform_unchanged(loc, SENT_3F, v, 3 * sizeof(float))) return;
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {%s, %s, %s};\nglUniform3fv(%u, 1, v);}\n", FLT(v[0]), FLT(v[1]),
                       FLT(v[2]), loc);
    ko_gl.Uniform3fv((int)loc, 1, v);
    CHECK_ERROR("ko_set_uniform3f");
}

void ko_set_uniform4f(unsigned loc, const float *v) {
    CHECK_CONTEXT("ko_set_uniform4f");
    if (uniform_unchanged(loc, SENT_4F, v, 4 * sizeof(float))) return;
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {%s, %s, %s, %s};\nglUniform4fv(%u, 1, v);}\n", FLT(v[0]), FLT(v[1]),
                       FLT(v[2]), FLT(v[3]), loc);
    ko_gl.Uniform4fv((int)loc, 1, v);
    CHECK_ERROR("ko_set_uniform4f");
}

// Samplers are set through this one too, with the number of a texture unit as the value and not
// the name of a texture.
void ko_set_uniform1i(unsigned loc, int v) {
    CHECK_CONTEXT("ko_set_uniform1i");
    if (uniform_unchanged(loc, SENT_1I, &v, sizeof(int))) return;
    if (LOGGING) ko_gllog_write("{GLint v = %d;\nglUniform1iv(%u, 1, &v);}\n", v, loc);
    ko_gl.Uniform1iv((int)loc, 1, &v);
    CHECK_ERROR("ko_set_uniform1i");
}

void ko_set_uniform2i(unsigned loc, const int *v) {
    CHECK_CONTEXT("ko_set_uniform2i");
    if (uniform_unchanged(loc, SENT_2I, v, 2 * sizeof(int))) return;
    if (LOGGING) ko_gllog_write("{const GLint v[] = {%d, %d};\nglUniform2iv(%u, 1, v);}\n", v[0], v[1], loc);
    ko_gl.Uniform2iv((int)loc, 1, v);
    CHECK_ERROR("ko_set_uniform2i");
}

void ko_set_uniform3i(unsigned loc, const int *v) {
    CHECK_CONTEXT("ko_set_uniform3i");
    if (uniform_unchanged(loc, SENT_3I, v, 3 * sizeof(int))) return;
    if (LOGGING) ko_gllog_write("{const GLint v[] = {%d, %d, %d};\nglUniform3iv(%u, 1, v);}\n", v[0], v[1], v[2], loc);
    ko_gl.Uniform3iv((int)loc, 1, v);
    CHECK_ERROR("ko_set_uniform3i");
}

void ko_set_uniform4i(unsigned loc, const int *v) {
    CHECK_CONTEXT("ko_set_uniform4i");
    if (uniform_unchanged(loc, SENT_4I, v, 4 * sizeof(int))) return;
    if (LOGGING)
        ko_gllog_write("{const GLint v[] = {%d, %d, %d, %d};\nglUniform4iv(%u, 1, v);}\n", v[0], v[1], v[2], v[3], loc);
    ko_gl.Uniform4iv((int)loc, 1, v);
    CHECK_ERROR("ko_set_uniform4i");
}

void ko_set_uniform_mat2(unsigned loc, const float *m) {
    CHECK_CONTEXT("ko_set_uniform_mat2");
    // Same length as a vec4, 16 bytes; the kind keeps the two from being taken for each other at
    // one location.
    if (uniform_unchanged(loc, SENT_M2, m, 4 * sizeof(float))) return;
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {\n%s, %s, \n%s, %s};\nglUniformMatrix2fv(%u, 1, GL_FALSE, v);}\n",
                       FLT(m[0]), FLT(m[1]), FLT(m[2]), FLT(m[3]), loc);
    // The 0 means no transposition, so m is in column order: m[0] and m[1] form the first column.
    // The larger matrices follow the same rule, and ES 2 accepts no other value here.
    ko_gl.UniformMatrix2fv((int)loc, 1, 0, m);
    CHECK_ERROR("ko_set_uniform_mat2");
}

void ko_set_uniform_mat3(unsigned loc, const float *m) {
    CHECK_CONTEXT("ko_set_uniform_mat3");
    if (uniform_unchanged(loc, SENT_M3, m, 9 * sizeof(float))) return;
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {\n%s, %s, %s,\n%s, %s, %s,\n%s, %s, %s};\n"
                       "glUniformMatrix3fv(%u, 1, GL_FALSE, v);}\n",
                       FLT(m[0]), FLT(m[1]), FLT(m[2]), FLT(m[3]), FLT(m[4]), FLT(m[5]), FLT(m[6]), FLT(m[7]),
                       FLT(m[8]), loc);
    ko_gl.UniformMatrix3fv((int)loc, 1, 0, m);
    CHECK_ERROR("ko_set_uniform_mat3");
}

void ko_set_uniform_mat4(unsigned loc, const float *m) {
    CHECK_CONTEXT("ko_set_uniform_mat4");
    // 16 floats of 4 bytes fill the 64 bytes of sent_uniform exactly. A larger uniform type would
    // need a larger record first.
    if (uniform_unchanged(loc, SENT_M4, m, 16 * sizeof(float))) return;
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {\n%s, %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, %s, %s};\n"
                       "glUniformMatrix4fv(%u, 1, GL_FALSE, v);}\n",
                       FLT(m[0]), FLT(m[1]), FLT(m[2]), FLT(m[3]), FLT(m[4]), FLT(m[5]), FLT(m[6]), FLT(m[7]),
                       FLT(m[8]), FLT(m[9]), FLT(m[10]), FLT(m[11]), FLT(m[12]), FLT(m[13]), FLT(m[14]),
                       FLT(m[15]), loc);
    ko_gl.UniformMatrix4fv((int)loc, 1, 0, m);
    CHECK_ERROR("ko_set_uniform_mat4");
}

// Sets the constant that vertices read while the array for loc is disabled. These values are not
// recorded, so each call is sent; unlike uniforms they belong to the context and not to a program.
void ko_set_attribute1f(unsigned loc, float v) {
    CHECK_CONTEXT("ko_set_attribute1f");
    if (LOGGING) ko_gllog_write("glVertexAttrib1f(%u, %s);\n", loc, FLT(v));
    ko_gl.VertexAttrib1f(loc, v);
    CHECK_ERROR("ko_set_attribute1f");
}

void ko_set_attribute2f(unsigned loc, const float *v) {
    CHECK_CONTEXT("ko_set_attribute2f");
    if (LOGGING) ko_gllog_write("{const GLfloat v[] = {%s, %s};\nglVertexAttrib2fv(%u, v);}\n", FLT(v[0]), FLT(v[1]), loc);
    ko_gl.VertexAttrib2fv(loc, v);
    CHECK_ERROR("ko_set_attribute2f");
}

void ko_set_attribute3f(unsigned loc, const float *v) {
    CHECK_CONTEXT("ko_set_attribute3f");
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {%s, %s, %s};\nglVertexAttrib3fv(%u, v);}\n", FLT(v[0]), FLT(v[1]),
                       FLT(v[2]), loc);
    ko_gl.VertexAttrib3fv(loc, v);
    CHECK_ERROR("ko_set_attribute3f");
}

void ko_set_attribute4f(unsigned loc, const float *v) {
    CHECK_CONTEXT("ko_set_attribute4f");
    if (LOGGING)
        ko_gllog_write("{const GLfloat v[] = {%s, %s, %s, %s};\nglVertexAttrib4fv(%u, v);}\n", FLT(v[0]), FLT(v[1]),
                       FLT(v[2]), FLT(v[3]), loc);
    ko_gl.VertexAttrib4fv(loc, v);
    CHECK_ERROR("ko_set_attribute4f");
}

// The switch is separate from the pointer: disabling an array leaves its recorded pointer valid,
// and enabling it again does not require the pointer to be sent once more.
void ko_set_attribute_array_enabled(unsigned loc, bool enabled) {
    CHECK_CONTEXT("ko_set_attribute_array_enabled");
    if (LOGGING)
        ko_gllog_write(enabled ? "glEnableVertexAttribArray(%u);\n" : "glDisableVertexAttribArray(%u);\n", loc);
    if (enabled)
        ko_gl.EnableVertexAttribArray(loc);
    else
        ko_gl.DisableVertexAttribArray(loc);
    CHECK_ERROR("ko_set_attribute_array_enabled");
}

// Sends a pointer only if it differs from the last one for loc, counting the array buffer as part
// of it. The wanted buffer is compared, not the bound one. In the usual case of redrawing the same
// mesh, neither the bind nor the pointer is sent.
void ko_set_attribute_pointer(unsigned loc, int size, ko_attribute_client_type type, bool normalized, int stride,
                              int offset) {
    CHECK_CONTEXT("ko_set_attribute_pointer");
    unsigned t = conv(client_types, type);
    if (loc < (unsigned)MAX_RECORDED_ATTRIBS) {
        sent_attribute_pointer &a = sent.attributes[loc];
        sent_attribute_pointer now = {true, sent.wanted_array_buffer, size, t, normalized, stride, offset};
        // Until an array buffer has been requested, the buffer the driver would capture is not
        // known, so the pointer is sent even if its other arguments match.
        if (a.known && now.buffer != UNKNOWN && a.buffer == now.buffer && a.size == size && a.type == t &&
            a.normalized == normalized && a.stride == stride && a.offset == offset)
            return;
        a = now;
    }
    // Must come right before the pointer call, since GL captures the bound array buffer at that
    // moment. Left out, the attribute would read from whichever buffer was bound for an earlier
    // call.
    send_array_buffer_binding();
    if (LOGGING)
        ko_gllog_write("glVertexAttribPointer(%u, %d, %s, %d, %d, (void*)((uintptr_t)%d));\n", loc, size,
                       NAME(KO_GLN_TYPE, t), normalized ? 1 : 0, stride, offset);
    // With a buffer bound, GL takes the pointer argument as a byte offset. The step through
    // intptr_t widens the int to pointer size before the cast.
    ko_gl.VertexAttribPointer(loc, size, t, normalized ? 1 : 0, stride, (const void *)(intptr_t)offset);
    CHECK_ERROR("ko_set_attribute_pointer");
}

// ---------------------------------------------------------------------------------
// Textures

void ko_set_active_texture_unit(int unit) {
    CHECK_CONTEXT("ko_set_active_texture_unit");
    // Units count from 0, so with a limit of 32 the highest one allowed is 31. A refused request
    // leaves the previous unit active, and a bind that follows would go there.
    if (unit >= ko_max_combined_texture_image_units) {
        ko_log(nullptr, 0, true, "WARNING: too many active texture units (max %d)",
               ko_max_combined_texture_image_units);
        return;
    }
    // The unit decides where ko_bind_texture binds and where it records, so the record has to be
    // updated together with the real call below.
    if (sent.active_unit == unit) return;
    sent.active_unit = unit;
    if (LOGGING) ko_gllog_write("glActiveTexture(GL_TEXTURE0 + %d);\n", unit);
    ko_gl.ActiveTexture(GL_TEXTURE0 + unit);
    CHECK_ERROR("ko_set_active_texture_unit");
}

unsigned ko_create_texture() {
    CHECK_CONTEXT_RET("ko_create_texture", 0);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGenTextures");
    unsigned t = 0;
    ko_gl.GenTextures(1, &t);
    CHECK_ERROR("ko_create_texture");
    if (LOGGING) ko_gllog_write("glGenTextures(1, &tex[%u]);\n", t);
    return t;
}

// Slots that held the name become 0 and not UNKNOWN, because the driver's state is known exactly:
// nothing is bound there. Renderbuffers and framebuffers need no such step, as their binds are not
// recorded.
void ko_delete_texture(unsigned texture) {
    CHECK_CONTEXT("ko_delete_texture");
    if (LOGGING) ko_gllog_write("glDeleteTextures(1, &tex[%u]);\n", texture);
    ko_gl.DeleteTextures(1, &texture);
    // The driver unbinds a deleted texture from every unit; a new one may come back
    // under its name.
    for (unsigned &t : sent.unit_textures)
        if (t == texture) t = 0;
    CHECK_ERROR("ko_delete_texture");
}

void ko_bind_texture(ko_texture_bind_target target, unsigned texture) {
    CHECK_CONTEXT("ko_bind_texture");
    // Only 2D binds are recorded. A unit holds a separate binding for each target, so a bind to
    // the other target leaves the 2D entry true, and is itself sent each time.
    if (target == KO_TEXTURE_TARGET_2D && sent.active_unit >= 0) {
        // Grows on demand. A first bind on unit 3 makes four slots, with units 0 to 2 marked
        // UNKNOWN so that their first binds are sent.
        if ((size_t)sent.active_unit >= sent.unit_textures.size())
            sent.unit_textures.resize(sent.active_unit + 1, UNKNOWN);
        unsigned &bound = sent.unit_textures[sent.active_unit];
        if (bound == texture) return;
        bound = texture;
    }
    unsigned t = conv(bind_targets, target);
    if (LOGGING) ko_gllog_write("glBindTexture(%s, tex[%u]);\n", NAME(KO_GLN_TEXTURE_TARGET, t), texture);
    ko_gl.BindTexture(t, texture);
    CHECK_ERROR("ko_bind_texture");
}

// Bytes of a width x height upload, 0 when the size is not positive.
static size_t upload_size(int width, int height, ko_texture_format format, ko_texture_type type) {
    // Rejects sizes that would turn into huge unsigned numbers. Example: 64 x 64 RGBA with
    // unsigned bytes gives 64 * 64 * 4 = 16384. The product is formed in size_t, and it relies on
    // the row alignment of 1 set in ko_init_gl.
    if (width <= 0 || height <= 0) return 0;
    return (size_t)width * (size_t)height * (size_t)ko_compute_pixel_size(format, type);
}

void ko_set_texture_image_2d(ko_texture_copy_target target, int level, ko_texture_format format, int width,
                             int height, ko_texture_type type, const void *pixels) {
    CHECK_CONTEXT("ko_set_texture_image_2d");
    unsigned t = conv(copy_targets, target), f = conv(texture_formats, format), ty = conv(texture_types, type);
    if (LOGGING) {
        ko_gllog_dump(pixels, upload_size(width, height, format, type));
        ko_gllog_write("glTexImage2D(%s, %d, %s, %d, %d, 0, %s, %s, ptr[%s]);\n", NAME(KO_GLN_TEXTURE_TARGET, t), level,
                       NAME(KO_GLN_TEXTURE_FORMAT, f), width, height, NAME(KO_GLN_TEXTURE_FORMAT, f),
                       NAME(KO_GLN_TEXTURE_TYPE, ty), ADDR(pixels));
    }
    // The internal format repeats the pixel format, as ES 2 requires, and the border is 0. The
    // image goes to the texture bound on the active unit. With null pixels GL reserves storage and
    // leaves the contents undefined.
    ko_gl.TexImage2D(t, level, (int)f, width, height, 0, f, ty, pixels);
    CHECK_ERROR("ko_set_texture_image_2d");
}

void ko_set_texture_sub_image_2d(ko_texture_copy_target target, int level, int xoffset, int yoffset, int width,
                                 int height, ko_texture_format format, ko_texture_type type, const void *pixels) {
    CHECK_CONTEXT("ko_set_texture_sub_image_2d");
    unsigned t = conv(copy_targets, target), f = conv(texture_formats, format), ty = conv(texture_types, type);
    if (LOGGING) {
        ko_gllog_dump(pixels, upload_size(width, height, format, type));
        ko_gllog_write("glTexSubImage2D(%s, %d, %d, %d, %d, %d, %s, %s, ptr[%s]);\n", NAME(KO_GLN_TEXTURE_TARGET, t),
                       level, xoffset, yoffset, width, height, NAME(KO_GLN_TEXTURE_FORMAT, f),
                       NAME(KO_GLN_TEXTURE_TYPE, ty), ADDR(pixels));
    }
    // Replaces part of an image that ko_set_texture_image_2d has already created; GL refuses a
    // rectangle that reaches outside it.
    ko_gl.TexSubImage2D(t, level, xoffset, yoffset, width, height, f, ty, pixels);
    CHECK_ERROR("ko_set_texture_sub_image_2d");
}

void ko_copy_texture_image_2d(ko_texture_copy_target target, int level, ko_texture_format format, int x, int y,
                              int width, int height) {
    CHECK_CONTEXT("ko_copy_texture_image_2d");
    unsigned t = conv(copy_targets, target), f = conv(texture_formats, format);
    if (LOGGING)
        ko_gllog_write("glCopyTexImage2D(%s, %d, %s, %d, %d, %d, %d, 0);\n", NAME(KO_GLN_TEXTURE_TARGET, t), level,
                       NAME(KO_GLN_TEXTURE_FORMAT, f), x, y, width, height);
    // Reads from the framebuffer bound at the time, with x and y counted from its lower left
    // corner, and creates the level anew at the given size.
    ko_gl.CopyTexImage2D(t, level, f, x, y, width, height, 0);
    CHECK_ERROR("ko_copy_texture_image_2d");
}

void ko_copy_texture_sub_image_2d(ko_texture_copy_target target, int level, int xoffset, int yoffset, int x, int y,
                                  int width, int height) {
    CHECK_CONTEXT("ko_copy_texture_sub_image_2d");
    unsigned t = conv(copy_targets, target);
    if (LOGGING)
        ko_gllog_write("glCopyTexSubImage2D(%s, %d, %d, %d, %d, %d, %d, %d);\n", NAME(KO_GLN_TEXTURE_TARGET, t), level,
                       xoffset, yoffset, x, y, width, height);
    // The counterpart that writes into an existing level: xoffset and yoffset say where in the
    // texture, x and y where in the framebuffer.
    ko_gl.CopyTexSubImage2D(t, level, xoffset, yoffset, x, y, width, height);
    CHECK_ERROR("ko_copy_texture_sub_image_2d");
}

// Builds the smaller levels from level 0 of the bound texture, so it has to be called again after
// the image changes if a mipmap filter is in use.
void ko_generate_mipmap(ko_texture_bind_target target) {
    CHECK_CONTEXT("ko_generate_mipmap");
    unsigned t = conv(bind_targets, target);
    if (LOGGING) ko_gllog_write("glGenerateMipmap(%s);\n", NAME(KO_GLN_TEXTURE_TARGET, t));
    ko_gl.GenerateMipmap(t);
    CHECK_ERROR("ko_generate_mipmap");
}

void ko_set_texture_min_filter(ko_texture_bind_target target, ko_texture_min_filter filter) {
    CHECK_CONTEXT("ko_set_texture_min_filter");
    unsigned t = conv(bind_targets, target), f = conv(min_filters, filter);
    if (LOGGING)
        ko_gllog_write("glTexParameteri(%s, GL_TEXTURE_MIN_FILTER, %s);\n", NAME(KO_GLN_TEXTURE_TARGET, t),
                       NAME(KO_GLN_FILTER, f));
    // Stored in the texture object, not in the unit, so it needs to be set once per texture and
    // applies wherever that texture is bound.
    ko_gl.TexParameteri(t, GL_TEXTURE_MIN_FILTER, (int)f);
    CHECK_ERROR("ko_set_texture_min_filter");
}

void ko_set_texture_mag_filter(ko_texture_bind_target target, ko_texture_mag_filter filter) {
    CHECK_CONTEXT("ko_set_texture_mag_filter");
    unsigned t = conv(bind_targets, target), f = conv(mag_filters, filter);
    if (LOGGING)
        ko_gllog_write("glTexParameteri(%s, GL_TEXTURE_MAG_FILTER, %s);\n", NAME(KO_GLN_TEXTURE_TARGET, t),
                       NAME(KO_GLN_FILTER, f));
    ko_gl.TexParameteri(t, GL_TEXTURE_MAG_FILTER, (int)f);
    CHECK_ERROR("ko_set_texture_mag_filter");
}

// Sets both axes, which GL treats as separate parameters, hence two calls with a check after each.
// An error on the first does not keep the second from being made.
void ko_set_texture_wrap(ko_texture_bind_target target, ko_texture_wrap s, ko_texture_wrap t) {
    CHECK_CONTEXT("ko_set_texture_wrap");
    unsigned tg = conv(bind_targets, target), ws = conv(wraps, s), wt = conv(wraps, t);
    if (LOGGING)
        ko_gllog_write("glTexParameteri(%s, GL_TEXTURE_WRAP_S, %s);\n", NAME(KO_GLN_TEXTURE_TARGET, tg),
                       NAME(KO_GLN_WRAP, ws));
    ko_gl.TexParameteri(tg, GL_TEXTURE_WRAP_S, (int)ws);
    CHECK_ERROR("ko_set_texture_wrap");
    if (LOGGING)
        ko_gllog_write("glTexParameteri(%s, GL_TEXTURE_WRAP_T, %s);\n", NAME(KO_GLN_TEXTURE_TARGET, tg),
                       NAME(KO_GLN_WRAP, wt));
    ko_gl.TexParameteri(tg, GL_TEXTURE_WRAP_T, (int)wt);
    CHECK_ERROR("ko_set_texture_wrap");
}

// ---------------------------------------------------------------------------------
// Renderbuffers, framebuffers and read-back

unsigned ko_create_renderbuffer() {
    CHECK_CONTEXT_RET("ko_create_renderbuffer", 0);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGenRenderbuffers");
    unsigned r = 0;
    ko_gl.GenRenderbuffers(1, &r);
    CHECK_ERROR("ko_create_renderbuffer");
    if (LOGGING) ko_gllog_write("glGenRenderbuffers(1, &rbuf[%u]);\n", r);
    return r;
}

void ko_delete_renderbuffer(unsigned renderbuffer) {
    CHECK_CONTEXT("ko_delete_renderbuffer");
    if (LOGGING) ko_gllog_write("glDeleteRenderbuffers(1, &rbuf[%u]);\n", renderbuffer);
    ko_gl.DeleteRenderbuffers(1, &renderbuffer);
    CHECK_ERROR("ko_delete_renderbuffer");
}

void ko_bind_renderbuffer(unsigned renderbuffer) {
    CHECK_CONTEXT("ko_bind_renderbuffer");
    if (LOGGING) ko_gllog_write("glBindRenderbuffer(GL_RENDERBUFFER, rbuf[%u]);\n", renderbuffer);
    ko_gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    CHECK_ERROR("ko_bind_renderbuffer");
}

void ko_set_renderbuffer_storage(ko_renderbuffer_format format, int width, int height) {
    CHECK_CONTEXT("ko_set_renderbuffer_storage");
    // The error is logged but the call still follows, so the driver's own error also shows up when
    // error checks are on. The renderbuffer is left without usable storage, which
    // ko_check_framebuffer_status reveals once it is attached.
    if (format == KO_RENDERBUFFER_DEPTH24_STENCIL8 && !packed_depthstencil)
        ko_log(nullptr, 0, true, "%s", "error: combined depthstencil format unsupported in this backend");
    // Without the packed format the request reaches the API as 0, which it refuses.
    unsigned f = format == KO_RENDERBUFFER_DEPTH24_STENCIL8 && !packed_depthstencil
                     ? 0
                     : conv(renderbuffer_formats, format);
    if (LOGGING)
        ko_gllog_write("glRenderbufferStorage(GL_RENDERBUFFER, %s, %d, %d);\n", NAME(KO_GLN_RENDERBUFFER_FORMAT, f),
                       width, height);
    // Acts on the renderbuffer last bound with ko_bind_renderbuffer. Calling it again for a new
    // size discards the old contents.
    ko_gl.RenderbufferStorage(GL_RENDERBUFFER, f, width, height);
    CHECK_ERROR("ko_set_renderbuffer_storage");
}

unsigned ko_create_framebuffer() {
    CHECK_CONTEXT_RET("ko_create_framebuffer", 0);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glGenFramebuffers");
    unsigned f = 0;
    ko_gl.GenFramebuffers(1, &f);
    CHECK_ERROR("ko_create_framebuffer");
    if (LOGGING) ko_gllog_write("glGenFramebuffers(1, &fbuf[%u]);\n", f);
    return f;
}

void ko_delete_framebuffer(unsigned framebuffer) {
    CHECK_CONTEXT("ko_delete_framebuffer");
    if (LOGGING) ko_gllog_write("glDeleteFramebuffers(1, &fbuf[%u]);\n", framebuffer);
    ko_gl.DeleteFramebuffers(1, &framebuffer);
    CHECK_ERROR("ko_delete_framebuffer");
}

// The bind is not recorded, so it is sent each time. Name 0 selects the window's framebuffer on
// most platforms. Later clears, draws, read-backs and attachment calls go to the one bound here.
void ko_bind_framebuffer(unsigned framebuffer) {
    CHECK_CONTEXT("ko_bind_framebuffer");
    if (LOGGING) ko_gllog_write("glBindFramebuffer(GL_FRAMEBUFFER, fbuf[%u]);\n", framebuffer);
    ko_gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    CHECK_ERROR("ko_bind_framebuffer");
}

// Judges the bound framebuffer, so call it after binding and attaching. Without a context it
// returns the unknown status, which callers should treat as not complete.
ko_framebuffer_status ko_check_framebuffer_status() {
    CHECK_CONTEXT_RET("ko_check_framebuffer_status", KO_FRAMEBUFFER_STATUS_UNKNOWN);
    if (LOGGING) ko_gllog_write("%s\n", "// about to call glCheckFramebufferStatus");
    unsigned s = ko_gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (LOGGING)
        ko_gllog_write("glCheckFramebufferStatus(GL_FRAMEBUFFER); // %s\n", NAME(KO_GLN_FRAMEBUFFER_STATUS, s));
    return framebuffer_status(s);
}

// Converts an attachment for the two functions below. For the combined value it logs an error and
// still returns a conversion, leaving the driver to judge it. A packed renderbuffer is instead
// attached twice, once as depth and once as stencil.
static unsigned attachment_point(ko_framebuffer_attachment attachment) {
    if (attachment == KO_DEPTH_STENCIL_ATTACHMENT)
        ko_log(nullptr, 0, true, "%s", "error: combined depthstencil attachment unsupported in this backend");
    return conv(attachments, attachment);
}

void ko_set_framebuffer_renderbuffer(ko_framebuffer_attachment attachment, unsigned renderbuffer) {
    CHECK_CONTEXT("ko_set_framebuffer_renderbuffer");
    unsigned a = attachment_point(attachment);
    if (LOGGING)
        ko_gllog_write("glFramebufferRenderbuffer(GL_FRAMEBUFFER, %s, GL_RENDERBUFFER, rbuf[%u]);\n",
                       NAME(KO_GLN_ATTACHMENT, a), renderbuffer);
    // Renderbuffer 0 detaches what was there. Both this and the texture version change the
    // framebuffer that is currently bound.
    ko_gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, a, GL_RENDERBUFFER, renderbuffer);
    CHECK_ERROR("ko_set_framebuffer_renderbuffer");
}

void ko_set_framebuffer_texture2d(ko_framebuffer_attachment attachment, ko_texture_copy_target target,
                                  unsigned texture) {
    CHECK_CONTEXT("ko_set_framebuffer_texture2d");
    unsigned a = attachment_point(attachment), t = conv(copy_targets, target);
    if (LOGGING)
        ko_gllog_write("glFramebufferTexture2D(GL_FRAMEBUFFER, %s, %s, tex[%u], 0);\n", NAME(KO_GLN_ATTACHMENT, a),
                       NAME(KO_GLN_TEXTURE_TARGET, t), texture);
    // Attaches mipmap level 0, the last argument. The texture should not be sampled while it is
    // being drawn into; GL leaves the result of such a loop undefined.
    ko_gl.FramebufferTexture2D(GL_FRAMEBUFFER, a, t, texture, 0);
    CHECK_ERROR("ko_set_framebuffer_texture2d");
}

// Read-backs above this size replay into heap memory: a whole-screen read into a
// stack array would overflow the replay's stack.
#define KO_GLLOG_STACK_READ_LIMIT 65536

void ko_read_pixels(int x, int y, int width, int height, void *pixels) {
    CHECK_CONTEXT("ko_read_pixels");
    if (LOGGING) {
        // The buffer behind pixels must hold this many bytes, 4 per pixel. The product is formed
        // in 64 bits since it can exceed an int: 32768 x 32768 pixels need 4294967296 bytes. For
        // the log, 128 x 128 gives exactly 65536 and still uses an array, while 200 x 100 gives
        // 80000 and takes the heap.
        long long bytes = (long long)width * (long long)height * 4;
        if (width <= 0 || height <= 0) bytes = 1;  // keeps the replay's array declaration valid
        if (bytes <= KO_GLLOG_STACK_READ_LIMIT)
            ko_gllog_write("{char data[%d];\nglReadPixels(%d, %d, %d, %d, GL_RGBA, GL_UNSIGNED_BYTE, (void*)data);}\n",
                           (int)bytes, x, y, width, height);
        else
            ko_gllog_write("{char *data = (char*)SDL_malloc(%lld);\n"
                           "glReadPixels(%d, %d, %d, %d, GL_RGBA, GL_UNSIGNED_BYTE, (void*)data);\n"
                           "SDL_free(data);}\n",
                           bytes, x, y, width, height);
    }
    // Reads the bound framebuffer and waits for the pending drawing to finish, so it is costly in
    // the middle of a frame. The first row in memory is the bottom row of the image.
    ko_gl.ReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    CHECK_ERROR("ko_read_pixels");
}

// ---------------------------------------------------------------------------------
// Drawing

void ko_draw_arrays(ko_draw_mode mode, int first, int count) {
    // Relies on the program, attribute pointers and textures set before. The array buffer binding
    // may be out of date here, which does no harm: GL reads vertices through the buffers the
    // pointers captured.
    CHECK_CONTEXT("ko_draw_arrays");
    unsigned m = conv(draw_modes, mode);
    if (LOGGING) ko_gllog_write("glDrawArrays(%s, %d, %d);\n", NAME(KO_GLN_DRAW_MODE, m), first, count);
    ko_gl.DrawArrays(m, first, count);
    CHECK_ERROR("ko_draw_arrays");
    ko_frame_draw_calls++;
}

void ko_draw_elements(ko_draw_mode mode, int count, ko_element_index_type type, int offset) {
    CHECK_CONTEXT("ko_draw_elements");
    unsigned m = conv(draw_modes, mode), t = conv(index_types, type);
    if (LOGGING) {
        // A bare non-zero integer is no pointer to a C++ compiler.
        if (offset == 0)
            ko_gllog_write("glDrawElements(%s, %d, %s, %d);\n", NAME(KO_GLN_DRAW_MODE, m), count, NAME(KO_GLN_TYPE, t),
                           offset);
        else
            ko_gllog_write("glDrawElements(%s, %d, %s, (void*)((uintptr_t)%d));\n", NAME(KO_GLN_DRAW_MODE, m), count,
                           NAME(KO_GLN_TYPE, t), offset);
    }
    // offset counts bytes into the bound element buffer, not indices: with 16-bit indices,
    // starting at index 6 means offset 12.
    ko_gl.DrawElements(m, count, t, (const void *)(intptr_t)offset);
    CHECK_ERROR("ko_draw_elements");
    ko_frame_draw_calls++;
}

// ---------------------------------------------------------------------------------
// Entry points

typedef void(KO_GLAPI *depth_range_d)(double n, double f);
typedef void(KO_GLAPI *clear_depth_d)(double d);
// Targets of the two adaptors below. They have to be kept at file scope because an adaptor must
// have the plain signature of the table entry and so cannot carry data of its own.
static depth_range_d depth_range_double = nullptr;
static clear_depth_d clear_depth_double = nullptr;
// Desktop drivers without the ES2 compatibility functions offer these two calls with double
// arguments only. The adaptors have the float signature, so the wrappers need not know which
// version was found.
static void KO_GLAPI depth_range_from_double(float n, float f) { depth_range_double(n, f); }
static void KO_GLAPI clear_depth_from_double(float d) { clear_depth_double(d); }

// Fills ko_gl through the host's lookup and returns false if an entry is still missing. Call it
// before ko_init_gl; on some platforms lookup needs a current context to give valid addresses. It
// can be called again, which replaces the pointers.
bool ko_load_gl_entry_points(ko_gl_proc_lookup lookup) {
// KO_GL_ENTRY_POINTS applies the macro to each listed entry. The name is built by joining "gl" to
// it, so the entry BindBuffer is looked up as glBindBuffer. decltype gives the cast the exact type
// of the field.
#define KO_GL_LOAD(result, name, params) ko_gl.name = reinterpret_cast<decltype(ko_gl.name)>(lookup("gl" #name));
    KO_GL_ENTRY_POINTS(KO_GL_LOAD)
#undef KO_GL_LOAD
    if (!ko_gl.DepthRangef) {
        // Tried only when the float version is absent. The adaptor is installed after the double
        // version has been found, so it cannot end up calling a null pointer.
        depth_range_double = reinterpret_cast<depth_range_d>(lookup("glDepthRange"));
        if (depth_range_double) ko_gl.DepthRangef = depth_range_from_double;
    }
    if (!ko_gl.ClearDepthf) {
        clear_depth_double = reinterpret_cast<clear_depth_d>(lookup("glClearDepth"));
        if (clear_depth_double) ko_gl.ClearDepthf = clear_depth_from_double;
    }
    // The check is a second pass, made after the fallbacks, so a missing float version that has an
    // adaptor is no error. It goes on after the first gap, so the log names each missing function
    // in one run.
    bool ok = true;
#define KO_GL_CHECK(result, name, params)                                                  \
    if (!ko_gl.name) {                                                                     \
        ko_log(nullptr, 0, false, "ERROR: unable to load OpenGL entry point %s", "gl" #name); \
        ok = false;                                                                        \
    }
    KO_GL_ENTRY_POINTS(KO_GL_CHECK)
#undef KO_GL_CHECK
    return ok;
}
