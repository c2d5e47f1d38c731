/* Counts the frames a program shows, the same way for both engines. Loaded with
 * LD_PRELOAD by bench/peer/run.py, it wraps SDL_GL_SwapWindow. From KO_BENCH_SKIP
 * seconds after the first swap it counts swaps for KO_BENCH_SECONDS seconds, and at
 * exit writes "KO_BENCH_SHOWN <frames> <seconds> <main-thread CPU seconds>" on
 * standard error. The software
 * rasteriser queues frames behind the swaps, so the window opens and closes with one
 * glFinish: the frames counted are the ones whose pixels were done inside it. Built
 * by bench/CMakeLists.txt; never part of the engine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { WAITING, COUNTING, DONE };
static int phase = WAITING;
static double skip = 0, seconds = 5, first_swap = -1, start = 0, end = 0;
/* CPU time of the thread that swaps (the main thread of both engines). */
static double cpu_start = 0, cpu_end = 0;
static long counted = 0;
static void (*real_swap)(void *) = NULL;
static void (*gl_finish)(void) = NULL;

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
        phase = COUNTING;
    } else if (phase == COUNTING) {
        counted++;
        if (t - start >= seconds) {
            finish();
            end = now();
            cpu_end = thread_cpu();
            phase = DONE;
        }
    }
}

__attribute__((destructor)) static void report(void) {
    if (phase == DONE) fprintf(stderr, "KO_BENCH_SHOWN %ld %.6f %.6f\n", counted, end - start, cpu_end - cpu_start);
    else if (real_swap) fprintf(stderr, "KO_BENCH_SHOWN_INCOMPLETE %ld swaps counted\n", counted);
}
