// The test side of the activity: a GL context on EGL's surfaceless platform in
// place of the activity's surface, pixel reads, the engine's log lines, resource
// reads and Lua run outside any entry point.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <jni.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ko_host.h"
#include "ko_logging.h"

// Gives Java tests native access to rendering, logging, resource reads and the Lua state.
// makeSurface creates an offscreen buffer and makes its context current on the calling thread, so
// readPixel and the engine's drawing belong on that same thread; destroySurface undoes this and
// makeSurface can then be called again. Log lines collect from installLogSink onwards until
// takeLog fetches them. Display, surface, context and log lines are static, so there is one set
// per process.
extern "C" void ko_test_asset_read_mode(int mode);

// The display is kept when the surface is destroyed and reused by the next makeSurface; surface
// and context are made anew.
static EGLDisplay display = EGL_NO_DISPLAY;
static EGLSurface surface = EGL_NO_SURFACE;
static EGLContext context = EGL_NO_CONTEXT;

// Guards log_lines, which the sink fills and takeLog empties, possibly on different threads.
static std::mutex log_mutex;
static std::vector<std::string> log_lines;

static void log_sink(const char *line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.push_back(line);
    fprintf(stderr, "%s\n", line);
}

// Builds the symbol that Java looks up for a static native method. JNI writes an underscore in a
// method name as _1, so the names used here must contain none.
#define HARNESS(result, name) extern "C" JNIEXPORT result JNICALL Java_korvanapp_Harness_##name

HARNESS(void, installLogSink)(JNIEnv *, jclass) { ko_set_log_sink(log_sink); }

HARNESS(jobjectArray, takeLog)(JNIEnv *env, jclass) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        // Swapping takes the lines in one short step, so each is handed out once and the lock is
        // not held during the JNI calls.
        lines.swap(log_lines);
    }
    jclass string_class = env->FindClass("java/lang/String");
    jobjectArray a = env->NewObjectArray((jsize)lines.size(), string_class, nullptr);
    env->DeleteLocalRef(string_class);
    // Null here means a Java exception is pending, which is thrown once this returns.
    if (!a) return nullptr;
    for (size_t i = 0; i < lines.size(); i++) {
        jstring s = env->NewStringUTF(lines[i].c_str());
        if (!s) return nullptr;
        env->SetObjectArrayElement(a, (jsize)i, s);
        // Local references otherwise last until the method returns, and a long log could fill
        // their table.
        env->DeleteLocalRef(s);
    }
    return a;
}

HARNESS(jboolean, makeSurface)(JNIEnv *, jclass, jint width, jint height) {
    if (display == EGL_NO_DISPLAY) {
        // The function belongs to an EGL extension, so its address is asked for at run time.
        auto get_platform_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (!get_platform_display) return JNI_FALSE;
        display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return JNI_FALSE;
    }
    const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                     EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                     EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLConfig config;
    EGLint n = 0;
    // The call can succeed with no matching configuration, so the count is checked too.
    if (!eglChooseConfig(display, config_attribs, &config, 1, &n) || n < 1) return JNI_FALSE;
    const EGLint surface_attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, surface_attribs);
    if (surface == EGL_NO_SURFACE) return JNI_FALSE;
    eglBindAPI(EGL_OPENGL_ES_API);
    // Without this attribute EGL would create an OpenGL ES 1 context.
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
    if (context == EGL_NO_CONTEXT) return JNI_FALSE;
    return eglMakeCurrent(display, surface, surface, context) ? JNI_TRUE : JNI_FALSE;
}

// "Surface lost": the context goes, and with it every GL object the engine made.
HARNESS(void, destroySurface)(JNIEnv *, jclass) {
    if (display == EGL_NO_DISPLAY) return;
    // A context that is still current is only marked for deletion, so it is released first to make
    // the destruction take effect at once.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    context = EGL_NO_CONTEXT;
    surface = EGL_NO_SURFACE;
}

// 0xRRGGBBAA of the pixel, rows counted from the bottom.
HARNESS(jint, readPixel)(JNIEnv *, jclass, jint x, jint y) {
    // Stays zero if the read fails, so the result is then 0.
    unsigned char p[4] = {0, 0, 0, 0};
    glFinish();
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    // The bytes are widened to unsigned because red can reach the top bit. Opaque red is
    // 0xFF0000FF, which Java sees as the negative int -16776961.
    return (jint)(((unsigned)p[0] << 24) | ((unsigned)p[1] << 16) | ((unsigned)p[2] << 8) | p[3]);
}

HARNESS(void, setAssetReadMode)(JNIEnv *, jclass, jint mode) { ko_test_asset_read_mode(mode); }

// "ok:<bytes>", or the host's message.
HARNESS(jstring, readResource)(JNIEnv *env, jclass, jstring name) {
    const char *chars = env->GetStringUTFChars(name, nullptr);
    if (!chars) return nullptr;
    std::string n = chars;
    env->ReleaseStringUTFChars(name, chars);
    int len = -1;
    char *err = nullptr;
    char *data = ko_read_resource(n.c_str(), &len, &err);
    // The length comes from len, so the data needs no terminating zero.
    std::string r = data ? "ok:" + std::string(data, (size_t)len) : std::string(err ? err : "(no message)");
    // Both buffers belong to this caller; free accepts the one that is null.
    free(data);
    free(err);
    return env->NewStringUTF(r.c_str());
}

// Lua on the engine's state while no entry point runs, as a stray callback would.
HARNESS(jboolean, runLuaOutsideEntry)(JNIEnv *env, jclass, jstring chunk) {
    lua_State *L = ko_get_global_lua_state();
    const char *chars = env->GetStringUTFChars(chunk, nullptr);
    if (!L || !chars) {
        if (chars) env->ReleaseStringUTFChars(chunk, chars);
        return JNI_FALSE;
    }
    // A failed load and a failed call both leave one message, so a single pop restores the stack.
    bool ok = luaL_loadstring(L, chars) == 0 && lua_pcall(L, 0, 0, 0) == 0;
    if (!ok) {
        fprintf(stderr, "runLuaOutsideEntry: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    env->ReleaseStringUTFChars(chunk, chars);
    return ok ? JNI_TRUE : JNI_FALSE;
}
