// The graphics interface: flat ko_* operations over one implicit context, with the
// engine's own zero-based enumerations. This build implements it over OpenGL.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ko_buffer.h"  // ko_buffer_usage: the buffer's hint is the upload's usage

// Every enumeration has int as its underlying type: callers may pass any int, and a
// value outside the listed range reaches the API as 0.
enum ko_blend_equation : int {
    // Each result is the source times its factor combined with the destination times its factor.
    // Subtract is source minus destination and reverse subtract is destination minus source. These
    // numbers are not GL's (GL_FUNC_ADD is 0x8006), so they have to be translated before they
    // reach the entry points.
    KO_BLEND_ADD = 0,
    KO_BLEND_SUBTRACT = 1,
    KO_BLEND_REVERSE_SUBTRACT = 2,
};

// Source and destination factors are separate types, but values 0 to 13 mean the same factor in
// both. Keep the two lists in step when adding a value.
enum ko_blend_sfactor : int {
    KO_BLEND_SFACTOR_ZERO = 0,
    KO_BLEND_SFACTOR_ONE = 1,
    KO_BLEND_SFACTOR_SRC_COLOR = 2,
    KO_BLEND_SFACTOR_ONE_MINUS_SRC_COLOR = 3,
    KO_BLEND_SFACTOR_DST_COLOR = 4,
    KO_BLEND_SFACTOR_ONE_MINUS_DST_COLOR = 5,
    KO_BLEND_SFACTOR_SRC_ALPHA = 6,
    KO_BLEND_SFACTOR_ONE_MINUS_SRC_ALPHA = 7,
    KO_BLEND_SFACTOR_DST_ALPHA = 8,
    KO_BLEND_SFACTOR_ONE_MINUS_DST_ALPHA = 9,
    // The four constant factors read the colour given to ko_set_blend_color. The other factors
    // ignore it.
    KO_BLEND_SFACTOR_CONSTANT_COLOR = 10,
    KO_BLEND_SFACTOR_ONE_MINUS_CONSTANT_COLOR = 11,
    KO_BLEND_SFACTOR_CONSTANT_ALPHA = 12,
    KO_BLEND_SFACTOR_ONE_MINUS_CONSTANT_ALPHA = 13,
    // The colour factor is min(source alpha, 1 - destination alpha) and the alpha factor is 1.
    // With source alpha 0.8 and destination alpha 0.5 the colour is scaled by 0.5.
    KO_BLEND_SFACTOR_SRC_ALPHA_SATURATE = 14,
};

// Saturate is a source factor only.
enum ko_blend_dfactor : int {
    KO_BLEND_DFACTOR_ZERO = 0,
    KO_BLEND_DFACTOR_ONE = 1,
    KO_BLEND_DFACTOR_SRC_COLOR = 2,
    KO_BLEND_DFACTOR_ONE_MINUS_SRC_COLOR = 3,
    KO_BLEND_DFACTOR_DST_COLOR = 4,
    KO_BLEND_DFACTOR_ONE_MINUS_DST_COLOR = 5,
    KO_BLEND_DFACTOR_SRC_ALPHA = 6,
    KO_BLEND_DFACTOR_ONE_MINUS_SRC_ALPHA = 7,
    KO_BLEND_DFACTOR_DST_ALPHA = 8,
    KO_BLEND_DFACTOR_ONE_MINUS_DST_ALPHA = 9,
    KO_BLEND_DFACTOR_CONSTANT_COLOR = 10,
    KO_BLEND_DFACTOR_ONE_MINUS_CONSTANT_COLOR = 11,
    KO_BLEND_DFACTOR_CONSTANT_ALPHA = 12,
    KO_BLEND_DFACTOR_ONE_MINUS_CONSTANT_ALPHA = 13,
};

// Note the order: never, always, equal, notequal, less, lequal, greater, gequal.
enum ko_depth_func : int {
    // A fragment passes when its depth compares this way with the stored depth. GL orders its
    // constants differently, so adding a base does not convert them: 4 is less here, while
    // GL_NEVER + 4 is GL_GREATER.
    KO_DEPTH_FUNC_NEVER = 0,
    KO_DEPTH_FUNC_ALWAYS = 1,
    KO_DEPTH_FUNC_EQUAL = 2,
    KO_DEPTH_FUNC_NOTEQUAL = 3,
    KO_DEPTH_FUNC_LESS = 4,
    KO_DEPTH_FUNC_LEQUAL = 5,
    KO_DEPTH_FUNC_GREATER = 6,
    KO_DEPTH_FUNC_GEQUAL = 7,
};

// The order matches ko_depth_func. The masked reference stands on the left and the masked stored
// value on the right: with reference 1, stored value 3 and mask 0xFF, less passes because 1 < 3,
// but with mask 1 it compares 1 < 1 and fails.
enum ko_stencil_func : int {
    KO_STENCIL_FUNC_NEVER = 0,
    KO_STENCIL_FUNC_ALWAYS = 1,
    KO_STENCIL_FUNC_EQUAL = 2,
    KO_STENCIL_FUNC_NOTEQUAL = 3,
    KO_STENCIL_FUNC_LESS = 4,
    KO_STENCIL_FUNC_LEQUAL = 5,
    KO_STENCIL_FUNC_GREATER = 6,
    KO_STENCIL_FUNC_GEQUAL = 7,
};

enum ko_stencil_op : int {
    KO_STENCIL_OP_KEEP = 0,
    KO_STENCIL_OP_ZERO = 1,
    // Writes the reference value last given to ko_set_stencil_func, so that call also decides what
    // is stored.
    KO_STENCIL_OP_REPLACE = 2,
    // Plain increment and decrement stop at the ends of the range: in an 8-bit stencil buffer, 255
    // incremented stays 255 and 0 decremented stays 0.
    KO_STENCIL_OP_INCR = 3,
    KO_STENCIL_OP_DECR = 4,
    KO_STENCIL_OP_INVERT = 5,
    // The wrapping forms carry on past the ends: in 8 bits, 255 becomes 0 and 0 becomes 255.
    // Shadow volume counting relies on this, since its count may dip below zero before it
    // recovers.
    KO_STENCIL_OP_INCR_WRAP = 6,
    KO_STENCIL_OP_DECR_WRAP = 7,
};

// There is no value for both faces, so giving front and back the same operations takes two calls
// to ko_set_stencil_op.
enum ko_stencil_face_side : int {
    KO_STENCIL_FACE_FRONT = 0,
    KO_STENCIL_FACE_BACK = 1,
};

// This names the face that is discarded, not the one that is kept. Which triangles count as front
// is decided by ko_face_winding.
enum ko_cull_face_side : int {
    KO_CULL_FACE_FRONT = 0,
    KO_CULL_FACE_BACK = 1,
};

// Zero is clockwise, whereas a fresh GL context treats counter-clockwise as front. A
// zero-initialised value is therefore not GL's initial state.
enum ko_face_winding : int {
    KO_WINDING_CW = 0,
    KO_WINDING_CCW = 1,
};

enum ko_buffer_target : int {
    KO_ARRAY_BUFFER = 0,
    // Indices for ko_draw_elements come from the buffer bound here, and vertex data from the array
    // target. The two bindings are independent.
    KO_ELEMENT_ARRAY_BUFFER = 1,
};

enum ko_shader_type : int {
    KO_VERTEX_SHADER = 0,
    KO_FRAGMENT_SHADER = 1,
};

// The order differs from GL's, which places unsigned byte directly after byte. The value 1 is a
// short here, but GL_BYTE + 1 is GL_UNSIGNED_BYTE, so the conversion needs a table or a switch.
enum ko_attribute_client_type : int {
    KO_ATTRIBUTE_BYTE = 0,
    KO_ATTRIBUTE_SHORT = 1,
    KO_ATTRIBUTE_UNSIGNED_BYTE = 2,
    KO_ATTRIBUTE_UNSIGNED_SHORT = 3,
    KO_ATTRIBUTE_FLOAT = 4,
};

enum ko_attribute_var_type : int {
    KO_ATTRIBUTE_VAR_FLOAT = 0,
    KO_ATTRIBUTE_VAR_VEC2 = 1,
    KO_ATTRIBUTE_VAR_VEC3 = 2,
    KO_ATTRIBUTE_VAR_VEC4 = 3,
    // A matrix attribute occupies one location per column. A mat4 at location 2 takes 2, 3, 4 and
    // 5, and each column needs its own pointer and enable call.
    KO_ATTRIBUTE_VAR_MAT2 = 4,
    KO_ATTRIBUTE_VAR_MAT3 = 5,
    KO_ATTRIBUTE_VAR_MAT4 = 6,
    KO_ATTRIBUTE_VAR_UNKNOWN = 7,
};

// These values agree with ko_attribute_var_type only from 0 to 3. From there they part: 4 is an
// int here but a mat2 there, so the two must not be cast to one another.
enum ko_uniform_var_type : int {
    KO_UNIFORM_VAR_FLOAT = 0,
    KO_UNIFORM_VAR_VEC2 = 1,
    KO_UNIFORM_VAR_VEC3 = 2,
    KO_UNIFORM_VAR_VEC4 = 3,
    KO_UNIFORM_VAR_INT = 4,
    KO_UNIFORM_VAR_IVEC2 = 5,
    KO_UNIFORM_VAR_IVEC3 = 6,
    KO_UNIFORM_VAR_IVEC4 = 7,
    // GL has no separate setter for booleans. They are set through the int or float calls, where 0
    // is false and other values are true.
    KO_UNIFORM_VAR_BOOL = 8,
    KO_UNIFORM_VAR_BVEC2 = 9,
    KO_UNIFORM_VAR_BVEC3 = 10,
    KO_UNIFORM_VAR_BVEC4 = 11,
    KO_UNIFORM_VAR_MAT2 = 12,
    KO_UNIFORM_VAR_MAT3 = 13,
    KO_UNIFORM_VAR_MAT4 = 14,
    // A sampler's value is the index of a texture unit, set with ko_set_uniform1i. It is not the
    // texture's object name.
    KO_UNIFORM_VAR_SAMPLER_2D = 15,
    KO_UNIFORM_VAR_SAMPLER_CUBE = 16,
    KO_UNIFORM_VAR_UNKNOWN = 17,
};

// A cube map is bound and filtered as a whole through this type, while its images are filled one
// face at a time through ko_texture_copy_target.
enum ko_texture_bind_target : int {
    KO_TEXTURE_TARGET_2D = 0,
    KO_TEXTURE_TARGET_CUBE_MAP = 1,
};

enum ko_texture_copy_target : int {
    KO_TEXTURE_COPY_2D = 0,
    // The faces follow GL's order +X, -X, +Y, -Y, +Z, -Z, so face i counted from 0 has the value i
    // + 1.
    KO_TEXTURE_COPY_CUBE_POSITIVE_X = 1,
    KO_TEXTURE_COPY_CUBE_NEGATIVE_X = 2,
    KO_TEXTURE_COPY_CUBE_POSITIVE_Y = 3,
    KO_TEXTURE_COPY_CUBE_NEGATIVE_Y = 4,
    KO_TEXTURE_COPY_CUBE_POSITIVE_Z = 5,
    KO_TEXTURE_COPY_CUBE_NEGATIVE_Z = 6,
};

enum ko_texture_format : int {
    // A shader reads alpha textures as (0, 0, 0, A), luminance as (L, L, L, 1) and luminance-alpha
    // as (L, L, L, A).
    KO_TEXTURE_FORMAT_ALPHA = 0,
    KO_TEXTURE_FORMAT_LUMINANCE = 1,
    KO_TEXTURE_FORMAT_LUMINANCE_ALPHA = 2,
    KO_TEXTURE_FORMAT_RGB = 3,
    KO_TEXTURE_FORMAT_RGBA = 4,
};

enum ko_texture_type : int {
    KO_TEXTURE_TYPE_UNSIGNED_BYTE = 0,
    // The packed types put a whole pixel in 16 bits, whatever the number of components. 5_6_5 goes
    // with RGB, while 4_4_4_4 and 5_5_5_1 go with RGBA.
    KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_6_5 = 1,
    KO_TEXTURE_TYPE_UNSIGNED_SHORT_4_4_4_4 = 2,
    KO_TEXTURE_TYPE_UNSIGNED_SHORT_5_5_5_1 = 3,
};

enum ko_texture_min_filter : int {
    KO_MIN_FILTER_NEAREST = 0,
    KO_MIN_FILTER_LINEAR = 1,
    // The four mipmap filters need a complete mip chain. Without one GL treats the texture as
    // incomplete and it samples as black. The first word is the filter within a level, the last
    // word the choice or blend between levels.
    KO_MIN_FILTER_NEAREST_MIPMAP_NEAREST = 2,
    KO_MIN_FILTER_LINEAR_MIPMAP_NEAREST = 3,
    KO_MIN_FILTER_NEAREST_MIPMAP_LINEAR = 4,
    KO_MIN_FILTER_LINEAR_MIPMAP_LINEAR = 5,
};

// Magnification reads the base level only, so there are no mipmap variants.
enum ko_texture_mag_filter : int {
    KO_MAG_FILTER_NEAREST = 0,
    KO_MAG_FILTER_LINEAR = 1,
};

enum ko_texture_wrap : int {
    // Zero is clamp, while a new GL texture starts with repeat. Leaving the wrap unset and setting
    // it to 0 therefore give different results.
    KO_WRAP_CLAMP_TO_EDGE = 0,
    // Outside 0 to 1, mirroring flips every other copy: coordinate 1.25 samples at 0.75 here, but
    // at 0.25 with plain repeat.
    KO_WRAP_MIRRORED_REPEAT = 1,
    KO_WRAP_REPEAT = 2,
};

// The packed format exists where ko_gl_has_packed_depthstencil(); the combined
// attachment point only where ko_gl_requires_combined_depthstencil().
enum ko_renderbuffer_format : int {
    KO_RENDERBUFFER_DEPTH24 = 0,
    KO_RENDERBUFFER_STENCIL8 = 1,
    KO_RENDERBUFFER_DEPTH24_STENCIL8 = 2,
};

enum ko_framebuffer_attachment : int {
    KO_COLOR_ATTACHMENT0 = 0,
    KO_DEPTH_ATTACHMENT = 1,
    KO_STENCIL_ATTACHMENT = 2,
    KO_DEPTH_STENCIL_ATTACHMENT = 3,
};

enum ko_framebuffer_status : int {
    // Success is 0, so the status must be compared with this name and not tested as a truth value.
    KO_FRAMEBUFFER_COMPLETE = 0,
    KO_FRAMEBUFFER_INCOMPLETE_ATTACHMENT = 1,
    // An OpenGL ES 2.0 condition: the attached images do not share the same width and height.
    KO_FRAMEBUFFER_INCOMPLETE_DIMENSIONS = 2,
    KO_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT = 3,
    KO_FRAMEBUFFER_UNSUPPORTED = 4,
    KO_FRAMEBUFFER_STATUS_UNKNOWN = 5,
};

// The number of vertices a primitive uses depends on the mode. Six vertices give 3 separate lines,
// 5 strip segments, 6 loop segments, 2 separate triangles, or 4 triangles as a strip or fan.
enum ko_draw_mode : int {
    KO_DRAW_POINTS = 0,
    KO_DRAW_LINES = 1,
    KO_DRAW_LINE_STRIP = 2,
    KO_DRAW_LINE_LOOP = 3,
    KO_DRAW_TRIANGLES = 4,
    KO_DRAW_TRIANGLE_STRIP = 5,
    KO_DRAW_TRIANGLE_FAN = 6,
};

enum ko_element_index_type : int {
    // Indices of this type take 2 bytes each and reach vertex 65535 at most. Larger meshes need
    // the 4-byte type or must be split.
    KO_ELEMENT_INDEX_16 = 0,
    KO_ELEMENT_INDEX_32 = 1,
};

// Device limits, written by each ko_init_gl (0 before the first).
extern int ko_max_combined_texture_image_units;
// The limit is the edge length of one face in texels. It can differ from ko_max_texture_size, so
// cube faces need their own check.
extern int ko_max_cube_map_texture_size;
// Uniform and varying limits named in vectors count groups of four components: a mat4 uses four of
// them, and a lone float may still use a whole one.
extern int ko_max_fragment_uniform_vectors;
extern int ko_max_renderbuffer_size;
extern int ko_max_texture_image_units;
extern int ko_max_texture_size;
extern int ko_max_varying_vectors;
// Attribute locations must be below this number. A matrix attribute needs its last column's
// location to fit too.
extern int ko_max_vertex_attribs;
// This can be 0 on hardware that cannot sample textures in the vertex shader, so test it before
// relying on vertex texture reads.
extern int ko_max_vertex_texture_image_units;
extern int ko_max_vertex_uniform_vectors;

// Per-frame counters: draws and program switches that reached the API.
extern int ko_frame_draw_calls;
extern int ko_frame_use_program_calls;

// Lifecycle and frame.
void ko_init_gl();
void ko_destroy_gl();
bool ko_gl_is_initialized();
void ko_close_gllog();
// Appends a line to the graphics call log when logging is active.
void ko_log_gl(const char *line);
void ko_gl_end_framebuffer_render();
void ko_gl_end_frame(bool present);
void ko_reset_gl_frame_stats();
// This asks something other than whether the packed format exists. A context may have that format
// and still accept one renderbuffer attached separately at the depth and stencil points.
bool ko_gl_requires_combined_depthstencil();
// The context has a packed depth-stencil renderbuffer format (GL 3.0 or one of the
// packed depth-stencil extensions): one buffer then serves both attachment points.
bool ko_gl_has_packed_depthstencil();

// Fixed-function state.
void ko_set_blend_enabled(bool enabled);
void ko_set_blend_color(float r, float g, float b, float a);
void ko_set_blend_equation(ko_blend_equation rgb, ko_blend_equation alpha);
// Separate alpha factors let a target gather coverage. With source and destination alpha both 0.5,
// source-alpha and one-minus-source-alpha give 0.25 + 0.25 = 0.5, while one and
// one-minus-source-alpha give 0.5 + 0.25 = 0.75.
void ko_set_blend_func(ko_blend_sfactor src_rgb, ko_blend_dfactor dst_rgb, ko_blend_sfactor src_alpha,
                       ko_blend_dfactor dst_alpha);
// In GL, turning the test off also stops depth writes. To write depth without rejecting fragments,
// keep the test on and use KO_DEPTH_FUNC_ALWAYS.
void ko_set_depth_test_enabled(bool enabled);
void ko_set_depth_func(ko_depth_func func);
// Maps normalised depth -1 to 1 onto this range: with near 0 and far 0.5, a depth of 0 lands at
// 0.25. Near may be larger than far, which reverses the mapping.
void ko_set_depth_range(float near_val, float far_val);
void ko_set_stencil_test_enabled(bool enabled);
// Both faces share one reference and one mask, and only the comparison can differ. The mask
// applies to the comparison. Writes are limited separately by ko_set_framebuffer_stencil_mask.
void ko_set_stencil_func(int ref, unsigned mask, ko_stencil_func front, ko_stencil_func back);
// The three operations are for a failed stencil test, a passed stencil test with a failed depth
// test, and both passed. The last one also applies when the depth test is off.
void ko_set_stencil_op(ko_stencil_face_side face, ko_stencil_op sfail, ko_stencil_op dpfail, ko_stencil_op dppass);
void ko_set_sample_alpha_to_coverage_enabled(bool enabled);
void ko_set_sample_coverage_enabled(bool enabled);
// The value is the fraction of samples kept, and invert keeps the complementary ones. Two passes
// with the same fraction, one of them inverted, cover separate sets of samples, which suits a
// cross-fade.
void ko_set_sample_coverage(float value, bool invert);
void ko_set_scissor_test_enabled(bool enabled);
// The origin is the lower left corner. A box 100 pixels high placed 50 pixels below the top of a
// 600-pixel target needs y = 600 - 50 - 100 = 450. Clears are limited by the scissor as well as
// draws.
void ko_set_scissor(int x, int y, int w, int h);
// Sets where clip coordinates land, also from the lower left corner. Clears ignore the viewport,
// so clearing part of a target needs the scissor.
void ko_set_viewport(int x, int y, int w, int h);
// Winding is judged after projection, so a projection or model matrix that mirrors the image swaps
// front and back.
void ko_set_front_face_winding(ko_face_winding winding);
void ko_set_cull_face_enabled(bool enabled);
void ko_set_cull_face_side(ko_cull_face_side side);
// Drivers may support no width above 1, and GL rejects a width of zero or less.
void ko_set_line_width(float width);
void ko_set_polygon_offset_fill_enabled(bool enabled);
// The offset is factor times the polygon's depth slope plus units times the smallest resolvable
// depth step. It takes effect only while the fill offset is enabled. Positive values push surfaces
// back under the usual less comparison.
void ko_set_polygon_offset(float factor, float units);
void ko_set_dither_enabled(bool enabled);

// Clearing and write masks of the bound framebuffer.
void ko_clear_framebuffer(bool color, bool depth, bool stencil);
// Stores the colour for later clears and touches no pixels. Clears also obey the write masks and
// the scissor, so a channel masked off keeps its old content.
void ko_set_framebuffer_clear_color(float r, float g, float b, float a);
void ko_set_framebuffer_clear_depth(float depth);
// GL keeps only the bits the stencil buffer has: with 8 bits, 257 clears to 1.
void ko_set_framebuffer_clear_stencil_val(int value);
void ko_set_framebuffer_color_mask(bool r, bool g, bool b, bool a);
// While depth writes are off, clearing depth changes nothing. Turn writes back on before the clear
// that starts a frame.
void ko_set_framebuffer_depth_mask(bool write);
// Set bits may be written and clear bits keep their value. Writing 0x3C over 0xA5 with mask 0x0F
// stores 0xAC.
void ko_set_framebuffer_stencil_mask(unsigned mask);

// Buffer objects.
unsigned ko_create_buffer_object();
// Later data calls act on whatever is bound to the target. The array binding is also captured by
// ko_set_attribute_pointer, so bind first and set the pointer afterwards.
void ko_bind_buffer(ko_buffer_target target, unsigned buffer);
// Sizes are in bytes. This replaces the buffer's whole store, including its size, and so discards
// the earlier contents.
void ko_set_buffer_data(ko_buffer_target target, int size, const void *data, ko_buffer_usage usage);
// The byte range from offset to offset + size must lie inside the store made by
// ko_set_buffer_data. This call cannot grow the buffer.
void ko_set_buffer_sub_data(ko_buffer_target target, int offset, int size, const void *data);
void ko_delete_buffer(unsigned buffer);

// Shaders and programs. Every returned text is malloc'ed and freed by the caller.
unsigned ko_create_program();
unsigned ko_create_shader(ko_shader_type type);
// The type is given again although the shader was created with one. Nothing in the signature ties
// the two together, so the caller must pass the same value. The message and the source line are
// separate allocations to free.
bool ko_compile_shader(unsigned shader, ko_shader_type type, const char *source, char **msg, int *line_no,
                       char **line_str);
// Set while the engine compiles shaders of its own (the built-in programs): on desktop
// OpenGL their sources skip the GLSL ES front end's full check, which every script's
// shader gets (the engine's are checked by its tests). KO_CHECK_ENGINE_SHADERS=1 in the
// environment checks them too.
extern bool ko_engine_shaders;
void ko_attach_shader(unsigned program, unsigned shader);
void ko_detach_shader(unsigned program, unsigned shader);
// Linking resets uniforms to zero and may move locations, so locations read earlier must be
// queried again and uniform values set anew.
bool ko_link_program(unsigned program);
// GL validates a program against the current state, for example two samplers of different types
// sharing one unit. The result says little unless the state is as it will be when drawing.
bool ko_validate_program(unsigned program);
char *ko_get_program_info_log(unsigned program);
// Indices for ko_get_active_attribute run from 0 to this count minus 1. Inputs the linker found
// unused are not counted.
int ko_get_program_active_attributes(unsigned program);
int ko_get_program_active_uniforms(unsigned program);
// The index only enumerates the list and is not the location. GL reports a missing location as -1,
// which reads as 4294967295 when held in an unsigned.
void ko_get_active_attribute(unsigned program, unsigned index, char **name, ko_attribute_var_type *type, int *size,
                             unsigned *location);
// An array is one entry with its element count in size, and GL commonly reports its name with a
// trailing [0].
void ko_get_active_uniform(unsigned program, unsigned index, char **name, ko_uniform_var_type *type, int *size,
                           unsigned *location);
// Takes effect at the next link.
void ko_bind_attribute_location(unsigned program, unsigned location, const char *name);
// The uniform setters carry no program argument and act on the program in use, so select it before
// setting values. Values stay with their program across switches.
void ko_use_program(unsigned program);
// GL keeps a deleted shader alive while it is attached to a program, so it can be deleted right
// after linking.
void ko_delete_shader(unsigned shader);
void ko_delete_program(unsigned program);

// Uniforms and vertex attributes; matrices are column-major.
void ko_set_uniform1f(unsigned loc, float v);
void ko_set_uniform2f(unsigned loc, const float *v);
void ko_set_uniform3f(unsigned loc, const float *v);
void ko_set_uniform4f(unsigned loc, const float *v);
void ko_set_uniform1i(unsigned loc, int v);
void ko_set_uniform2i(unsigned loc, const int *v);
void ko_set_uniform3i(unsigned loc, const int *v);
void ko_set_uniform4i(unsigned loc, const int *v);
void ko_set_uniform_mat2(unsigned loc, const float *m);
// Reads nine floats without padding, so the second column starts at index 3. A 4-float column
// stride, as in some buffer layouts, does not fit.
void ko_set_uniform_mat3(unsigned loc, const float *m);
// Reads sixteen floats, with column c and row r at index c * 4 + r. The translation of a usual
// transform is thus at indices 12, 13 and 14.
void ko_set_uniform_mat4(unsigned loc, const float *m);
// Sets the constant used for each vertex while the location's array is disabled. GL fills the
// remaining components with 0, 0 and 1, so this yields (v, 0, 0, 1).
void ko_set_attribute1f(unsigned loc, float v);
void ko_set_attribute2f(unsigned loc, const float *v);
void ko_set_attribute3f(unsigned loc, const float *v);
void ko_set_attribute4f(unsigned loc, const float *v);
void ko_set_attribute_array_enabled(unsigned loc, bool enabled);
// Stride and offset are in bytes, within the bound array buffer, and a stride of 0 means tightly
// packed. For a 3-float position followed by a 2-float coordinate, the stride is 20 and the
// coordinate's offset 12. Normalized turns an unsigned byte 255 into 1.0 instead of 255.0.
void ko_set_attribute_pointer(unsigned loc, int size, ko_attribute_client_type type, bool normalized, int stride,
                              int offset);
// The size is for one component, so multiply it by the component count when laying out vertices:
// three floats and four unsigned bytes take 12 + 4 = 16 bytes.
int ko_attribute_client_type_size(ko_attribute_client_type type);

// Textures.
void ko_set_active_texture_unit(int unit);
unsigned ko_create_texture();
void ko_delete_texture(unsigned texture);
// The texture is bound to the active unit, so select the unit first. In GL the first bind also
// fixes whether the object is a 2D or a cube map texture, and it cannot serve as the other later.
void ko_bind_texture(ko_texture_bind_target target, unsigned texture);
// Each mip level halves the size, rounding down and stopping at 1: a width of 20 goes 20, 10, 5,
// 2, 1. GL does not treat the chain as complete if a level breaks this sequence.
void ko_set_texture_image_2d(ko_texture_copy_target target, int level, ko_texture_format format, int width,
                             int height, ko_texture_type type, const void *pixels);
// Changes part of a level that already has storage, and the region must fit inside it. The format
// comes after the size here, but before it in ko_set_texture_image_2d.
void ko_set_texture_sub_image_2d(ko_texture_copy_target target, int level, int xoffset, int yoffset, int width,
                                 int height, ko_texture_format format, ko_texture_type type, const void *pixels);
// Copies from the bound framebuffer and gives the level new storage. ko_copy_texture_sub_image_2d
// writes into existing storage instead, which suits repeated copies of one size.
void ko_copy_texture_image_2d(ko_texture_copy_target target, int level, ko_texture_format format, int x, int y,
                              int width, int height);
void ko_copy_texture_sub_image_2d(ko_texture_copy_target target, int level, int xoffset, int yoffset, int x, int y,
                                  int width, int height);
// Builds the smaller levels from the base level, so call it again after the base image changes. A
// cube map needs its six faces filled at equal sizes first.
void ko_generate_mipmap(ko_texture_bind_target target);
// The setting belongs to the bound texture, not to the unit. GL starts a texture with a mipmap
// filter, so one that has only its base level needs this call before it can be sampled.
void ko_set_texture_min_filter(ko_texture_bind_target target, ko_texture_min_filter filter);
void ko_set_texture_mag_filter(ko_texture_bind_target target, ko_texture_mag_filter filter);
// S runs along the width and t along the height. OpenGL ES 2.0 needs clamp to edge on both for
// sizes that are not powers of two.
void ko_set_texture_wrap(ko_texture_bind_target target, ko_texture_wrap s, ko_texture_wrap t);
int ko_compute_pixel_size(ko_texture_format format, ko_texture_type type);

// Renderbuffers, framebuffers and read-back. Framebuffer 0 is the window's own.
unsigned ko_create_renderbuffer();
void ko_delete_renderbuffer(unsigned renderbuffer);
void ko_bind_renderbuffer(unsigned renderbuffer);
// Acts on the bound renderbuffer and discards its contents. Neither side may exceed
// ko_max_renderbuffer_size.
void ko_set_renderbuffer_storage(ko_renderbuffer_format format, int width, int height);
unsigned ko_create_framebuffer();
void ko_delete_framebuffer(unsigned framebuffer);
void ko_bind_framebuffer(unsigned framebuffer);
// Reports on the bound framebuffer. Check again after changing attachments, because GL refuses to
// draw into an incomplete one.
ko_framebuffer_status ko_check_framebuffer_status();
// Attaches to the bound framebuffer, which must be one made by ko_create_framebuffer, since GL
// does not allow changing the attachments of framebuffer 0 this way.
void ko_set_framebuffer_renderbuffer(ko_framebuffer_attachment attachment, unsigned renderbuffer);
// There is no mip level parameter although the GL entry point takes one, so callers cannot choose
// a level. A cube map is attached one face at a time through the target.
void ko_set_framebuffer_texture2d(ko_framebuffer_attachment attachment, ko_texture_copy_target target,
                                  unsigned texture);
// No buffer length is passed, so the caller must provide room for the whole rectangle. GL returns
// the bottom row first, so an image stored from the top down has to be flipped.
void ko_read_pixels(int x, int y, int width, int height, void *pixels);

// Drawing.
void ko_draw_arrays(ko_draw_mode mode, int first, int count);
// The count is in indices but the offset is in bytes into the bound element buffer. Skipping six
// 16-bit indices takes an offset of 12.
void ko_draw_elements(ko_draw_mode mode, int count, ko_element_index_type type, int offset);

// The GL entry points the implementation calls, loaded by name. The desktop host
// loads them through SDL once the first window exists; tests fill the table with a
// recording fake.
#if defined(_WIN32)
#define KO_GLAPI __stdcall
#else
#define KO_GLAPI
#endif

// X(result, name, parameters): the table member is the GL name without "gl".
#define KO_GL_ENTRY_POINTS(X)                                                                                     \
    X(void, ActiveTexture, (unsigned texture))                                                                     \
    X(void, AttachShader, (unsigned program, unsigned shader))                                                     \
    X(void, BindAttribLocation, (unsigned program, unsigned index, const char *name))                              \
    X(void, BindBuffer, (unsigned target, unsigned buffer))                                                        \
    X(void, BindFramebuffer, (unsigned target, unsigned framebuffer))                                              \
    X(void, BindRenderbuffer, (unsigned target, unsigned renderbuffer))                                            \
    X(void, BindTexture, (unsigned target, unsigned texture))                                                      \
    X(void, BlendColor, (float r, float g, float b, float a))                                                      \
    X(void, BlendEquation, (unsigned mode))                                                                        \
    X(void, BlendEquationSeparate, (unsigned rgb, unsigned alpha))                                                 \
    X(void, BlendFunc, (unsigned src, unsigned dst))                                                               \
    X(void, BlendFuncSeparate, (unsigned src_rgb, unsigned dst_rgb, unsigned src_alpha, unsigned dst_alpha))       \
    X(void, BufferData, (unsigned target, ptrdiff_t size, const void *data, unsigned usage))                       \
    X(void, BufferSubData, (unsigned target, ptrdiff_t offset, ptrdiff_t size, const void *data))                  \
    X(unsigned, CheckFramebufferStatus, (unsigned target))                                                         \
    X(void, Clear, (unsigned mask))                                                                                \
    X(void, ClearColor, (float r, float g, float b, float a))                                                      \
    X(void, ClearDepthf, (float depth))                                                                            \
    X(void, ClearStencil, (int s))                                                                                 \
    X(void, ColorMask, (unsigned char r, unsigned char g, unsigned char b, unsigned char a))                       \
    X(void, CompileShader, (unsigned shader))                                                                      \
    X(void, CopyTexImage2D, (unsigned target, int level, unsigned format, int x, int y, int w, int h, int border)) \
    X(void, CopyTexSubImage2D, (unsigned target, int level, int xoff, int yoff, int x, int y, int w, int h))       \
    X(unsigned, CreateProgram, ())                                                                                 \
    X(unsigned, CreateShader, (unsigned type))                                                                     \
    X(void, CullFace, (unsigned mode))                                                                             \
    X(void, DeleteBuffers, (int n, const unsigned *buffers))                                                       \
    X(void, DeleteFramebuffers, (int n, const unsigned *framebuffers))                                             \
    X(void, DeleteProgram, (unsigned program))                                                                     \
    X(void, DeleteRenderbuffers, (int n, const unsigned *renderbuffers))                                           \
    X(void, DeleteShader, (unsigned shader))                                                                       \
    X(void, DeleteTextures, (int n, const unsigned *textures))                                                     \
    X(void, DepthFunc, (unsigned func))                                                                            \
    X(void, DepthMask, (unsigned char flag))                                                                       \
    X(void, DepthRangef, (float n, float f))                                                                       \
    X(void, DetachShader, (unsigned program, unsigned shader))                                                     \
    X(void, Disable, (unsigned cap))                                                                               \
    X(void, DisableVertexAttribArray, (unsigned index))                                                            \
    X(void, DrawArrays, (unsigned mode, int first, int count))                                                     \
    X(void, DrawElements, (unsigned mode, int count, unsigned type, const void *indices))                          \
    X(void, Enable, (unsigned cap))                                                                                \
    X(void, EnableVertexAttribArray, (unsigned index))                                                             \
    X(void, Finish, ())                                                                                            \
    X(void, Flush, ())                                                                                             \
    X(void, FramebufferRenderbuffer, (unsigned target, unsigned attachment, unsigned rbtarget, unsigned rb))       \
    X(void, FramebufferTexture2D, (unsigned target, unsigned attachment, unsigned textarget, unsigned tex, int lv)) \
    X(void, FrontFace, (unsigned mode))                                                                            \
    X(void, GenBuffers, (int n, unsigned *buffers))                                                                \
    X(void, GenFramebuffers, (int n, unsigned *framebuffers))                                                      \
    X(void, GenRenderbuffers, (int n, unsigned *renderbuffers))                                                    \
    X(void, GenTextures, (int n, unsigned *textures))                                                              \
    X(void, GenerateMipmap, (unsigned target))                                                                     \
    X(void, GetActiveAttrib,                                                                                       \
      (unsigned program, unsigned index, int bufsize, int *length, int *size, unsigned *type, char *name))         \
    X(void, GetActiveUniform,                                                                                      \
      (unsigned program, unsigned index, int bufsize, int *length, int *size, unsigned *type, char *name))         \
    X(int, GetAttribLocation, (unsigned program, const char *name))                                                \
    X(unsigned, GetError, ())                                                                                      \
    X(const unsigned char *, GetString, (unsigned name))                                                           \
    X(void, GetIntegerv, (unsigned pname, int *data))                                                              \
    X(void, GetProgramInfoLog, (unsigned program, int bufsize, int *length, char *log))                            \
    X(void, GetProgramiv, (unsigned program, unsigned pname, int *params))                                         \
    X(void, GetShaderInfoLog, (unsigned shader, int bufsize, int *length, char *log))                              \
    X(void, GetShaderiv, (unsigned shader, unsigned pname, int *params))                                           \
    X(int, GetUniformLocation, (unsigned program, const char *name))                                               \
    X(void, Hint, (unsigned target, unsigned mode))                                                                \
    X(void, LineWidth, (float width))                                                                              \
    X(void, LinkProgram, (unsigned program))                                                                       \
    X(void, PixelStorei, (unsigned pname, int param))                                                              \
    X(void, PolygonOffset, (float factor, float units))                                                            \
    X(void, ReadPixels, (int x, int y, int w, int h, unsigned format, unsigned type, void *pixels))                \
    X(void, RenderbufferStorage, (unsigned target, unsigned format, int w, int h))                                 \
    X(void, SampleCoverage, (float value, unsigned char invert))                                                   \
    X(void, Scissor, (int x, int y, int w, int h))                                                                 \
    X(void, ShaderSource, (unsigned shader, int count, const char *const *strings, const int *lengths))            \
    X(void, StencilFuncSeparate, (unsigned face, unsigned func, int ref, unsigned mask))                           \
    X(void, StencilMask, (unsigned mask))                                                                          \
    X(void, StencilOpSeparate, (unsigned face, unsigned sfail, unsigned dpfail, unsigned dppass))                  \
    X(void, TexImage2D,                                                                                            \
      (unsigned target, int level, int ifmt, int w, int h, int border, unsigned fmt, unsigned type, const void *p)) \
    X(void, TexParameteri, (unsigned target, unsigned pname, int param))                                           \
    X(void, TexSubImage2D,                                                                                         \
      (unsigned target, int level, int xoff, int yoff, int w, int h, unsigned fmt, unsigned type, const void *p))  \
    X(void, Uniform1fv, (int loc, int count, const float *v))                                                      \
    X(void, Uniform1iv, (int loc, int count, const int *v))                                                        \
    X(void, Uniform2fv, (int loc, int count, const float *v))                                                      \
    X(void, Uniform2iv, (int loc, int count, const int *v))                                                        \
    X(void, Uniform3fv, (int loc, int count, const float *v))                                                      \
    X(void, Uniform3iv, (int loc, int count, const int *v))                                                        \
    X(void, Uniform4fv, (int loc, int count, const float *v))                                                      \
    X(void, Uniform4iv, (int loc, int count, const int *v))                                                        \
    X(void, UniformMatrix2fv, (int loc, int count, unsigned char transpose, const float *v))                       \
    X(void, UniformMatrix3fv, (int loc, int count, unsigned char transpose, const float *v))                       \
    X(void, UniformMatrix4fv, (int loc, int count, unsigned char transpose, const float *v))                       \
    X(void, UseProgram, (unsigned program))                                                                        \
    X(void, ValidateProgram, (unsigned program))                                                                   \
    X(void, VertexAttrib1f, (unsigned index, float x))                                                             \
    X(void, VertexAttrib2fv, (unsigned index, const float *v))                                                     \
    X(void, VertexAttrib3fv, (unsigned index, const float *v))                                                     \
    X(void, VertexAttrib4fv, (unsigned index, const float *v))                                                     \
    X(void, VertexAttribPointer,                                                                                   \
      (unsigned index, int size, unsigned type, unsigned char normalized, int stride, const void *pointer))        \
    X(void, Viewport, (int x, int y, int w, int h))

// One function pointer per list entry: X(void, Enable, (unsigned cap)) becomes the member void
// (KO_GLAPI *Enable)(unsigned cap). Adding an entry to the list adds the member, with no second
// declaration to keep in step.
struct ko_gl_api {
// The calling convention is part of the pointer type. On 32-bit Windows GL functions clean up
// their own arguments, and calling them under the default convention would corrupt the stack.
#define KO_GL_MEMBER(result, name, params) result(KO_GLAPI *name) params;
    KO_GL_ENTRY_POINTS(KO_GL_MEMBER)
#undef KO_GL_MEMBER
};

// One table serves the whole program, so replacing a member redirects later calls made through it.
// It must be filled before an operation that calls the GL.
extern ko_gl_api ko_gl;

// Fills ko_gl through the given lookup ("glEnable", ...). Desktop GL 2.1 drivers may
// lack glDepthRangef and glClearDepthf; the double-precision forms stand in. Returns
// false (and logs each missing name) when an entry point cannot be found.
typedef void *(*ko_gl_proc_lookup)(const char *name);
// Lookup names carry the prefix the members drop, so DepthFunc is looked up as "glDepthFunc". On
// Windows the lookup needs a current context. Some platforms return a non-null address for
// functions the driver lacks, so a found name alone does not prove support.
bool ko_load_gl_entry_points(ko_gl_proc_lookup lookup);

// Tests collect the lines written through ko_log_gl and the call log; null stops
// collecting.
void ko_set_gl_log_recorder(std::vector<std::string> *lines);
