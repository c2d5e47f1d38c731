#include "ko_allocator.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

ko_allocator *ko_new_allocator() {
    ko_allocator *a = (ko_allocator *)calloc(1, sizeof(ko_allocator));
    if (!a) return nullptr;
    for (int i = 0; i < KO_ALLOCATOR_NUM_POOLS; i++) {
        ko_allocator_pool *p = &a->pools[i];
        p->block_size = 8 * (size_t)(i + 1);
        p->chunk_size = KO_ALLOCATOR_CHUNK_TARGET - (KO_ALLOCATOR_CHUNK_TARGET % p->block_size);
    }
    return a;
}

struct arena_header {
    void *previous;
    size_t size;
};

static void *map_arena(size_t size) {
#if defined(__linux__)
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(m, size, MADV_HUGEPAGE);  // advice only: without it the arena works the same
#endif
    return m;
#else
    return malloc(size);
#endif
}

static void unmap_arena(void *m, size_t size) {
#if defined(__linux__)
    munmap(m, size);
#else
    (void)size;
    free(m);
#endif
}

// Room for a chunk of n bytes (a multiple of 8, well below an arena) in the newest
// arena, mapping a new one when it is full; null when the system has no memory.
static char *arena_take(ko_allocator *a, size_t n) {
    if ((size_t)(a->arena_end - a->arena_next) < n) {
        size_t size = a->arena_size == 0 ? KO_ALLOCATOR_ARENA_MIN : a->arena_size * 2;
        if (size > KO_ALLOCATOR_ARENA_MAX) size = KO_ALLOCATOR_ARENA_MAX;
        char *m = (char *)map_arena(size);
        if (!m) return nullptr;
        arena_header *h = (arena_header *)m;
        h->previous = a->arenas;
        h->size = a->arena_size;
        a->arenas = m;
        a->arena_size = size;
        a->arena_next = m + sizeof(arena_header);
        a->arena_end = m + size;
    }
    char *c = a->arena_next;
    a->arena_next += n;
    return c;
}

// Pops a block of the pool's class, carving a new chunk when the free list is empty.
// On failure the pool is left as it was.
static void *pool_take(ko_allocator *a, ko_allocator_pool *p) {
    if (p->free_list) {
        void *b = p->free_list;
        p->free_list = *(void **)b;
        return b;
    }
    void **chunks = (void **)realloc(p->chunks, sizeof(void *) * (size_t)(p->num_chunks + 1));
    if (!chunks) return nullptr;
    p->chunks = chunks;
    char *chunk = arena_take(a, p->chunk_size);
    if (!chunk) return nullptr;
    p->chunks[p->num_chunks++] = chunk;
    size_t n = p->chunk_size / p->block_size;
    for (size_t i = 0; i < n; i++) {
        char *b = chunk + i * p->block_size;
        *(void **)b = (i + 1 < n) ? (void *)(b + p->block_size) : nullptr;
    }
    p->free_list = *(void **)chunk;
    return chunk;
}

static void pool_give(ko_allocator_pool *p, void *b) {
    *(void **)b = p->free_list;
    p->free_list = b;
}

void *ko_alloc(void *ud, void *block, size_t osize, size_t nsize) {
#ifdef KO_SYSTEM_ALLOCATOR
    (void)ud;
    (void)osize;
    if (nsize == 0) {
        free(block);
        return nullptr;
    }
    void *r = realloc(block, nsize);
    // Lua assumes a shrink cannot fail.
    if (!r && block && nsize <= osize) return block;
    return r;
#else
    ko_allocator *a = (ko_allocator *)ud;
    if (nsize == 0) {
        if (!block) return nullptr;
        size_t oc = ko_allocator_class(osize);
        if (oc >= KO_ALLOCATOR_NUM_POOLS) free(block);
        else pool_give(&a->pools[oc], block);
        return nullptr;
    }
    size_t nc = ko_allocator_class(nsize);
    if (!block) {
        if (nc >= KO_ALLOCATOR_NUM_POOLS) return malloc(nsize);
        return pool_take(a, &a->pools[nc]);
    }
    size_t oc = ko_allocator_class(osize);
    if (oc >= KO_ALLOCATOR_NUM_POOLS && nc >= KO_ALLOCATOR_NUM_POOLS) {
        void *r = realloc(block, nsize);
        // Lua assumes a shrink cannot fail: keep the old, larger block.
        if (!r && nsize <= osize) return block;
        return r;
    }
    void *nb = (nc >= KO_ALLOCATOR_NUM_POOLS) ? malloc(nsize) : pool_take(a, &a->pools[nc]);
    if (!nb) return nsize <= osize ? block : nullptr;
    memcpy(nb, block, osize < nsize ? osize : nsize);
    if (oc >= KO_ALLOCATOR_NUM_POOLS) free(block);
    else pool_give(&a->pools[oc], block);
    return nb;
#endif
}

void ko_destroy_allocator(ko_allocator *a) {
    if (!a) return;
    for (int i = 0; i < KO_ALLOCATOR_NUM_POOLS; i++) {
        ko_allocator_pool *p = &a->pools[i];
        free(p->chunks);
    }
    void *m = a->arenas;
    size_t size = a->arena_size;
    while (m) {
        arena_header h = *(arena_header *)m;
        unmap_arena(m, size);
        m = h.previous;
        size = h.size;
    }
    free(a);
}

// Each frame the graphics driver makes and frees blocks of a few hundred KiB to a few
// MiB. With the C library's defaults the top of the heap goes back to the system and is
// faulted in again (and zeroed) every frame: thousands of brk calls a second at 50,000
// sprites. Keep up to 64 MiB of freed heap, and take blocks below 32 MiB from the heap
// rather than from mappings of their own.
void ko_tune_system_allocator() {
#if defined(__GLIBC__)
    if (getenv("GLIBC_TUNABLES") || getenv("MALLOC_TRIM_THRESHOLD_") || getenv("MALLOC_MMAP_THRESHOLD_") ||
        getenv("MALLOC_TOP_PAD_"))
        return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}
