// The node kinds of the audio graph that process or play sound: gain and biquad
// filters, sample buffers with their tracks, and Ogg Vorbis streams.
#pragma once
#include <cstdint>

#include "ko_audio.h"

struct ko_buffer;
struct ko_buffer_view;
struct stb_vorbis;
struct kiss_fftr_state;

// ---- gain and filters ----

struct ko_gain_node : ko_audio_node {
    ko_audio_param value;

    ko_gain_node() { value.init(1); }
    void sync_params() override;
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
    void post_render(ko_audio_context *ctx, int num_samples) override;
};

struct ko_biquad_memory {
    double x1, x2, y1, y2;
};

struct ko_biquad_coefficients {
    double b0, b1, b2, a1, a2;
};

// Coefficients for cutoff (Hz) and resonance (dB) at the output rate sample_rate.
ko_biquad_coefficients ko_lowpass_coefficients(double cutoff, double resonance, int sample_rate);
ko_biquad_coefficients ko_highpass_coefficients(double cutoff, double resonance, int sample_rate);

struct ko_biquad_filter_node : ko_audio_node {
    ko_biquad_memory memory[2];
    ko_biquad_memory next_memory[2];
    ko_biquad_coefficients k;
    ko_audio_param cutoff;     // last: what k was computed from
    ko_audio_param resonance;  // the same

    ko_biquad_filter_node() : memory(), next_memory(), k() {
        cutoff.init(0);
        resonance.init(0);
    }
    virtual ko_biquad_coefficients coefficients(double f, double r) = 0;
    void set(double f, double r);  // all three slots, and the coefficients
    void sync_params() override;
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
    void post_render(ko_audio_context *ctx, int num_samples) override;
};

struct ko_lowpass_filter_node : ko_biquad_filter_node {
    ko_biquad_coefficients coefficients(double f, double r) override;
};

struct ko_highpass_filter_node : ko_biquad_filter_node {
    ko_biquad_coefficients coefficients(double f, double r) override;
};

int ko_audio_gain(lua_State *L);             // node:gain(value)
int ko_audio_lowpass_filter(lua_State *L);   // node:lowpass_filter(cutoff, resonance)
int ko_audio_highpass_filter(lua_State *L);  // node:highpass_filter(cutoff, resonance)
void ko_register_audio_filter_metatables(lua_State *L);

// ---- audio buffers and tracks ----

// Planar 32-bit floats in a byte buffer: channel c is floats c * F .. c * F + F - 1.
struct ko_audio_buffer : ko_nonatomic_userdata {
    int32_t num_channels;
    int32_t sample_rate;
    ko_buffer *buffer;
    int32_t buffer_ref;

    ko_audio_buffer() : num_channels(1), sample_rate(1), buffer(nullptr), buffer_ref(LUA_NOREF) {}
    int frames() const;  // F
};

struct ko_audio_track_node : ko_audio_node {
    ko_audio_buffer *buffer;
    int32_t buffer_ref;
    float rate_ratio;
    ko_audio_param playback_speed;
    ko_audio_param volume;
    bool loop;
    bool needs_reset;
    bool done;       // committed
    bool next_done;  // reached in the block being rendered
    bool done_synced;
    double position;
    double next_position;
    double reset_position;

    ko_audio_track_node()
        : buffer(nullptr), buffer_ref(LUA_NOREF), rate_ratio(1), loop(false), needs_reset(false), done(false),
          next_done(false), done_synced(false), position(0), next_position(0), reset_position(0) {
        playback_speed.init(1);
        volume.init(1);
    }
    void sync_params() override;
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
    void post_render(ko_audio_context *ctx, int num_samples) override;
    bool finished() override { return done_synced; }
};

// A whole file decoded to the output's rate, as planar floats.
struct ko_decoded_audio {
    float *samples;  // malloc'd, channels * frames floats; the caller frees it
    int channels;    // kept channels
    int frames;      // per channel
    int file_rate;
    int file_channels;
    int skipped_links;  // chained streams of other channels or rate, left out
};

enum ko_decode_result {
    KO_DECODE_OK = 0,
    KO_DECODE_INVALID = 1,  // not Ogg Vorbis, or no frames, or too large
};

// Decodes an Ogg Vorbis file, keeps at most max_channels channels and resamples
// linearly to out_rate. *resampled tells whether the rates differed.
ko_decode_result ko_decode_audio_file(const uint8_t *data, int len, int out_rate, int max_channels,
                                      ko_decoded_audio *out, bool *resampled);

// Pushes an audio buffer over the byte buffer b (at buf_idx), which it keeps alive.
ko_audio_buffer *ko_push_audio_buffer(lua_State *L, int buf_idx, ko_buffer *b, int channels, int rate);

void ko_register_track_metatables(lua_State *L);  // audio_buffer first, track after the node's
void ko_register_audio_buffer_metatable(lua_State *L);

// ---- streams ----

#define KO_STREAM_PIECE 256  // frames a resampled stream decodes at a time

struct ko_audio_stream_node : ko_audio_node {
    ko_buffer *buffer;
    int32_t buffer_ref;
    stb_vorbis *decoder;
    void *decoder_memory;
    int32_t num_channels;
    int32_t sample_rate;
    float rate_ratio;
    ko_audio_param playback_speed;
    bool loop;
    bool done;
    bool done_synced;
    // A stream of another rate than the output's is resampled as it plays, linearly as
    // loading does: output frame j is read at p = j * rate_ratio of the stream, between
    // its frames `held_index` and `held_index` + 1 (`held`, per output channel).
    double read_position;
    int64_t held_index;  // -1 before the first two frames are held
    float held[2][2];
    // Frames decoded ahead of the read position, `piece_used` of `piece_frames` taken.
    int32_t piece_frames, piece_used;
    bool piece_end;  // the decoder gave its last frame into this piece
    float piece[2 * KO_STREAM_PIECE];

    ko_audio_stream_node()
        : buffer(nullptr), buffer_ref(LUA_NOREF), decoder(nullptr), decoder_memory(nullptr), num_channels(2), sample_rate(44100),
          rate_ratio(1), loop(false), done(false), done_synced(false), read_position(0), held_index(-1), held(),
          piece_frames(0), piece_used(0), piece_end(false), piece() {
        playback_speed.init(1);
    }
    void sync_params() override;
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
    void post_render(ko_audio_context *ctx, int num_samples) override;
    bool finished() override { return done_synced; }
};

// Opens a decoder on the first link of a file (one logical stream, or several one
// after another) in a memory block (*block) that the caller frees after
// stb_vorbis_close; null when the data is not Ogg Vorbis. Later links play after it
// when they have its channels and rate.
stb_vorbis *ko_open_vorbis(const unsigned char *data, int len, void **block);

// Links of the file left out for their channels or rate.
int ko_vorbis_skipped_links(void *block);

// The frames the playable links say they hold (the position at the end of each one's
// last page), or -1; only an estimate, the bytes may say anything.
int64_t ko_vorbis_declared_frames(void *block);

// Moves *decoder on to the next link; false after the last (the decoder stays).
bool ko_next_vorbis_link(stb_vorbis **decoder, void *block);

// Back to the start of the first link; false when that cannot be done.
bool ko_rewind_vorbis(stb_vorbis **decoder, void *block);

// Pulls up to the bus's frames of its channels from a decoder, from link to link and,
// when looping, from the end back to the start; returns the frames written, fewer
// only at the end (or when a rewind gave nothing).
int ko_pull_vorbis_frames(stb_vorbis **decoder, void *block, bool loop, ko_audio_bus *bus);

void ko_register_stream_metatable(lua_State *L);

// ---- oscillator, spectrum and capture ----

struct ko_oscillator_node : ko_audio_node {
    ko_audio_param phase;
    ko_audio_param freq;
    int64_t frames_played;
    // Radians in [0, 2pi) at frame frames_played, accumulated in double so that a tone
    // stays clean however long it runs and a frequency change glides without a jump.
    double phase_accum;

    ko_oscillator_node() : frames_played(0), phase_accum(0) {
        phase.init(0);
        freq.init(440);
    }
    void sync_params() override;
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
    void post_render(ko_audio_context *ctx, int num_samples) override;
    bool finished() override { return false; }
};

#define KO_SPECTRUM_MAX_FFT 2048

struct ko_spectrum_node : ko_audio_node {
    int32_t fft_size;
    int32_t num_bins;
    float bins[KO_SPECTRUM_MAX_FFT / 2 + 1];
    kiss_fftr_state *fft_config;  // inside this node's userdata, after the node
    ko_audio_param smoothing;
    ko_buffer_view *view;
    int32_t view_ref;
    bool done;
    // Scratch of the audio thread: one windowed piece and its transform.
    float piece[KO_SPECTRUM_MAX_FFT];
    float spectrum[2 * (KO_SPECTRUM_MAX_FFT / 2 + 1)];

    ko_spectrum_node() : fft_size(0), num_bins(0), bins(), fft_config(nullptr), view(nullptr), view_ref(LUA_NOREF), done(false) {
        smoothing.init(0.9f);
    }
    void sync_params() override;
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
};

struct ko_capture_node : ko_audio_node {
    void render_audio(ko_audio_context *ctx, ko_audio_bus *bus) override;
    bool finished() override { return false; }
};

int ko_audio_l_oscillator(lua_State *L);
int ko_audio_l_capture_audio(lua_State *L);
int ko_audio_spectrum(lua_State *L);  // node:spectrum(bins, view [, smoothing])
void ko_register_oscillator_metatables(lua_State *L);

// Script functions of the node kinds, registered in ko by the audio module.
int ko_audio_l_audio_buffer(lua_State *L);
int ko_audio_l_load_audio(lua_State *L);
int ko_audio_l_track(lua_State *L);
int ko_audio_l_stream(lua_State *L);
