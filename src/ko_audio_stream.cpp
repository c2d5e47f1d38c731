// The Ogg Vorbis stream node: keeps the encoded file in a byte buffer and decodes it
// on the audio thread, one block at a time.
#include <cstdlib>
#include <cstring>

#include "ko_audio_nodes.h"
#include "ko_buffer.h"
#include "ko_config.h"
#include "ko_host.h"
#include "ko_logging.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

bool ko_pull_vorbis_frames(stb_vorbis *decoder, bool loop, ko_audio_bus *bus) {
    int C = bus->num_channels, B = bus->num_samples;
    int filled = 0;
    bool rewound = false;
    while (filled < B) {
        float *cursors[2] = {bus->channel_data[0] + filled, C > 1 ? bus->channel_data[1] + filled : nullptr};
        int n = stb_vorbis_get_samples_float(decoder, C, cursors, B - filled);
        if (n > 0) {
            filled += n;
            rewound = false;
            continue;
        }
        // A rewind that yields nothing (a file of headers only) would spin forever.
        if (!loop || rewound || !stb_vorbis_seek_start(decoder)) return true;
        rewound = true;
    }
    return false;
}

void ko_audio_stream_node::sync_params() {
    playback_speed.current = playback_speed.pending;
    done_synced = done;
}

void ko_audio_stream_node::render_audio(ko_audio_context *, ko_audio_bus *bus) {
    if (done) return;
    // Freed bytes end the stream; the decoder would read them.
    if (!decoder || !buffer->data) {
        done = true;
        return;
    }
    ko_audio_bus P(bus);
    if (!P.buffer || P.num_channels < 1) return;
    if (ko_pull_vorbis_frames(decoder, loop, &P)) done = true;
    for (int c = num_channels; c < P.num_channels; c++)
        if (c > 0) memcpy(P.channel_data[c], P.channel_data[c - 1], (size_t)P.num_samples * sizeof(float));
    ko_add_audio_bus(bus, &P);
}

void ko_audio_stream_node::post_render(ko_audio_context *, int) { playback_speed.last = playback_speed.current; }

// ---- Lua glue ----

int ko_audio_l_stream(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_buffer *b = ko_check_buffer(L, 1);
    bool loop = nargs >= 2 && lua_toboolean(L, 2);
    float speed = nargs >= 3 ? ko_check_audio_number(L, 3, "playback_speed") : 1;
    void *memory = nullptr;
    stb_vorbis *v = b->data ? ko_open_vorbis(b->data, b->size, &memory) : nullptr;
    if (!v) return luaL_error(L, "buffer '%s' is not valid ogg vorbis data", b->origin);
    stb_vorbis_info info = stb_vorbis_get_info(v);
    ko_audio_stream_node *s = ko_new_object<ko_audio_stream_node>(L, KO_AUDIO_STREAM_NODE_MT);
    s->decoder = v;
    s->decoder_memory = memory;
    s->buffer = b;
    s->buffer_ref = s->ref(L, 1);
    b->audio_shared = true;
    s->num_channels = info.channels;
    s->sample_rate = (int)info.sample_rate;
    s->loop = loop;
    s->playback_speed.init(speed);
    if (s->sample_rate != ko_conf_audio_sample_rate)
        ko_log(L, 0, false, "WARNING: buffer '%s' has sample rate of %dHz, but will play at %dHz", b->origin,
               s->sample_rate, ko_conf_audio_sample_rate);
    s->rate_ratio = (float)s->sample_rate / (float)ko_conf_audio_sample_rate;
    return 1;
}

static int stream_gc(lua_State *L) {
    // Reachable as a field: it checks what it is given, and a second run finds no decoder.
    // Called by a script, the stream may be playing: the audio thread reads the decoder
    // under the lock, so it is closed under the lock.
    ko_audio_stream_node *s = (ko_audio_stream_node *)ko_check_metatable_id(L, KO_AUDIO_STREAM_NODE_MT, 1);
    ko_lock_audio();
    stb_vorbis *decoder = s->decoder;
    void *memory = s->decoder_memory;
    s->decoder = nullptr;
    s->decoder_memory = nullptr;
    ko_unlock_audio();
    if (decoder) stb_vorbis_close(decoder);
    free(memory);
    return 0;
}

static int get_playback_speed(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_audio_stream_node *)obj)->playback_speed.pending);
    return 1;
}
static int set_playback_speed(lua_State *L, void *obj) {
    ((ko_audio_stream_node *)obj)->playback_speed.pending = ko_check_audio_number(L, 3, "playback_speed");
    return 0;
}

void ko_register_stream_metatable(lua_State *L) {
    static const ko_property speed_prop = {get_playback_speed, set_playback_speed};
    ko_new_audio_node_metatable(L);
    lua_pushcfunction(L, stream_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_property(L, "playback_speed", &speed_prop);
    ko_register_metatable(L, "audio_stream", KO_AUDIO_STREAM_NODE_MT, KO_AUDIO_NODE_MT);
}
