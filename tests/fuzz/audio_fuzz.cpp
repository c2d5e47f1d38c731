// Ogg Vorbis bytes from outside: the whole-file loader with its resampling and channel
// choice, and the stream's pull decoding with rewinds, on the same input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include "ko_audio.h"
#include "ko_audio_nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 20)) return 0;
    int len = (int)size;
    // The input's size picks an output rate and channel count, so resampling up, down
    // and not at all, of one channel and of two, are all reached by whole files too
    // (whose first and last bytes are much the same in every one).
    static const int rates[] = {44100, 48000, 22050, 8000};
    int rate = rates[size % 4];
    int channels = (size / 4) % 2 ? 1 : 2;
    ko_decoded_audio d;
    bool resampled;
    if (ko_decode_audio_file(data, len, rate, channels, &d, &resampled) == KO_DECODE_OK) {
        volatile float sum = 0;
        for (size_t i = 0; i < (size_t)d.frames * d.channels; i++) sum = sum + d.samples[i];
        free(d.samples);
    }
    void *memory;
    stb_vorbis *v = ko_open_vorbis(data, len, &memory);
    if (!v) return 0;
    std::vector<float> block(2 * 512);
    ko_audio_bus bus(channels, 512, block.data());
    // A few blocks with looping on, so the end of the data is rewound at least once.
    for (int b = 0; b < 8; b++)
        if (ko_pull_vorbis_frames(&v, memory, true, &bus) < 512) break;
    stb_vorbis_close(v);
    free(memory);
    return 0;
}
