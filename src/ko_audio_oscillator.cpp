// Oscillator, spectrum and capture nodes: a sine tone gliding across each block, a
// pass-through that analyses its input with a windowed real FFT once per sync and
// publishes decibels into a float view, and the host's audio input.
#include <kiss_fftr.h>

#include <cmath>
#include <cstring>
#include <new>

#include "ko_audio_nodes.h"
#include "ko_buffer.h"
#include "ko_config.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_view.h"

// Generates tones, measures spectra and mixes in captured input, each node adding its result to
// the parent's bus. Script setters touch only the pending slots, and sync_params takes them over
// between blocks. The oscillator renders from its stored phase without changing it; post_render
// then advances that phase and ends the glide. The spectrum node works in a cycle: one render
// fills bins and sets done, and the next sync writes them to the view as decibels and clears done
// for another analysis.
static const double two_pi = 2.0 * M_PI;

// ---- oscillator ----

void ko_oscillator_node::sync_params() {
    // last is left alone: it is where the glide starts, and post_render moves it once the block is
    // over.
    phase.current = phase.pending;
    freq.current = freq.pending;
}

// Frequency of frame k of a block of B frames, gliding from last to current.
static inline float glide(const ko_audio_param &p, float step, int k) { return p.last + step * (float)k; }

// B must not be 0. From 440 to 880 Hz over 4 frames the step is 110: the frames get 440, 550, 660
// and 770, and the next block starts at 880.
static float glide_step(const ko_audio_param &p, int B) { return (p.current - p.last) / (float)B; }

void ko_oscillator_node::render_audio(ko_audio_context *ctx, ko_audio_bus *bus) {
    int B = bus->num_samples, C = bus->num_channels;
    if (B <= 0 || C <= 0 || !bus->buffer) return;
    // Radians per frame for each hertz: at 48000 Hz, a 440 Hz tone advances about 0.0576 per
    // frame.
    double w = two_pi / ctx->sample_rate;
    float fstep = glide_step(freq, B), pstep = glide_step(phase, B);
    // The offset taken mod 2pi keeps the sine's argument small: single precision
    // cannot tell neighbouring frames apart at a large one.
    double phi0 = phase.last - two_pi * std::floor(phase.last / two_pi);
    double acc = phase_accum;
    for (int k = 0; k < B; k++) {
        // acc and phi0 each lie below 2pi, so without a phase glide one subtraction is enough to
        // wrap their sum.
        double a = acc + phi0 + (double)(pstep * (float)k);
        if (a >= two_pi) a -= two_pi;
        float x = std::sin((float)a);
        for (int c = 0; c < C; c++) bus->channel_data[c][k] += x;
        // Advances after the sample is taken, so frame 0 sounds at the stored phase. Only the
        // local copy moves, and a repeated render gives the same block.
        acc += w * glide(freq, fstep, k);
        if (acc >= two_pi) acc -= two_pi;
    }
}

// Committed whether or not the block was rendered (paused, muted): the tone keeps time.
void ko_oscillator_node::post_render(ko_audio_context *ctx, int num_samples) {
    if (num_samples > 0) {
        double w = two_pi / ctx->sample_rate;
        float fstep = glide_step(freq, num_samples);
        double acc = phase_accum;
        // Repeats the additions of render_audio, step by step, so that the stored phase lands
        // where a rendered block of this length ended and the next one joins without a click.
        for (int k = 0; k < num_samples; k++) {
            acc += w * glide(freq, fstep, k);
            if (acc >= two_pi) acc -= two_pi;
        }
        // Negative frequencies run the accumulator backwards.
        if (!(acc >= 0 && acc < two_pi)) acc -= two_pi * std::floor(acc / two_pi);
        // An infinite or NaN frequency would otherwise stay in the accumulator for good; the phase
        // restarts at 0 instead.
        phase_accum = std::isfinite(acc) ? acc : 0;
        frames_played += num_samples;
    }
    phase.last = phase.current;
    freq.last = freq.current;
}

// ---- spectrum ----

static bool is_power_of_2(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Checked again at each sync, because the buffer's data can be gone by then. The order matters: v
// and v->buffer are tested before they are followed.
static bool view_qualifies(const ko_buffer_view *v, int values) {
    return v && v->size >= values && v->type == KO_FLOAT && v->components == 1 && v->buffer && v->buffer->data;
}

void ko_spectrum_node::sync_params() {
    // Bin 0, the constant part of the signal, is not published. With 32 requested bins, num_bins
    // is 33 and the view gets bins 1 to 32.
    int n = num_bins - 1;
    if (!view_qualifies(view, n)) return;
    uint8_t *base = view->buffer->data + view->offset;
    for (int k = 0; k < n; k++) {
        float b = bins[k + 1];
        // Zero has no finite logarithm, so it gets a fixed floor; a magnitude of 0.1 becomes -20
        // dB.
        float db = b == 0 ? -1000.0f : 20.0f * std::log10(b);
        memcpy(base + (size_t)k * view->stride, &db, sizeof(float));
    }
    // Drawing the view must upload what was written.
    int64_t first = view->offset, end = view->offset + (int64_t)(n - 1) * view->stride + (int64_t)sizeof(float);
    // The range ends after the last float, not after its stride: 32 values at stride 16 from
    // offset 0 cover 31 * 16 + 4 = 500 bytes.
    view->buffer->widen_dirty((int32_t)first, (int32_t)end);
    smoothing.current = smoothing.last = smoothing.pending;
    done = false;
}

void ko_spectrum_node::render_audio(ko_audio_context *ctx, ko_audio_bus *bus) {
    ko_audio_bus P(bus);
    if (!P.buffer) return;
    render_children(ctx, &P);
    // The sound must be passed on before the analysis, which overwrites channel 0 of P with the
    // mono sum.
    ko_add_audio_bus(bus, &P);
    if (done) return;
    int B = P.num_samples, N = fft_size;
    if (B < N) {
        ko_log(nullptr, 0, true, "WARNING: fft size > audio buffer size, ignoring");
        return;
    }
    if (B % N != 0) {
        ko_log(nullptr, 0, true, "WARNING: audio buffer size not divisible by fft size, ignoring");
        return;
    }
    if (!is_power_of_2(N)) {
        ko_log(nullptr, 0, true, "WARNING: fft size is not a power of 2, ignoring");
        return;
    }
    float *mono = P.channel_data[0];
    for (int c = 1; c < P.num_channels; c++) {
        const float *s = P.channel_data[c];
        for (int k = 0; k < B; k++) mono[k] += s[k];
    }
    float s = smoothing.last;
    kiss_fft_cpx *out = (kiss_fft_cpx *)spectrum;
    // Smoothing applies per piece, not per block: with B = 1024, N = 256 and s = 0.9, the old bins
    // keep 0.9^4, about 66%, of their weight.
    for (int start = 0; start < B; start += N) {
        for (int j = 0; j < N; j++) {
            // A Blackman window: 0 at j = 0 and 1 at j = N / 2, which fades the edges of the piece
            // and reduces leakage between bins.
            double win = 0.42 - 0.5 * std::cos(two_pi * j / N) + 0.08 * std::cos(2 * two_pi * j / N);
            piece[j] = mono[start + j] * (float)win;
        }
        // A real transform of N samples gives N / 2 + 1 complex values, exactly num_bins; spectrum
        // has room for them at the largest size.
        kiss_fftr(fft_config, piece, out);
        for (int j = 0; j < num_bins; j++) {
            float m = std::sqrt(out[j].r * out[j].r + out[j].i * out[j].i) / (float)N;
            bins[j] = m * (1 - s) + bins[j] * s;
        }
    }
    done = true;
}

// ---- capture ----

void ko_capture_node::render_audio(ko_audio_context *, ko_audio_bus *bus) {
    // The pool block is zeroed: until capture runs the host leaves it as it is.
    ko_audio_bus P(bus);
    if (!P.buffer) return;
    ko_capture_audio(&P);
    // Adding the private bus keeps what other nodes have already mixed into the parent's.
    ko_add_audio_bus(bus, &P);
}

// ---- Lua glue ----

static float clamp01(float v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

int ko_audio_l_oscillator(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    float f = ko_check_audio_number(L, 1, "freq");
    float ph = nargs >= 2 ? ko_check_audio_number(L, 2, "phase") : 0;
    ko_oscillator_node *n = ko_new_object<ko_oscillator_node>(L, KO_OSCILLATOR_NODE_MT);
    n->freq.init(f);
    n->phase.init(ph);
    return 1;
}

int ko_audio_l_capture_audio(lua_State *L) {
    ko_new_object<ko_capture_node>(L, KO_CAPTURE_NODE_MT);
    return 1;
}

int ko_audio_spectrum(lua_State *L) {
    int nargs = ko_check_nargs(L, 3);
    if (!lua_isnil(L, 1)) ko_check_metatable_id(L, KO_AUDIO_NODE_MT, 1);
    lua_Integer bins = luaL_checkinteger(L, 2);
    if (bins < 32) return luaL_error(L, "number of frequency bins must be at least %d", 32);
    int limit = __atomic_load_n(&ko_conf_audio_buffer_size, __ATOMIC_RELAXED);
    // The transform must fit both the audio buffer and the node's fixed arrays: a buffer of 1024
    // frames allows at most 512 bins.
    if (limit > KO_SPECTRUM_MAX_FFT) limit = KO_SPECTRUM_MAX_FFT;
    lua_Integer N = 2 * bins;
    if (N > limit) return luaL_error(L, "too many frequency bins (max %d)", limit / 2);
    if (!is_power_of_2(N)) return luaL_error(L, "frequency bins must be a power of 2");
    ko_buffer_view *v = (ko_buffer_view *)ko_check_metatable_id(L, KO_VIEW_MT, 3);
    float smoothing = nargs >= 4 ? clamp01(ko_check_audio_number(L, 4, "smoothing")) : 0.9f;

    size_t cfg_len = 0;
    // With no memory given, this call only reports the size needed in cfg_len.
    kiss_fftr_alloc((int)N, 0, nullptr, &cfg_len);
    // The configuration lives right after the node, on an 8-byte boundary.
    size_t node_size = (sizeof(ko_spectrum_node) + 7) & ~(size_t)7;
    // One userdata holds the node and its FFT configuration, so both have the same lifetime and
    // need no separate free.
    void *mem = lua_newuserdata(L, node_size + cfg_len);
    ko_spectrum_node *n = new (mem) ko_spectrum_node();
    ko_set_metatable(L, n, KO_SPECTRUM_NODE_MT);
    n->fft_size = (int)N;
    n->num_bins = (int)bins + 1;
    n->fft_config = kiss_fftr_alloc((int)N, 0, (char *)mem + node_size, &cfg_len);
    n->smoothing.init(smoothing);
    ko_set_audio_node_child(L, n);
    n->view = v;
    // The reference keeps the view from being collected while the node holds a raw pointer to it.
    n->view_ref = n->ref(L, 3);
    if (v->size < bins) return luaL_error(L, "array must have at least %d elements", (int)bins);
    if (v->type != KO_FLOAT) return luaL_error(L, "array must have type float");
    if (v->components != 1) return luaL_error(L, "array must have 1 component of type float");
    return 1;
}

static int get_phase(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_oscillator_node *)obj)->phase.pending);
    return 1;
}
static int set_phase(lua_State *L, void *obj) {
    ((ko_oscillator_node *)obj)->phase.pending = ko_check_audio_number(L, 3, "phase");
    return 0;
}
static int get_freq(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_oscillator_node *)obj)->freq.pending);
    return 1;
}
static int set_freq(lua_State *L, void *obj) {
    ((ko_oscillator_node *)obj)->freq.pending = ko_check_audio_number(L, 3, "freq");
    return 0;
}
static int get_smoothing(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_spectrum_node *)obj)->smoothing.pending);
    return 1;
}
// Within 0 to 1 the smoothing stays a weighted mean: 0 shows only the newest piece, 1 freezes the
// bins.
static int set_smoothing(lua_State *L, void *obj) {
    ((ko_spectrum_node *)obj)->smoothing.pending = clamp01(ko_check_audio_number(L, 3, "smoothing"));
    return 0;
}

void ko_register_oscillator_metatables(lua_State *L) {
    static const ko_property phase_prop = {get_phase, set_phase};
    static const ko_property freq_prop = {get_freq, set_freq};
    static const ko_property smoothing_prop = {get_smoothing, set_smoothing};

    ko_new_audio_node_metatable(L);
    ko_register_property(L, "phase", &phase_prop);
    ko_register_property(L, "freq", &freq_prop);
    ko_register_metatable(L, "oscillator", KO_OSCILLATOR_NODE_MT, KO_AUDIO_NODE_MT);

    ko_new_audio_node_metatable(L);
    ko_register_property(L, "smoothing", &smoothing_prop);
    ko_register_metatable(L, "spectrum", KO_SPECTRUM_NODE_MT, KO_AUDIO_NODE_MT);

    // Capture has no properties of its own, only what the common node metatable provides.
    ko_new_audio_node_metatable(L);
    ko_register_metatable(L, "capture", KO_CAPTURE_NODE_MT, KO_AUDIO_NODE_MT);
}
