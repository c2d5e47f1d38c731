/*
 * Works out how far down the calling thread's stack a deep walk may go. The thread's lowest stack
 * address and size come from the platform, a reserve is added to the low end, and the result is
 * kept per thread. Without bounds, the floor is instead measured down from the current frame.
 */
#include "ko_stack.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__EMSCRIPTEN__)
#include <emscripten/stack.h>
#else
#include <pthread.h>
#endif

bool ko_thread_stack_bounds(const char **low, size_t *size) {
#if defined(_WIN32)
    // The reservation holding this frame starts at the stack's far end.
    MEMORY_BASIC_INFORMATION mbi;
    char here = 0;
    // Any address in the current frame identifies the stack's memory region. The size set below
    // runs only up to this frame, not to the stack's top.
    if (!VirtualQuery(&here, &mbi, sizeof(mbi))) return false;
    *low = (const char *)mbi.AllocationBase;
    *size = (size_t)(KO_STACK_HERE() - *low);
    return true;
#elif defined(__EMSCRIPTEN__)
    *low = (const char *)emscripten_stack_get_end();
    *size = (size_t)(emscripten_stack_get_base() - emscripten_stack_get_end());
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    // This call gives the high end of the stack, so the low end is found by subtracting the size.
    const char *high = (const char *)pthread_get_stackaddr_np(self);
    *size = pthread_get_stacksize_np(self);
    *low = high - *size;
    return true;
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void *addr = nullptr;
    size_t n = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &n);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr || n == 0) return false;
    *low = (const char *)addr;
    *size = n;
    return true;
#endif
}

namespace {
struct stack_floor {
    bool known = false;
    const char *floor = nullptr;
};
}  // namespace

const char *ko_stack_floor() {
    // Asking for the bounds can be slow (the main thread's are read from the process's
    // memory map), so each thread asks once.
    static thread_local stack_floor cached;
    if (!cached.known) {
        const char *low;
        size_t size;
        // Set before asking, so a failure is remembered too and the query is not repeated.
        cached.known = true;
        if (ko_thread_stack_bounds(&low, &size)) {
            // An 8 MB stack keeps 256 KB free; a 384 KB stack is under the 512 KB limit and keeps
            // half, 192 KB.
            size_t reserve = size < 2 * (size_t)KO_STACK_RESERVE ? size / 2 : (size_t)KO_STACK_RESERVE;
            cached.floor = low + reserve;
        }
    }
    if (cached.floor) return cached.floor;
    // Not cached, because it depends on the depth of this call: a deeper caller gets a lower
    // floor.
    return KO_STACK_HERE() - KO_STACK_FALLBACK_BUDGET;
}
