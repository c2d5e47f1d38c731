// The OBJ loader on unterminated bytes: the text is handed over without a NUL after
// it, so any read past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = (char *)malloc(size ? size : 1);
    if (size) memcpy(text, data, size);
    ko_obj_mesh mesh;
    char *error = nullptr;
    if (ko_parse_obj(nullptr, "fuzz.obj", text, size, &mesh, &error)) {
        if (mesh.size < 0 || mesh.size % (mesh.stride > 0 ? mesh.stride : 1) != 0) abort();
        volatile float sum = 0;
        for (int32_t i = 0; i < mesh.size / 4; i++) sum += mesh.data[i];
        free(mesh.data);
    } else if (!error) {
        abort();  // a failure always says why
    }
    free(error);
    free(text);
    return 0;
}
