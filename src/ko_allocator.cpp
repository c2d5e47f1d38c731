#include "ko_allocator.h"

#include <cstdlib>
#include <cstring>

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

// Pops a block of the pool's class, carving a new chunk when the free list is empty.
// On failure the pool is left as it was.
static void *pool_take(ko_allocator_pool *p) {
    if (p->free_list) {
        void *b = p->free_list;
        p->free_list = *(void **)b;
        return b;
    }
    void **chunks = (void **)realloc(p->chunks, sizeof(void *) * (size_t)(p->num_chunks + 1));
    if (!chunks) return nullptr;
    p->chunks = chunks;
    char *chunk = (char *)malloc(p->chunk_size);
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
        return pool_take(&a->pools[nc]);
    }
    size_t oc = ko_allocator_class(osize);
    if (oc >= KO_ALLOCATOR_NUM_POOLS && nc >= KO_ALLOCATOR_NUM_POOLS) {
        void *r = realloc(block, nsize);
        // Lua assumes a shrink cannot fail: keep the old, larger block.
        if (!r && nsize <= osize) return block;
        return r;
    }
    void *nb = (nc >= KO_ALLOCATOR_NUM_POOLS) ? malloc(nsize) : pool_take(&a->pools[nc]);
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
        for (int c = 0; c < p->num_chunks; c++) free(p->chunks[c]);
        free(p->chunks);
    }
    free(a);
}
