// The graphics interface of ko_gl.h for the Metal build. The module emulates the GL
// state machine: setters record values, and a draw turns the recorded state into
// pipelines, passes and encoder calls. Metal itself sits behind a device seam (a
// record of function pointers, objects as integer ids) and the shader translator
// behind a translator seam; ko_metal_glue.mm fills both on Apple systems, and tests
// fill them with recording fakes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ko_gl.h"

// Host-facing globals: written by the Apple hosts before ko_init_gl and kept current.
extern void *ko_metal_window;  // the macOS window (an NSWindow) the view goes into
extern bool ko_metal_use_highdpi;
extern bool ko_metal_window_depth_buffer;
extern bool ko_metal_window_stencil_buffer;
extern int32_t ko_metal_window_msaa_samples;
extern int32_t ko_metal_window_pwidth, ko_metal_window_pheight;  // drawable pixels
extern int32_t ko_metal_window_swidth, ko_metal_window_sheight;  // points
extern uint32_t metal_bound_renderbuffer;

// Every Metal object the module holds is an id the device hands out; 0 is null.
typedef uint32_t ko_mtl_id;

// Metal's own numbers for the enumerations the seam passes on.
enum : int {
    KO_MTL_PIXEL_FORMAT_INVALID = 0,
    KO_MTL_PIXEL_FORMAT_RGBA8_UNORM = 70,
    KO_MTL_PIXEL_FORMAT_BGRA8_UNORM = 80,
    KO_MTL_PIXEL_FORMAT_DEPTH32_FLOAT = 252,
    KO_MTL_PIXEL_FORMAT_STENCIL8 = 253,
    KO_MTL_PIXEL_FORMAT_DEPTH32_FLOAT_STENCIL8 = 260,

    KO_MTL_LOAD_DONT_CARE = 0, KO_MTL_LOAD_LOAD = 1, KO_MTL_LOAD_CLEAR = 2,
    KO_MTL_STORE_DONT_CARE = 0, KO_MTL_STORE_STORE = 1, KO_MTL_STORE_MULTISAMPLE_RESOLVE = 2,

    KO_MTL_USAGE_SHADER_READ = 1, KO_MTL_USAGE_RENDER_TARGET = 4,
    KO_MTL_STORAGE_DEFAULT = -1, KO_MTL_STORAGE_SHARED = 0, KO_MTL_STORAGE_PRIVATE = 2,
    KO_MTL_TEXTURE_TYPE_2D = 2, KO_MTL_TEXTURE_TYPE_2D_MULTISAMPLE = 4,

    KO_MTL_BLEND_OP_ADD = 0, KO_MTL_BLEND_OP_SUBTRACT = 1, KO_MTL_BLEND_OP_REVERSE_SUBTRACT = 2,
    KO_MTL_BLEND_ZERO = 0, KO_MTL_BLEND_ONE = 1, KO_MTL_BLEND_SOURCE_COLOR = 2,
    KO_MTL_BLEND_ONE_MINUS_SOURCE_COLOR = 3, KO_MTL_BLEND_SOURCE_ALPHA = 4, KO_MTL_BLEND_ONE_MINUS_SOURCE_ALPHA = 5,
    KO_MTL_BLEND_DESTINATION_COLOR = 6, KO_MTL_BLEND_ONE_MINUS_DESTINATION_COLOR = 7,
    KO_MTL_BLEND_DESTINATION_ALPHA = 8, KO_MTL_BLEND_ONE_MINUS_DESTINATION_ALPHA = 9,
    KO_MTL_BLEND_SOURCE_ALPHA_SATURATED = 10, KO_MTL_BLEND_BLEND_COLOR = 11, KO_MTL_BLEND_ONE_MINUS_BLEND_COLOR = 12,
    KO_MTL_BLEND_BLEND_ALPHA = 13, KO_MTL_BLEND_ONE_MINUS_BLEND_ALPHA = 14,

    KO_MTL_COMPARE_NEVER = 0, KO_MTL_COMPARE_LESS = 1, KO_MTL_COMPARE_EQUAL = 2, KO_MTL_COMPARE_LESS_EQUAL = 3,
    KO_MTL_COMPARE_GREATER = 4, KO_MTL_COMPARE_NOT_EQUAL = 5, KO_MTL_COMPARE_GREATER_EQUAL = 6,
    KO_MTL_COMPARE_ALWAYS = 7,

    KO_MTL_STENCIL_KEEP = 0,  // 1 to 7 as ko_stencil_op

    KO_MTL_WINDING_CLOCKWISE = 0, KO_MTL_WINDING_COUNTER_CLOCKWISE = 1,
    KO_MTL_CULL_NONE = 0, KO_MTL_CULL_FRONT = 1, KO_MTL_CULL_BACK = 2,

    KO_MTL_PRIMITIVE_POINT = 0, KO_MTL_PRIMITIVE_LINE = 1, KO_MTL_PRIMITIVE_LINE_STRIP = 2,
    KO_MTL_PRIMITIVE_TRIANGLE = 3, KO_MTL_PRIMITIVE_TRIANGLE_STRIP = 4,
    KO_MTL_INDEX_UINT16 = 0, KO_MTL_INDEX_UINT32 = 1,

    KO_MTL_FILTER_NEAREST = 0, KO_MTL_FILTER_LINEAR = 1,
    KO_MTL_ADDRESS_CLAMP_TO_EDGE = 0, KO_MTL_ADDRESS_REPEAT = 2, KO_MTL_ADDRESS_MIRROR_REPEAT = 3,

    KO_MTL_STEP_PER_VERTEX = 1,

    KO_MTL_VERTEX_INVALID = 0,
    KO_MTL_VERTEX_UCHAR2 = 1, KO_MTL_VERTEX_UCHAR3 = 2, KO_MTL_VERTEX_UCHAR4 = 3,
    KO_MTL_VERTEX_CHAR2 = 4, KO_MTL_VERTEX_CHAR3 = 5, KO_MTL_VERTEX_CHAR4 = 6,
    KO_MTL_VERTEX_UCHAR2_NORMALIZED = 7, KO_MTL_VERTEX_UCHAR3_NORMALIZED = 8, KO_MTL_VERTEX_UCHAR4_NORMALIZED = 9,
    KO_MTL_VERTEX_CHAR2_NORMALIZED = 10, KO_MTL_VERTEX_CHAR3_NORMALIZED = 11, KO_MTL_VERTEX_CHAR4_NORMALIZED = 12,
    KO_MTL_VERTEX_USHORT2 = 13, KO_MTL_VERTEX_USHORT3 = 14, KO_MTL_VERTEX_USHORT4 = 15,
    KO_MTL_VERTEX_SHORT2 = 16, KO_MTL_VERTEX_SHORT3 = 17, KO_MTL_VERTEX_SHORT4 = 18,
    KO_MTL_VERTEX_USHORT2_NORMALIZED = 19, KO_MTL_VERTEX_USHORT3_NORMALIZED = 20,
    KO_MTL_VERTEX_USHORT4_NORMALIZED = 21, KO_MTL_VERTEX_SHORT2_NORMALIZED = 22,
    KO_MTL_VERTEX_SHORT3_NORMALIZED = 23, KO_MTL_VERTEX_SHORT4_NORMALIZED = 24,
    KO_MTL_VERTEX_FLOAT = 28, KO_MTL_VERTEX_FLOAT2 = 29, KO_MTL_VERTEX_FLOAT3 = 30, KO_MTL_VERTEX_FLOAT4 = 31,
};

struct ko_mtl_texture_desc {
    int pixel_format;
    int width, height;
    bool mipmapped;
    int usage;         // 0: Metal's default
    int storage;       // KO_MTL_STORAGE_DEFAULT: Metal's default
    int sample_count;  // 1: not multisampled
    int texture_type;
};

struct ko_mtl_attachment {
    ko_mtl_id texture;
    ko_mtl_id resolve_texture;
    int load_action;
    int store_action;
};

struct ko_mtl_pass_desc {
    ko_mtl_attachment color;
    double clear_color[4];
    ko_mtl_attachment depth;  // texture 0: no depth attachment
    ko_mtl_attachment stencil;
    int clear_stencil;
};

enum { KO_MTL_MAX_VERTEX_ATTRIBUTES = 31 };

struct ko_mtl_pipeline_desc {
    ko_mtl_id vertex_function, fragment_function;
    int sample_count;
    int color_format;
    bool blending_enabled;
    int rgb_blend_op, alpha_blend_op;
    int source_rgb_factor, source_alpha_factor, destination_rgb_factor, destination_alpha_factor;
    int depth_format, stencil_format;  // KO_MTL_PIXEL_FORMAT_INVALID: none
    int num_attributes;
    struct {
        int index;  // the attribute index the shader reads it at
        int format;
        int offset;
        int buffer_index;
    } attributes[KO_MTL_MAX_VERTEX_ATTRIBUTES];
    struct {
        int index;  // buffer index
        int stride;
        int step_function;
        int step_rate;
    } layouts[KO_MTL_MAX_VERTEX_ATTRIBUTES];
};

struct ko_mtl_stencil_desc {
    uint32_t read_mask, write_mask;
    int stencil_failure_op, depth_failure_op, depth_stencil_pass_op;
    int compare;
};

struct ko_mtl_depth_stencil_desc {
    int depth_compare;
    bool depth_write;
    ko_mtl_stencil_desc front, back;
};

struct ko_mtl_sampler_desc {
    int min_filter, mag_filter;
    int s_address, t_address;
};

// The device seam. Objects are reference counted as in Metal: the device, every new_*,
// command_buffer and next_drawable answer holds one reference, retain adds one,
// release drops one. Encoders are not counted: end_encoding ends them.
struct ko_metal_device {
    // The system default device (retained); 0 when there is none.
    ko_mtl_id (*create_system_default_device)();
    bool (*supports_texture_sample_count)(int count);
    // Makes the view (over ko_metal_window on macOS, or takes the iOS host's view) and
    // sets the layer up: the device, no drawable timeout, display sync. False: no view.
    bool (*create_view)(bool highdpi, bool display_sync);
    void (*drawable_size)(int *width, int *height, double *contents_scale);
    void (*set_drawable_size)(int width, int height);
    ko_mtl_id (*next_drawable)();
    ko_mtl_id (*drawable_texture)(ko_mtl_id drawable);  // not retained
    void (*retain)(ko_mtl_id object);
    void (*release)(ko_mtl_id object);

    ko_mtl_id (*new_command_queue)();
    ko_mtl_id (*command_buffer)(ko_mtl_id queue);
    void (*present_drawable)(ko_mtl_id command_buffer, ko_mtl_id drawable);
    void (*commit)(ko_mtl_id command_buffer);
    void (*wait_until_completed)(ko_mtl_id command_buffer);

    ko_mtl_id (*render_command_encoder)(ko_mtl_id command_buffer, const ko_mtl_pass_desc *pass);
    void (*end_encoding)(ko_mtl_id encoder);
    void (*set_viewport)(ko_mtl_id encoder, double x, double y, double w, double h, double znear, double zfar);
    // Fills a rectangle of the pass's colour attachment (top-left origin) with a colour:
    // the letterbox bars keep their clear while the viewport gets the window's colour.
    void (*draw_clear_rect)(ko_mtl_id encoder, double x, double y, double w, double h, const double rgba[4]);
    void (*set_render_pipeline_state)(ko_mtl_id encoder, ko_mtl_id state);
    void (*set_depth_stencil_state)(ko_mtl_id encoder, ko_mtl_id state);
    void (*set_front_facing_winding)(ko_mtl_id encoder, int winding);
    void (*set_cull_mode)(ko_mtl_id encoder, int mode);
    void (*set_stencil_reference_value)(ko_mtl_id encoder, uint32_t value);
    void (*set_vertex_bytes)(ko_mtl_id encoder, const void *bytes, size_t length, int index);
    void (*set_fragment_bytes)(ko_mtl_id encoder, const void *bytes, size_t length, int index);
    void (*set_vertex_texture)(ko_mtl_id encoder, ko_mtl_id texture, int index);
    void (*set_vertex_sampler_state)(ko_mtl_id encoder, ko_mtl_id sampler, int index);
    void (*set_fragment_texture)(ko_mtl_id encoder, ko_mtl_id texture, int index);
    void (*set_fragment_sampler_state)(ko_mtl_id encoder, ko_mtl_id sampler, int index);
    void (*set_vertex_buffer)(ko_mtl_id encoder, ko_mtl_id buffer, size_t offset, int index);
    void (*draw_primitives)(ko_mtl_id encoder, int primitive, int start, int count);
    void (*draw_indexed_primitives)(ko_mtl_id encoder, int primitive, int count, int index_type, ko_mtl_id buffer,
                                    size_t offset);

    ko_mtl_id (*new_buffer_with_bytes)(const void *bytes, size_t length);
    void *(*buffer_contents)(ko_mtl_id buffer);
    ko_mtl_id (*new_texture)(const ko_mtl_texture_desc *desc);
    int (*texture_pixel_format)(ko_mtl_id texture);
    int (*texture_width)(ko_mtl_id texture);
    int (*texture_height)(ko_mtl_id texture);
    void (*replace_region)(ko_mtl_id texture, int x, int y, int w, int h, int level, const void *bytes,
                           size_t bytes_per_row);
    void (*get_bytes)(ko_mtl_id texture, void *bytes, size_t bytes_per_row, int x, int y, int w, int h, int level);
    // A blit encoder on the command buffer copying slice 0, level 0 of src from the
    // origin over w x h into dst at the origin, then ended.
    void (*blit_copy_texture)(ko_mtl_id command_buffer, ko_mtl_id src, ko_mtl_id dst, int w, int h);
    ko_mtl_id (*new_sampler_state)(const ko_mtl_sampler_desc *desc);
    // On failure 0 and *error a newly allocated description (the caller frees it).
    ko_mtl_id (*new_render_pipeline_state)(const ko_mtl_pipeline_desc *desc, char **error);
    ko_mtl_id (*new_depth_stencil_state)(const ko_mtl_depth_stencil_desc *desc);
    ko_mtl_id (*new_library_with_source)(const char *source, char **error);
    ko_mtl_id (*new_function_with_name)(ko_mtl_id library, const char *name);
};

// What the translator reports of one uniform, texture or vertex input.
enum ko_mtl_basic_type : int {
    KO_MTL_TYPE_FLOAT = 0,
    KO_MTL_TYPE_INT = 1,
    KO_MTL_TYPE_BOOL = 2,
    KO_MTL_TYPE_TEX_2D = 3,
    KO_MTL_TYPE_TEX_3D = 4,
    KO_MTL_TYPE_TEX_CUBE = 5,
    KO_MTL_TYPE_OTHER = 6,
};
enum ko_mtl_precision : int {
    KO_MTL_PRECISION_HIGH = 0,
    KO_MTL_PRECISION_MEDIUM = 1,
    KO_MTL_PRECISION_LOW = 2,
};

struct ko_mtl_shader_variable {
    std::string name;
    int basic_type;
    int precision;
    int vector_size;
    int matrix_size;
    int array_size;
    int location;  // uniforms: byte offset; textures: texture index; inputs: attribute index
};

// Float uniforms are laid out as Metal's float (32 bits) whatever their precision.
struct ko_mtl_translation {
    bool ok = false;
    std::string output;  // the Metal source, entry function "xlatMtlMain"
    std::string log;
    int uniform_total_size = 0;
    std::vector<ko_mtl_shader_variable> uniforms, textures, inputs;
};

// The translator seam: a context for the Metal target, then one translation object per
// shader, which owns the names the program tables point to.
struct ko_metal_translator {
    bool (*initialize)();
    void (*cleanup)();
    ko_mtl_translation *(*optimize)(int stage, const char *source);  // stage 0 vertex, 1 fragment
    void (*shader_delete)(ko_mtl_translation *translation);
};

// Installs the seams the next ko_init_gl uses. The Apple build installs the glue's;
// null keeps what is installed.
void ko_metal_install(const ko_metal_device *device, const ko_metal_translator *translator);
// The glue's seams (defined in ko_metal_glue.mm; absent from the Linux build).
const ko_metal_device *ko_metal_glue_device();
const ko_metal_translator *ko_metal_glue_translator();

// Pure mappings of the recorded state to Metal's values.
int ko_metal_blend_operation(int equation);
int ko_metal_blend_factor(int factor, bool source);
int ko_metal_compare_function(int func);
int ko_metal_stencil_operation(int op);
int ko_metal_vertex_format(int client_type, int size, bool normalized);
int ko_metal_winding(int winding, bool window_bound);
int ko_metal_cull_mode(bool enabled, int side);
int ko_metal_primitive(int mode);
int ko_metal_sample_count(int requested, bool (*supported)(int));

// A handle pool: freed handles are reused most recently freed first; handle h names
// items[h - 1], and the first handle ever is 1.
template <typename T>
struct ko_metal_freelist {
    struct item {
        uint32_t next = 0;
        bool in_use = false;
        T value{};
    };
    std::vector<item> items;
    uint32_t free_head = 0;

    uint32_t add(const T &value) {
        if (free_head != 0) {
            uint32_t h = free_head;
            item &it = items[h - 1];
            free_head = it.next;
            it.next = 0;
            it.in_use = true;
            it.value = value;
            return h;
        }
        item it;
        it.in_use = true;
        it.value = value;
        items.push_back(it);
        return (uint32_t)items.size();
    }
    void remove(uint32_t h) {
        item &it = items[h - 1];
        it.next = free_head;
        it.in_use = false;
        free_head = h;
    }
    // Null for a handle that is 0, freed or out of range.
    T *get(uint32_t h) {
        if (h == 0 || h > items.size() || !items[h - 1].in_use) return nullptr;
        return &items[h - 1].value;
    }
};

// Read-only views for tests.
struct ko_metal_recorded_state {
    bool blend_enabled;
    int blend_eq_rgb, blend_eq_alpha;
    int blend_sfactor_rgb, blend_sfactor_alpha, blend_dfactor_rgb, blend_dfactor_alpha;
    bool depth_test_enabled, depth_mask;
    int depth_func;
    bool stencil_test_enabled;
    int stencil_ref;
    uint32_t stencil_read_mask, stencil_write_mask;
    int stencil_func_front, stencil_func_back;
    int stencil_op_fail_front, stencil_op_zfail_front, stencil_op_zpass_front;
    int stencil_op_fail_back, stencil_op_zfail_back, stencil_op_zpass_back;
    bool face_culling_enabled;
    int face_cull_side, face_winding;
    bool viewport_set;
    int viewport_x, viewport_y, viewport_w, viewport_h;
};
ko_metal_recorded_state ko_metal_get_recorded_state();

struct ko_metal_framebuffer_info {
    int width, height;
    ko_mtl_id color_texture, depth_texture, stencil_texture, depthstencil_texture, msaa_texture;
    int samples;
};
// 0: the window's framebuffer.
ko_metal_framebuffer_info ko_metal_get_framebuffer(unsigned framebuffer);
ko_mtl_id ko_metal_get_texture_object(unsigned texture);
ko_mtl_id ko_metal_get_buffer_object(unsigned buffer);
int ko_metal_get_texture_unit(int unit);
// Pipelines cached by a program; -1 for a handle that names no program.
int ko_metal_program_pipeline_count(unsigned program);
// The program's uniform block of a stage (0 vertex, 1 fragment).
std::vector<uint8_t> ko_metal_program_uniform_block(unsigned program, int stage);
