/*
 * Implements a GL-style drawing interface on top of Metal. Calls on handles and state mostly just
 * record values in free lists and static variables; a draw then has pre_draw_setup open a render
 * pass if none is open, find or build a matching pipeline, and bind uniforms, textures and buffers
 * through the function table dev. Shaders go through the translator xl, then are attached, linked
 * and used as programs. One command buffer and at most one encoder are open at a time, and
 * ko_gl_end_frame commits the frame and waits for it. ko_init_gl must succeed first, since the
 * public operations refuse to work before it.
 */
#include "ko_metal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ko_config.h"
#include "ko_logging.h"

#define KO_METAL_FILE "ko_metal.cpp"

void *ko_metal_window = nullptr;
bool ko_metal_use_highdpi = false;
// Read when the window's depth and stencil texture is made: in ko_init_gl and again in begin_frame
// after a resize, so a change in between has no effect until then.
bool ko_metal_window_depth_buffer = false;
bool ko_metal_window_stencil_buffer = false;
// Read in ko_init_gl and lowered there to a count the device supports; later code goes by the
// samples field of default_metal_framebuffer.
int32_t ko_metal_window_msaa_samples = 1;
// The window's size in pixels. begin_frame compares it with the default framebuffer's size, so
// writing a new size here is what makes the next frame resize the drawable.
int32_t ko_metal_window_pwidth = 0, ko_metal_window_pheight = 0;
int32_t ko_metal_window_swidth = 0, ko_metal_window_sheight = 0;
uint32_t metal_bound_renderbuffer = 0;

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
int ko_frame_draw_calls = 0;
int ko_frame_use_program_calls = 0;

// ---------------------------------------------------------------------------------
// Records

struct metal_framebuffer {
    // For a created framebuffer the size stays 0 until a colour texture with an image is attached;
    // 0 means unknown, so size checks are skipped and the status is incomplete.
    int32_t width = 0, height = 0;
    float clear_color[4] = {0, 0, 0, 1};
    // Borrowed from metal_active_drawable, so it is set to 0 with the drawable and not released by
    // itself.
    ko_mtl_id color_texture = 0;  // the window's drawable texture
    // A created framebuffer's colour attachment, as a texture handle: a rewrite of the
    // texture's pixels may move them into a fresh Metal texture, so every pass looks
    // the texture up through it.
    uint32_t color_handle = 0;
    // The window owns its depth and stencil textures. A created framebuffer just copies the ids
    // from renderbuffer records, without a retain, so a renderbuffer has to outlive its use here.
    ko_mtl_id depth_texture = 0;
    ko_mtl_id stencil_texture = 0;
    ko_mtl_id depthstencil_texture = 0;
    int32_t clear_stencil = 0;
    int32_t samples = 1;
    // Set for the window when samples is at least 2: passes draw into it and resolve into the
    // colour texture when they end.
    ko_mtl_id msaa_texture = 0;
};

// used_serial: the command buffer whose draws read the object; a CPU write while that
// command buffer is still open goes into a fresh object instead.
struct metal_buffer {
    int32_t size = 0;
    ko_mtl_id buffer = 0;
    // 0 matches no command buffer, because the first serial handed out is 1.
    uint64_t used_serial = 0;
};

struct metal_texture {
    ko_mtl_id texture = 0;
    ko_mtl_sampler_desc sampler_descriptor = {KO_MTL_FILTER_NEAREST, KO_MTL_FILTER_NEAREST,
                                              KO_MTL_ADDRESS_CLAMP_TO_EDGE, KO_MTL_ADDRESS_CLAMP_TO_EDGE};
    // Made by the first draw that needs it and released whenever sampler_descriptor changes, so 0
    // means that the next draw has to make one.
    ko_mtl_id sampler_state = 0;
    bool render_target = false;
    uint64_t used_serial = 0;
};

struct metal_renderbuffer {
    bool allocated = false;
    int format = KO_RENDERBUFFER_DEPTH24_STENCIL8;
    int32_t width = 0, height = 0;
    ko_mtl_id texture = 0;
};

// Copied by value into programs. Each copy has its own retain on library and function and its own
// count on the translation, so a shader object can be deleted while programs still use it.
struct metal_shader {
    int32_t type = 0;
    int32_t refs = 0;
    ko_mtl_id library = 0;
    ko_mtl_id function = 0;
    ko_mtl_translation *translated = nullptr;
};

// For a plain uniform the two locations are byte offsets into the stage's uniform block; for a
// texture they are texture slots. -1 means that the stage does not use it.
struct uniform_descr {
    int32_t type = KO_UNIFORM_VAR_UNKNOWN;
    int32_t vertex_location = -1;
    int32_t fragment_location = -1;
    int32_t texture_unit = -1;
    // Points into the strings of the translation, so it is valid just as long as the program holds
    // that translation.
    const char *name = nullptr;
    bool is_texture = false;
};

// Linking fills in type, location and name; ko_set_attribute_pointer fills in the rest. With
// buffer still 0 the draw binds nothing for the attribute.
struct attribute_descr {
    int32_t type = 0;
    int32_t location = 0;
    const char *name = nullptr;
    int32_t buffer = 0;
    int32_t offset = 0;
    int32_t client_type = 0;
    int32_t size = 0;
    int32_t normalized = 0;
    int32_t stride = 0;
};

// All int32 so the cache compares keys byte for byte.
struct attribute_layout {
    // The buffer and offset are left out on purpose: they are bound at each draw, so changing them
    // reuses the same pipeline.
    int32_t client_type, size, normalized, stride;
};

// Everything recorded that is baked into a pipeline or depth-stencil state. Fields are 4 bytes
// each, so there is no padding to upset memcmp. State that the draw sends by itself, such as the
// stencil reference and viewport, does not belong here.
struct pipeline_key {
    int32_t blend_enabled;
    int32_t blend_eq_rgb, blend_eq_alpha;
    int32_t blend_sfactor_rgb, blend_sfactor_alpha, blend_dfactor_rgb, blend_dfactor_alpha;
    // Metal requires a pipeline's colour format and sample count to match those of the pass, so
    // the same program needs another pipeline when the target differs.
    int32_t color_format;
    int32_t samples;
    int32_t has_depthstencil, has_depth, has_stencil;
    int32_t depth_test_enabled, depth_mask;
    int32_t depth_func;
    int32_t cull_enabled, cull_side, winding;
    int32_t stencil_enabled;
    uint32_t stencil_read_mask, stencil_write_mask;
    int32_t stencil_func_back, stencil_func_front;
    int32_t stencil_op_fail_front, stencil_op_zfail_front, stencil_op_zpass_front;
    int32_t stencil_op_fail_back, stencil_op_zfail_back, stencil_op_zpass_back;
};

struct metal_pipeline {
    // One entry per program attribute, in the order of metal_program::attributes.
    std::vector<attribute_layout> attribute_layouts;
    pipeline_key key;
    ko_mtl_id pipeline_state = 0;
    ko_mtl_id depth_stencil_state = 0;
};

struct metal_program {
    metal_shader vertex_shader;
    metal_shader fragment_shader;
    int32_t vertex_uniform_size = 0;
    // The block sent to the vertex stage: 16 bytes whose first float is the flip sign, then the
    // shader's uniforms. The fragment block has the same layout.
    std::vector<uint8_t> vertex_uniforms;
    int32_t fragment_uniform_size = 0;
    std::vector<uint8_t> fragment_uniforms;
    std::vector<uniform_descr> uniforms;
    std::vector<attribute_descr> attributes;
    // Grows by one for each new combination of state and layouts drawn with, and is emptied when
    // the program is deleted.
    std::vector<metal_pipeline> pipelines;
    bool has_info_log = false;
    std::string info_log;
};

// ---------------------------------------------------------------------------------
// Module state

static const ko_metal_device *dev = nullptr;
static const ko_metal_translator *xl = nullptr;

static ko_mtl_id metal_device = 0;
static ko_mtl_id metal_queue = 0;
// 0 between frames; create_new_metal_encoder takes that as the signal to begin a new one.
static ko_mtl_id metal_command_buffer = 0;
static ko_mtl_id metal_active_drawable = 0;
// Nonzero while a render pass is open. It has to be ended before the command buffer is committed
// or another encoder is opened on it.
static ko_mtl_id metal_encoder = 0;
static metal_framebuffer default_metal_framebuffer;
static bool metal_initialized = false;
// Every command buffer gets the next serial; 0 is never one.
static uint64_t command_buffer_serial = 0;
// The window had a pass in this frame: its first one clears, later ones load, and a
// frame without one still clears the drawable before presenting it.
static bool window_had_pass = false;

static ko_metal_freelist<metal_buffer> metal_buffer_freelist;
static ko_metal_freelist<metal_shader> metal_shader_freelist;
static ko_metal_freelist<metal_program> metal_program_freelist;
static ko_metal_freelist<metal_texture> metal_texture_freelist;
static ko_metal_freelist<metal_renderbuffer> metal_renderbuffer_freelist;
static ko_metal_freelist<metal_framebuffer> metal_framebuffer_freelist;
// Holders of each translation: the shader record and every program copy of it.
static std::map<ko_mtl_translation *, int> translation_holders;

static uint32_t metal_active_array_buffer = 0;
static uint32_t metal_active_element_buffer = 0;
// The texture that image and sampler calls change, whichever unit it was bound to; draws look in
// texture_units instead.
static uint32_t metal_bound_texture = 0;
static uint32_t metal_bound_framebuffer = 0;
static int32_t active_texture_unit = -1;
// Texture handle per unit, -1 where none was bound and 0 after an explicit unbind.
static int32_t texture_units[32];
static uint32_t metal_active_program = 0;
// Index, in the active program's list, of the pipeline last set on the open encoder. -1 makes the
// next draw send its pipeline state again.
static int metal_active_pipeline = -1;

// Recorded with the interface's own enumerators; they are translated to Metal's values in
// build_pipeline, so a setter costs nothing until a draw needs the state.
static bool metal_blend_enabled;
static int metal_blend_eq_rgb, metal_blend_eq_alpha;
static int metal_blend_sfactor_rgb, metal_blend_sfactor_alpha;
static int metal_blend_dfactor_rgb, metal_blend_dfactor_alpha;
static bool metal_depth_test_enabled, metal_depth_mask;
static int metal_depth_func;
static bool metal_stencil_test_enabled;
static int metal_stencil_ref;
static uint32_t metal_stencil_read_mask, metal_stencil_write_mask;
static int metal_stencil_func_front, metal_stencil_func_back;
static int metal_stencil_op_fail_front, metal_stencil_op_zfail_front, metal_stencil_op_zpass_front;
static int metal_stencil_op_fail_back, metal_stencil_op_zfail_back, metal_stencil_op_zpass_back;
static bool metal_face_culling_enabled;
static int metal_face_cull_side, metal_face_winding;
// x = -1 is a valid viewport, so "never set" is its own flag.
static bool metal_viewport_set = false;
static int metal_bound_viewport_x = -1, metal_bound_viewport_y = -1;
static int metal_bound_viewport_w = -1, metal_bound_viewport_h = -1;

// A null argument keeps what is already installed, so one table can be replaced alone. Tables
// installed before ko_init_gl are used in place of the platform's own.
void ko_metal_install(const ko_metal_device *device, const ko_metal_translator *translator) {
    if (device) dev = device;
    if (translator) xl = translator;
}

// ---------------------------------------------------------------------------------
// Mapping tables

int ko_metal_blend_operation(int equation) {
    switch (equation) {
        case KO_BLEND_SUBTRACT: return KO_MTL_BLEND_OP_SUBTRACT;
        case KO_BLEND_REVERSE_SUBTRACT: return KO_MTL_BLEND_OP_REVERSE_SUBTRACT;
        default: return KO_MTL_BLEND_OP_ADD;
    }
}

int ko_metal_blend_factor(int factor, bool source) {
    // Indexed directly by the factor's number, so the order of this table must follow the
    // interface's enumerators.
    static const int factors[] = {
        KO_MTL_BLEND_ZERO,
        KO_MTL_BLEND_ONE,
        KO_MTL_BLEND_SOURCE_COLOR,
        KO_MTL_BLEND_ONE_MINUS_SOURCE_COLOR,
        KO_MTL_BLEND_DESTINATION_COLOR,
        KO_MTL_BLEND_ONE_MINUS_DESTINATION_COLOR,
        KO_MTL_BLEND_SOURCE_ALPHA,
        KO_MTL_BLEND_ONE_MINUS_SOURCE_ALPHA,
        KO_MTL_BLEND_DESTINATION_ALPHA,
        KO_MTL_BLEND_ONE_MINUS_DESTINATION_ALPHA,
        KO_MTL_BLEND_BLEND_COLOR,
        KO_MTL_BLEND_ONE_MINUS_BLEND_COLOR,
        KO_MTL_BLEND_BLEND_ALPHA,
        KO_MTL_BLEND_ONE_MINUS_BLEND_ALPHA,
        KO_MTL_BLEND_SOURCE_ALPHA_SATURATED,
    };
    int count = source ? 15 : 14;  // saturate is a source factor only
    // As a destination factor, index 14 (saturated source alpha) falls outside the count and
    // becomes zero, like any unknown number.
    if (factor < 0 || factor >= count) return KO_MTL_BLEND_ZERO;
    return factors[factor];
}

int ko_metal_compare_function(int func) {
    static const int funcs[] = {KO_MTL_COMPARE_NEVER,      KO_MTL_COMPARE_ALWAYS,     KO_MTL_COMPARE_EQUAL,
                                KO_MTL_COMPARE_NOT_EQUAL,  KO_MTL_COMPARE_LESS,       KO_MTL_COMPARE_LESS_EQUAL,
                                KO_MTL_COMPARE_GREATER,    KO_MTL_COMPARE_GREATER_EQUAL};
    // An unknown function lets everything pass, so a bad value does not make the drawing
    // disappear.
    if (func < 0 || func > 7) return KO_MTL_COMPARE_ALWAYS;
    return funcs[func];
}

// Numbers 1 to 7 pass through unchanged, which relies on both enumerations numbering these
// operations alike; anything else becomes keep.
int ko_metal_stencil_operation(int op) { return op >= 1 && op <= 7 ? op : KO_MTL_STENCIL_KEEP; }

// Relies on the formats of one component type having consecutive numbers. Floats start at one
// component, the integer types at two: four normalized unsigned bytes give
// KO_MTL_VERTEX_UCHAR2_NORMALIZED + 2. Single integer components and unknown types are invalid.
int ko_metal_vertex_format(int client_type, int size, bool normalized) {
    if (size < 1 || size > 4) return KO_MTL_VERTEX_INVALID;
    if (client_type == KO_ATTRIBUTE_FLOAT) return KO_MTL_VERTEX_FLOAT + size - 1;
    if (size == 1) return KO_MTL_VERTEX_INVALID;
    int base;
    switch (client_type) {
        case KO_ATTRIBUTE_BYTE: base = normalized ? KO_MTL_VERTEX_CHAR2_NORMALIZED : KO_MTL_VERTEX_CHAR2; break;
        case KO_ATTRIBUTE_UNSIGNED_BYTE:
            base = normalized ? KO_MTL_VERTEX_UCHAR2_NORMALIZED : KO_MTL_VERTEX_UCHAR2;
            break;
        case KO_ATTRIBUTE_SHORT: base = normalized ? KO_MTL_VERTEX_SHORT2_NORMALIZED : KO_MTL_VERTEX_SHORT2; break;
        case KO_ATTRIBUTE_UNSIGNED_SHORT:
            base = normalized ? KO_MTL_VERTEX_USHORT2_NORMALIZED : KO_MTL_VERTEX_USHORT2;
            break;
        default: return KO_MTL_VERTEX_INVALID;
    }
    return base + size - 2;
}

// Created framebuffers are drawn upside down (the shaders flip by the sign value), so
// their winding is reversed.
int ko_metal_winding(int winding, bool window_bound) {
    if (winding == KO_WINDING_CW)
        return window_bound ? KO_MTL_WINDING_CLOCKWISE : KO_MTL_WINDING_COUNTER_CLOCKWISE;
    if (winding == KO_WINDING_CCW)
        return window_bound ? KO_MTL_WINDING_COUNTER_CLOCKWISE : KO_MTL_WINDING_CLOCKWISE;
    // An unknown winding gets the same fixed answer for the window and for created framebuffers.
    return KO_MTL_WINDING_COUNTER_CLOCKWISE;
}

// Any side other than front or back culls nothing, even with culling enabled.
int ko_metal_cull_mode(bool enabled, int side) {
    if (!enabled) return KO_MTL_CULL_NONE;
    if (side == KO_CULL_FACE_FRONT) return KO_MTL_CULL_FRONT;
    if (side == KO_CULL_FACE_BACK) return KO_MTL_CULL_BACK;
    return KO_MTL_CULL_NONE;
}

int ko_metal_primitive(int mode) {
    switch (mode) {
        case KO_DRAW_LINES: return KO_MTL_PRIMITIVE_LINE;
        case KO_DRAW_LINE_STRIP: return KO_MTL_PRIMITIVE_LINE_STRIP;
        case KO_DRAW_LINE_LOOP:
            ko_log(nullptr, 0, true, "%s",
                   "WARNING: line_loop primitives are not supported on Metal, using line_strip instead");
            return KO_MTL_PRIMITIVE_LINE_STRIP;
        case KO_DRAW_TRIANGLES: return KO_MTL_PRIMITIVE_TRIANGLE;
        case KO_DRAW_TRIANGLE_STRIP: return KO_MTL_PRIMITIVE_TRIANGLE_STRIP;
        case KO_DRAW_TRIANGLE_FAN:
            ko_log(nullptr, 0, true, "%s",
                   "WARNING: triangle_fan primitives are not supported on Metal, using triangle_strip instead");
            return KO_MTL_PRIMITIVE_TRIANGLE_STRIP;
        default: return KO_MTL_PRIMITIVE_POINT;
    }
}

// Counts down until the device accepts a number: asked for 8 on a device with 2 and 4, it tries 8,
// 7, 6 and 5, then returns 4. A request below 2 gives 1 without asking the device.
int ko_metal_sample_count(int requested, bool (*supported)(int)) {
    for (int n = requested; n >= 2; n--)
        if (supported(n)) return n;
    return 1;
}

// ---------------------------------------------------------------------------------
// Checks

static void report_not_initialized(const char *op, int line) {
    ko_log(nullptr, 0, true, "%s:%d: attempt to call %s before metal initialized", KO_METAL_FILE, line, op);
}

// Returns from the function that uses it, so it has to come before any side effect. Being a macro,
// it makes __LINE__ the line of the caller.
#define CHECK_INIT(op)                           \
    if (!metal_initialized) {                    \
        report_not_initialized(op, __LINE__);    \
        return;                                  \
    }
// The variant for functions with a return value; result is what the caller gets before
// initialisation.
#define CHECK_INIT_RET(op, result)               \
    if (!metal_initialized) {                    \
        report_not_initialized(op, __LINE__);    \
        return result;                           \
    }

// Callers never pass a handle that is 0, freed or out of range; if one does, it is
// refused rather than read as another object.
template <typename T>
static T *lookup(ko_metal_freelist<T> &list, uint32_t h, const char *op, const char *kind) {
    // A null result is already logged, so callers just drop the operation. Calls in which 0 means
    // unbind test for 0 before coming here.
    T *v = list.get(h);
    if (!v) ko_log(nullptr, 0, true, "INTERNAL ERROR: %s: no %s with handle %u", op, kind, h);
    return v;
}

// The copy comes from malloc and belongs to whoever receives it, to be freed with free; it is null
// when memory runs out.
static char *copy_string(const char *s) {
    size_t n = strlen(s);
    char *out = (char *)malloc(n + 1);
    if (out) memcpy(out, s, n + 1);
    return out;
}

// Takes the id by reference and zeroes it, so releasing twice or releasing an empty field does
// nothing.
static void release(ko_mtl_id &id) {
    if (id) dev->release(id);
    id = 0;
}

// Handle 0 means the window, whose record lives outside the free list. The result is null if the
// bound handle no longer names a framebuffer.
static metal_framebuffer *bound_framebuffer_record() {
    if (metal_bound_framebuffer == 0) return &default_metal_framebuffer;
    return metal_framebuffer_freelist.get(metal_bound_framebuffer);
}

// The window has its texture id directly; a created framebuffer goes through the handle, and
// yields 0 if that texture has no image yet.
static ko_mtl_id color_of(const metal_framebuffer *fb) {
    if (!fb->color_handle) return fb->color_texture;
    metal_texture *t = metal_texture_freelist.get(fb->color_handle);
    return t ? t->texture : 0;
}

// Raising the serial with each buffer makes every older used_serial stop matching, so objects need
// no visit when a command buffer is finished.
static void new_command_buffer() {
    metal_command_buffer = dev->command_buffer(metal_queue);
    command_buffer_serial++;
}

// A write into an object that a draw of the open command buffer reads would change
// that draw.
static bool in_use_by_open_command_buffer(uint64_t serial) {
    // An older serial cannot be a problem: the code waits for a command buffer to complete before
    // it opens the next one.
    return metal_command_buffer != 0 && serial == command_buffer_serial;
}

// ---------------------------------------------------------------------------------
// Device, view and frame

static void create_window_depth_stencil(metal_framebuffer *fb, bool depth, bool stencil) {
    // The old textures go first, so calling this with both flags false simply removes them.
    release(fb->depthstencil_texture);
    release(fb->depth_texture);
    release(fb->stencil_texture);
    if (!depth && !stencil) return;
    ko_mtl_texture_desc d = {};
    d.pixel_format = depth && stencil ? KO_MTL_PIXEL_FORMAT_DEPTH32_FLOAT_STENCIL8
                     : depth          ? KO_MTL_PIXEL_FORMAT_DEPTH32_FLOAT
                                      : KO_MTL_PIXEL_FORMAT_STENCIL8;
    d.width = fb->width;
    d.height = fb->height;
    d.mipmapped = false;
    d.usage = KO_MTL_USAGE_RENDER_TARGET;
    d.storage = KO_MTL_STORAGE_PRIVATE;
    // The depth and stencil texture must have the same sample count as the colour attachment it is
    // used with in a pass.
    d.sample_count = fb->samples >= 2 ? fb->samples : 1;
    d.texture_type = fb->samples >= 2 ? KO_MTL_TEXTURE_TYPE_2D_MULTISAMPLE : KO_MTL_TEXTURE_TYPE_2D;
    ko_mtl_id t = dev->new_texture(&d);
    // Exactly one of the three fields receives the texture; the pass setup and the pipeline key
    // look at which one is set.
    if (depth && stencil) fb->depthstencil_texture = t;
    else if (depth) fb->depth_texture = t;
    else fb->stencil_texture = t;
}

static void create_framebuffer_msaa_texture(metal_framebuffer *fb) {
    // The previous texture is dropped even when multisampling is off; with one sample the passes
    // draw straight into the colour texture.
    release(fb->msaa_texture);
    if (fb->samples <= 1) return;
    ko_mtl_texture_desc d = {};
    // A resolve needs equal formats on both sides, so the format is taken from the drawable's
    // texture; BGRA8 stands in while there is no drawable.
    d.pixel_format = fb->color_texture ? dev->texture_pixel_format(fb->color_texture)
                                       : KO_MTL_PIXEL_FORMAT_BGRA8_UNORM;
    d.width = fb->width;
    d.height = fb->height;
    d.usage = KO_MTL_USAGE_RENDER_TARGET;
    d.storage = KO_MTL_STORAGE_PRIVATE;
    d.sample_count = fb->samples;
    d.texture_type = KO_MTL_TEXTURE_TYPE_2D_MULTISAMPLE;
    fb->msaa_texture = dev->new_texture(&d);
}

static void reset_recorded_state() {
    ko_max_combined_texture_image_units = 0;
    ko_max_cube_map_texture_size = 0;
    ko_max_fragment_uniform_vectors = 0;
    ko_max_renderbuffer_size = 0;
    ko_max_texture_image_units = 0;
    ko_max_texture_size = 0;
    ko_max_varying_vectors = 0;
    ko_max_vertex_attribs = 0;
    ko_max_vertex_texture_image_units = 0;
    ko_max_vertex_uniform_vectors = 0;
    ko_frame_draw_calls = 0;
    ko_frame_use_program_calls = 0;
    // -1 rather than 0, so that a unit nobody has bound differs from one that was unbound.
    for (int32_t &u : texture_units) u = -1;
    metal_bound_texture = 0;
    metal_bound_framebuffer = 0;
    metal_active_array_buffer = 0;
    metal_active_element_buffer = 0;
    metal_active_program = 0;
    metal_active_pipeline = -1;

    // Starting values of the recorded state: blending, depth test, stencil test and culling are
    // off, but the functions and factors are already usable if one of them is enabled alone.
    metal_blend_enabled = false;
    metal_blend_eq_rgb = metal_blend_eq_alpha = KO_BLEND_ADD;
    metal_blend_sfactor_rgb = metal_blend_sfactor_alpha = KO_BLEND_SFACTOR_SRC_ALPHA;
    metal_blend_dfactor_rgb = metal_blend_dfactor_alpha = KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA;
    metal_depth_test_enabled = false;
    metal_depth_mask = false;
    metal_depth_func = KO_DEPTH_FUNC_ALWAYS;
    metal_stencil_test_enabled = false;
    metal_stencil_ref = 0;
    metal_stencil_read_mask = metal_stencil_write_mask = 255;
    metal_stencil_func_front = metal_stencil_func_back = KO_STENCIL_FUNC_ALWAYS;
    metal_stencil_op_fail_front = metal_stencil_op_zfail_front = metal_stencil_op_zpass_front = KO_STENCIL_OP_KEEP;
    metal_stencil_op_fail_back = metal_stencil_op_zfail_back = metal_stencil_op_zpass_back = KO_STENCIL_OP_KEEP;
    metal_face_culling_enabled = false;
    metal_face_cull_side = KO_CULL_FACE_BACK;
    metal_face_winding = KO_WINDING_CCW;
}

void ko_init_gl() {
    // A second initialisation would leak the frame objects of the first.
    if (metal_initialized) {
        ko_log(nullptr, 0, true, "%s", "INTERNAL ERROR: ko_init_gl called while metal is initialized");
        return;
    }
#if defined(__APPLE__)
    // Tables installed earlier win; the platform's glue fills in just what is absent.
    if (!dev) dev = ko_metal_glue_device();
    if (!xl) xl = ko_metal_glue_translator();
#endif
    if (!dev || !xl) {
        ko_log(nullptr, 0, false, "%s", "unable to create metal device");
        return;
    }
    // A failed attempt at the view leaves the device in place, so a later call reuses it instead
    // of creating a second one.
    if (!metal_device) metal_device = dev->create_system_default_device();
    if (!metal_device) {
        ko_log(nullptr, 0, false, "%s", "unable to create metal device");
        return;
    }
    if (!dev->create_view(ko_metal_use_highdpi, ko_conf_vsync)) {
        ko_log(nullptr, 0, false, "%s", "unable to create metal view");
        return;
    }
    // The first frame's drawable and command buffer are made here, so the first draw finds a
    // command buffer and does not go through begin_frame.
    metal_active_drawable = dev->next_drawable();
    metal_queue = dev->new_command_queue();
    new_command_buffer();

    metal_framebuffer *fb = &default_metal_framebuffer;
    int w = 0, h = 0;
    double scale = 1;
    dev->drawable_size(&w, &h, &scale);
    // The scale is divided by below, so a zero or negative answer is replaced by 1.
    if (scale <= 0) scale = 1;
    fb->width = w;
    fb->height = h;
    ko_metal_window_pwidth = w;
    ko_metal_window_pheight = h;
    // Size in screen units: 1600 pixels at scale 2 give 800.
    ko_metal_window_swidth = (int32_t)((float)w * (float)(1.0 / scale));
    ko_metal_window_sheight = (int32_t)((float)h * (float)(1.0 / scale));
    fb->clear_color[0] = fb->clear_color[1] = fb->clear_color[2] = 0;
    fb->clear_color[3] = 1;
    fb->color_texture = metal_active_drawable ? dev->drawable_texture(metal_active_drawable) : 0;
    fb->clear_stencil = 0;
    // The sample count has to be settled here, after size and colour texture and before the next
    // two calls, because both read samples and the size from the record and the second also reads
    // the texture's format.
    fb->samples = ko_metal_sample_count(ko_metal_window_msaa_samples, dev->supports_texture_sample_count);
    create_window_depth_stencil(fb, ko_metal_window_depth_buffer, ko_metal_window_stencil_buffer);
    create_framebuffer_msaa_texture(fb);

    if (!xl->initialize()) ko_abort("unable to initialize glsl optimizer");
    reset_recorded_state();
    window_had_pass = false;
    // Set last: after any early return above, the other operations still report that Metal is not
    // initialized.
    metal_initialized = true;
}

void ko_destroy_gl() {
    if (!metal_initialized) return;
    release(metal_command_buffer);
    metal_encoder = 0;  // forgotten, not ended
    metal_bound_framebuffer = 0;
    metal_framebuffer *fb = &default_metal_framebuffer;
    release(fb->depthstencil_texture);
    release(fb->depth_texture);
    release(fb->stencil_texture);
    release(fb->msaa_texture);
    // The texture belongs to the drawable released on the next line, so it is just forgotten.
    fb->color_texture = 0;
    release(metal_active_drawable);
    release(metal_queue);
    // The device goes after the objects made from it, and as its id becomes 0 the next ko_init_gl
    // creates a new one.
    release(metal_device);
    xl->cleanup();
    metal_initialized = false;
}

bool ko_gl_is_initialized() { return metal_initialized; }
void ko_close_gllog() {}
void ko_log_gl(const char *) {}
void ko_reset_gl_frame_stats() {
    ko_frame_draw_calls = 0;
    ko_frame_use_program_calls = 0;
}
bool ko_gl_requires_combined_depthstencil() { return true; }
bool ko_gl_has_packed_depthstencil() { return false; }

static void begin_frame() {
    metal_framebuffer *fb = &default_metal_framebuffer;
    // The drawable size has to be set before next_drawable is called, so that this frame's
    // drawable already has the new size.
    bool resized = ko_metal_window_pwidth != fb->width || ko_metal_window_pheight != fb->height;
    if (resized) {
        fb->width = ko_metal_window_pwidth;
        fb->height = ko_metal_window_pheight;
        dev->set_drawable_size(fb->width, fb->height);
    }
    release(metal_active_drawable);
    metal_active_drawable = dev->next_drawable();
    fb->color_texture = metal_active_drawable ? dev->drawable_texture(metal_active_drawable) : 0;
    // Done after the new drawable is in place because the multisample texture copies its pixel
    // format. Both textures must match the new size, or they could not be used together in a pass.
    if (resized) {
        create_framebuffer_msaa_texture(fb);
        create_window_depth_stencil(fb, ko_metal_window_depth_buffer, ko_metal_window_stencil_buffer);
    }
    new_command_buffer();
}

static void depth_stencil_attachment(ko_mtl_attachment *a, ko_mtl_id texture, bool clear, bool window) {
    a->texture = texture;
    a->resolve_texture = 0;
    a->load_action = clear ? KO_MTL_LOAD_CLEAR : KO_MTL_LOAD_LOAD;
    // The window's depth and stencil contents are dropped when a pass ends; a created framebuffer
    // keeps them, since a later pass on it may load them.
    a->store_action = window ? KO_MTL_STORE_DONT_CARE : KO_MTL_STORE_STORE;
}

static void create_new_metal_encoder(bool clear_color, bool clear_depth, bool clear_stencil) {
    bool began_frame = false;
    // The absence of a command buffer marks the start of a frame: begin_frame supplies the
    // drawable and the buffer before anything is looked up.
    if (!metal_command_buffer) {
        begin_frame();
        began_frame = true;
    }
    // Looked up after begin_frame, which may have replaced the window's size and colour texture.
    metal_framebuffer *fb = bound_framebuffer_record();
    ko_mtl_id color = fb ? color_of(fb) : 0;
    // On this path metal_encoder stays as it was, which is 0 for the callers, so a draw has to
    // test it afterwards.
    if (!color) {
        ko_log(nullptr, 0, true, "%s %i", "error: attempt to use incomplete framebuffer", began_frame ? 1 : 0);
        return;
    }
    bool window = metal_bound_framebuffer == 0;
    ko_mtl_pass_desc pass = {};
    // Drawing goes to the multisample texture, and its resolve at the end of the pass is what
    // fills the real colour texture.
    if (fb->msaa_texture) {
        pass.color.texture = fb->msaa_texture;
        pass.color.resolve_texture = color;
        pass.color.store_action = KO_MTL_STORE_MULTISAMPLE_RESOLVE;
    } else {
        pass.color.texture = color;
        pass.color.store_action = KO_MTL_STORE_STORE;
    }
    pass.color.load_action = clear_color ? KO_MTL_LOAD_CLEAR : KO_MTL_LOAD_LOAD;
    for (int i = 0; i < 4; i++) pass.clear_color[i] = fb->clear_color[i];
    // Letterbox bars stay black; the viewport gets the window's clear colour below.
    bool letterbox = window && clear_color && metal_viewport_set &&
                     (metal_bound_viewport_x != 0 || metal_bound_viewport_y != 0 ||
                      metal_bound_viewport_w != fb->width || metal_bound_viewport_h != fb->height);
    // The pass clears to opaque black already in this case, so no rectangle has to be drawn.
    bool black = fb->clear_color[0] == 0 && fb->clear_color[1] == 0 && fb->clear_color[2] == 0 &&
                 fb->clear_color[3] == 1;
    // A load action clears the whole attachment and ignores the viewport. In an 800x600 window
    // with the viewport at x = 100 and 600 wide, everything is cleared to black, then a rectangle
    // of 600 gets the real colour.
    if (letterbox) {
        pass.clear_color[0] = pass.clear_color[1] = pass.clear_color[2] = 0;
        pass.clear_color[3] = 1;
    }
    // A combined texture serves as both attachments; its two parts can still be cleared or loaded
    // independently.
    if (fb->depthstencil_texture) {
        depth_stencil_attachment(&pass.depth, fb->depthstencil_texture, clear_depth, window);
        depth_stencil_attachment(&pass.stencil, fb->depthstencil_texture, clear_stencil, window);
    } else if (fb->depth_texture) {
        depth_stencil_attachment(&pass.depth, fb->depth_texture, clear_depth, window);
    } else if (fb->stencil_texture) {
        depth_stencil_attachment(&pass.stencil, fb->stencil_texture, clear_stencil, window);
    }
    if (clear_stencil) pass.clear_stencil = fb->clear_stencil;
    metal_encoder = dev->render_command_encoder(metal_command_buffer, &pass);
    // A new encoder starts with no pipeline set, so the index remembered from the previous one
    // must not suppress sending it.
    metal_active_pipeline = -1;
    if (window) window_had_pass = true;
    if (metal_encoder && letterbox && !black) {
        double rgba[4] = {fb->clear_color[0], fb->clear_color[1], fb->clear_color[2], fb->clear_color[3]};
        // Viewports count y from the bottom, Metal from the top: in a target 600 high, y = 0 and
        // height 500 give a top edge of 600 - 500 = 100.
        dev->draw_clear_rect(metal_encoder, metal_bound_viewport_x,
                             fb->height - (metal_bound_viewport_y + metal_bound_viewport_h),
                             metal_bound_viewport_w, metal_bound_viewport_h, rgba);
    }
}

static void end_pass() {
    // With no pass open this does nothing, so callers need not check before ending one.
    if (!metal_encoder) return;
    dev->end_encoding(metal_encoder);
    metal_encoder = 0;
}

void ko_gl_end_framebuffer_render() {
    CHECK_INIT("ko_gl_end_framebuffer_render");
    end_pass();
}

void ko_gl_end_frame(bool present) {
    CHECK_INIT("ko_gl_end_frame");
    end_pass();
    // A frame that drew only into framebuffers (or nothing) still shows a cleared window.
    if (!metal_command_buffer || !window_had_pass) {
        // The window is bound for the length of one empty pass whose load actions do the clearing,
        // then the caller's binding returns. If no command buffer was open, this pass also begins
        // the frame and so obtains the drawable to present.
        uint32_t bound = metal_bound_framebuffer;
        metal_bound_framebuffer = 0;
        create_new_metal_encoder(true, true, true);
        end_pass();
        metal_bound_framebuffer = bound;
    }
    // Metal wants the presentation registered before the command buffer is committed.
    if (present && metal_active_drawable) dev->present_drawable(metal_command_buffer, metal_active_drawable);
    dev->commit(metal_command_buffer);
    // Blocks until the GPU has finished, so after this call no buffer or texture is still being
    // read and the next frame may overwrite them in place.
    dev->wait_until_completed(metal_command_buffer);
    // Leaves the command buffer at 0, which makes the next pass begin a new frame; the drawable is
    // used for a single frame.
    release(metal_command_buffer);
    release(metal_active_drawable);
    default_metal_framebuffer.color_texture = 0;
    window_had_pass = false;
}

void ko_clear_framebuffer(bool color, bool depth, bool stencil) {
    CHECK_INIT("ko_clear_framebuffer");
    if (metal_bound_framebuffer == 0) return;  // the window clears in its first pass
    // Clearing happens through load actions at the start of a pass, so a running pass is ended and
    // an empty one is opened and closed. Parts not asked for are loaded and kept.
    end_pass();
    create_new_metal_encoder(color, depth, stencil);
    end_pass();
}

void ko_set_framebuffer_clear_color(float r, float g, float b, float a) {
    CHECK_INIT("ko_set_framebuffer_clear_color");
    // The colour is stored in the bound framebuffer's record and used by the next pass that clears
    // it; a pass already open is not affected.
    metal_framebuffer *fb = bound_framebuffer_record();
    if (!fb) return;
    fb->clear_color[0] = r;
    fb->clear_color[1] = g;
    fb->clear_color[2] = b;
    fb->clear_color[3] = a;
}

void ko_set_framebuffer_clear_stencil_val(int value) {
    CHECK_INIT("ko_set_framebuffer_clear_stencil_val");
    metal_framebuffer *fb = bound_framebuffer_record();
    if (fb) fb->clear_stencil = value;
}

// ---------------------------------------------------------------------------------
// Recorded render state

void ko_set_blend_enabled(bool enabled) {
    CHECK_INIT("ko_set_blend_enabled");
    // Like the setters that follow, this just records a value. The next draw puts it in the
    // pipeline key, so switching back to earlier state finds the earlier pipeline again.
    metal_blend_enabled = enabled;
}
void ko_set_blend_equation(ko_blend_equation rgb, ko_blend_equation alpha) {
    CHECK_INIT("ko_set_blend_equation");
    metal_blend_eq_rgb = rgb;
    metal_blend_eq_alpha = alpha;
}
void ko_set_blend_func(ko_blend_sfactor src_rgb, ko_blend_dfactor dst_rgb, ko_blend_sfactor src_alpha,
                       ko_blend_dfactor dst_alpha) {
    CHECK_INIT("ko_set_blend_func");
    metal_blend_sfactor_rgb = src_rgb;
    metal_blend_dfactor_rgb = dst_rgb;
    metal_blend_sfactor_alpha = src_alpha;
    metal_blend_dfactor_alpha = dst_alpha;
}
void ko_set_depth_test_enabled(bool enabled) {
    CHECK_INIT("ko_set_depth_test_enabled");
    metal_depth_test_enabled = enabled;
}
void ko_set_depth_func(ko_depth_func func) {
    CHECK_INIT("ko_set_depth_func");
    metal_depth_func = func;
}
void ko_set_framebuffer_depth_mask(bool write) {
    CHECK_INIT("ko_set_framebuffer_depth_mask");
    // Counts just while the depth test is enabled: build_pipeline turns depth writes off without
    // it.
    metal_depth_mask = write;
}
void ko_set_stencil_test_enabled(bool enabled) {
    CHECK_INIT("ko_set_stencil_test_enabled");
    metal_stencil_test_enabled = enabled;
}
void ko_set_stencil_func(int ref, unsigned mask, ko_stencil_func front, ko_stencil_func back) {
    CHECK_INIT("ko_set_stencil_func");
    // Both faces share one reference and one read mask. The reference is sent with the draw and
    // stays out of the pipeline key, so changing it does not create a pipeline.
    metal_stencil_ref = ref;
    metal_stencil_read_mask = mask;
    metal_stencil_func_front = front;
    metal_stencil_func_back = back;
}
void ko_set_stencil_op(ko_stencil_face_side face, ko_stencil_op sfail, ko_stencil_op dpfail, ko_stencil_op dppass) {
    CHECK_INIT("ko_set_stencil_op");
    // Any face other than front or back leaves both sets of operations unchanged.
    if (face == KO_STENCIL_FACE_FRONT) {
        metal_stencil_op_fail_front = sfail;
        metal_stencil_op_zfail_front = dpfail;
        metal_stencil_op_zpass_front = dppass;
    } else if (face == KO_STENCIL_FACE_BACK) {
        metal_stencil_op_fail_back = sfail;
        metal_stencil_op_zfail_back = dpfail;
        metal_stencil_op_zpass_back = dppass;
    }
}
void ko_set_framebuffer_stencil_mask(unsigned mask) {
    CHECK_INIT("ko_set_framebuffer_stencil_mask");
    metal_stencil_write_mask = mask;
}
void ko_set_viewport(int x, int y, int w, int h) {
    CHECK_INIT("ko_set_viewport");
    // The rectangle is kept as given, with y from the bottom; it is turned over when a draw sends
    // it, because the target's height may be different by then.
    metal_viewport_set = true;
    metal_bound_viewport_x = x;
    metal_bound_viewport_y = y;
    metal_bound_viewport_w = w;
    metal_bound_viewport_h = h;
}
void ko_set_front_face_winding(ko_face_winding winding) {
    CHECK_INIT("ko_set_front_face_winding");
    metal_face_winding = winding;
}
void ko_set_cull_face_enabled(bool enabled) {
    CHECK_INIT("ko_set_cull_face_enabled");
    metal_face_culling_enabled = enabled;
}
void ko_set_cull_face_side(ko_cull_face_side side) {
    CHECK_INIT("ko_set_cull_face_side");
    metal_face_cull_side = side;
}

// Operations Metal has no use for: only the initialisation check.
void ko_set_blend_color(float, float, float, float) { CHECK_INIT("ko_set_blend_color"); }
void ko_set_sample_alpha_to_coverage_enabled(bool) { CHECK_INIT("ko_set_sample_alpha_to_coverage_enabled"); }
void ko_set_sample_coverage_enabled(bool) { CHECK_INIT("ko_set_sample_coverage_enabled"); }
void ko_set_sample_coverage(float, bool) { CHECK_INIT("ko_set_sample_coverage"); }
void ko_set_framebuffer_clear_depth(float) { CHECK_INIT("ko_set_framebuffer_clear_depth"); }
void ko_set_framebuffer_color_mask(bool, bool, bool, bool) { CHECK_INIT("ko_set_framebuffer_color_mask"); }
void ko_set_depth_range(float, float) { CHECK_INIT("ko_set_depth_range"); }
void ko_set_scissor_test_enabled(bool) { CHECK_INIT("ko_set_scissor_test_enabled"); }
void ko_set_scissor(int, int, int, int) { CHECK_INIT("ko_set_scissor"); }
void ko_set_line_width(float) { CHECK_INIT("ko_set_line_width"); }
void ko_set_polygon_offset_fill_enabled(bool) { CHECK_INIT("ko_set_polygon_offset_fill_enabled"); }
void ko_set_polygon_offset(float, float) { CHECK_INIT("ko_set_polygon_offset"); }
void ko_set_dither_enabled(bool) { CHECK_INIT("ko_set_dither_enabled"); }
void ko_detach_shader(unsigned, unsigned) { CHECK_INIT("ko_detach_shader"); }
void ko_bind_attribute_location(unsigned, unsigned, const char *) { CHECK_INIT("ko_bind_attribute_location"); }
void ko_set_attribute_array_enabled(unsigned, bool) { CHECK_INIT("ko_set_attribute_array_enabled"); }
void ko_set_attribute1f(unsigned, float) { CHECK_INIT("ko_set_attribute1f"); }
void ko_set_attribute2f(unsigned, const float *) { CHECK_INIT("ko_set_attribute2f"); }
void ko_set_attribute3f(unsigned, const float *) { CHECK_INIT("ko_set_attribute3f"); }
void ko_set_attribute4f(unsigned, const float *) { CHECK_INIT("ko_set_attribute4f"); }
void ko_set_uniform2i(unsigned, const int *) { CHECK_INIT("ko_set_uniform2i"); }
void ko_set_uniform3i(unsigned, const int *) { CHECK_INIT("ko_set_uniform3i"); }
void ko_set_uniform4i(unsigned, const int *) { CHECK_INIT("ko_set_uniform4i"); }
void ko_copy_texture_image_2d(ko_texture_copy_target, int, ko_texture_format, int, int, int, int) {
    CHECK_INIT("ko_copy_texture_image_2d");
}
void ko_copy_texture_sub_image_2d(ko_texture_copy_target, int, int, int, int, int, int, int) {
    CHECK_INIT("ko_copy_texture_sub_image_2d");
}
void ko_generate_mipmap(ko_texture_bind_target) { CHECK_INIT("ko_generate_mipmap"); }

// ---------------------------------------------------------------------------------
// Buffers

unsigned ko_create_buffer_object() {
    CHECK_INIT_RET("ko_create_buffer_object", 0);
    // The record starts with no Metal buffer behind it; ko_set_buffer_data creates one when the
    // size is known.
    return metal_buffer_freelist.add(metal_buffer());
}

void ko_bind_buffer(ko_buffer_target target, unsigned buffer) {
    CHECK_INIT("ko_bind_buffer");
    // 0 unbinds, while a handle that names no buffer leaves the current binding as it was.
    if (buffer != 0 && !lookup(metal_buffer_freelist, buffer, "ko_bind_buffer", "buffer")) return;
    if (target == KO_ARRAY_BUFFER) metal_active_array_buffer = buffer;
    else if (target == KO_ELEMENT_ARRAY_BUFFER) metal_active_element_buffer = buffer;
}

static metal_buffer *bound_buffer(ko_buffer_target target) {
    uint32_t h = target == KO_ARRAY_BUFFER           ? metal_active_array_buffer
                 : target == KO_ELEMENT_ARRAY_BUFFER ? metal_active_element_buffer
                                                     : 0;
    // An unknown target becomes handle 0, which names no buffer, so the result is null just as
    // when nothing is bound.
    return metal_buffer_freelist.get(h);
}

void ko_set_buffer_data(ko_buffer_target target, int size, const void *data, ko_buffer_usage) {
    CHECK_INIT("ko_set_buffer_data");
    metal_buffer *b = bound_buffer(target);
    if (!b || size < 0) return;
    std::vector<uint8_t> zeros;
    // Without data the buffer is filled with zeros, so its contents are defined before the first
    // partial write.
    if (!data) {
        zeros.assign((size_t)size, 0);
        data = zeros.data();
    }
    // The same size with no draw of the open command buffer reading it allows writing in place.
    // Otherwise a new buffer is made, so that draws already recorded keep the bytes they were
    // issued with.
    if (size == b->size && b->buffer && !in_use_by_open_command_buffer(b->used_serial)) {
        memcpy(dev->buffer_contents(b->buffer), data, (size_t)size);
        return;
    }
    release(b->buffer);
    b->buffer = dev->new_buffer_with_bytes(data, (size_t)size);
    b->size = size;
    b->used_serial = 0;
}

void ko_set_buffer_sub_data(ko_buffer_target target, int offset, int size, const void *data) {
    CHECK_INIT("ko_set_buffer_sub_data");
    metal_buffer *b = bound_buffer(target);
    if (!b || !b->buffer || !data) return;
    // The sum is made in 64 bits: an offset of 2147483647 plus a size of 1 would overflow an int
    // and could slip past the comparison.
    if (offset < 0 || size < 0 || (int64_t)offset + size > b->size) {
        ko_log(nullptr, 0, true, "INTERNAL ERROR: ko_set_buffer_sub_data: %d bytes at %d are past the %d bytes of the buffer",
               size, offset, b->size);
        return;
    }
    // Just a part is about to be overwritten, so the fresh buffer first takes over the whole old
    // content. Its serial of 0 lets further writes go in place until another draw uses it.
    if (in_use_by_open_command_buffer(b->used_serial)) {
        ko_mtl_id fresh = dev->new_buffer_with_bytes(dev->buffer_contents(b->buffer), (size_t)b->size);
        release(b->buffer);
        b->buffer = fresh;
        b->used_serial = 0;
    }
    memcpy((uint8_t *)dev->buffer_contents(b->buffer) + offset, data, (size_t)size);
}

void ko_delete_buffer(unsigned buffer) {
    CHECK_INIT("ko_delete_buffer");
    metal_buffer *b = lookup(metal_buffer_freelist, buffer, "ko_delete_buffer", "buffer");
    if (!b) return;
    // The Metal buffer is released while the record is still valid; after remove, b must not be
    // used.
    release(b->buffer);
    metal_buffer_freelist.remove(buffer);
    // The handle may be given out again, and a binding left behind would then refer to an
    // unrelated buffer.
    if (metal_active_array_buffer == buffer) metal_active_array_buffer = 0;
    if (metal_active_element_buffer == buffer) metal_active_element_buffer = 0;
}

// ---------------------------------------------------------------------------------
// Textures

unsigned ko_create_texture() {
    CHECK_INIT_RET("ko_create_texture", 0);
    // Has no image yet; draws skip the texture until ko_set_texture_image_2d gives it one.
    return metal_texture_freelist.add(metal_texture());
}

void ko_delete_texture(unsigned texture) {
    CHECK_INIT("ko_delete_texture");
    metal_texture *t = lookup(metal_texture_freelist, texture, "ko_delete_texture", "texture");
    if (!t) return;
    release(t->texture);
    release(t->sampler_state);
    metal_texture_freelist.remove(texture);
    if (metal_bound_texture == texture) metal_bound_texture = 0;
    // A reused handle would otherwise bind another texture to the unit, or draw into it.
    for (int32_t &u : texture_units)
        if (u == (int32_t)texture) u = -1;
    for (auto &it : metal_framebuffer_freelist.items)
        if (it.in_use && it.value.color_handle == texture) it.value.color_handle = 0;
}

void ko_set_active_texture_unit(int unit) {
    CHECK_INIT("ko_set_active_texture_unit");
    if (unit < 32) active_texture_unit = unit;
}

void ko_bind_texture(ko_texture_bind_target, unsigned texture) {
    CHECK_INIT("ko_bind_texture");
    if (texture != 0 && !lookup(metal_texture_freelist, texture, "ko_bind_texture", "texture")) return;
    // Until a unit has been chosen, binding just selects the texture for image and sampler calls
    // and no draw sees it.
    if (active_texture_unit >= 0) texture_units[active_texture_unit] = (int32_t)texture;
    metal_bound_texture = texture;
}

static int clamp_byte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The Metal texture is RGBA8 whatever the caller's format: narrower pixels are widened
// here, as GL would read them.
static const void *to_rgba8(ko_texture_format format, ko_texture_type type, int w, int h, const void *pixels,
                            std::vector<uint8_t> &out) {
    // The result may be the caller's own pointer or the storage of out, so out must live until the
    // upload is done. Null pixels come back as null, which means there is nothing to upload.
    if (!pixels || (format == KO_TEXTURE_FORMAT_RGBA && type == KO_TEXTURE_TYPE_UNSIGNED_BYTE)) return pixels;
    size_t n = (size_t)w * (size_t)h;
    // Starting from 255 leaves alpha opaque for the formats that carry none, such as RGB,
    // luminance and 5-6-5. Rows are read as tightly packed, w pixels each.
    out.assign(n * 4, 255);
    const uint8_t *p8 = (const uint8_t *)pixels;
    const uint16_t *p16 = (const uint16_t *)pixels;
    for (size_t i = 0; i < n; i++) {
        uint8_t *o = &out[i * 4];
        if (type == KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5) {
            uint16_t v = p16[i];
            // Scales 5 bits to 8 so that the ends meet: 31 gives 255, 16 gives 4080 / 31 = 131.
            // Green has 6 bits and divides by 63.
            o[0] = clamp_byte(((v >> 11) & 31) * 255 / 31);
            o[1] = clamp_byte(((v >> 5) & 63) * 255 / 63);
            o[2] = clamp_byte((v & 31) * 255 / 31);
        } else if (type == KO_TEXTURE_TYPE_UNSIGNED_SHORT_4_4_4_4) {
            uint16_t v = p16[i];
            // Multiplying by 17 repeats the 4 bits in both halves of the byte: 15 gives 255 and 8
            // gives 136.
            o[0] = ((v >> 12) & 15) * 17;
            o[1] = ((v >> 8) & 15) * 17;
            o[2] = ((v >> 4) & 15) * 17;
            o[3] = (v & 15) * 17;
        } else if (type == KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_5_5_1) {
            uint16_t v = p16[i];
            // Three 5-bit colours above a single alpha bit, which becomes either 0 or 255.
            o[0] = clamp_byte(((v >> 11) & 31) * 255 / 31);
            o[1] = clamp_byte(((v >> 6) & 31) * 255 / 31);
            o[2] = clamp_byte(((v >> 1) & 31) * 255 / 31);
            o[3] = (v & 1) ? 255 : 0;
        } else if (type != KO_TEXTURE_TYPE_UNSIGNED_BYTE) {
            // A type that cannot be converted yields null, and the callers then upload nothing.
            return nullptr;
        } else {
            switch (format) {
                case KO_TEXTURE_FORMAT_ALPHA: o[0] = o[1] = o[2] = 0; o[3] = p8[i]; break;
                case KO_TEXTURE_FORMAT_LUMINANCE: o[0] = o[1] = o[2] = p8[i]; break;
                case KO_TEXTURE_FORMAT_LUMINANCE_ALPHA:
                    o[0] = o[1] = o[2] = p8[i * 2];
                    o[3] = p8[i * 2 + 1];
                    break;
                case KO_TEXTURE_FORMAT_RGB:
                    o[0] = p8[i * 3];
                    o[1] = p8[i * 3 + 1];
                    o[2] = p8[i * 3 + 2];
                    break;
                default: return nullptr;
            }
        }
    }
    return out.data();
}

static ko_mtl_id new_rgba_texture(int w, int h, bool render_target) {
    ko_mtl_texture_desc d = {};
    d.pixel_format = KO_MTL_PIXEL_FORMAT_RGBA8_UNORM;
    d.width = w;
    d.height = h;
    // A texture made for sampling does not ask for render-target usage; make_render_target
    // replaces it if it is later attached to a framebuffer.
    d.usage = render_target ? KO_MTL_USAGE_SHADER_READ | KO_MTL_USAGE_RENDER_TARGET : 0;
    d.storage = KO_MTL_STORAGE_DEFAULT;
    d.sample_count = 1;
    d.texture_type = KO_MTL_TEXTURE_TYPE_2D;
    return dev->new_texture(&d);
}

void ko_set_texture_image_2d(ko_texture_copy_target, int level, ko_texture_format format, int width, int height,
                             ko_texture_type type, const void *pixels) {
    CHECK_INIT("ko_set_texture_image_2d");
    metal_texture *t = metal_texture_freelist.get(metal_bound_texture);
    if (!t || width < 1 || height < 1) return;
    if (level != 0) return;  // Metal textures here have no mipmaps
    std::vector<uint8_t> rgba;
    const void *data = to_rgba8(format, type, width, height, pixels, rgba);
    // The old texture is replaced even if the size is unchanged, so draws already recorded are not
    // altered and no in-use test is needed.
    release(t->texture);
    // A converted texture keeps render-target usage through every new image (a
    // framebuffer resize gives its texture one).
    t->texture = new_rgba_texture(width, height, t->render_target);
    t->used_serial = 0;
    // Four bytes per pixel after conversion. Without pixels the texture is just allocated, as for
    // one that will be drawn into.
    if (data) dev->replace_region(t->texture, 0, 0, width, height, 0, data, (size_t)width * 4);
}

void ko_set_texture_sub_image_2d(ko_texture_copy_target, int level, int x, int y, int width, int height,
                                 ko_texture_format format, ko_texture_type type, const void *pixels) {
    CHECK_INIT("ko_set_texture_sub_image_2d");
    metal_texture *t = metal_texture_freelist.get(metal_bound_texture);
    if (!t || !t->texture || !pixels || level != 0 || width < 1 || height < 1) return;
    std::vector<uint8_t> rgba;
    const void *data = to_rgba8(format, type, width, height, pixels, rgba);
    if (!data) return;
    // A draw of the open command buffer still reads the old pixels, so the full image is read
    // back, copied to a new texture, and the rectangle is then written there. Later updates before
    // the next draw avoid this cost, because the serial is back to 0.
    if (in_use_by_open_command_buffer(t->used_serial)) {
        int tw = dev->texture_width(t->texture), th = dev->texture_height(t->texture);
        std::vector<uint8_t> old((size_t)tw * th * 4);
        dev->get_bytes(t->texture, old.data(), (size_t)tw * 4, 0, 0, tw, th, 0);
        ko_mtl_id fresh = new_rgba_texture(tw, th, t->render_target);
        dev->replace_region(fresh, 0, 0, tw, th, 0, old.data(), (size_t)tw * 4);
        release(t->texture);
        t->texture = fresh;
        t->used_serial = 0;
    }
    dev->replace_region(t->texture, x, y, width, height, 0, data, (size_t)width * 4);
}

void ko_set_texture_min_filter(ko_texture_bind_target, ko_texture_min_filter filter) {
    CHECK_INIT("ko_set_texture_min_filter");
    metal_texture *t = metal_texture_freelist.get(metal_bound_texture);
    if (!t) return;
    // There is one mipmap level, so just the filtering within a level matters:
    // linear-mipmap-nearest becomes linear, nearest-mipmap-linear becomes nearest.
    bool linear = filter == KO_MIN_FILTER_LINEAR || filter == KO_MIN_FILTER_LINEAR_MIPMAP_NEAREST ||
                  filter == KO_MIN_FILTER_LINEAR_MIPMAP_LINEAR;
    t->sampler_descriptor.min_filter = linear ? KO_MTL_FILTER_LINEAR : KO_MTL_FILTER_NEAREST;
    // A Metal sampler state cannot be changed once made, so it is dropped and the next draw builds
    // one from the updated descriptor.
    release(t->sampler_state);
}

void ko_set_texture_mag_filter(ko_texture_bind_target, ko_texture_mag_filter filter) {
    CHECK_INIT("ko_set_texture_mag_filter");
    metal_texture *t = metal_texture_freelist.get(metal_bound_texture);
    if (!t) return;
    t->sampler_descriptor.mag_filter = filter == KO_MAG_FILTER_LINEAR ? KO_MTL_FILTER_LINEAR : KO_MTL_FILTER_NEAREST;
    release(t->sampler_state);
}

// Anything other than the two repeating modes clamps to the edge.
static int address_mode(int wrap) {
    if (wrap == KO_WRAP_REPEAT) return KO_MTL_ADDRESS_REPEAT;
    if (wrap == KO_WRAP_MIRRORED_REPEAT) return KO_MTL_ADDRESS_MIRROR_REPEAT;
    return KO_MTL_ADDRESS_CLAMP_TO_EDGE;
}

void ko_set_texture_wrap(ko_texture_bind_target, ko_texture_wrap s, ko_texture_wrap t) {
    CHECK_INIT("ko_set_texture_wrap");
    metal_texture *tex = metal_texture_freelist.get(metal_bound_texture);
    if (!tex) return;
    tex->sampler_descriptor.s_address = address_mode(s);
    tex->sampler_descriptor.t_address = address_mode(t);
    release(tex->sampler_state);
}

// Bytes per pixel in the caller's format, not in the RGBA8 texture kept here: RGB bytes give 3,
// the packed 16-bit types give 2 whatever the format, and an unknown type gives 0.
int ko_compute_pixel_size(ko_texture_format format, ko_texture_type type) {
    switch (type) {
        case KO_TEXTURE_TYPE_UNSIGNED_BYTE:
            switch (format) {
                case KO_TEXTURE_FORMAT_ALPHA:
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
// Renderbuffers and framebuffers

unsigned ko_create_renderbuffer() {
    CHECK_INIT_RET("ko_create_renderbuffer", 0);
    return metal_renderbuffer_freelist.add(metal_renderbuffer());
}

void ko_bind_renderbuffer(unsigned renderbuffer) {
    CHECK_INIT("ko_bind_renderbuffer");
    // The handle is not checked here; ko_set_renderbuffer_storage reports one that names no
    // renderbuffer.
    metal_bound_renderbuffer = renderbuffer;
}

void ko_set_renderbuffer_storage(ko_renderbuffer_format format, int width, int height) {
    CHECK_INIT("ko_set_renderbuffer_storage");
    metal_renderbuffer *rb = metal_renderbuffer_freelist.get(metal_bound_renderbuffer);
    if (!rb) {
        ko_log(nullptr, 0, true, "%s",
               "error: attempt to set renderbuffer storage without first binding a renderbuffer");
        return;
    }
    // Storage is given once: framebuffers copy the texture id when attaching, so a replacement
    // would leave them with the old one.
    if (rb->allocated) {
        ko_log(nullptr, 0, true, "%s", "error: attempt to set renderbuffer storage twice");
        return;
    }
    rb->width = width;
    rb->height = height;
    rb->format = format;
    ko_mtl_texture_desc d = {};
    // DEPTH24 is carried by a 32-bit float depth texture; anything that is neither pure depth nor
    // pure stencil gets the combined format.
    d.pixel_format = format == KO_RENDERBUFFER_DEPTH24    ? KO_MTL_PIXEL_FORMAT_DEPTH32_FLOAT
                     : format == KO_RENDERBUFFER_STENCIL8 ? KO_MTL_PIXEL_FORMAT_STENCIL8
                                                          : KO_MTL_PIXEL_FORMAT_DEPTH32_FLOAT_STENCIL8;
    d.width = width;
    d.height = height;
    d.usage = KO_MTL_USAGE_RENDER_TARGET;
    d.storage = KO_MTL_STORAGE_PRIVATE;
    d.sample_count = 1;
    d.texture_type = KO_MTL_TEXTURE_TYPE_2D;
    rb->texture = dev->new_texture(&d);
    rb->allocated = true;
}

void ko_delete_renderbuffer(unsigned renderbuffer) {
    CHECK_INIT("ko_delete_renderbuffer");
    metal_renderbuffer *rb = lookup(metal_renderbuffer_freelist, renderbuffer, "ko_delete_renderbuffer", "renderbuffer");
    if (!rb) return;
    if (metal_bound_renderbuffer == renderbuffer) metal_bound_renderbuffer = 0;
    release(rb->texture);
    metal_renderbuffer_freelist.remove(renderbuffer);
}

unsigned ko_create_framebuffer() {
    CHECK_INIT_RET("ko_create_framebuffer", 0);
    return metal_framebuffer_freelist.add(metal_framebuffer());
}

void ko_bind_framebuffer(unsigned framebuffer) {
    CHECK_INIT("ko_bind_framebuffer");
    if (framebuffer != 0 && !lookup(metal_framebuffer_freelist, framebuffer, "ko_bind_framebuffer", "framebuffer"))
        return;
    // A pass draws into one target: switching ends it, and the next draw opens a pass
    // on the new one.
    if (framebuffer != metal_bound_framebuffer) end_pass();
    // Binding the same framebuffer again leaves its pass open. A pass opened later on a created
    // framebuffer loads what is already there, so switching away and back loses nothing.
    metal_bound_framebuffer = framebuffer;
}

void ko_delete_framebuffer(unsigned framebuffer) {
    CHECK_INIT("ko_delete_framebuffer");
    if (!lookup(metal_framebuffer_freelist, framebuffer, "ko_delete_framebuffer", "framebuffer")) return;
    if (metal_bound_framebuffer == framebuffer) {
        // The open pass draws into the framebuffer being deleted, so it is ended while that
        // framebuffer is still bound; afterwards the window is bound.
        end_pass();
        metal_bound_framebuffer = 0;
    }
    // Releases no textures: they belong to the texture and renderbuffer records.
    metal_framebuffer_freelist.remove(framebuffer);
}

void ko_set_framebuffer_renderbuffer(ko_framebuffer_attachment attachment, unsigned renderbuffer) {
    CHECK_INIT("ko_set_framebuffer_renderbuffer");
    metal_framebuffer *fb = bound_framebuffer_record();
    metal_renderbuffer *rb =
        lookup(metal_renderbuffer_freelist, renderbuffer, "ko_set_framebuffer_renderbuffer", "renderbuffer");
    if (!fb || !rb) return;
    // Copies the texture id as it is now, so the renderbuffer needs its storage before it is
    // attached.
    if (attachment == KO_DEPTH_ATTACHMENT) fb->depth_texture = rb->texture;
    else if (attachment == KO_STENCIL_ATTACHMENT) fb->stencil_texture = rb->texture;
    else if (attachment == KO_DEPTH_STENCIL_ATTACHMENT) fb->depthstencil_texture = rb->texture;
    // A size that differs is logged but the attachment stays. The framebuffer's size comes from
    // its colour texture, so a width of 0 means there is nothing to compare with yet.
    if (fb->width >= 1 && (rb->width != fb->width || rb->height != fb->height))
        ko_log(nullptr, 0, true,
               "error: setting framebuffer renderbuffer with incompatible dimensions (%dx%d vs %dx%d)", rb->width,
               rb->height, fb->width, fb->height);
}

// Draws into a texture need render-target usage, which a texture made for sampling
// lacks: the contents move to a new texture that has both.
static void make_render_target(metal_texture *t) {
    if (t->render_target || !t->texture) return;
    // A copy needs an encoder of its own, and a command buffer can have just one open.
    end_pass();
    int w = dev->texture_width(t->texture), h = dev->texture_height(t->texture);
    ko_mtl_id fresh = new_rgba_texture(w, h, true);
    // Remembers whether a frame was under way. Committing its buffer here runs the draws recorded
    // so far ahead of anything that later reads the new texture, and outside a frame a temporary
    // buffer does the copy.
    bool had = metal_command_buffer != 0;
    if (!had) new_command_buffer();
    dev->blit_copy_texture(metal_command_buffer, t->texture, fresh, w, h);
    dev->commit(metal_command_buffer);
    // The old texture is released below, so the copy has to be complete first.
    dev->wait_until_completed(metal_command_buffer);
    release(metal_command_buffer);
    // Continues the frame with a plain new command buffer rather than begin_frame, which would
    // fetch another drawable.
    if (had) new_command_buffer();
    release(t->texture);
    t->texture = fresh;
    t->used_serial = 0;
    t->render_target = true;
}

void ko_set_framebuffer_texture2d(ko_framebuffer_attachment attachment, ko_texture_copy_target, unsigned texture) {
    CHECK_INIT("ko_set_framebuffer_texture2d");
    if (attachment != KO_COLOR_ATTACHMENT0) return;
    metal_framebuffer *fb = bound_framebuffer_record();
    metal_texture *t = lookup(metal_texture_freelist, texture, "ko_set_framebuffer_texture2d", "texture");
    if (!fb || !t) return;
    // The window counts as having a colour attachment while it holds a drawable, so it is refused
    // too.
    if (fb->color_handle || fb->color_texture) {
        ko_log(nullptr, 0, true, "%s", "error: attempt to set framebuffer color attachement twice");
        return;
    }
    // Conversion comes before the size is read, because it may replace t->texture.
    make_render_target(t);
    fb->color_handle = texture;
    // A texture without an image can be attached; the framebuffer's size then stays as it was and
    // its status is incomplete.
    if (!t->texture) return;
    int w = dev->texture_width(t->texture), h = dev->texture_height(t->texture);
    if (fb->width >= 1 && (w != fb->width || h != fb->height))
        ko_log(nullptr, 0, true, "error: setting framebuffer texture with incompatible dimensions (%dx%d vs %dx%d)",
               w, h, fb->width, fb->height);
    fb->width = w;
    fb->height = h;
}

ko_framebuffer_status ko_check_framebuffer_status() {
    CHECK_INIT_RET("ko_check_framebuffer_status", KO_FRAMEBUFFER_STATUS_UNKNOWN);
    metal_framebuffer *fb = bound_framebuffer_record();
    if (!fb) return KO_FRAMEBUFFER_STATUS_UNKNOWN;
    // Multisampling needs a texture to draw into besides the colour texture it resolves to, so
    // either one being 0 counts as a missing attachment.
    if (!color_of(fb) || (fb->samples > 1 && !fb->msaa_texture))
        return KO_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT;
    if (fb->width == 0 || fb->height == 0) return KO_FRAMEBUFFER_INCOMPLETE_DIMENSIONS;
    return KO_FRAMEBUFFER_COMPLETE;
}

void ko_read_pixels(int x, int y, int width, int height, void *pixels) {
    CHECK_INIT("ko_read_pixels");
    // The pixels exist just after the recorded draws have run, so the pass is ended and the
    // command buffer committed and waited for before get_bytes. This stalls until the GPU is done.
    end_pass();
    bool had = metal_command_buffer != 0;
    if (!had) new_command_buffer();
    dev->commit(metal_command_buffer);
    dev->wait_until_completed(metal_command_buffer);
    release(metal_command_buffer);
    // color_of follows the texture's handle, so the read goes to the Metal texture that currently
    // backs it.
    metal_framebuffer *fb = bound_framebuffer_record();
    ko_mtl_id color = fb ? color_of(fb) : 0;
    if (color && pixels && width > 0 && height > 0)
        dev->get_bytes(color, pixels, (size_t)width * 4, x, y, width, height, 0);
    // If a frame was in progress it goes on in a new command buffer, keeping its drawable and the
    // record that the window was already cleared.
    if (had) new_command_buffer();
}

// ---------------------------------------------------------------------------------
// Shaders and programs

static void hold_translation(ko_mtl_translation *t) {
    // Each shader record or program slot that stores the pointer must call this once and
    // drop_translation once.
    if (t) translation_holders[t]++;
}

static void drop_translation(ko_mtl_translation *t) {
    if (!t) return;
    auto it = translation_holders.find(t);
    if (it == translation_holders.end()) return;
    // The translation is deleted when its last holder lets go, so names in a linked program
    // outlive the shader object they came from.
    if (--it->second > 0) return;
    translation_holders.erase(it);
    xl->shader_delete(t);
}

unsigned ko_create_shader(ko_shader_type type) {
    CHECK_INIT_RET("ko_create_shader", 0);
    metal_shader s;
    s.type = type;
    return metal_shader_freelist.add(s);
}

// "(3: ..." names line 3 of the source.
static void find_error_line(const char *source, const char *msg, int *line_no, char **line_str) {
    int n = 0;
    // A message of another form changes nothing, so the caller keeps -1 and null as "no line
    // known".
    if (sscanf(msg, "(%d:", &n) != 1 || n < 1) return;
    const char *p = source;
    // Skips n - 1 newlines. With source "a\nb\nc" and a message starting "(3:", p ends up at "c";
    // if the source has fewer lines, nothing is reported.
    for (int line = 1; line < n; line++) {
        p = strchr(p, '\n');
        if (!p) return;
        p++;
    }
    *line_no = n;
    // The last line may have no newline, in which case it runs to the end of the string.
    const char *end = strchr(p, '\n');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    char *copy = (char *)malloc(len + 1);
    if (!copy) return;
    memcpy(copy, p, len);
    copy[len] = 0;
    *line_str = copy;
}

bool ko_engine_shaders = false;

// On success msg stays null. On failure it holds the reason and, if that reason names a line,
// line_no and line_str describe it. Both strings come from malloc and are the caller's to free.
bool ko_compile_shader(unsigned shader, ko_shader_type type, const char *source, char **msg, int *line_no,
                       char **line_str) {
    *msg = nullptr;
    *line_str = nullptr;
    *line_no = -1;
    if (!metal_initialized) {
        report_not_initialized("ko_compile_shader", __LINE__);
        *msg = copy_string("gl not initialized");
        return false;
    }
    metal_shader *s = lookup(metal_shader_freelist, shader, "ko_compile_shader", "shader");
    if (!s) {
        *msg = copy_string("unknown error");
        return false;
    }
    // Compiling again into the same handle first gives up the earlier result; programs that
    // attached it have their own holds and keep working.
    release(s->function);
    release(s->library);
    drop_translation(s->translated);
    s->translated = xl->optimize(type == KO_VERTEX_SHADER ? 0 : 1, source);
    // Held even when translation failed, so the next compile or the deletion of the shader frees
    // it; ko_link_program checks ok before using it.
    hold_translation(s->translated);
    if (!s->translated || !s->translated->ok) {
        const char *log = s->translated ? s->translated->log.c_str() : "";
        *msg = copy_string(*log ? log : "unknown error");
    } else {
        char *error = nullptr;
        ko_mtl_id lib = dev->new_library_with_source(s->translated->output.c_str(), &error);
        if (lib) {
            // The device may hand back a message along with a working library, so it is freed on
            // success as well.
            free(error);
            s->library = lib;
            // The entry point has to be named as in the translator's generated source.
            s->function = dev->new_function_with_name(lib, "xlatMtlMain");
            s->refs = 1;
            return true;
        }
        *msg = error ? error : copy_string("unknown error");
    }
    find_error_line(source, *msg, line_no, line_str);
    return false;
}

void ko_delete_shader(unsigned shader) {
    CHECK_INIT("ko_delete_shader");
    metal_shader *s = lookup(metal_shader_freelist, shader, "ko_delete_shader", "shader");
    if (!s) return;
    // Gives up this record's holds alone: programs it is attached to retained the library,
    // function and translation for themselves.
    release(s->library);
    release(s->function);
    s->refs--;
    drop_translation(s->translated);
    s->translated = nullptr;
    metal_shader_freelist.remove(shader);
}

unsigned ko_create_program() {
    CHECK_INIT_RET("ko_create_program", 0);
    metal_program p;
    p.vertex_shader.type = KO_VERTEX_SHADER;
    p.fragment_shader.type = KO_FRAGMENT_SHADER;
    return metal_program_freelist.add(p);
}

static void release_program_shader(metal_shader *slot) {
    release(slot->library);
    release(slot->function);
    slot->refs--;
    drop_translation(slot->translated);
    // A null translation marks the slot as empty, which ko_attach_shader tests before it replaces
    // a shader.
    slot->translated = nullptr;
}

void ko_attach_shader(unsigned program, unsigned shader) {
    CHECK_INIT("ko_attach_shader");
    metal_program *p = lookup(metal_program_freelist, program, "ko_attach_shader", "program");
    metal_shader *s = lookup(metal_shader_freelist, shader, "ko_attach_shader", "shader");
    if (!p || !s) return;
    metal_shader *slot = s->type == KO_VERTEX_SHADER     ? &p->vertex_shader
                         : s->type == KO_FRAGMENT_SHADER ? &p->fragment_shader
                                                         : nullptr;
    if (!slot) return;
    // A program has one slot per stage, so attaching a second vertex or fragment shader replaces
    // the first.
    if (slot->translated) release_program_shader(slot);
    *slot = *s;
    // Copying the struct duplicated the ids without counting them; the retains and the extra
    // translation holder make the program's copy independent of the shader object.
    if (s->library) dev->retain(s->library);
    if (s->function) dev->retain(s->function);
    hold_translation(s->translated);
    s->refs++;
}

// Returns false so that a failing check can log and leave in one statement. fmt takes exactly one
// string, and text beyond 511 characters is cut off.
static bool link_failure(metal_program *p, const char *fmt, const char *name) {
    char text[512];
    snprintf(text, sizeof(text), fmt, name);
    p->info_log = text;
    p->has_info_log = true;
    return false;
}

// The uniform type of a reflected variable; false (with the program's log) for one
// the Metal build cannot carry.
static bool set_uniform_type(metal_program *p, uniform_descr *u, const ko_mtl_shader_variable &v) {
    const char *name = v.name.c_str();
    // The order of the tests matters: samplers are settled first, then non-floats are refused, so
    // the array and matrix checks below see floats alone.
    if (v.basic_type == KO_MTL_TYPE_TEX_CUBE) u->type = KO_UNIFORM_VAR_SAMPLER_CUBE;
    else if (v.basic_type == KO_MTL_TYPE_TEX_2D) u->type = KO_UNIFORM_VAR_SAMPLER_2D;
    else if (v.basic_type != KO_MTL_TYPE_FLOAT) return link_failure(p, "uniform %s has unsupported type", name);
    // Float uniforms of every precision are Metal's 32-bit float in the block (the
    // built-in fragment programs say mediump), so precision is not consulted.
    else if (v.array_size >= 2)
        return link_failure(p, "uniform %s is an array (sorry, uniforms arrays not supported)", name);
    else if (v.matrix_size == 1) {
        if (v.vector_size < 1 || v.vector_size > 4) return link_failure(p, "uniform %s has unsupported type", name);
        // Needs consecutive enumerators: a vector of 3 is KO_UNIFORM_VAR_FLOAT + 2, and in the
        // same way a 3x3 matrix is KO_UNIFORM_VAR_MAT2 + 1.
        u->type = KO_UNIFORM_VAR_FLOAT + v.vector_size - 1;
    } else if (v.matrix_size >= 2 && v.matrix_size <= 4) {
        u->type = KO_UNIFORM_VAR_MAT2 + v.matrix_size - 2;
    } else {
        return link_failure(p, "uniform %s has unsupported type", name);
    }
    u->is_texture = u->type == KO_UNIFORM_VAR_SAMPLER_2D || u->type == KO_UNIFORM_VAR_SAMPLER_CUBE;
    return true;
}

// Rounds up to a multiple of 16: 20 becomes 35 / 16 * 16 = 32, while 0 and 16 stay as they are.
static int round16(int n) { return (n + 15) / 16 * 16; }

bool ko_link_program(unsigned program) {
    CHECK_INIT_RET("ko_link_program", false);
    metal_program *p = lookup(metal_program_freelist, program, "ko_link_program", "program");
    if (!p) return false;
    const ko_mtl_translation *vt = p->vertex_shader.translated, *ft = p->fragment_shader.translated;
    // The old entries go first, as their name pointers may refer to translations replaced since
    // the previous link.
    p->uniforms.clear();
    p->attributes.clear();
    p->has_info_log = false;
    p->info_log.clear();
    if (!vt || !ft || !vt->ok || !ft->ok) {
        p->info_log = "a compiled vertex and fragment shader must be attached";
        p->has_info_log = true;
        return false;
    }
    // The extra 16 bytes in front hold the flip sign written at each draw. A shader with 20 bytes
    // of uniforms gets 32 + 16 = 48, all zero until set.
    p->vertex_uniform_size = round16(vt->uniform_total_size) + 16;
    p->vertex_uniforms.assign((size_t)p->vertex_uniform_size, 0);
    p->fragment_uniform_size = round16(ft->uniform_total_size) + 16;
    p->fragment_uniforms.assign((size_t)p->fragment_uniform_size, 0);

    p->uniforms.reserve(vt->uniforms.size() + vt->textures.size() + ft->uniforms.size() + ft->textures.size());
    for (const ko_mtl_shader_variable &v : vt->uniforms) {
        uniform_descr u;
        if (!set_uniform_type(p, &u, v)) return false;
        // Moves the offset past the 16 bytes at the head of the block; texture locations are slots
        // and are not shifted.
        u.vertex_location = v.location + 16;
        u.name = v.name.c_str();
        p->uniforms.push_back(u);
    }
    // Marks where the plain vertex uniforms end. The name search below covers just these, not the
    // vertex textures added next.
    size_t vertex_plain = p->uniforms.size();
    for (const ko_mtl_shader_variable &v : vt->textures) {
        uniform_descr u;
        if (!set_uniform_type(p, &u, v)) return false;
        u.vertex_location = v.location;
        u.name = v.name.c_str();
        p->uniforms.push_back(u);
    }
    // Fragment uniforms first, then fragment textures. The final order of p->uniforms matters,
    // because an entry's index is the location callers use.
    for (int pass = 0; pass < 2; pass++) {
        for (const ko_mtl_shader_variable &v : pass == 0 ? ft->uniforms : ft->textures) {
            uniform_descr u;
            if (!set_uniform_type(p, &u, v)) return false;
            int location = pass == 0 ? v.location + 16 : v.location;
            uniform_descr *same = nullptr;
            for (size_t i = 0; i < vertex_plain; i++)
                if (strcmp(p->uniforms[i].name, v.name.c_str()) == 0) same = &p->uniforms[i];
            if (!same) {
                u.fragment_location = location;
                u.name = v.name.c_str();
                p->uniforms.push_back(u);
            } else if (same->type == u.type) {
                // One entry then serves both stages, so setting the uniform once writes both
                // blocks.
                same->fragment_location = location;
            } else {
                return link_failure(p, "uniform %s has different types in vertex and fragment shaders",
                                    v.name.c_str());
            }
        }
    }
    for (const ko_mtl_shader_variable &v : vt->inputs) {
        attribute_descr a;
        if (v.basic_type != KO_MTL_TYPE_FLOAT || v.array_size > 1)
            return link_failure(p, "attribute %s has unsupported type", v.name.c_str());
        if (v.matrix_size == 1 && v.vector_size >= 1 && v.vector_size <= 4)
            a.type = KO_ATTRIBUTE_VAR_FLOAT + v.vector_size - 1;
        else if (v.matrix_size >= 2 && v.matrix_size <= 4)
            a.type = KO_ATTRIBUTE_VAR_MAT2 + v.matrix_size - 2;
        else
            return link_failure(p, "attribute %s has unsupported type", v.name.c_str());
        // The shader's own attribute number, needed for the pipeline descriptor; callers address
        // the attribute by its index in p->attributes.
        a.location = v.location;
        a.name = v.name.c_str();
        p->attributes.push_back(a);
    }
    // The pipeline descriptor has arrays of fixed size, and build_pipeline fills them without a
    // check of its own.
    if (p->attributes.size() > KO_MTL_MAX_VERTEX_ATTRIBUTES)
        return link_failure(p, "%s", "too many vertex attributes");
    return true;
}

bool ko_validate_program(unsigned) {
    CHECK_INIT_RET("ko_validate_program", false);
    return true;
}

char *ko_get_program_info_log(unsigned program) {
    CHECK_INIT_RET("ko_get_program_info_log", nullptr);
    metal_program *p = lookup(metal_program_freelist, program, "ko_get_program_info_log", "program");
    // Null means there is no message, as after a successful link; otherwise the caller gets a copy
    // to free.
    if (!p || !p->has_info_log) return nullptr;
    return copy_string(p->info_log.c_str());
}

int ko_get_program_active_attributes(unsigned program) {
    CHECK_INIT_RET("ko_get_program_active_attributes", 0);
    metal_program *p = lookup(metal_program_freelist, program, "ko_get_program_active_attributes", "program");
    return p ? (int)p->attributes.size() : 0;
}

int ko_get_program_active_uniforms(unsigned program) {
    CHECK_INIT_RET("ko_get_program_active_uniforms", 0);
    metal_program *p = lookup(metal_program_freelist, program, "ko_get_program_active_uniforms", "program");
    return p ? (int)p->uniforms.size() : 0;
}

void ko_get_active_attribute(unsigned program, unsigned index, char **name, ko_attribute_var_type *type, int *size,
                             unsigned *location) {
    CHECK_INIT("ko_get_active_attribute");
    metal_program *p = lookup(metal_program_freelist, program, "ko_get_active_attribute", "program");
    // With an unknown program or index the output parameters are left as they were, so callers
    // should stay below the active count.
    if (!p || index >= p->attributes.size()) return;
    // The location reported is the index itself, which is what ko_set_attribute_pointer expects;
    // a.location stays internal.
    const attribute_descr &a = p->attributes[index];
    *name = copy_string(a.name);
    *type = (ko_attribute_var_type)a.type;
    *size = 1;
    *location = index;
}

void ko_get_active_uniform(unsigned program, unsigned index, char **name, ko_uniform_var_type *type, int *size,
                           unsigned *location) {
    CHECK_INIT("ko_get_active_uniform");
    metal_program *p = lookup(metal_program_freelist, program, "ko_get_active_uniform", "program");
    if (!p || index >= p->uniforms.size()) return;
    // As with attributes, the index doubles as the location. It leads to both stages' offsets,
    // which a single raw offset could not express.
    const uniform_descr &u = p->uniforms[index];
    *name = copy_string(u.name);
    *type = (ko_uniform_var_type)u.type;
    *size = 1;
    *location = index;
}

void ko_use_program(unsigned program) {
    CHECK_INIT("ko_use_program");
    if (program == metal_active_program) return;
    // Any handle is accepted here; if it names no program, the next draw reports it.
    metal_active_program = program;
    // The old index refers to the previous program's list and could equal a valid index in the new
    // one, which would wrongly skip sending the pipeline.
    metal_active_pipeline = -1;
}

static void release_pipelines(metal_program *p) {
    for (metal_pipeline &pl : p->pipelines) {
        release(pl.pipeline_state);
        release(pl.depth_stencil_state);
    }
    p->pipelines.clear();
    p->pipelines.shrink_to_fit();
}

void ko_delete_program(unsigned program) {
    CHECK_INIT("ko_delete_program");
    metal_program *p = lookup(metal_program_freelist, program, "ko_delete_program", "program");
    if (!p) return;
    // The slots are emptied and the record reset before remove, so the released ids cannot be seen
    // through a later program that gets the same handle.
    release_program_shader(&p->vertex_shader);
    release_program_shader(&p->fragment_shader);
    release_pipelines(p);
    *p = metal_program();
    metal_program_freelist.remove(program);
    if (metal_active_program == program) {
        metal_active_program = 0;
        metal_active_pipeline = -1;
    }
}

// ---------------------------------------------------------------------------------
// Parameter values

static metal_program *active_program() { return metal_program_freelist.get(metal_active_program); }

// Writes into each stage's block that uses the uniform; a location past the block is
// dropped rather than written past its end.
static void write_uniform(unsigned loc, const void *bytes, size_t n, size_t stride = 0, int columns = 1) {
    metal_program *p = active_program();
    if (!p || loc >= p->uniforms.size()) return;
    const uniform_descr &u = p->uniforms[loc];
    // A texture's locations are slot numbers; used as byte offsets they would overwrite other
    // uniforms.
    if (u.is_texture) return;
    // A 3x3 matrix passes 36 bytes in 3 columns with stride 16: each column is 12 bytes, written
    // at offsets 0, 16 and 32. A stride of 0 means tightly packed.
    size_t column_bytes = n / (size_t)columns;
    if (stride == 0) stride = column_bytes;
    auto put = [&](std::vector<uint8_t> &block, int at) {
        // A negative offset means that the stage does not use the uniform. The last column has no
        // padding after it, so a 3x3 matrix needs 16 * 2 + 12 = 44 bytes, not 48.
        if (at < 0 || (size_t)at + stride * (columns - 1) + column_bytes > block.size()) return;
        for (int c = 0; c < columns; c++)
            memcpy(&block[(size_t)at + stride * c], (const uint8_t *)bytes + column_bytes * c, column_bytes);
    };
    put(p->vertex_uniforms, u.vertex_location);
    put(p->fragment_uniforms, u.fragment_location);
}

void ko_set_uniform1f(unsigned loc, float v) {
    CHECK_INIT("ko_set_uniform1f");
    write_uniform(loc, &v, 4);
}
void ko_set_uniform2f(unsigned loc, const float *v) {
    CHECK_INIT("ko_set_uniform2f");
    write_uniform(loc, v, 8);
}
void ko_set_uniform3f(unsigned loc, const float *v) {
    CHECK_INIT("ko_set_uniform3f");
    write_uniform(loc, v, 12);
}
void ko_set_uniform4f(unsigned loc, const float *v) {
    CHECK_INIT("ko_set_uniform4f");
    write_uniform(loc, v, 16);
}
void ko_set_uniform_mat2(unsigned loc, const float *m) {
    CHECK_INIT("ko_set_uniform_mat2");
    write_uniform(loc, m, 16);
}
// Metal's float3x3 keeps its columns 16 bytes apart.
void ko_set_uniform_mat3(unsigned loc, const float *m) {
    CHECK_INIT("ko_set_uniform_mat3");
    write_uniform(loc, m, 36, 16, 3);
}
void ko_set_uniform_mat4(unsigned loc, const float *m) {
    CHECK_INIT("ko_set_uniform_mat4");
    write_uniform(loc, m, 64);
}

void ko_set_uniform1i(unsigned loc, int v) {
    CHECK_INIT("ko_set_uniform1i");
    metal_program *p = active_program();
    if (!p || loc >= p->uniforms.size()) return;
    uniform_descr &u = p->uniforms[loc];
    // The value is a texture unit, not a texture handle; the draw looks up what is bound to that
    // unit at the time. Other uniform types ignore integers.
    if (u.type == KO_UNIFORM_VAR_SAMPLER_2D || u.type == KO_UNIFORM_VAR_SAMPLER_CUBE) u.texture_unit = v;
}

void ko_set_attribute_pointer(unsigned loc, int size, ko_attribute_client_type type, bool normalized, int stride,
                              int offset) {
    CHECK_INIT("ko_set_attribute_pointer");
    metal_program *p = active_program();
    // The array buffer bound now is captured in the attribute, so binding another one later does
    // not redirect it. With none bound the call changes nothing.
    if (!p || loc >= p->attributes.size() || metal_active_array_buffer == 0) return;
    attribute_descr &a = p->attributes[loc];
    a.buffer = (int32_t)metal_active_array_buffer;
    a.offset = offset;
    a.client_type = type;
    a.size = size;
    a.normalized = normalized;
    a.stride = stride;
}

int ko_attribute_client_type_size(ko_attribute_client_type type) {
    switch (type) {
        case KO_ATTRIBUTE_BYTE:
        case KO_ATTRIBUTE_UNSIGNED_BYTE: return 1;
        case KO_ATTRIBUTE_SHORT:
        case KO_ATTRIBUTE_UNSIGNED_SHORT: return 2;
        case KO_ATTRIBUTE_FLOAT: return 4;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------------
// Pipelines and draws

static int format_of(ko_mtl_id texture) {
    // A target without the texture yields the invalid format instead of asking the device about id
    // 0.
    return texture ? dev->texture_pixel_format(texture) : KO_MTL_PIXEL_FORMAT_INVALID;
}

static pipeline_key current_key(const metal_framebuffer *t) {
    pipeline_key k;
    // Keys are compared as raw bytes, so the whole struct starts from zero.
    memset(&k, 0, sizeof(k));
    k.blend_enabled = metal_blend_enabled;
    k.blend_eq_rgb = metal_blend_eq_rgb;
    k.blend_eq_alpha = metal_blend_eq_alpha;
    k.blend_sfactor_rgb = metal_blend_sfactor_rgb;
    k.blend_sfactor_alpha = metal_blend_sfactor_alpha;
    k.blend_dfactor_rgb = metal_blend_dfactor_rgb;
    k.blend_dfactor_alpha = metal_blend_dfactor_alpha;
    k.color_format = format_of(color_of(t));
    k.samples = t->samples;
    // The flags record which attachments exist, since a pipeline also declares depth and stencil
    // formats that have to fit the pass.
    k.has_depthstencil = t->depthstencil_texture != 0;
    k.has_depth = t->depth_texture != 0;
    k.has_stencil = t->stencil_texture != 0;
    k.depth_test_enabled = metal_depth_test_enabled;
    k.depth_mask = metal_depth_mask;
    k.depth_func = metal_depth_func;
    k.cull_enabled = metal_face_culling_enabled;
    k.cull_side = metal_face_cull_side;
    k.winding = metal_face_winding;
    k.stencil_enabled = metal_stencil_test_enabled;
    k.stencil_read_mask = metal_stencil_read_mask;
    k.stencil_write_mask = metal_stencil_write_mask;
    k.stencil_func_back = metal_stencil_func_back;
    k.stencil_func_front = metal_stencil_func_front;
    k.stencil_op_fail_front = metal_stencil_op_fail_front;
    k.stencil_op_zfail_front = metal_stencil_op_zfail_front;
    k.stencil_op_zpass_front = metal_stencil_op_zpass_front;
    k.stencil_op_fail_back = metal_stencil_op_fail_back;
    k.stencil_op_zfail_back = metal_stencil_op_zfail_back;
    k.stencil_op_zpass_back = metal_stencil_op_zpass_back;
    return k;
}

static bool build_pipeline(metal_program *p, const metal_framebuffer *t, const pipeline_key &key,
                           const std::vector<attribute_layout> &layouts) {
    ko_mtl_pipeline_desc d;
    // What is not set below stays 0, such as the depth format of a target without depth and the
    // unused attribute slots.
    memset(&d, 0, sizeof(d));
    d.vertex_function = p->vertex_shader.function;
    d.fragment_function = p->fragment_shader.function;
    d.sample_count = t->samples;
    d.color_format = key.color_format;
    // Reads the recorded state directly; it equals the key, because pre_draw_setup built that just
    // before calling.
    d.blending_enabled = metal_blend_enabled;
    d.rgb_blend_op = ko_metal_blend_operation(metal_blend_eq_rgb);
    d.alpha_blend_op = ko_metal_blend_operation(metal_blend_eq_alpha);
    d.source_rgb_factor = ko_metal_blend_factor(metal_blend_sfactor_rgb, true);
    d.source_alpha_factor = ko_metal_blend_factor(metal_blend_sfactor_alpha, true);
    d.destination_rgb_factor = ko_metal_blend_factor(metal_blend_dfactor_rgb, false);
    d.destination_alpha_factor = ko_metal_blend_factor(metal_blend_dfactor_alpha, false);
    if (t->depthstencil_texture) {
        d.depth_format = d.stencil_format = format_of(t->depthstencil_texture);
    } else {
        if (t->depth_texture) d.depth_format = format_of(t->depth_texture);
        if (t->stencil_texture) d.stencil_format = format_of(t->stencil_texture);
    }
    d.num_attributes = (int)p->attributes.size();
    for (int k = 0; k < d.num_attributes; k++) {
        const attribute_descr &a = p->attributes[k];
        d.attributes[k].index = a.location;
        d.attributes[k].format = ko_metal_vertex_format(a.client_type, a.size, a.normalized);
        // The attribute's real offset is given when its buffer is bound, so one pipeline serves
        // any offset.
        d.attributes[k].offset = 0;
        // Each attribute has a buffer slot of its own, shifted by one because slot 0 carries the
        // uniform block. pre_draw_setup binds with the same k + 1.
        d.attributes[k].buffer_index = k + 1;
        d.layouts[k].index = k + 1;
        d.layouts[k].stride = a.stride;
        d.layouts[k].step_function = KO_MTL_STEP_PER_VERTEX;
        d.layouts[k].step_rate = 1;
    }
    char *error = nullptr;
    ko_mtl_id state = dev->new_render_pipeline_state(&d, &error);
    if (!state) {
        ko_log(nullptr, 0, true, "Metal pipeline creation error: %s\n", error ? error : "unknown error");
        // free accepts null, so a failure without a message needs no special case.
        free(error);
        return false;
    }
    free(error);

    ko_mtl_depth_stencil_desc ds;
    memset(&ds, 0, sizeof(ds));
    // A disabled depth test also disables depth writes, as in GL; comparing with "always" then
    // lets every fragment through.
    if (metal_depth_test_enabled) {
        ds.depth_compare = ko_metal_compare_function(metal_depth_func);
        ds.depth_write = metal_depth_mask;
    } else {
        ds.depth_compare = KO_MTL_COMPARE_ALWAYS;
        ds.depth_write = false;
    }
    ko_mtl_stencil_desc s;
    if (metal_stencil_test_enabled) {
        s.read_mask = metal_stencil_read_mask;
        s.write_mask = metal_stencil_write_mask;
        // One struct is filled twice: the masks set above hold for both faces, and the operations
        // and comparison are overwritten after front has taken its copy.
        s.stencil_failure_op = ko_metal_stencil_operation(metal_stencil_op_fail_front);
        s.depth_failure_op = ko_metal_stencil_operation(metal_stencil_op_zfail_front);
        s.depth_stencil_pass_op = ko_metal_stencil_operation(metal_stencil_op_zpass_front);
        s.compare = ko_metal_compare_function(metal_stencil_func_front);
        ds.front = s;
        s.stencil_failure_op = ko_metal_stencil_operation(metal_stencil_op_fail_back);
        s.depth_failure_op = ko_metal_stencil_operation(metal_stencil_op_zfail_back);
        s.depth_stencil_pass_op = ko_metal_stencil_operation(metal_stencil_op_zpass_back);
        s.compare = ko_metal_compare_function(metal_stencil_func_back);
        ds.back = s;
    } else {
        // With the test off, every fragment passes and nothing in the stencil buffer changes.
        s.read_mask = s.write_mask = 0;
        s.stencil_failure_op = s.depth_failure_op = s.depth_stencil_pass_op = KO_MTL_STENCIL_KEEP;
        s.compare = KO_MTL_COMPARE_ALWAYS;
        ds.front = ds.back = s;
    }
    metal_pipeline pl;
    pl.attribute_layouts = layouts;
    pl.key = key;
    pl.pipeline_state = state;
    pl.depth_stencil_state = dev->new_depth_stencil_state(&ds);
    // The new pipeline goes at the end, where the caller finds it. Failures returned earlier are
    // not remembered, so the next draw with this state tries again.
    p->pipelines.push_back(pl);
    return true;
}

static bool pre_draw_setup() {
    metal_program *p = active_program();
    // Checked before a pass is opened, so a draw that cannot happen does not use up the window's
    // clearing pass.
    if (!p) {
        ko_log(nullptr, 0, true, "%s", "INTERNAL ERROR: draw without an active program");
        return false;
    }
    bool window = metal_bound_framebuffer == 0;
    if (!metal_encoder) {
        // The window is cleared by its first pass of the frame; a created framebuffer loads its
        // contents here and is cleared through ko_clear_framebuffer.
        bool clear = window && !window_had_pass;
        create_new_metal_encoder(clear, clear, clear);
        if (!metal_encoder) return false;
    }
    // Fetched after the encoder exists, because opening the frame may have changed the height that
    // the viewport calculation uses.
    metal_framebuffer *t = bound_framebuffer_record();
    if (!t) return false;
    if (metal_viewport_set)
        dev->set_viewport(metal_encoder, metal_bound_viewport_x,
                          t->height - (metal_bound_viewport_y + metal_bound_viewport_h), metal_bound_viewport_w,
                          metal_bound_viewport_h, 0, 1);

    pipeline_key key = current_key(t);
    // Rebuilt for each draw from the current attributes, since ko_set_attribute_pointer may have
    // changed any of them since the last one.
    std::vector<attribute_layout> layouts(p->attributes.size());
    for (size_t i = 0; i < p->attributes.size(); i++) {
        const attribute_descr &a = p->attributes[i];
        layouts[i] = {a.client_type, a.size, a.normalized, a.stride};
    }
    int index = -1;
    for (size_t i = 0; i < p->pipelines.size() && index < 0; i++) {
        const metal_pipeline &pl = p->pipelines[i];
        // The first match wins. Both the fixed state and the attribute layouts must be equal,
        // because Metal bakes the vertex layout into the pipeline too.
        if (memcmp(&pl.key, &key, sizeof(key)) != 0) continue;
        if (!layouts.empty() && memcmp(pl.attribute_layouts.data(), layouts.data(),
                                       layouts.size() * sizeof(attribute_layout)) != 0)
            continue;
        index = (int)i;
    }
    if (index < 0) {
        // If Metal refuses the pipeline the draw is dropped; the pass stays open for later draws.
        if (!build_pipeline(p, t, key, layouts)) return false;
        index = (int)p->pipelines.size() - 1;
    }
    // Draws in a row with the same state skip these calls, which is valid just within one encoder;
    // every new encoder resets the index to -1.
    if (index != metal_active_pipeline) {
        const metal_pipeline &pl = p->pipelines[index];
        dev->set_render_pipeline_state(metal_encoder, pl.pipeline_state);
        if (t->depthstencil_texture || t->depth_texture || t->stencil_texture)
            dev->set_depth_stencil_state(metal_encoder, pl.depth_stencil_state);
        // The winding sent depends on whether the window is bound, which the key does not record.
        // That works because a pass has a single target and a new pass sends the state again.
        dev->set_front_facing_winding(metal_encoder, ko_metal_winding(pl.key.winding, window));
        dev->set_cull_mode(metal_encoder, ko_metal_cull_mode(pl.key.cull_enabled, pl.key.cull_side));
        metal_active_pipeline = index;
    }
    if (metal_stencil_test_enabled) dev->set_stencil_reference_value(metal_encoder, (uint32_t)metal_stencil_ref);

    // The shaders multiply by this to flip the picture for created framebuffers. It is written at
    // every draw, as the same program may be used on both kinds of target.
    float sign = window ? 1.0f : -1.0f;
    memcpy(p->vertex_uniforms.data(), &sign, 4);
    memcpy(p->fragment_uniforms.data(), &sign, 4);
    // Metal copies these bytes while encoding, so the uniforms may be changed for the next draw
    // without affecting this one.
    dev->set_vertex_bytes(metal_encoder, p->vertex_uniforms.data(), p->vertex_uniforms.size(), 0);
    dev->set_fragment_bytes(metal_encoder, p->fragment_uniforms.data(), p->fragment_uniforms.size(), 0);

    for (const uniform_descr &u : p->uniforms) {
        // Plain uniforms keep the unit at -1 and are skipped here, as is a sampler that was never
        // given a unit.
        if (u.texture_unit < 0 || u.texture_unit >= 32) continue;
        metal_texture *tex = metal_texture_freelist.get((uint32_t)texture_units[u.texture_unit]);
        if (!tex || !tex->texture) continue;
        if (!tex->sampler_state) tex->sampler_state = dev->new_sampler_state(&tex->sampler_descriptor);
        // Marks the texture as read by the open command buffer, so that a later partial update
        // goes into a fresh one.
        tex->used_serial = command_buffer_serial;
        if (u.vertex_location >= 0) {
            dev->set_vertex_texture(metal_encoder, tex->texture, u.vertex_location);
            dev->set_vertex_sampler_state(metal_encoder, tex->sampler_state, u.vertex_location);
        }
        if (u.fragment_location >= 0) {
            dev->set_fragment_texture(metal_encoder, tex->texture, u.fragment_location);
            dev->set_fragment_sampler_state(metal_encoder, tex->sampler_state, u.fragment_location);
        }
    }
    for (size_t k = 0; k < p->attributes.size(); k++) {
        const attribute_descr &a = p->attributes[k];
        // An attribute that was never pointed at a buffer has nothing to bind.
        if (a.buffer == 0) continue;
        metal_buffer *b = metal_buffer_freelist.get((uint32_t)a.buffer);
        if (!b || !b->buffer) continue;
        // Protects the buffer's contents in the same way: writes before the end of the frame then
        // go into another buffer.
        b->used_serial = command_buffer_serial;
        dev->set_vertex_buffer(metal_encoder, b->buffer, (size_t)a.offset, (int)k + 1);
    }
    return true;
}

void ko_draw_arrays(ko_draw_mode mode, int first, int count) {
    CHECK_INIT("ko_draw_arrays");
    if (!pre_draw_setup()) return;
    dev->draw_primitives(metal_encoder, ko_metal_primitive(mode), first, count);
}

void ko_draw_elements(ko_draw_mode mode, int count, ko_element_index_type type, int offset) {
    CHECK_INIT("ko_draw_elements");
    metal_buffer *b = metal_buffer_freelist.get(metal_active_element_buffer);
    // Tested before pre_draw_setup, so an indexed draw without indices neither opens a pass nor
    // changes any state.
    if (!b || !b->buffer) return;
    if (!pre_draw_setup()) return;
    b = metal_buffer_freelist.get(metal_active_element_buffer);
    // The index buffer is not among the attributes that pre_draw_setup marked, so it is marked
    // separately.
    b->used_serial = command_buffer_serial;
    // Any index type other than the 16-bit one is drawn as 32-bit; the offset is in bytes from the
    // start of the index buffer.
    dev->draw_indexed_primitives(metal_encoder, ko_metal_primitive(mode), count,
                                 type == KO_ELEMENT_INDEX_16 ? KO_MTL_INDEX_UINT16 : KO_MTL_INDEX_UINT32, b->buffer,
                                 (size_t)offset);
}

// ---------------------------------------------------------------------------------
// Views for tests

ko_metal_recorded_state ko_metal_get_recorded_state() {
    // A copy of the recorded values in the interface's own numbering, before any translation to
    // Metal's.
    ko_metal_recorded_state s;
    s.blend_enabled = metal_blend_enabled;
    s.blend_eq_rgb = metal_blend_eq_rgb;
    s.blend_eq_alpha = metal_blend_eq_alpha;
    s.blend_sfactor_rgb = metal_blend_sfactor_rgb;
    s.blend_sfactor_alpha = metal_blend_sfactor_alpha;
    s.blend_dfactor_rgb = metal_blend_dfactor_rgb;
    s.blend_dfactor_alpha = metal_blend_dfactor_alpha;
    s.depth_test_enabled = metal_depth_test_enabled;
    s.depth_mask = metal_depth_mask;
    s.depth_func = metal_depth_func;
    s.stencil_test_enabled = metal_stencil_test_enabled;
    s.stencil_ref = metal_stencil_ref;
    s.stencil_read_mask = metal_stencil_read_mask;
    s.stencil_write_mask = metal_stencil_write_mask;
    s.stencil_func_front = metal_stencil_func_front;
    s.stencil_func_back = metal_stencil_func_back;
    s.stencil_op_fail_front = metal_stencil_op_fail_front;
    s.stencil_op_zfail_front = metal_stencil_op_zfail_front;
    s.stencil_op_zpass_front = metal_stencil_op_zpass_front;
    s.stencil_op_fail_back = metal_stencil_op_fail_back;
    s.stencil_op_zfail_back = metal_stencil_op_zfail_back;
    s.stencil_op_zpass_back = metal_stencil_op_zpass_back;
    s.face_culling_enabled = metal_face_culling_enabled;
    s.face_cull_side = metal_face_cull_side;
    s.face_winding = metal_face_winding;
    s.viewport_set = metal_viewport_set;
    s.viewport_x = metal_bound_viewport_x;
    s.viewport_y = metal_bound_viewport_y;
    s.viewport_w = metal_bound_viewport_w;
    s.viewport_h = metal_bound_viewport_h;
    return s;
}

ko_metal_framebuffer_info ko_metal_get_framebuffer(unsigned framebuffer) {
    ko_metal_framebuffer_info info = {};
    const metal_framebuffer *fb =
        framebuffer == 0 ? &default_metal_framebuffer : metal_framebuffer_freelist.get(framebuffer);
    // An unknown handle gives a record of zeros; 0 asks for the window.
    if (!fb) return info;
    info.width = fb->width;
    info.height = fb->height;
    // The Metal texture behind the handle at this moment, which may change when its image is
    // replaced.
    info.color_texture = color_of(fb);
    info.depth_texture = fb->depth_texture;
    info.stencil_texture = fb->stencil_texture;
    info.depthstencil_texture = fb->depthstencil_texture;
    info.msaa_texture = fb->msaa_texture;
    info.samples = fb->samples;
    return info;
}

ko_mtl_id ko_metal_get_texture_object(unsigned texture) {
    metal_texture *t = metal_texture_freelist.get(texture);
    return t ? t->texture : 0;
}

ko_mtl_id ko_metal_get_buffer_object(unsigned buffer) {
    metal_buffer *b = metal_buffer_freelist.get(buffer);
    return b ? b->buffer : 0;
}

// -1 stands for a unit out of range as well as for one where nothing was bound yet.
int ko_metal_get_texture_unit(int unit) { return unit >= 0 && unit < 32 ? texture_units[unit] : -1; }

int ko_metal_program_pipeline_count(unsigned program) {
    metal_program *p = metal_program_freelist.get(program);
    // -1 tells an unknown program from one that has not been drawn with, which gives 0.
    return p ? (int)p->pipelines.size() : -1;
}

std::vector<uint8_t> ko_metal_program_uniform_block(unsigned program, int stage) {
    metal_program *p = metal_program_freelist.get(program);
    if (!p) return {};
    // A copy of the whole block, including the 16 bytes at its head, so the first uniform starts
    // at byte 16. Any stage other than 0 means the fragment block.
    return stage == 0 ? p->vertex_uniforms : p->fragment_uniforms;
}
