// The sound-effect synthesiser: its state is a local of one call, so calls share
// nothing but the C library's random generator (noise only).
#include "ko_sfxr.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_audio_nodes.h"
#include "ko_buffer.h"
#include "ko_modules.h"

namespace {

// Everything one sound needs between samples. init fills it from the parameters, then synth moves
// it on block by block; a new block carries on exactly where the last one stopped, because nothing
// is kept elsewhere.
struct sfxr_state {
    ko_sfxr_params p;
    bool playing;
    // Both count eighths of an output sample, the step of synth's inner loop.
    int phase, period;
    double fperiod, fmaxperiod, fslide, fdslide;
    float square_duty, square_slide;
    int env_stage, env_time;
    int env_length[3];
    float env_vol;
    float fphase, fdphase;
    int iphase, ipp;
    float phaser_buffer[1024];
    float noise_buffer[32];
    float fltp, fltdp, fltw, fltw_d, fltdmp, fltphp, flthp, flthp_d;
    float vib_phase, vib_speed, vib_amp;
    int rep_time, rep_limit;
    int arp_time, arp_limit;
    double arp_mod;
};

const float master_vol = 0.05f, sound_vol = 0.5f;

// A length or limit from a double that may be out of the int range (or NaN).
int to_count(double v) {
    // Written as a negation so that NaN, which fails every comparison, also ends as 0.
    if (!(v > 0)) return 0;
    return v >= (double)INT_MAX ? INT_MAX : (int)v;
}

// Squaring drops the sign: 0.5 and -0.5 both give 0.25 * 100000 = 25000 samples, about 0.57 s.
double stage_length(float v) { return std::floor((double)v * (double)v * 100000.0); }

void fill_noise(sfxr_state *s) {
    for (int i = 0; i < 32; i++) s->noise_buffer[i] = (float)(rand() % 10001) * 0.0002f - 1.0f;
}

// Steps 1-4 of the set-up, run again by every repeat.
void reset_frequency(sfxr_state *s) {
    const ko_sfxr_params &p = s->p;
    // base_freq 0.5 gives 100 / 0.251 = 398 eighth-samples, roughly 886 Hz. The 0.001 avoids a
    // division by zero and caps the period at 100000.
    s->fperiod = 100.0 / ((double)p.base_freq * p.base_freq + 0.001);
    s->period = to_count(s->fperiod);
    s->fmaxperiod = 100.0 / ((double)p.freq_limit * p.freq_limit + 0.001);
    // A factor on the period, so a positive ramp takes it below 1 and the pitch rises. The cube
    // keeps the ramp's sign.
    s->fslide = 1.0 - std::pow((double)p.freq_ramp, 3.0) * 0.01;
    s->fdslide = -std::pow((double)p.freq_dramp, 3.0) * 0.000001;
    s->square_duty = 0.5f - p.duty * 0.5f;
    s->square_slide = -p.duty_ramp * 0.00005f;
    // The square loses the sign, hence two branches: 0.5 scales the period by 0.775 (higher
    // pitch), -0.5 by 3.5 (lower).
    if (p.arp_mod >= 0.0f) s->arp_mod = 1.0 - std::pow((double)p.arp_mod, 2.0) * 0.9;
    else s->arp_mod = 1.0 + std::pow((double)p.arp_mod, 2.0) * 10.0;
    s->arp_time = 0;
    s->arp_limit = to_count(std::pow(1.0f - p.arp_speed, 2.0f) * 20000 + 32);
    // Exactly 1 turns the arpeggio off; the formula alone would make it fire after 32 samples.
    if (p.arp_speed == 1.0f) s->arp_limit = 0;
}

void init(sfxr_state *s, const ko_sfxr_params *p) {
    memset(s, 0, sizeof(*s));
    // Must follow the memset and precede reset_frequency, which reads this copy, now and at each
    // repeat.
    s->p = *p;
    reset_frequency(s);
    s->fltw = std::pow(p->lpf_freq, 3.0f) * 0.1f;
    s->fltw_d = 1.0f + p->lpf_ramp * 0.0001f;
    // Needs fltw from above. More resonance means less damping: with lpf_freq 1, resonance 0 gives
    // 0.55 and resonance 1 about 0.026.
    s->fltdmp = 5.0f / (1.0f + std::pow(p->lpf_resonance, 2.0f) * 20.0f) * (0.01f + s->fltw);
    if (s->fltdmp > 0.8f) s->fltdmp = 0.8f;
    s->flthp = std::pow(p->hpf_freq, 2.0f) * 0.1f;
    s->flthp_d = 1.0f + p->hpf_ramp * 0.0003f;
    s->vib_speed = std::pow(p->vib_speed, 2.0f) * 0.01f;
    s->vib_amp = p->vib_strength * 0.5f;
    ko_sfxr_stage_lengths(p, s->env_length);
    s->fphase = std::pow(p->pha_offset, 2.0f) * 1020.0f;
    if (p->pha_offset < 0.0f) s->fphase = -s->fphase;
    s->fdphase = std::pow(p->pha_ramp, 2.0f);
    if (p->pha_ramp < 0.0f) s->fdphase = -s->fdphase;
    // The range is tested before the cast, since converting an out-of-range float to int is
    // undefined; NaN fails the test and takes 1023 too.
    s->iphase = std::fabs(s->fphase) < 1023.0f ? std::abs((int)s->fphase) : 1023;
    fill_noise(s);
    s->rep_limit = to_count(std::pow(1.0f - p->repeat_speed, 2.0f) * 20000 + 32);
    // A speed of 0 means no repeat, where the formula would give one every 20032 samples.
    if (p->repeat_speed == 0.0f) s->rep_limit = 0;
    s->playing = true;
}

// time / length, with a stage of length 0 taken as already complete (0 / 0 is NaN).
float stage_fraction(int time, int length) { return length > 0 ? (float)time / (float)length : 1.0f; }

// Renders up to length samples: pitch, duty and envelope move once per sample, oscillator and
// filters eight times. When the sound ends early the rest of out is left untouched, so callers
// pass zeroed memory.
void synth(sfxr_state *s, int length, float *out) {
    const ko_sfxr_params &p = s->p;
    for (int i = 0; i < length; i++) {
        if (!s->playing) break;
        s->rep_time++;
        // A repeat restarts pitch, duty and arpeggio only; envelope, filters and phaser run on.
        if (s->rep_limit != 0 && s->rep_time >= s->rep_limit) {
            s->rep_time = 0;
            reset_frequency(s);
        }
        s->arp_time++;
        if (s->arp_limit != 0 && s->arp_time >= s->arp_limit) {
            // Makes the pitch jump happen once, until a repeat sets the limit again.
            s->arp_limit = 0;
            s->fperiod *= s->arp_mod;
        }
        s->fslide += s->fdslide;
        s->fperiod *= s->fslide;
        if (s->fperiod > s->fmaxperiod) {
            s->fperiod = s->fmaxperiod;
            // Without a frequency limit the pitch just stays at its lowest. With one the sound
            // ends, though this last sample is still finished.
            if (p.freq_limit > 0.0f) s->playing = false;
        }
        double rfperiod = s->fperiod;
        if (s->vib_amp > 0.0f) {
            s->vib_phase += s->vib_speed;
            // Vibrato bends a copy, so its swings never build up in fperiod.
            rfperiod = s->fperiod * (1.0 + std::sin(s->vib_phase) * s->vib_amp);
        }
        // Clamped before the conversion: slides far out of range grow without bound.
        s->period = rfperiod >= 8 ? (rfperiod < 1e9 ? (int)rfperiod : 1000000000) : 8;
        s->square_duty += s->square_slide;
        if (s->square_duty < 0.0f) s->square_duty = 0.0f;
        if (s->square_duty > 0.5f) s->square_duty = 0.5f;
        s->env_time++;
        if (s->env_time > s->env_length[s->env_stage]) {
            s->env_time = 0;
            s->env_stage++;
            // Stage 3 has no entry in env_length; clearing playing stops the loop before it would
            // be looked up.
            if (s->env_stage == 3) s->playing = false;
        }
        // Volume climbs to 1 in the attack, starts the sustain at 1 + 2 * env_punch and sinks back
        // to 1, then falls to 0 in the decay.
        if (s->env_stage == 0) s->env_vol = stage_fraction(s->env_time, s->env_length[0]);
        else if (s->env_stage == 1)
            s->env_vol = 1.0f + (1.0f - stage_fraction(s->env_time, s->env_length[1])) * 2.0f * p.env_punch;
        else if (s->env_stage == 2) s->env_vol = 1.0f - stage_fraction(s->env_time, s->env_length[2]);
        s->fphase += s->fdphase;
        s->iphase = std::fabs(s->fphase) < 1023.0f ? std::abs((int)s->fphase) : 1023;
        if (s->flthp_d != 0.0f) {
            s->flthp *= s->flthp_d;
            if (s->flthp < 0.00001f) s->flthp = 0.00001f;
            if (s->flthp > 0.1f) s->flthp = 0.1f;
        }
        float ssample = 0.0f;
        for (int si = 0; si < 8; si++) {
            float sample = 0.0f;
            s->phase++;
            if (s->phase >= s->period) {
                // The remainder, not 0, keeps the overshoot, and brings phase back in range when
                // the period has just shrunk far below it.
                s->phase %= s->period;
                if (p.wave_type == 3) fill_noise(s);
            }
            float fp = (float)s->phase / (float)s->period;
            switch (p.wave_type) {
            case 0: sample = fp < s->square_duty ? 0.5f : -0.5f; break;
            case 1: sample = 1.0f - fp * 2.0f; break;
            case 2: sample = std::sin(fp * 2.0f * (float)M_PI); break;
            // phase is below period here, so the index stays within 0 to 31. The product needs 64
            // bits, as period may reach 1000000000.
            case 3: sample = s->noise_buffer[(int)((int64_t)s->phase * 32 / s->period)]; break;
            default: sample = 0.0f;
            }
            float pp = s->fltp;
            s->fltw *= s->fltw_d;
            if (s->fltw < 0.0f) s->fltw = 0.0f;
            if (s->fltw > 0.1f) s->fltw = 0.1f;
            // At exactly 1 the low-pass is bypassed, and the zeroed fltdp makes the addition below
            // do nothing.
            if (p.lpf_freq != 1.0f) {
                s->fltdp += (sample - s->fltp) * s->fltw;
                s->fltdp -= s->fltdp * s->fltdmp;
            } else {
                s->fltp = sample;
                s->fltdp = 0.0f;
            }
            s->fltp += s->fltdp;
            // The high-pass adds up the changes of the low-pass output, and the leak on the next
            // line lets any steady level die away.
            s->fltphp += s->fltp - pp;
            s->fltphp -= s->fltphp * s->flthp;
            sample = s->fltphp;
            // Stored before it is read, so an iphase of 0 adds the sample to itself. Adding 1024
            // keeps the index from going negative, iphase being at most 1023.
            s->phaser_buffer[s->ipp & 1023] = sample;
            sample += s->phaser_buffer[(s->ipp - s->iphase + 1024) & 1023];
            s->ipp = (s->ipp + 1) & 1023;
            ssample += sample * s->env_vol;
        }
        ssample = ssample / 8 * master_vol;
        ssample *= 2.0f * sound_vol;
        // NaN from parameters far out of range must not reach the filters downstream.
        if (ssample != ssample) ssample = 0.0f;
        if (ssample > 1.0f) ssample = 1.0f;
        if (ssample < -1.0f) ssample = -1.0f;
        out[i] = ssample;
    }
}

}  // namespace

void ko_sfxr_stage_lengths(const ko_sfxr_params *p, int lengths[3]) {
    lengths[0] = to_count(stage_length(p->env_attack));
    lengths[1] = to_count(stage_length(p->env_sustain));
    lengths[2] = to_count(stage_length(p->env_decay));
}

double ko_sfxr_total_samples(const ko_sfxr_params *p) {
    // The 3 covers one extra sample each for sustain and decay, whose time starts at 0, and the
    // one on which the sound stops. Summed as doubles, so huge lengths are not clamped before the
    // caller compares them.
    return stage_length(p->env_attack) + stage_length(p->env_sustain) + stage_length(p->env_decay) + 3;
}

float *ko_sfxr_synth(const ko_sfxr_params *p, int *num_samples) {
    *num_samples = 0;
    sfxr_state *s = (sfxr_state *)malloc(sizeof(sfxr_state));
    int n = 8192;
    float *out = (float *)calloc((size_t)n, sizeof(float));
    if (!s || !out) {
        free(s);
        free(out);
        return nullptr;
    }
    init(s, p);
    synth(s, n, out);
    while (s->playing) {
        // Kept in its own pointer, since a failed realloc leaves the old block allocated and it
        // must still be freed.
        float *grown = (float *)realloc(out, (size_t)n * 2 * sizeof(float));
        if (!grown) {
            free(out);
            free(s);
            return nullptr;
        }
        out = grown;
        // realloc does not clear the new half, and synth may stop partway through it.
        memset(out + n, 0, (size_t)n * sizeof(float));
        synth(s, n, out + n);
        // Doubled last, as n is both the offset and the length of the new half. A sound of 20000
        // samples ends up in 32768.
        n *= 2;
    }
    free(s);
    *num_samples = n;
    return out;
}

// ---- Lua glue ----

static float number_arg(lua_State *L, int idx) {
    lua_Number v = lua_tonumber(L, idx);
    if (!std::isfinite(v)) luaL_error(L, "sfxr: argument %d must be a finite number", idx);
    return (float)v;
}

static int l_sfxr(lua_State *L) {
    ko_check_nargs(L, 25);
    ko_sfxr_params p;
    lua_Number w = number_arg(L, 1);
    // Fractions are cut (2.7 becomes 2); anything outside 0 to 3 becomes -1, which synth renders
    // as silence.
    p.wave_type = w >= 0 && w < 4 ? (int)w : -1;
    // In the order of the script's arguments, not of the struct: entry i takes argument i + 2. The
    // null entry marks argument 15, the boolean.
    float *f[] = {&p.base_freq,     &p.freq_limit, &p.freq_ramp,   &p.freq_dramp,   &p.duty,        &p.duty_ramp,
                  &p.vib_strength,  &p.vib_speed,  &p.vib_delay,   &p.env_attack,   &p.env_sustain, &p.env_decay,
                  &p.env_punch,     nullptr,       &p.lpf_resonance, &p.lpf_freq,   &p.lpf_ramp,    &p.hpf_freq,
                  &p.hpf_ramp,      &p.pha_offset, &p.pha_ramp,    &p.repeat_speed, &p.arp_speed,   &p.arp_mod};
    for (int i = 0; i < 24; i++) {
        if (f[i]) *f[i] = number_arg(L, i + 2);
        else p.filter_on = lua_toboolean(L, i + 2) != 0;
    }
    double total = ko_sfxr_total_samples(&p);
    // Checked before any rendering; it also keeps the byte count n * 4 below within an int, at
    // most 2^28.
    if (total > KO_SFXR_MAX_SAMPLES) {
        // Lua 5.1's formatter knows no precision.
        char msg[64];
        snprintf(msg, sizeof(msg), "sfxr: sound too long (%.0f samples)", total);
        return luaL_error(L, "%s", msg);
    }
    int n = 0;
    float *samples = ko_sfxr_synth(&p, &n);
    if (!samples) return luaL_error(L, "out of memory");
    ko_buffer *b = ko_push_new_buffer_with_data(L, n * 4, samples);
    ko_push_audio_buffer(L, -1, b, 1, 44100);
    return 1;
}

void ko_open_sfxr_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"_sfxr", l_sfxr},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}
