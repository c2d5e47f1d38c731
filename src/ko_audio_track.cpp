// Audio buffers (planar float samples in a byte buffer), whole-file loading of Ogg
// Vorbis resources resampled to the output rate, and the track node that plays a
// buffer once or in a loop at a gliding speed and volume.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include "ko_audio_nodes.h"
#include "ko_buffer.h"
#include "ko_config.h"
#include "ko_host.h"
#include "ko_logging.h"

int ko_audio_buffer::frames() const { return buffer ? (buffer->size / 4) / num_channels : 0; }

// ---- interpolation at a steady speed and volume ----

// Whether the read positions p + j * step (j = 0 .. n) of a buffer of F frames can be
// computed at once, giving what n additions of step give: when p and step lie on a
// grid of 2^-q fine enough that every position below 2^e (past the last of them) has
// at most 53 significant bits, each addition is exact. Steps made from single-precision
// speeds and rate ratios, and positions reached by them from a whole frame, do.
static bool steps_are_exact(double p, double step, int n, int F) {
    if (!(p >= 0 && p < F && step > 0)) return false;
    int e;
    frexp((double)F + (double)n * step + 1, &e);
    double a = ldexp(p, 53 - e), b = ldexp(step, 53 - e);
    return a == floor(a) && b == floor(b);
}

// Frames j < n from p on whose position p + j * step is below limit (the positions are
// exact, so the count is too).
static int frames_below(double p, double step, double limit, int n) {
    if (p >= limit) return 0;
    double guess = ceil((limit - p) / step);
    int j = guess < n ? (int)guess : n;
    while (j > 0 && p + (j - 1) * step >= limit) j--;
    while (j < n && p + j * step < limit) j++;
    return j;
}

// n frames of one channel from position p, every position with a next frame in s:
// each frame blended as the frame-by-frame loops do it, then added into out at volume
// v (ADD) or stored.
template <bool ADD> static void blend_run_scalar(const float *s, double p, double step, int n, float v, float *out) {
    for (int j = 0; j < n; j++) {
        double pj = p + j * step;
        int i = (int)pj;
        float a = s[i], b = s[i + 1];
        float x = (float)(a + ((double)b - a) * (pj - i));
        if (ADD)
            out[j] += v * x;
        else
            out[j] = x;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four frames at a time, with the same operations in the same precision (no fused
// multiply-adds: the target leaves them out).
template <bool ADD>
__attribute__((target("avx2"))) static void blend_run_avx2(const float *s, double p, double step, int n, float v,
                                                           float *out) {
    const __m256d pv = _mm256_set1_pd(p), sv = _mm256_set1_pd(step), four = _mm256_set1_pd(4);
    const __m128 vv = _mm_set1_ps(v);
    __m256d jv = _mm256_set_pd(3, 2, 1, 0);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256d pj = _mm256_add_pd(pv, _mm256_mul_pd(jv, sv));
        __m128i i = _mm256_cvttpd_epi32(pj);
        __m256d a = _mm256_cvtps_pd(_mm_i32gather_ps(s, i, 4));
        __m256d b = _mm256_cvtps_pd(_mm_i32gather_ps(s + 1, i, 4));
        __m256d t = _mm256_sub_pd(pj, _mm256_cvtepi32_pd(i));
        __m128 x = _mm256_cvtpd_ps(_mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), t)));
        if (ADD)
            _mm_storeu_ps(out + j, _mm_add_ps(_mm_loadu_ps(out + j), _mm_mul_ps(vv, x)));
        else
            _mm_storeu_ps(out + j, x);
        jv = _mm256_add_pd(jv, four);
    }
    blend_run_scalar<ADD>(s, p + j * step, step, n - j, v, out + j);
}
#endif

template <bool ADD> static void blend_run(const float *s, double p, double step, int n, float v, float *out) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        blend_run_avx2<ADD>(s, p, step, n, v, out);
        return;
    }
#endif
    blend_run_scalar<ADD>(s, p, step, n, v, out);
}

// Repeated additions of a step R from p > 0 round alike while the sums stay in p's
// binade [2^(E-1), 2^E), where every double is a multiple of one ulp u, unless R lies
// half way between multiples of u (then the rounding goes to even, by turns): each
// addition then adds the same S = (p + R) - p, and p + m * S is exact there. The
// number of additions (at most n) that can so be made at once, and S; 0 when the next
// one must be made on its own.
static int same_rounding_steps(double p, double R, int n, double *S) {
    if (!(p > 0) || n < 2) return 0;
    int E;
    frexp(p, &E);
    double top = ldexp(1.0, E);
    double half_ulps = ldexp(R, 54 - E);  // R in units of u / 2: exact
    if (half_ulps == floor(half_ulps) && fmod(half_ulps, 2) == 1) return 0;
    double q = p + R;
    if (!(q < top)) return 0;
    *S = q - p;
    // Additions 1 .. m all within the binade: p + (m - 1) S + R below top.
    double room = floor((top - p - R) / *S) + 1;
    int m = room < n ? (int)room : n;
    while (m > 0 && !(p + (m - 1) * *S + R < top)) m--;
    return m;
}

// ---- loading ----
// n frames from position p of K interleaved channels (f holds frame i at f[i * K]),
// every position with a next frame in f, stored planar (channel c at out + c * stride):
// each blended as the loop over decoded frames below blends it.
#if defined(__x86_64__) && defined(__GNUC__)
// Two channels, four frames a turn in double precision four wide: the four frame
// pairs loaded whole, turned into rows (left i, right i, left i + 1, right i + 1).
// The frames from *j on are left to the caller.
__attribute__((target("avx2"))) static void resample_run2_avx2(const float *f, double p, double step, int n,
                                                               float *out, size_t stride, int *jp) {
    const __m256d pv = _mm256_set1_pd(p), sv = _mm256_set1_pd(step), four = _mm256_set1_pd(4);
    __m256d jv = _mm256_set_pd(3, 2, 1, 0);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256d pj = _mm256_add_pd(pv, _mm256_mul_pd(jv, sv));
        __m128i i = _mm256_cvttpd_epi32(pj);
        __m256d t = _mm256_sub_pd(pj, _mm256_cvtepi32_pd(i));
        alignas(16) int idx[4];
        _mm_store_si128((__m128i *)idx, i);
        __m128 r0 = _mm_loadu_ps(f + (size_t)idx[0] * 2), r1 = _mm_loadu_ps(f + (size_t)idx[1] * 2),
               r2 = _mm_loadu_ps(f + (size_t)idx[2] * 2), r3 = _mm_loadu_ps(f + (size_t)idx[3] * 2);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r0 = left of i, r1 = right of i, r2, r3 of i + 1
        __m256d aL = _mm256_cvtps_pd(r0), aR = _mm256_cvtps_pd(r1), bL = _mm256_cvtps_pd(r2), bR = _mm256_cvtps_pd(r3);
        __m128 xL = _mm256_cvtpd_ps(_mm256_add_pd(aL, _mm256_mul_pd(_mm256_sub_pd(bL, aL), t)));
        __m128 xR = _mm256_cvtpd_ps(_mm256_add_pd(aR, _mm256_mul_pd(_mm256_sub_pd(bR, aR), t)));
        _mm_storeu_ps(out + j, xL);
        _mm_storeu_ps(out + stride + j, xR);
        jv = _mm256_add_pd(jv, four);
    }
    *jp = j;
}
#endif

template <int K>
static void resample_run(const float *f, double p, double step, int n, float *out, size_t stride) {
    int j = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (K == 2 && avx2 && n >= 4) resample_run2_avx2(f, p, step, n, out, stride, &j);
#endif
#if defined(__SSE2__)
    if (K == 2 && j == 0) {
        // Four frames a turn; both channels of frames i and i + 1 come in one load and
        // are blended side by side, and each channel's four results go out in one store.
        for (; j + 4 <= n; j += 4) {
            __m128 x[4];
            for (int u = 0; u < 4; u++) {
                double pj = p + (j + u) * step;
                int i = (int)pj;
                __m128 ab = _mm_loadu_ps(f + (size_t)i * 2);
                __m128d a = _mm_cvtps_pd(ab), b = _mm_cvtps_pd(_mm_movehl_ps(ab, ab));
                x[u] = _mm_cvtpd_ps(_mm_add_pd(a, _mm_mul_pd(_mm_sub_pd(b, a), _mm_set1_pd(pj - i))));
            }
            __m128 lo = _mm_unpacklo_ps(x[0], x[1]), hi = _mm_unpacklo_ps(x[2], x[3]);  // L0 L1 R0 R1 / L2 L3 R2 R3
            _mm_storeu_ps(out + j, _mm_movelh_ps(lo, hi));
            _mm_storeu_ps(out + stride + j, _mm_movehl_ps(hi, lo));
        }
    }
#endif
    for (; j < n; j++) {
        double pj = p + j * step;
        int i = (int)pj;
        double t = pj - i;
        for (int c = 0; c < K; c++) {
            float a = f[(size_t)i * K + c], b = f[(size_t)(i + 1) * K + c];
            out[c * stride + j] = (float)(a + ((double)b - a) * t);
        }
    }
}


// The whole stream as interleaved 16-bit frames (*num_frames of them), or null. A file
// longer than a byte buffer can hold gives null too.
static short *decode_all(stb_vorbis **v, void *block, int channels, int *num_frames) {
    *num_frames = 0;
    if (channels < 1) return nullptr;
    const int piece = 4096;
    size_t cap = (size_t)piece * channels, frames = 0;
    short *out = (short *)malloc(cap * sizeof(short));
    while (out) {
        if ((frames + piece) * channels > cap) {
            if (frames * channels * 2 > (size_t)INT32_MAX / 4) {
                free(out);
                return nullptr;
            }
            short *grown = (short *)realloc(out, cap * 2 * sizeof(short));
            if (!grown) {
                free(out);
                return nullptr;
            }
            out = grown;
            cap *= 2;
        }
        int n = stb_vorbis_get_samples_short_interleaved(*v, channels, out + frames * channels, piece * channels);
        if (n > 0)
            frames += (size_t)n;
        else if (!ko_next_vorbis_link(v, block))
            break;
    }
    *num_frames = (int)frames;
    return out;
}

// Resampling while decoding, piece by piece, so the whole file is never held as
// decoded 16-bit frames: the same positions, blends and stops as resampling after
// decoding (below), into a buffer sized from the frames the file declares. When the
// file holds more frames than it declares the caller starts again the other way.
enum { KO_RESAMPLED = 0, KO_RESAMPLE_INVALID = 1, KO_RESAMPLE_AGAIN = 2 };

template <int K>
static int resample_while_decoding(stb_vorbis **v, void *block, int fc, double ratio, int64_t declared,
                                   ko_decoded_audio *out) {
    if (declared < 2 || floor(declared / ratio) < 1 || floor(declared / ratio) * K * 4 > INT32_MAX)
        return KO_RESAMPLE_AGAIN;
    int cap = (int)floor(declared / ratio);
    float *res = (float *)malloc((size_t)cap * K * sizeof(float));
    if (!res) return KO_RESAMPLE_AGAIN;
    const int piece = 4096;
    const float q = 1.0f / 32767.0f;
    std::vector<short> raw((size_t)piece * fc);
    std::vector<float> f((size_t)(piece + 1) * K);  // the last frame of the piece before, then this piece's
    int64_t base = 0, frames = 0;                   // base: the frame at f[0]
    int have = 0, j = 0;
    double p = 0;  // read position, as in the loop over decoded frames below
    for (;;) {
        int n = stb_vorbis_get_samples_short_interleaved(*v, fc, raw.data(), piece * fc);
        if (n <= 0) {
            if (ko_next_vorbis_link(v, block)) continue;
            break;
        }
        if (frames + n > INT32_MAX / 8 / fc) {
            free(res);
            return KO_RESAMPLE_AGAIN;  // the other way decides about files this long
        }
        if (have > 0) {
            for (int c = 0; c < K; c++) f[c] = f[(size_t)(have - 1) * K + c];
            base += have - 1;
            have = 1;
        }
        for (int k = 0; k < n; k++)
            for (int c = 0; c < K; c++) f[(size_t)(have + k) * K + c] = raw[(size_t)k * fc + c] * q;
        have += n;
        frames += n;
        // Output frames whose two frames are both here: floor(p) + 1 < base + have.
        // Positions are taken relative to base (exact: whole frames off a double).
        double rel = p - (double)base, limit = (double)(have - 1);
        while (rel < limit && j < cap) {
            double S;
            int m = same_rounding_steps(p, ratio, cap - j, &S);
            if (m > 0) m = frames_below(rel, S, limit, m);
            if (m > 1) {
                resample_run<K>(f.data(), rel, S, m, res + j, (size_t)cap);
                p += m * S;
                j += m;
            } else {
                resample_run<K>(f.data(), rel, ratio, 1, res + j, (size_t)cap);
                p += ratio;
                j++;
            }
            rel = p - (double)base;
        }
    }
    double m = floor(frames / ratio);
    if (frames < 1 || m < 1 || m * K * 4 > INT32_MAX) {
        free(res);
        return KO_RESAMPLE_INVALID;
    }
    int M = (int)m;
    // The file holds more frames than it said: the buffer is too short for them.
    if (M > cap) {
        free(res);
        return KO_RESAMPLE_AGAIN;
    }
    // Frames past the last pair stay 0; a file shorter than it said moves its channels up.
    int written = j < M ? j : M;
    for (int c = 0; c < K; c++) {
        if (M < cap && c > 0) memmove(res + (size_t)c * M, res + (size_t)c * cap, (size_t)written * sizeof(float));
        memset(res + (size_t)c * M + written, 0, (size_t)(M - written) * sizeof(float));
    }
    out->samples = res;
    out->frames = M;
    return KO_RESAMPLED;
}

ko_decode_result ko_decode_audio_file(const uint8_t *data, int len, int out_rate, int max_channels,
                                      ko_decoded_audio *out, bool *resampled) {
    memset(out, 0, sizeof(*out));
    *resampled = false;
    void *memory;
    stb_vorbis *v = ko_open_vorbis(data, len, &memory);
    if (!v) return KO_DECODE_INVALID;
    stb_vorbis_info info = stb_vorbis_get_info(v);
    int file_channels = info.channels, file_rate = (int)info.sample_rate;
    int frames = 0;
    out->skipped_links = ko_vorbis_skipped_links(memory);
    if (file_rate != out_rate && file_channels >= 1 && file_rate >= 1 && out_rate >= 1 && max_channels >= 1) {
        int kept = file_channels < max_channels ? file_channels : max_channels;
        double ratio = (double)file_rate / out_rate;
        int64_t declared = ko_vorbis_declared_frames(memory);
        int r = kept == 1   ? resample_while_decoding<1>(&v, memory, file_channels, ratio, declared, out)
                : kept == 2 ? resample_while_decoding<2>(&v, memory, file_channels, ratio, declared, out)
                            : (int)KO_RESAMPLE_AGAIN;
        stb_vorbis_close(v);
        free(memory);
        if (r != KO_RESAMPLE_AGAIN) {
            *resampled = true;
            out->channels = kept;
            out->file_rate = file_rate;
            out->file_channels = file_channels;
            return r == KO_RESAMPLED ? KO_DECODE_OK : KO_DECODE_INVALID;
        }
        v = ko_open_vorbis(data, len, &memory);  // opened once already
        if (!v) return KO_DECODE_INVALID;
    }
    short *decoded = decode_all(&v, memory, file_channels, &frames);
    stb_vorbis_close(v);
    free(memory);
    if (frames < 1 || file_channels < 1 || file_rate < 1 || out_rate < 1 || max_channels < 1) {
        free(decoded);
        return KO_DECODE_INVALID;
    }
    int kept = file_channels < max_channels ? file_channels : max_channels;
    const float q = 1.0f / 32767.0f;
    out->channels = kept;
    out->file_rate = file_rate;
    out->file_channels = file_channels;
    if (file_rate == out_rate) {
        out->samples = (float *)malloc((size_t)frames * kept * sizeof(float));
        if (!out->samples || (int64_t)frames * kept * 4 > INT32_MAX) {
            free(out->samples);
            free(decoded);
            out->samples = nullptr;
            return KO_DECODE_INVALID;
        }
        for (int c = 0; c < kept; c++)
            for (int k = 0; k < frames; k++)
                out->samples[(size_t)c * frames + k] = decoded[(size_t)k * file_channels + c] * q;
        out->frames = frames;
        free(decoded);
        return KO_DECODE_OK;
    }
    *resampled = true;
    double ratio = (double)file_rate / out_rate;
    double m = floor(frames / ratio);
    // Fewer than one frame would leave a track nothing to read; a byte buffer holds
    // at most INT32_MAX bytes.
    if (m < 1 || m * kept * 4 > INT32_MAX) {
        free(decoded);
        return KO_DECODE_INVALID;
    }
    int M = (int)m;
    out->samples = (float *)calloc((size_t)M * kept, sizeof(float));
    if (!out->samples) {
        free(decoded);
        return KO_DECODE_INVALID;
    }
    // The read position and the stops are the same for every channel, so all channels
    // are written in one pass over the decoded frames.
    double p = 0;
    for (int j = 0;;) {
        int i = (int)p;  // p >= 0: truncation is the floor, without a library call
        if (i + 1 >= frames) break;
        const short *f0 = decoded + (size_t)i * file_channels, *f1 = f0 + file_channels;
        double t = p - i;
        for (int c = 0; c < kept; c++) {
            float a = f0[c] * q, b = f1[c] * q;
            out->samples[(size_t)c * M + j] = (float)(a + ((double)b - a) * t);
        }
        p += ratio;
        if (p >= frames) break;
        if (++j >= M) break;
    }
    out->frames = M;
    free(decoded);
    return KO_DECODE_OK;
}

// The byte buffer an audio buffer or stream reads on the audio thread: its bytes are
// released under the audio lock from now on.
static void share_with_audio(ko_buffer *b) { b->audio_shared = true; }

ko_audio_buffer *ko_push_audio_buffer(lua_State *L, int buf_idx, ko_buffer *b, int channels, int rate) {
    buf_idx = ko_absindex(L, buf_idx);
    ko_audio_buffer *ab = ko_new_object<ko_audio_buffer>(L, KO_AUDIO_BUFFER_MT);
    ab->num_channels = channels;
    ab->sample_rate = rate;
    ab->buffer = b;
    ab->buffer_ref = ab->ref(L, buf_idx);
    share_with_audio(b);
    return ab;
}

int ko_audio_l_load_audio(lua_State *L) {
    ko_check_nargs(L, 1);
    const char *name = luaL_checkstring(L, 1);
    int len = 0;
    char *msg = nullptr;
    char *bytes = ko_read_resource(name, &len, &msg);
    free(msg);
    if (!bytes) {
        lua_pushnil(L);
        return 1;
    }
    ko_decoded_audio d;
    bool resampled;
    ko_decode_result r = ko_decode_audio_file((const uint8_t *)bytes, len, ko_conf_audio_sample_rate,
                                              ko_conf_audio_channels, &d, &resampled);
    free(bytes);
    if (resampled)
        ko_log(L, 0, false, "WARNING: resampling buffer '%s' from %dHz to %dHz", name, d.file_rate,
               ko_conf_audio_sample_rate);
    if (d.skipped_links)
        ko_log(L, 0, true, "WARNING: '%s' chains %d Ogg streams of other channels or sample rate, which are not played",
               name, d.skipped_links);
    if (r != KO_DECODE_OK) return luaL_error(L, "error loading audio '%s'", name);
    // Loaders never take pool memory, so a sound loaded inside a pool run outlives it.
    ko_buffer *b = ko_push_new_buffer_with_data(L, d.frames * d.channels * 4, d.samples);
    b->ref(L, 1);  // keeps the name, and with it origin, alive
    b->origin = lua_tostring(L, 1);
    ko_push_audio_buffer(L, -1, b, d.channels, ko_conf_audio_sample_rate);
    return 1;
}

int ko_audio_l_audio_buffer(lua_State *L) {
    ko_check_nargs(L, 3);
    ko_buffer *b = ko_check_buffer(L, 1);
    lua_Integer channels = lua_tointeger(L, 2);
    lua_Integer rate = lua_tointeger(L, 3);
    lua_Integer S = b->size / 4;
    if (channels < 1) return luaL_argerror(L, 2, "channels must be a positive integer");
    if (S < channels) return luaL_argerror(L, 2, "not enough data for that many channels");
    if (S % channels != 0) return luaL_argerror(L, 2, "buffer has invalid size for that many channels");
    if (rate < 1) return luaL_argerror(L, 3, "sample rate must be a positive integer");
    if (rate > INT32_MAX) rate = INT32_MAX;
    ko_push_audio_buffer(L, 1, b, (int)channels, (int)rate);
    return 1;
}

// ---- tracks ----

void ko_audio_track_node::sync_params() {
    playback_speed.current = playback_speed.pending;
    volume.current = volume.pending;
    if (needs_reset) {
        position = next_position = reset_position;
        needs_reset = false;
        done = next_done = false;
    }
    done_synced = done;
}

// Frames [k, B) of one channel at the steady volume v and speed step, as the frame by
// frame loop would play them; the frame reached (B, or less when the positions cannot
// be computed at once from there on). *end at the end of a buffer that does not loop.
static int steady_frames(const float *s, int F, bool loop, double *pp, int k, int B, float v, double step, float *out,
                         bool *end) {
    double p = *pp;
    while (k < B && steps_are_exact(p, step, B - k, F)) {
        int n = frames_below(p, step, F - 1, B - k);
        blend_run<true>(s, p, step, n, v, out + k);
        k += n;
        if (n > 0) p += n * step;
        if (p >= F) {
            if (!loop) {
                *end = true;
                break;
            }
            p = fmod(p, F);
            continue;
        }
        if (k == B) break;
        // The last frame blends into the first one, or ends the buffer.
        if (!loop) {
            *end = true;
            break;
        }
        int i = (int)p;
        out[k++] += v * (float)(s[i] + ((double)s[0] - s[i]) * (p - i));
        p += step;
        if (p >= F) p = fmod(p, F);
    }
    *pp = p;
    return *end ? B : k;
}

void ko_audio_track_node::render_audio(ko_audio_context *, ko_audio_bus *bus) {
    if (done || playback_speed.last < 0.00001f || !buffer || !buffer->buffer || !buffer->buffer->data) return;
    const float *samples = (const float *)buffer->buffer->data;
    int F = buffer->frames();
    int bc = buffer->num_channels;
    if (F < 1) return;
    ko_audio_bus P(bus);
    if (!P.buffer) return;
    int C = P.num_channels, B = P.num_samples;
    int N = ko_conf_audio_interpolate_samples;
    bool interpolate = buffer->sample_rate != ko_conf_audio_sample_rate ||
                       playback_speed.last != playback_speed.current || fabsf(playback_speed.last - 1) > 0.00001f;
    // From this frame on both ramps are over: the steady frames can go at once.
    int steady = playback_speed.last == playback_speed.current && volume.last == volume.current ? 0 : N;
    bool end = false;
    double next = position;
    for (int c = 0; c < C; c++) {
        float *out = P.channel_data[c];
        if (c >= bc) {
            memcpy(out, P.channel_data[c - 1], (size_t)B * sizeof(float));
            continue;
        }
        const float *s = samples + (size_t)c * F;
        if (interpolate) {
            double p = position;
            bool stop = false;
            int from = steady;
            for (int k = 0; k < B; k++) {
                if (k >= from && playback_speed.current > 0) {
                    k = steady_frames(s, F, loop, &p, k, B, volume.current, (double)playback_speed.current * rate_ratio,
                                      out, &stop);
                    if (stop) end = true;
                    if (k >= B) break;
                    from = B;  // what is left goes frame by frame
                }
                int i = (int)p;
                int i2 = i + 1;
                if (i2 >= F) {
                    if (!loop) {
                        end = true;
                        break;
                    }
                    i2 = 0;
                }
                float x = (float)(s[i] + ((double)s[i2] - s[i]) * (p - i));
                out[k] += volume.at(k, N) * x;
                // A ramp toward a negative speed holds the position instead of reversing it.
                float w = playback_speed.at(k, N);
                if (w > 0) p += (double)w * rate_ratio;
                if (p >= F) {
                    if (!loop) {
                        end = true;
                        break;
                    }
                    p = fmod(p, F);
                }
            }
            next = p;
        } else {
            int j = (int)position;
            for (int k = 0; k < B; k++) {
                out[k] += volume.at(k, N) * s[j];
                if (++j >= F) {
                    if (!loop) {
                        end = true;
                        break;
                    }
                    j = 0;
                }
            }
            next = position + B;
            if (next >= F) next = fmod(next, F);
        }
    }
    next_position = next;
    if (end) next_done = true;
    ko_add_audio_bus(bus, &P);
}

void ko_audio_track_node::post_render(ko_audio_context *, int) {
    playback_speed.last = playback_speed.current;
    volume.last = volume.current;
    position = next_position;
    done = next_done;
}

// ---- Lua glue ----

int ko_audio_l_track(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_audio_buffer *ab = (ko_audio_buffer *)ko_check_metatable_id(L, KO_AUDIO_BUFFER_MT, 1);
    bool loop = nargs >= 2 && lua_toboolean(L, 2);
    float speed = nargs >= 3 ? ko_check_audio_number(L, 3, "playback_speed") : 1;
    float volume = nargs >= 4 ? ko_check_audio_number(L, 4, "volume") : 1;
    ko_audio_track_node *t = ko_new_object<ko_audio_track_node>(L, KO_TRACK_NODE_MT);
    t->buffer = ab;
    t->buffer_ref = t->ref(L, 1);
    t->rate_ratio = (float)ab->sample_rate / (float)ko_conf_audio_sample_rate;
    t->loop = loop;
    t->playback_speed.init(speed);
    t->volume.init(volume);
    return 1;
}

static ko_audio_track_node *check_track(lua_State *L, int idx) {
    return (ko_audio_track_node *)ko_check_metatable_id(L, KO_TRACK_NODE_MT, idx);
}

static int l_reset(lua_State *L) {
    int nargs = ko_check_nargs(L, 1);
    ko_audio_track_node *t = check_track(L, 1);
    double pos = 0;
    if (nargs >= 2) {
        double last = t->buffer->frames() - 1;
        pos = luaL_checknumber(L, 2) * t->buffer->sample_rate;
        if (pos > last) pos = last;
        if (!(pos >= 0)) pos = 0;  // negative and NaN
    }
    t->reset_position = pos;
    t->needs_reset = true;
    return 0;
}

static int get_playback_speed(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_audio_track_node *)obj)->playback_speed.pending);
    return 1;
}
static int set_playback_speed(lua_State *L, void *obj) {
    ((ko_audio_track_node *)obj)->playback_speed.pending = ko_check_audio_number(L, 3, "playback_speed");
    return 0;
}
static int get_volume(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_audio_track_node *)obj)->volume.pending);
    return 1;
}
static int set_volume(lua_State *L, void *obj) {
    ((ko_audio_track_node *)obj)->volume.pending = ko_check_audio_number(L, 3, "volume");
    return 0;
}

static ko_audio_buffer *audio_buffer(void *obj) { return (ko_audio_buffer *)obj; }
static int get_channels(lua_State *L, void *obj) {
    lua_pushinteger(L, audio_buffer(obj)->num_channels);
    return 1;
}
static int get_sample_rate(lua_State *L, void *obj) {
    lua_pushinteger(L, audio_buffer(obj)->sample_rate);
    return 1;
}
static int get_samples_per_channel(lua_State *L, void *obj) {
    lua_pushinteger(L, audio_buffer(obj)->frames());
    return 1;
}
static int get_length(lua_State *L, void *obj) {
    lua_pushnumber(L, (double)audio_buffer(obj)->frames() / audio_buffer(obj)->sample_rate);
    return 1;
}
static int get_buffer(lua_State *L, void *obj) {
    audio_buffer(obj)->pushref(L, audio_buffer(obj)->buffer_ref);
    return 1;
}

void ko_register_audio_buffer_metatable(lua_State *L) {
    static const ko_property channels_prop = {get_channels, nullptr};
    static const ko_property sample_rate_prop = {get_sample_rate, nullptr};
    static const ko_property samples_prop = {get_samples_per_channel, nullptr};
    static const ko_property length_prop = {get_length, nullptr};
    static const ko_property buffer_prop = {get_buffer, nullptr};
    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_register_property(L, "channels", &channels_prop);
    ko_register_property(L, "sample_rate", &sample_rate_prop);
    ko_register_property(L, "samples_per_channel", &samples_prop);
    ko_register_property(L, "length", &length_prop);
    ko_register_property(L, "buffer", &buffer_prop);
    ko_register_metatable(L, "audio_buffer", KO_AUDIO_BUFFER_MT, 0);
}

void ko_register_track_metatables(lua_State *L) {
    static const ko_property speed_prop = {get_playback_speed, set_playback_speed};
    static const ko_property volume_prop = {get_volume, set_volume};
    ko_new_audio_node_metatable(L);
    lua_pushcfunction(L, l_reset);
    lua_setfield(L, -2, "reset");
    ko_register_property(L, "playback_speed", &speed_prop);
    ko_register_property(L, "volume", &volume_prop);
    ko_register_metatable(L, "track", KO_TRACK_NODE_MT, KO_AUDIO_NODE_MT);
}
