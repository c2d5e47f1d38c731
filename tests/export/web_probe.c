/* Stands in for the web runtime: finds main.lua in the data.pak the page put into
   the file system, then clears the canvas green (red when it is missing). */
#include <emscripten.h>
#include <emscripten/html5.h>
#include <GLES2/gl2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Tries each byte offset for a ZIP central directory header (PK 1 2) instead of starting from the
   end record. The loop bound keeps the header's 46 fixed bytes inside the buffer. */
static int archive_names(const unsigned char *p, long n, const char *name) {
    size_t len = strlen(name);
    for (long i = 0; i + 46 <= n; i++) {
        if (p[i] != 'P' || p[i + 1] != 'K' || p[i + 2] != 1 || p[i + 3] != 2) continue;
        size_t name_len = p[i + 28] | (p[i + 29] << 8);
        /* The name follows the fixed part, so its end is checked against n before memcmp reads it.
           Equal lengths are required, so a longer path that starts with main.lua does not match. */
        if (name_len == len && i + 46 + (long)len <= n && memcmp(p + i + 46, name, len) == 0) return 1;
    }
    return 0;
}

int main(void) {
    int found = 0;
    FILE *f = fopen("/data.pak", "rb");
    if (f) {
        fseek(f, 0, SEEK_END);
        long n = ftell(f);
        fseek(f, 0, SEEK_SET);
        unsigned char *buf = malloc(n > 0 ? n : 1);
        if (buf && fread(buf, 1, n, f) == (size_t)n) found = archive_names(buf, n, "main.lua");
        free(buf);
        fclose(f);
    }
    EmscriptenWebGLContextAttributes attrs;
    emscripten_webgl_init_context_attributes(&attrs);
    /* Without this the browser may discard the drawing after compositing it, and the colour could
       not be read back later. */
    attrs.preserveDrawingBuffer = 1;
    EMSCRIPTEN_WEBGL_CONTEXT_HANDLE ctx = emscripten_webgl_create_context("#canvas", &attrs);
    if (ctx <= 0 || emscripten_webgl_make_context_current(ctx) != EMSCRIPTEN_RESULT_SUCCESS) {
        printf("probe: no WebGL\n");
        return 1;
    }
    glClearColor(found ? 0.0f : 1.0f, found ? 1.0f : 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    printf("probe: main.lua %s\n", found ? "found" : "missing");
    EM_ASM({ document.title = "probe done"; });
    return 0;
}
