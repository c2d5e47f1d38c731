// The retro sound-effect synthesiser behind ko._sfxr: one oscillator with slides,
// vibrato, arpeggio and repeat, an attack-sustain-decay envelope, two filters and a
// phaser, rendered mono at 44100 Hz with 8x supersampling.
#pragma once

struct ko_sfxr_params {
    int wave_type;  // 0 square, 1 sawtooth, 2 sine, 3 noise; others are silent
    float base_freq, freq_limit, freq_ramp, freq_dramp, duty, duty_ramp, vib_strength, vib_speed, vib_delay;
    float env_attack, env_sustain, env_decay, env_punch;
    bool filter_on;
    float lpf_resonance, lpf_freq, lpf_ramp, hpf_freq, hpf_ramp, pha_offset, pha_ramp, repeat_speed, arp_speed,
        arp_mod;
};

// Longest sound, in samples, that the envelope may ask for.
#define KO_SFXR_MAX_SAMPLES (1 << 26)

// Samples the envelope asks for at most: the three stage lengths plus one sample each.
double ko_sfxr_total_samples(const ko_sfxr_params *p);
// The three envelope stage lengths.
void ko_sfxr_stage_lengths(const ko_sfxr_params *p, int lengths[3]);

// The whole sound as malloc'd samples, 8192 * 2^k of them (the tail zero), or null when
// memory runs out. The caller checks ko_sfxr_total_samples first.
float *ko_sfxr_synth(const ko_sfxr_params *p, int *num_samples);
