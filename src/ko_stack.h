// How much of the thread's stack a deep walk (a scene traversal, a search, the action
// collection) may use. Such walks recurse once per level of a graph that scripts
// shape freely, and stack frames differ by node kind and by build, so they are
// bounded in bytes: a walk stops where the stack left below it would no longer hold
// the work done at the bottom of the walk (a draw with the graphics driver, a log line).
#pragma once

#include <cstddef>

// Kept free below the floor, or half of a stack smaller than twice this.
#define KO_STACK_RESERVE (256 * 1024)
// The budget of a walk on a thread whose stack bounds cannot be learnt.
#define KO_STACK_FALLBACK_BUDGET (512 * 1024)

// The lowest stack address a walk starting in the caller may reach; computed from
// the calling thread's stack bounds (learnt once per thread).
const char *ko_stack_floor();

// The caller's frame as an address, comparable with ko_stack_floor (stacks grow down).
#define KO_STACK_HERE() ((const char *)__builtin_frame_address(0))

// Stack bounds of the calling thread: its lowest usable address and its size; false
// when the platform does not tell.
bool ko_thread_stack_bounds(const char **low, size_t *size);
