// Image decoding, then a PNG encode and decode round trip of what came out: the second
// decode must give back exactly the same pixels. Pictures are held to 1024 pixels a
// side here so that runs stay fast; the size rule itself is the same code.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko_image.h"
#include "ko_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    int w = 0, h = 0;
    const char *reason = nullptr;
    uint8_t *pixels = ko_decode_image_within(data, (int)size, 1024, &w, &h, &reason);
    if (!pixels) {
        if (!reason || !reason[0]) abort();  // a failure always says why
        return 0;
    }
    if (w < 1 || h < 1 || w > 1024 || h > 1024) abort();
    size_t n = (size_t)w * h * 4;
    size_t len = 0;
    uint8_t *png = ko_png_encode_rgba(pixels, w, h, true, 1, &len);
    if (!png) abort();
    int w2 = 0, h2 = 0;
    uint8_t *again = ko_decode_image_within(png, (int)len, 1024, &w2, &h2, &reason);
    if (!again || w2 != w || h2 != h || memcmp(again, pixels, n) != 0) abort();
    free(again);
    free(png);
    free(pixels);
    return 0;
}
