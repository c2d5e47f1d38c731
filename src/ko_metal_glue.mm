// NOT COMPILED ON LINUX. The seams of ko_metal.cpp over Metal, QuartzCore, AppKit (or
// the iOS host's view) and glsl-optimizer, for the Apple builds only; the Linux build
// never compiles .mm files and links recording fakes of both seams instead
// (tests/metal). Objects cross the seam as integer ids: a table here holds each
// Objective-C object with one retain per reference the module holds.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>
#import <QuartzCore/CAMetalLayer.h>
#include <TargetConditionals.h>
#if TARGET_OS_IPHONE
#import <UIKit/UIKit.h>
#else
#import <AppKit/AppKit.h>
#endif

#include <cstdlib>
#include <cstring>
#include <vector>

#include "glsl_optimizer.h"
#include "ko_config.h"
#include "ko_metal.h"

#if TARGET_OS_IPHONE
// The iOS host's view (its layer is a CAMetalLayer); set before ko_init_gl.
extern void *ko_metal_ios_view;
#endif

// ---------------------------------------------------------------------------------
// The id table: entry id - 1 holds the object and the count of references the module
// holds on it; a freed entry is reused.

struct glue_entry {
    id object;
    int refs;
    ko_mtl_id texture;  // a drawable's texture entry, released with the drawable
};
static std::vector<glue_entry> entries;
static std::vector<ko_mtl_id> free_ids;

static ko_mtl_id put(id object) {
    if (!object) return 0;
    glue_entry e = {object, 1, 0};
    if (!free_ids.empty()) {
        ko_mtl_id h = free_ids.back();
        free_ids.pop_back();
        entries[h - 1] = e;
        return h;
    }
    entries.push_back(e);
    return (ko_mtl_id)entries.size();
}

static id get(ko_mtl_id h) { return h && h <= entries.size() ? entries[h - 1].object : nil; }

static void glue_retain(ko_mtl_id h) {
    if (h && h <= entries.size() && entries[h - 1].object) entries[h - 1].refs++;
}

static void glue_release(ko_mtl_id h) {
    if (!h || h > entries.size() || !entries[h - 1].object) return;
    if (--entries[h - 1].refs > 0) return;
    ko_mtl_id texture = entries[h - 1].texture;
    entries[h - 1].object = nil;  // ARC drops the table's strong reference
    entries[h - 1].texture = 0;
    free_ids.push_back(h);
    glue_release(texture);
}

static char *copy_text(NSString *s) {
    const char *u = s ? [s UTF8String] : "unknown error";
    return strdup(u ? u : "unknown error");
}

// ---------------------------------------------------------------------------------
// Device, view and frame

static id<MTLDevice> device;
static CAMetalLayer *layer;
#if !TARGET_OS_IPHONE
@interface MetalView : NSView
- (instancetype)initWithFrame:(NSRect)frame scale:(double)scale;
@end

@implementation MetalView
+ (Class)layerClass {
    return NSClassFromString(@"CAMetalLayer");
}
- (BOOL)wantsUpdateLayer {
    return YES;
}
- (CALayer *)makeBackingLayer {
    return [[self.class layerClass] layer];
}
- (instancetype)initWithFrame:(NSRect)frame scale:(double)scale {
    self = [super initWithFrame:frame];
    if (self) {
        self.wantsLayer = YES;
        self.autoresizingMask = 18;  // flexible width and height
        self.layer.contentsScale = scale;
    }
    return self;
}
- (void)resizeWithOldSuperviewSize:(NSSize)old {
    [super resizeWithOldSuperviewSize:old];
    NSRect b = self.bounds;
    ko_metal_window_swidth = (int32_t)b.size.width;
    ko_metal_window_sheight = (int32_t)b.size.height;
    float scale = (float)self.layer.contentsScale;
    ko_metal_window_pwidth = (int32_t)((float)ko_metal_window_swidth * scale);
    ko_metal_window_pheight = (int32_t)((float)ko_metal_window_sheight * scale);
}
@end

static MetalView *view;
#endif

static ko_mtl_id create_system_default_device() {
    device = MTLCreateSystemDefaultDevice();
    return put(device);
}

static bool supports_texture_sample_count(int count) { return [device supportsTextureSampleCount:count]; }

static bool create_view(bool highdpi, bool display_sync) {
#if TARGET_OS_IPHONE
    UIView *v = (__bridge UIView *)ko_metal_ios_view;
    if (!v) return false;
    layer = (CAMetalLayer *)v.layer;
#else
    NSWindow *window = (__bridge NSWindow *)ko_metal_window;
    if (!window) return false;
    NSView *content = window.contentView;
    double scale = 1.0;
    if (highdpi && [window.screen respondsToSelector:@selector(backingScaleFactor)])
        scale = window.screen.backingScaleFactor;
    NSRect frame = content ? content.frame : NSMakeRect(0, 0, 0, 0);
    view = [[MetalView alloc] initWithFrame:frame scale:scale];
    if (!view) return false;
    [content addSubview:view];
    layer = (CAMetalLayer *)view.layer;
    layer.displaySyncEnabled = display_sync;
#endif
    layer.device = device;
    layer.allowsNextDrawableTimeout = NO;
    return layer != nil;
}

static void drawable_size(int *width, int *height, double *contents_scale) {
    CGSize s = layer.drawableSize;
    *width = (int)s.width;
    *height = (int)s.height;
    *contents_scale = layer.contentsScale;
}

static void set_drawable_size(int width, int height) { layer.drawableSize = CGSizeMake(width, height); }

static ko_mtl_id next_drawable() { return put([layer nextDrawable]); }

// The module does not retain the drawable's texture: its entry lives as long as the
// drawable's.
static ko_mtl_id drawable_texture(ko_mtl_id drawable) {
    id<CAMetalDrawable> d = get(drawable);
    if (!d) return 0;
    if (!entries[drawable - 1].texture) entries[drawable - 1].texture = put(d.texture);
    return entries[drawable - 1].texture;
}

static ko_mtl_id new_command_queue() { return put([device newCommandQueue]); }
static ko_mtl_id command_buffer(ko_mtl_id queue) { return put([(id<MTLCommandQueue>)get(queue) commandBuffer]); }
static void present_drawable(ko_mtl_id cb, ko_mtl_id drawable) {
    [(id<MTLCommandBuffer>)get(cb) presentDrawable:(id<CAMetalDrawable>)get(drawable)];
}
static void commit(ko_mtl_id cb) { [(id<MTLCommandBuffer>)get(cb) commit]; }
static void wait_until_completed(ko_mtl_id cb) { [(id<MTLCommandBuffer>)get(cb) waitUntilCompleted]; }

// What a pass was made with: the clear rectangle's pipeline must match it.
struct pass_formats {
    MTLPixelFormat color, depth, stencil;
    NSUInteger samples;
};
static pass_formats current_pass;

static ko_mtl_id render_command_encoder(ko_mtl_id cb, const ko_mtl_pass_desc *p) {
    MTLRenderPassDescriptor *d = [MTLRenderPassDescriptor renderPassDescriptor];
    if (!d) return 0;
    MTLRenderPassColorAttachmentDescriptor *c = d.colorAttachments[0];
    c.texture = get(p->color.texture);
    if (p->color.resolve_texture) c.resolveTexture = get(p->color.resolve_texture);
    c.loadAction = (MTLLoadAction)p->color.load_action;
    c.storeAction = (MTLStoreAction)p->color.store_action;
    c.clearColor = MTLClearColorMake(p->clear_color[0], p->clear_color[1], p->clear_color[2], p->clear_color[3]);
    current_pass.color = c.texture.pixelFormat;
    current_pass.samples = c.texture.sampleCount;
    current_pass.depth = current_pass.stencil = MTLPixelFormatInvalid;
    if (p->depth.texture) {
        d.depthAttachment.texture = get(p->depth.texture);
        d.depthAttachment.loadAction = (MTLLoadAction)p->depth.load_action;
        d.depthAttachment.storeAction = (MTLStoreAction)p->depth.store_action;
        current_pass.depth = d.depthAttachment.texture.pixelFormat;
    }
    if (p->stencil.texture) {
        d.stencilAttachment.texture = get(p->stencil.texture);
        d.stencilAttachment.loadAction = (MTLLoadAction)p->stencil.load_action;
        d.stencilAttachment.storeAction = (MTLStoreAction)p->stencil.store_action;
        d.stencilAttachment.clearStencil = (uint32_t)p->clear_stencil;
        current_pass.stencil = d.stencilAttachment.texture.pixelFormat;
    }
    id<MTLRenderCommandEncoder> e = [(id<MTLCommandBuffer>)get(cb) renderCommandEncoderWithDescriptor:d];
    // Encoders are not counted by the module: the table holds this one until it ends.
    return put(e);
}

static void end_encoding(ko_mtl_id encoder) {
    [(id<MTLRenderCommandEncoder>)get(encoder) endEncoding];
    glue_release(encoder);
}

static id<MTLRenderCommandEncoder> enc(ko_mtl_id e) { return (id<MTLRenderCommandEncoder>)get(e); }

static void set_viewport(ko_mtl_id e, double x, double y, double w, double h, double zn, double zf) {
    MTLViewport v = {x, y, w, h, zn, zf};
    [enc(e) setViewport:v];
}

// The clear rectangle: a triangle over the whole viewport in the colour given.
static const char *clear_rect_source =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "vertex float4 clear_rect_vertex(uint vid [[vertex_id]]) {\n"
    "    float2 p = float2((vid << 1) & 2, vid & 2);\n"
    "    return float4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n"
    "fragment float4 clear_rect_fragment(constant float4 &color [[buffer(0)]]) { return color; }\n";

struct clear_rect_pipeline {
    pass_formats formats;
    id<MTLRenderPipelineState> state;
};
static std::vector<clear_rect_pipeline> clear_rect_pipelines;
static id<MTLLibrary> clear_rect_library;
static id<MTLDepthStencilState> clear_rect_depth_stencil;

static void draw_clear_rect(ko_mtl_id e, double x, double y, double w, double h, const double rgba[4]) {
    id<MTLRenderPipelineState> state = nil;
    for (const clear_rect_pipeline &p : clear_rect_pipelines)
        if (memcmp(&p.formats, &current_pass, sizeof(current_pass)) == 0) state = p.state;
    if (!state) {
        NSError *error = nil;
        if (!clear_rect_library)
            clear_rect_library = [device newLibraryWithSource:[NSString stringWithUTF8String:clear_rect_source]
                                                      options:nil
                                                        error:&error];
        MTLRenderPipelineDescriptor *d = [MTLRenderPipelineDescriptor new];
        d.vertexFunction = [clear_rect_library newFunctionWithName:@"clear_rect_vertex"];
        d.fragmentFunction = [clear_rect_library newFunctionWithName:@"clear_rect_fragment"];
        d.sampleCount = current_pass.samples;
        d.colorAttachments[0].pixelFormat = current_pass.color;
        d.depthAttachmentPixelFormat = current_pass.depth;
        d.stencilAttachmentPixelFormat = current_pass.stencil;
        state = [device newRenderPipelineStateWithDescriptor:d error:&error];
        if (!state) return;
        clear_rect_pipelines.push_back({current_pass, state});
    }
    if (!clear_rect_depth_stencil) {
        MTLDepthStencilDescriptor *ds = [MTLDepthStencilDescriptor new];
        ds.depthCompareFunction = MTLCompareFunctionAlways;
        ds.depthWriteEnabled = NO;
        clear_rect_depth_stencil = [device newDepthStencilStateWithDescriptor:ds];
    }
    float color[4] = {(float)rgba[0], (float)rgba[1], (float)rgba[2], (float)rgba[3]};
    set_viewport(e, x, y, w, h, 0, 1);
    [enc(e) setRenderPipelineState:state];
    if (current_pass.depth != MTLPixelFormatInvalid || current_pass.stencil != MTLPixelFormatInvalid)
        [enc(e) setDepthStencilState:clear_rect_depth_stencil];
    [enc(e) setCullMode:MTLCullModeNone];
    [enc(e) setFragmentBytes:color length:sizeof(color) atIndex:0];
    [enc(e) drawPrimitives:MTLPrimitiveTypeTriangle vertexStart:0 vertexCount:3];
}

static void set_render_pipeline_state(ko_mtl_id e, ko_mtl_id s) { [enc(e) setRenderPipelineState:get(s)]; }
static void set_depth_stencil_state(ko_mtl_id e, ko_mtl_id s) { [enc(e) setDepthStencilState:get(s)]; }
static void set_front_facing_winding(ko_mtl_id e, int w) { [enc(e) setFrontFacingWinding:(MTLWinding)w]; }
static void set_cull_mode(ko_mtl_id e, int m) { [enc(e) setCullMode:(MTLCullMode)m]; }
static void set_stencil_reference_value(ko_mtl_id e, uint32_t v) { [enc(e) setStencilReferenceValue:v]; }
static void set_vertex_bytes(ko_mtl_id e, const void *b, size_t n, int i) {
    [enc(e) setVertexBytes:b length:n atIndex:i];
}
static void set_fragment_bytes(ko_mtl_id e, const void *b, size_t n, int i) {
    [enc(e) setFragmentBytes:b length:n atIndex:i];
}
static void set_vertex_texture(ko_mtl_id e, ko_mtl_id t, int i) { [enc(e) setVertexTexture:get(t) atIndex:i]; }
static void set_vertex_sampler_state(ko_mtl_id e, ko_mtl_id s, int i) {
    [enc(e) setVertexSamplerState:get(s) atIndex:i];
}
static void set_fragment_texture(ko_mtl_id e, ko_mtl_id t, int i) { [enc(e) setFragmentTexture:get(t) atIndex:i]; }
static void set_fragment_sampler_state(ko_mtl_id e, ko_mtl_id s, int i) {
    [enc(e) setFragmentSamplerState:get(s) atIndex:i];
}
static void set_vertex_buffer(ko_mtl_id e, ko_mtl_id b, size_t offset, int i) {
    [enc(e) setVertexBuffer:get(b) offset:offset atIndex:i];
}
static void draw_primitives(ko_mtl_id e, int p, int start, int count) {
    [enc(e) drawPrimitives:(MTLPrimitiveType)p vertexStart:start vertexCount:count];
}
static void draw_indexed_primitives(ko_mtl_id e, int p, int count, int type, ko_mtl_id b, size_t offset) {
    [enc(e) drawIndexedPrimitives:(MTLPrimitiveType)p
                       indexCount:count
                        indexType:(MTLIndexType)type
                      indexBuffer:get(b)
                indexBufferOffset:offset];
}

// ---------------------------------------------------------------------------------
// Resources

static ko_mtl_id new_buffer_with_bytes(const void *bytes, size_t length) {
    return put([device newBufferWithBytes:bytes length:length options:0]);
}
static void *buffer_contents(ko_mtl_id b) { return [(id<MTLBuffer>)get(b) contents]; }

static ko_mtl_id new_texture(const ko_mtl_texture_desc *t) {
    MTLTextureDescriptor *d = [MTLTextureDescriptor texture2DDescriptorWithPixelFormat:(MTLPixelFormat)t->pixel_format
                                                                                 width:t->width
                                                                                height:t->height
                                                                             mipmapped:t->mipmapped];
    if (t->usage) d.usage = t->usage;
    if (t->storage != KO_MTL_STORAGE_DEFAULT) d.storageMode = (MTLStorageMode)t->storage;
    if (t->sample_count > 1) {
        d.sampleCount = t->sample_count;
        d.textureType = (MTLTextureType)t->texture_type;
    }
    return put([device newTextureWithDescriptor:d]);
}
static int texture_pixel_format(ko_mtl_id t) { return (int)[(id<MTLTexture>)get(t) pixelFormat]; }
static int texture_width(ko_mtl_id t) { return (int)[(id<MTLTexture>)get(t) width]; }
static int texture_height(ko_mtl_id t) { return (int)[(id<MTLTexture>)get(t) height]; }
static void replace_region(ko_mtl_id t, int x, int y, int w, int h, int level, const void *bytes, size_t bpr) {
    [(id<MTLTexture>)get(t) replaceRegion:MTLRegionMake2D(x, y, w, h) mipmapLevel:level withBytes:bytes bytesPerRow:bpr];
}
static void get_bytes(ko_mtl_id t, void *bytes, size_t bpr, int x, int y, int w, int h, int level) {
    [(id<MTLTexture>)get(t) getBytes:bytes bytesPerRow:bpr fromRegion:MTLRegionMake2D(x, y, w, h) mipmapLevel:level];
}
static void blit_copy_texture(ko_mtl_id cb, ko_mtl_id src, ko_mtl_id dst, int w, int h) {
    id<MTLBlitCommandEncoder> blit = [(id<MTLCommandBuffer>)get(cb) blitCommandEncoder];
    [blit copyFromTexture:get(src)
              sourceSlice:0
              sourceLevel:0
             sourceOrigin:MTLOriginMake(0, 0, 0)
               sourceSize:MTLSizeMake(w, h, 1)
                toTexture:get(dst)
         destinationSlice:0
         destinationLevel:0
        destinationOrigin:MTLOriginMake(0, 0, 0)];
    [blit endEncoding];
}
static ko_mtl_id new_sampler_state(const ko_mtl_sampler_desc *s) {
    MTLSamplerDescriptor *d = [MTLSamplerDescriptor new];
    d.minFilter = (MTLSamplerMinMagFilter)s->min_filter;
    d.magFilter = (MTLSamplerMinMagFilter)s->mag_filter;
    d.sAddressMode = (MTLSamplerAddressMode)s->s_address;
    d.tAddressMode = (MTLSamplerAddressMode)s->t_address;
    return put([device newSamplerStateWithDescriptor:d]);
}

static ko_mtl_id new_render_pipeline_state(const ko_mtl_pipeline_desc *p, char **error) {
    MTLRenderPipelineDescriptor *d = [MTLRenderPipelineDescriptor new];
    d.vertexFunction = get(p->vertex_function);
    d.fragmentFunction = get(p->fragment_function);
    d.sampleCount = p->sample_count;
    MTLRenderPipelineColorAttachmentDescriptor *c = d.colorAttachments[0];
    c.pixelFormat = (MTLPixelFormat)p->color_format;
    c.blendingEnabled = p->blending_enabled;
    c.rgbBlendOperation = (MTLBlendOperation)p->rgb_blend_op;
    c.alphaBlendOperation = (MTLBlendOperation)p->alpha_blend_op;
    c.sourceRGBBlendFactor = (MTLBlendFactor)p->source_rgb_factor;
    c.sourceAlphaBlendFactor = (MTLBlendFactor)p->source_alpha_factor;
    c.destinationRGBBlendFactor = (MTLBlendFactor)p->destination_rgb_factor;
    c.destinationAlphaBlendFactor = (MTLBlendFactor)p->destination_alpha_factor;
    d.depthAttachmentPixelFormat = (MTLPixelFormat)p->depth_format;
    d.stencilAttachmentPixelFormat = (MTLPixelFormat)p->stencil_format;
    MTLVertexDescriptor *v = [MTLVertexDescriptor vertexDescriptor];
    for (int k = 0; k < p->num_attributes; k++) {
        MTLVertexAttributeDescriptor *a = v.attributes[p->attributes[k].index];
        a.format = (MTLVertexFormat)p->attributes[k].format;
        a.offset = p->attributes[k].offset;
        a.bufferIndex = p->attributes[k].buffer_index;
        MTLVertexBufferLayoutDescriptor *l = v.layouts[p->layouts[k].index];
        l.stepFunction = (MTLVertexStepFunction)p->layouts[k].step_function;
        l.stepRate = p->layouts[k].step_rate;
        l.stride = p->layouts[k].stride;
    }
    d.vertexDescriptor = v;
    NSError *err = nil;
    id<MTLRenderPipelineState> state = [device newRenderPipelineStateWithDescriptor:d error:&err];
    if (!state) {
        *error = copy_text(err.localizedDescription);
        return 0;
    }
    return put(state);
}

static MTLStencilDescriptor *stencil(const ko_mtl_stencil_desc &s) {
    MTLStencilDescriptor *d = [MTLStencilDescriptor new];
    d.readMask = s.read_mask;
    d.writeMask = s.write_mask;
    d.stencilFailureOperation = (MTLStencilOperation)s.stencil_failure_op;
    d.depthFailureOperation = (MTLStencilOperation)s.depth_failure_op;
    d.depthStencilPassOperation = (MTLStencilOperation)s.depth_stencil_pass_op;
    d.stencilCompareFunction = (MTLCompareFunction)s.compare;
    return d;
}

static ko_mtl_id new_depth_stencil_state(const ko_mtl_depth_stencil_desc *s) {
    MTLDepthStencilDescriptor *d = [MTLDepthStencilDescriptor new];
    d.depthCompareFunction = (MTLCompareFunction)s->depth_compare;
    d.depthWriteEnabled = s->depth_write;
    d.frontFaceStencil = stencil(s->front);
    d.backFaceStencil = stencil(s->back);
    return put([device newDepthStencilStateWithDescriptor:d]);
}

static ko_mtl_id new_library_with_source(const char *source, char **error) {
    NSError *err = nil;
    id<MTLLibrary> lib = [device newLibraryWithSource:[NSString stringWithUTF8String:source] options:nil error:&err];
    if (!lib) {
        *error = copy_text(err.localizedDescription);
        return 0;
    }
    return put(lib);
}

static ko_mtl_id new_function_with_name(ko_mtl_id library, const char *name) {
    return put([(id<MTLLibrary>)get(library) newFunctionWithName:[NSString stringWithUTF8String:name]]);
}

static const ko_metal_device glue_device = {
    create_system_default_device, supports_texture_sample_count, create_view, drawable_size, set_drawable_size,
    next_drawable, drawable_texture, glue_retain, glue_release, new_command_queue, command_buffer,
    present_drawable, commit, wait_until_completed, render_command_encoder, end_encoding, set_viewport,
    draw_clear_rect, set_render_pipeline_state, set_depth_stencil_state, set_front_facing_winding, set_cull_mode,
    set_stencil_reference_value, set_vertex_bytes, set_fragment_bytes, set_vertex_texture, set_vertex_sampler_state,
    set_fragment_texture, set_fragment_sampler_state, set_vertex_buffer, draw_primitives, draw_indexed_primitives,
    new_buffer_with_bytes, buffer_contents, new_texture, texture_pixel_format, texture_width, texture_height,
    replace_region, get_bytes, blit_copy_texture, new_sampler_state, new_render_pipeline_state,
    new_depth_stencil_state, new_library_with_source, new_function_with_name,
};

const ko_metal_device *ko_metal_glue_device() { return &glue_device; }

// ---------------------------------------------------------------------------------
// The translator

static glslopt_ctx *glslopt_context;

// The translation keeps the kit's shader object for as long as the module holds it.
struct glue_translation : ko_mtl_translation {
    glslopt_shader *shader = nullptr;
};

static bool translator_initialize() {
    glslopt_context = glslopt_initialize(kGlslTargetMetal);
    return glslopt_context != nullptr;
}

static void translator_cleanup() {
    if (glslopt_context) glslopt_cleanup(glslopt_context);
    glslopt_context = nullptr;
}

static int basic_type(glslopt_basic_type t) {
    switch (t) {
        case kGlslTypeFloat: return KO_MTL_TYPE_FLOAT;
        case kGlslTypeInt: return KO_MTL_TYPE_INT;
        case kGlslTypeBool: return KO_MTL_TYPE_BOOL;
        case kGlslTypeTex2D: return KO_MTL_TYPE_TEX_2D;
        case kGlslTypeTex3D: return KO_MTL_TYPE_TEX_3D;
        case kGlslTypeTexCube: return KO_MTL_TYPE_TEX_CUBE;
        default: return KO_MTL_TYPE_OTHER;
    }
}

static int precision(glslopt_precision p) {
    return p == kGlslPrecHigh ? KO_MTL_PRECISION_HIGH : p == kGlslPrecMedium ? KO_MTL_PRECISION_MEDIUM
                                                                             : KO_MTL_PRECISION_LOW;
}

typedef void (*desc_getter)(glslopt_shader *, int, const char **, glslopt_basic_type *, glslopt_precision *, int *,
                            int *, int *, int *);

static void reflect(glslopt_shader *s, int count, desc_getter getter, std::vector<ko_mtl_shader_variable> &out) {
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        glslopt_basic_type type;
        glslopt_precision prec;
        int vec = 0, mat = 0, arr = 0, loc = 0;
        getter(s, i, &name, &type, &prec, &vec, &mat, &arr, &loc);
        ko_mtl_shader_variable v;
        v.name = name ? name : "";
        v.basic_type = basic_type(type);
        v.precision = precision(prec);
        v.vector_size = vec;
        v.matrix_size = mat;
        v.array_size = arr;
        v.location = loc;
        out.push_back(v);
    }
}

static ko_mtl_translation *translator_optimize(int stage, const char *source) {
    glue_translation *t = new glue_translation();
    t->shader = glslopt_optimize(glslopt_context, stage == 0 ? kGlslOptShaderVertex : kGlslOptShaderFragment,
                                 source, 0);
    t->ok = glslopt_get_status(t->shader);
    if (!t->ok) {
        const char *log = glslopt_get_log(t->shader);
        t->log = log ? log : "";
        return t;
    }
    t->output = glslopt_get_output(t->shader);
    t->uniform_total_size = glslopt_shader_get_uniform_total_size(t->shader);
    reflect(t->shader, glslopt_shader_get_uniform_count(t->shader), glslopt_shader_get_uniform_desc, t->uniforms);
    reflect(t->shader, glslopt_shader_get_texture_count(t->shader), glslopt_shader_get_texture_desc, t->textures);
    reflect(t->shader, glslopt_shader_get_input_count(t->shader), glslopt_shader_get_input_desc, t->inputs);
    return t;
}

static void translator_delete(ko_mtl_translation *translation) {
    glue_translation *t = static_cast<glue_translation *>(translation);
    if (t->shader) glslopt_shader_delete(t->shader);
    delete t;
}

static const ko_metal_translator glue_translator = {translator_initialize, translator_cleanup, translator_optimize,
                                                    translator_delete};

const ko_metal_translator *ko_metal_glue_translator() { return &glue_translator; }
