// Stand-in until the audio graph exists: there is never a root node, so syncing does
// nothing and every block stays silent. The bus conversions are the real ones.
#include "ko_audio.h"

#include "ko_modules.h"

void ko_open_audio_module(lua_State *L) { (void)L; }
void ko_destroy_audio() {}

void ko_sync_audio_graph(lua_State *L) { (void)L; }

void ko_fill_audio_bus(ko_audio_bus *bus) { (void)bus; }

void ko_interleave_audio(float *dest, const float *src, int num_channels, int num_samples, int sample_offset,
                         int count) {
    for (int c = 0; c < num_channels; c++) {
        const float *s = src + (size_t)c * num_samples + sample_offset;
        for (int k = 0; k < count; k++) dest[(size_t)k * num_channels + c] = s[k];
    }
}

void ko_uninterleave_audio(float *dest, const float *src, int num_channels, int num_samples) {
    for (int c = 0; c < num_channels; c++) {
        float *d = dest + (size_t)c * num_samples;
        for (int k = 0; k < num_samples; k++) d[k] = src[(size_t)k * num_channels + c];
    }
}
