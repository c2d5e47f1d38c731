// The Lua state's allocation function: 64 size classes of 8..512 bytes carved from
// ~10 KiB chunks, larger blocks from the system allocator. Chunks come from arenas the
// allocator maps itself (on Linux, in huge pages where the system offers them: a
// scene of many objects then faults in its memory once per 2 MiB, not per 4 KiB).
#pragma once
#include <cstddef>

#define KO_ALLOCATOR_NUM_POOLS 64
#define KO_ALLOCATOR_CHUNK_TARGET 10240

struct ko_allocator_pool {
    void *free_list;
    void **chunks;
    int num_chunks;
    size_t block_size;
    size_t chunk_size;
};

// Arenas start at 2 MiB and double up to 32 MiB.
#define KO_ALLOCATOR_ARENA_MIN ((size_t)2 << 20)
#define KO_ALLOCATOR_ARENA_MAX ((size_t)32 << 20)

struct ko_allocator {
    ko_allocator_pool pools[KO_ALLOCATOR_NUM_POOLS];
    char *arena_next;  // the unused rest of the newest arena
    char *arena_end;
    void *arenas;      // the newest arena; each begins with the previous one and its size
    size_t arena_size;  // of the newest arena
};

// Size class of a request: (s - 1) >> 3; 64 or more means a large block.
static inline size_t ko_allocator_class(size_t s) { return (s - 1) >> 3; }

ko_allocator *ko_new_allocator();
void *ko_alloc(void *ud, void *block, size_t osize, size_t nsize);
void ko_destroy_allocator(ko_allocator *a);

// Sets the C library's heap to keep what a frame frees for the next one (a no-op where
// there is nothing to set, or where the environment already sets it). Call once at the
// start of the program.
void ko_tune_system_allocator();
