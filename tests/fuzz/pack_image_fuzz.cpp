// Images given to the pack command are outside files: decoding and trimming must
// give a content box inside the image and a ring one pixel wide, or a reason.
#include <cstdint>
#include <cstdlib>

#include "ko_spritepack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 20)) return 0;
    for (int mode = 0; mode < 4; mode++) {
        bool border = mode & 1, keep = mode & 2;
        ko_pack_image img;
        const char *reason = nullptr;
        if (!ko_pack_decode_image(data, (int)size, border, keep, &img, &reason)) {
            if (!reason) abort();
            return 0;
        }
        int b = border ? 1 : 0;
        if (img.width < 1 || img.height < 1 || img.border != b) abort();
        if ((size_t)(img.width + 2 * b) * (img.height + 2 * b) * 4 != img.bordered.size()) abort();
        if (img.left < 0 || img.top < 0 || img.right >= img.width || img.bottom >= img.height) abort();
        if (img.left > img.right || img.top > img.bottom) abort();
    }
    return 0;
}
