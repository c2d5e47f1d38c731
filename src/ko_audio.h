// The audio side the hosts talk to: the per-frame sync of the script-side graph, the
// rendering of one device block into a planar bus, and the conversions between the
// planar bus layout and the interleaved layout of audio devices.
#pragma once
#include "ko_lua.h"

// A block of planar float samples: channel c starts at buffer + c * num_samples.
struct ko_audio_bus {
    int num_channels;  // at most 2
    int num_samples;   // frames per channel
    float *channel_data[2];
    float *buffer;
    bool pooled;

    // Lays a bus over the caller's zeroed memory; the bus owns nothing.
    ko_audio_bus(int num_channels_, int num_samples_, float *data)
        : num_channels(num_channels_), num_samples(num_samples_), buffer(data), pooled(false) {
        channel_data[0] = data;
        channel_data[1] = num_channels_ > 1 ? data + num_samples_ : nullptr;
    }
    ko_audio_bus(const ko_audio_bus &) = delete;
    ko_audio_bus &operator=(const ko_audio_bus &) = delete;
};

// Script thread, under the host's audio lock, once per frame.
void ko_sync_audio_graph(lua_State *L);
// Audio thread, under the host's audio lock, on a zeroed bus.
void ko_fill_audio_bus(ko_audio_bus *bus);

// dest[k * num_channels + c] = src[c * num_samples + sample_offset + k] for k < count.
void ko_interleave_audio(float *dest, const float *src, int num_channels, int num_samples, int sample_offset,
                         int count);
// dest[c * num_samples + k] = src[k * num_channels + c].
void ko_uninterleave_audio(float *dest, const float *src, int num_channels, int num_samples);
