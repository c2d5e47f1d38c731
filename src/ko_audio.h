// The audio graph: nodes with a script-side and a live child list, the per-frame sync
// that brings the live side into line, the rendering of one device block into a
// planar bus, the bus pool, and the conversions between the planar bus layout and
// the interleaved layout of audio devices.
#pragma once
#include <cstdint>

#include "ko_lua.h"
#include "ko_lua_array.h"
#include "ko_userdata.h"

// A block of planar float samples: channel c starts at buffer + c * num_samples.
struct ko_audio_bus {
    int num_channels;  // at most 2
    int num_samples;   // frames per channel
    float *channel_data[2];
    float *buffer;  // null when a pool block could not be had: render nothing into it
    bool pooled;

    // Lays a bus over the caller's zeroed memory; the bus owns nothing.
    ko_audio_bus(int num_channels_, int num_samples_, float *data)
        : num_channels(num_channels_), num_samples(num_samples_), buffer(data), pooled(false) {
        set_channels();
    }
    // Takes a zeroed pool block of like's shape; released again by the destructor.
    explicit ko_audio_bus(const ko_audio_bus *like);
    ~ko_audio_bus();
    ko_audio_bus(const ko_audio_bus &) = delete;
    ko_audio_bus &operator=(const ko_audio_bus &) = delete;

    void set_channels() {
        channel_data[0] = buffer;
        channel_data[1] = buffer && num_channels > 1 ? buffer + num_samples : nullptr;
    }
};

// dest += src, over the channels and frames both have.
void ko_add_audio_bus(ko_audio_bus *dest, const ko_audio_bus *src);

// Blocks held by the pool and blocks in use, for tests.
int ko_audio_pool_blocks();
int ko_audio_pool_in_use();

struct ko_audio_node;

struct ko_audio_context {
    int sample_rate;
    int sync_id;
    int render_id;
    ko_audio_node *root;
};
extern ko_audio_context ko_audio_ctx;

// A value the script sets (pending), the sync publishes (current) and the audio thread
// has finished ramping to (last).
struct ko_audio_param {
    float pending, current, last;

    void init(float v) { pending = current = last = v; }
    // Frame k of a block ramps from last to current over the first n frames.
    float at(int k, int n) const {
        if (k >= n || last == current) return current;
        return last + (current - last) * (float)k / (float)n;
    }
};

// Live entry states.
enum {
    KO_AUDIO_CHILD_ADDED = 0,
    KO_AUDIO_CHILD_PLAYING = 1,
    KO_AUDIO_CHILD_REMOVED = 2,
    KO_AUDIO_CHILD_DONE = 3,
};

struct ko_audio_node_child {
    int32_t ref;  // slot of the parent's field table that keeps the child alive for this entry
    ko_audio_node *child;
    int32_t state;
};

// The most levels of child links below the root (the root's children are level 1).
// Rendering spends a few hundred bytes of the audio thread's stack and one pool block
// per level, so this keeps the deepest graph far inside the smallest audio thread
// stack of the hosts. Links that would make a graph deeper are refused; a graph made
// deeper from the top down anyway plays down to this level only.
#define KO_AUDIO_MAX_DEPTH 256

// Script-thread bits of ko_audio_node::flags.
#define KO_AUDIO_ALIAS_MARK 1
#define KO_AUDIO_CHILDREN_CHANGED 2
#define KO_AUDIO_PAUSED 4
#define KO_AUDIO_FINISHED_MARK 32  // set while `finished` asks the children

// Live pause states, kept in ko_audio_node::pause_state (under the audio lock only).
#define KO_AUDIO_PLAYING 0
#define KO_AUDIO_PAUSING 8
#define KO_AUDIO_PAUSED_LIVE 16
#define KO_AUDIO_RESUMING 24

struct ko_audio_node : ko_nonatomic_userdata {
    ko_lua_array<ko_audio_node_child> children;       // script side, by child address
    ko_lua_array<ko_audio_node_child> live_children;  // audio side, same order
    int32_t last_sync;
    int32_t last_render;
    int32_t flags;
    int32_t pause_state;
    int32_t recursion_limit;
    // Script thread: the longest chain of script-side links known below this node.
    int32_t height;
    // The level at which the last sync, and the last commit, reached this node.
    int32_t sync_depth;
    int32_t post_depth;
    // The `finished` query that last answered for this node, and its answer.
    int32_t finished_seq;
    bool finished_value;

    ko_audio_node()
        : children(this), live_children(this), last_sync(0), last_render(0), flags(0), pause_state(0),
          recursion_limit(0), height(0), sync_depth(0), post_depth(0), finished_seq(0), finished_value(false) {}
    // Script thread, under the audio lock: publish pending values.
    virtual void sync_params() {}
    // Audio thread: add this node's output to bus (never replace what is there). May
    // run more than once in a block; reads committed state only.
    virtual void render_audio(ko_audio_context *ctx, ko_audio_bus *bus);
    // Audio thread, once per block after the whole graph rendered: commit.
    virtual void post_render(ko_audio_context *ctx, int num_samples) {}
    // Script thread.
    virtual bool finished();

    void render_children(ko_audio_context *ctx, ko_audio_bus *bus);
};

// Script thread, under the host's audio lock, once per frame.
void ko_sync_audio_graph(lua_State *L);
// Audio thread, under the host's audio lock, on a zeroed bus.
void ko_fill_audio_bus(ko_audio_bus *bus);

// For native constructors: the node at stack index 1 (unless nil) becomes node's only
// script-side child. Raises the depth error when that would make a graph too deep.
void ko_set_audio_node_child(lua_State *L, ko_audio_node *node);
int ko_audio_node_index(lua_State *L);
// Pushes a new table with the node __index and __newindex, for a node metatable being built.
void ko_new_audio_node_metatable(lua_State *L);
// Reads argument idx as a number; NaN and infinities raise "<name> must be a finite number".
float ko_check_audio_number(lua_State *L, int idx, const char *name);

// Fade lengths and ramps over a block of num_samples frames (at most
// ko_conf_audio_interpolate_samples, so a fade stays inside a short block).
int ko_audio_fade_length(int num_samples);
void ko_fade_in_audio(ko_audio_bus *bus);
void ko_fade_out_audio(ko_audio_bus *bus);

// dest[k * num_channels + c] = src[c * num_samples + sample_offset + k] for k < count.
void ko_interleave_audio(float *dest, const float *src, int num_channels, int num_samples, int sample_offset,
                         int count);
// The same in 16 bits: sample * 32767 truncated, unclamped.
void ko_interleave_audio16(int16_t *dest, const float *src, int num_channels, int num_samples, int sample_offset,
                           int count);
// dest[c * num_samples + k] = src[k * num_channels + c].
void ko_uninterleave_audio(float *dest, const float *src, int num_channels, int num_samples);
