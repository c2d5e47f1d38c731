// Base64 both ways: the input encoded and decoded again must come back whole, and the
// input read as Base64 text must decode within the size the decoder announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    int n = (int)size;
    int64_t enc_len = ko_base64_encoded_length(n);
    std::vector<char> text((size_t)enc_len);
    ko_base64_encode(data, n, text.data());
    int dec_size = ko_base64_decoded_size(text.data(), (int)enc_len);
    if (dec_size != n) abort();
    std::vector<uint8_t> back((size_t)dec_size + 1);
    if (ko_base64_decode(text.data(), (int)enc_len, back.data(), dec_size) != -1) abort();
    if (n && memcmp(back.data(), data, size) != 0) abort();

    if (size % 4 == 0) {
        const char *in = (const char *)data;
        int out_size = ko_base64_decoded_size(in, n);
        if (out_size < 0) abort();
        // An exact-size block: a write past the announced size is caught.
        uint8_t *out = (uint8_t *)malloc(out_size ? (size_t)out_size : 1);
        if (out_size > 0) ko_base64_decode(in, n, out, out_size);
        free(out);
    }
    return 0;
}
