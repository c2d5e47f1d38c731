// The Ogg Vorbis stream node: keeps the encoded file in a byte buffer and decodes it
// on the audio thread, one block at a time.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ko_audio_nodes.h"
#include "ko_buffer.h"
#include "ko_config.h"
#include "ko_host.h"
#include "ko_logging.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

void ko_audio_stream_node::sync_params() {
    playback_speed.current = playback_speed.pending;
    done_synced = done;
}

// The next decoded frame into f (one value per channel of the piece), or false at the
// end of the stream.
static bool next_frame(ko_audio_stream_node *s, int C, float *f) {
    if (s->piece_used == s->piece_frames) {
        if (s->piece_end) return false;
        ko_audio_bus piece(C, KO_STREAM_PIECE, s->piece);
        memset(s->piece, 0, sizeof(s->piece));
        s->piece_frames = ko_pull_vorbis_frames(&s->decoder, s->decoder_memory, s->loop, &piece);
        s->piece_used = 0;
        s->piece_end = s->piece_frames < KO_STREAM_PIECE;
        if (s->piece_frames == 0) return false;
    }
    for (int c = 0; c < C; c++) f[c] = s->piece[c * KO_STREAM_PIECE + s->piece_used];
    s->piece_used++;
    return true;
}

// Fills P by linear interpolation between decoded frames, each output frame ratio
// stream frames on from the last, computed as loading computes it; false at the end.
static bool resample_frames(ko_audio_stream_node *s, double ratio, ko_audio_bus *P) {
    int C = P->num_channels, B = P->num_samples;
    float f[2];
    if (s->held_index < 0) {
        if (!next_frame(s, C, f)) return false;
        for (int c = 0; c < C; c++) s->held[c][1] = f[c];
        if (!next_frame(s, C, f)) return false;
        for (int c = 0; c < C; c++) s->held[c][0] = s->held[c][1], s->held[c][1] = f[c];
        s->held_index = 0;
    }
    double p = s->read_position;
    for (int k = 0; k < B; k++) {
        int64_t i = (int64_t)p;  // p >= 0: truncation is the floor
        while (s->held_index < i) {
            if (!next_frame(s, C, f)) return false;
            for (int c = 0; c < C; c++) s->held[c][0] = s->held[c][1], s->held[c][1] = f[c];
            s->held_index++;
        }
        double t = p - (double)i;
        for (int c = 0; c < C; c++) {
            float a = s->held[c][0], b = s->held[c][1];
            P->channel_data[c][k] = (float)(a + ((double)b - a) * t);
        }
        p += ratio;
        s->read_position = p;
    }
    return true;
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
    if (sample_rate == ko_conf_audio_sample_rate) {
        if (ko_pull_vorbis_frames(&decoder, decoder_memory, loop, &P) < P.num_samples) done = true;
    } else if (!resample_frames(this, (double)sample_rate / ko_conf_audio_sample_rate, &P)) {
        done = true;
    }
    // A decoder hands on whatever the file makes of its samples; the mix gets [-1, 1].
    for (int i = 0; i < P.num_channels * P.num_samples; i++) P.buffer[i] = fminf(fmaxf(P.buffer[i], -1.0f), 1.0f);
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
    if (int skipped = ko_vorbis_skipped_links(memory))
        ko_log(L, 0, true, "WARNING: buffer '%s' chains %d Ogg streams of other channels or sample rate, which are not played",
               b->origin, skipped);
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
