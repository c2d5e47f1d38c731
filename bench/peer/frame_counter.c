/* Counts the frames a program shows, the same way for both engines. Loaded with
 * LD_PRELOAD by bench/peer/run.py, it wraps SDL_GL_SwapWindow. From KO_BENCH_SKIP
 * seconds after the first swap it counts swaps for KO_BENCH_SECONDS seconds, and at
 * exit writes "KO_BENCH_SHOWN <frames> <seconds> <main-thread CPU seconds> <GL calls>"
 * on standard error. Both engines take their GL entry points from
 * SDL_GL_GetProcAddress, which is wrapped too: on x86-64 each entry point handed out
 * is a small stub that counts the call and jumps to the driver's. The software
 * rasteriser queues frames behind the swaps, so the window opens and closes with one
 * glFinish: the frames counted are the ones whose pixels were done inside it. Built
 * by bench/CMakeLists.txt; never part of the engine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

enum { WAITING, COUNTING, DONE };
static int phase = WAITING;
static double skip = 0, seconds = 5, first_swap = -1, start = 0, end = 0;
/* CPU time of the thread that swaps (the main thread of both engines). */
static double cpu_start = 0, cpu_end = 0;
static long counted = 0;
static void (*real_swap)(void *) = NULL;
static void (*gl_finish)(void) = NULL;
static volatile uint64_t gl_calls = 0;
static uint64_t gl_calls_start = 0, gl_calls_end = 0;

/* ---- counting stubs ---- */

enum { STUB_SIZE = 32, STUB_SPACE = 1 << 16 };
static unsigned char *stubs = NULL;
static size_t stubs_used = 0;

/* movabs $&gl_calls, %r11; lock incq (%r11); movabs $target, %r11; jmp *%r11.
 * r11 is scratch in every call and holds no argument, and the flags are not kept
 * across calls, so the stub is invisible to both sides. */
static void *counting_stub(void *target) {
#if defined(__x86_64__)
    if (!target) return NULL;
    if (!stubs) {
        void *page = mmap(NULL, STUB_SPACE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return target;
        stubs = (unsigned char *)page;
    }
    if (stubs_used + STUB_SIZE > STUB_SPACE) return target;
    unsigned char *p = stubs + stubs_used;
    uint64_t counter = (uint64_t)(uintptr_t)&gl_calls, to = (uint64_t)(uintptr_t)target;
    p[0] = 0x49, p[1] = 0xBB;
    memcpy(p + 2, &counter, 8);
    p[10] = 0xF0, p[11] = 0x49, p[12] = 0xFF, p[13] = 0x03;
    p[14] = 0x49, p[15] = 0xBB;
    memcpy(p + 16, &to, 8);
    p[24] = 0x41, p[25] = 0xFF, p[26] = 0xE3;
    stubs_used += STUB_SIZE;
    return p;
#else
    return target;
#endif
}

void *SDL_GL_GetProcAddress(const char *name) {
    static void *(*real_proc)(const char *) = NULL;
    if (!real_proc) real_proc = (void *(*)(const char *))dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress");
    if (!real_proc) return NULL;
    void *f = real_proc(name);
    /* Only the GL API proper; the window-system entry points are not draw work. */
    if (!name || strncmp(name, "gl", 2) != 0 || strncmp(name, "glX", 3) == 0) return f;
    return counting_stub(f);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static double thread_cpu(void) {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static double env_seconds(const char *name, double fallback) {
    const char *s = getenv(name);
    return s ? atof(s) : fallback;
}

static void finish(void) {
    if (gl_finish) gl_finish();
}

void SDL_GL_SwapWindow(void *window) {
    if (!real_swap) {
        real_swap = (void (*)(void *))dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
        void *(*proc)(const char *) = (void *(*)(const char *))dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress");
        if (proc) gl_finish = (void (*)(void))proc("glFinish");
        skip = env_seconds("KO_BENCH_SKIP", 0);
        seconds = env_seconds("KO_BENCH_SECONDS", 5);
    }
    real_swap(window);
    double t = now();
    if (first_swap < 0) first_swap = t;
    if (phase == WAITING && t - first_swap >= skip) {
        finish();
        start = now();
        cpu_start = thread_cpu();
        gl_calls_start = gl_calls;
        phase = COUNTING;
    } else if (phase == COUNTING) {
        counted++;
        if (t - start >= seconds) {
            finish();
            end = now();
            cpu_end = thread_cpu();
            gl_calls_end = gl_calls;
            phase = DONE;
        }
    }
}

__attribute__((destructor)) static void report(void) {
    if (phase == DONE)
        fprintf(stderr, "KO_BENCH_SHOWN %ld %.6f %.6f %llu\n", counted, end - start, cpu_end - cpu_start,
                (unsigned long long)(gl_calls_end - gl_calls_start));
    else if (real_swap) fprintf(stderr, "KO_BENCH_SHOWN_INCOMPLETE %ld swaps counted\n", counted);
}
