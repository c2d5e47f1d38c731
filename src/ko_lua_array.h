// A growable array of plain elements whose storage, once it outgrows one element,
// is a Lua full userdata kept alive through a slot of its owner's field table.
#pragma once
#include <cstdint>
#include <cstring>

#include "ko_lua.h"
#include "ko_userdata.h"

template <typename T>
struct ko_lua_array {
    T *items;
    T inline_item;
    int32_t size;
    int32_t capacity;
    int32_t storage_ref;
    ko_nonatomic_userdata *owner;

    explicit ko_lua_array(ko_nonatomic_userdata *owner_)
        : items(nullptr), inline_item(), size(0), capacity(0), storage_ref(LUA_NOREF), owner(owner_) {}

    // Capacities run 0, 1, 2, 4, 8, ...; the single element lives inline.
    void reserve(lua_State *L, int n) {
        if (capacity >= n) return;
        if (capacity == 0 && n == 1) {
            capacity = 1;
            items = &inline_item;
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
