// A growable array of plain elements whose storage, once it outgrows the inline room
// (one element, or as many small ones as fit in 8 bytes), is a Lua full userdata kept
// alive through a slot of its owner's field table.
#pragma once
#include <cstdint>
#include <cstring>

#include "ko_lua.h"
#include "ko_userdata.h"

template <typename T>
struct ko_lua_array {
    // Small elements (a node's tags) share the room one pointer-sized element takes.
    static constexpr int INLINE = sizeof(T) >= 8 ? 1 : (int)(8 / sizeof(T));

    T *items;
    union {
        T inline_item;
        T inline_items[INLINE];
    };
    int32_t size;
    int32_t capacity;
    int32_t storage_ref;
    ko_nonatomic_userdata *owner;

    explicit ko_lua_array(ko_nonatomic_userdata *owner_)
        : items(nullptr), inline_items(), size(0), capacity(0), storage_ref(LUA_NOREF), owner(owner_) {}

    // Capacities run 0, INLINE, 2 INLINE, 4 INLINE, ...; the first INLINE live inline.
    void reserve(lua_State *L, int n) {
        if (capacity >= n) return;
        if (capacity == 0 && n <= INLINE) {
            capacity = INLINE;
            items = inline_items;
            return;
        }
        int old = capacity;
        int c = capacity == 0 ? 1 : capacity;
        while (c < n) c *= 2;
        T *block = (T *)lua_newuserdata(L, sizeof(T) * (size_t)c);
        if (old > 0) memcpy((void *)block, (const void *)items, sizeof(T) * (size_t)old);
        if (storage_ref == LUA_NOREF) storage_ref = owner->ref(L, -1);
        else owner->reref(L, storage_ref, -1);
        capacity = c;
        items = block;
        lua_pop(L, 1);
    }

    int push_back(lua_State *L, const T &x) {
        T copy = x;  // x may point into items, which reserve can move
        reserve(L, size + 1);
        items[size] = copy;
        return size++;
    }

    void insert(lua_State *L, int i, const T &x) {
        T copy = x;
        reserve(L, size + 1);
        for (int k = size; k > i; k--) items[k] = items[k - 1];
        items[i] = copy;
        size++;
    }

    // Removes element i, moving the later ones down; capacity and storage stay.
    void remove(int i) {
        for (int k = i; k + 1 < size; k++) items[k] = items[k + 1];
        size--;
    }
};
