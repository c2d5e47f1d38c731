// The global `utf8`: the five functions of Lua 5.3's library, for VMs that lack it.
// Results and messages match 5.3's, so game code behaves the same on every VM.
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "ko_modules.h"

#define MAXUNICODE 0x10FFFF

// The string's terminating zero is not a continuation byte (10xxxxxx), so the loops that skip such
// bytes forwards stop at the end without testing the length.
static bool iscont(const char *p) { return (*(const unsigned char *)p & 0xC0) == 0x80; }

// 5.1 and LuaJIT would truncate 1.5 (and NaN is undefined there), so the integer
// check is ours on every VM, with 5.3's message.
static lua_Integer check_integer(lua_State *L, int arg) {
    if (!lua_isnumber(L, arg)) {
        luaL_typerror(L, arg, "number");
        return 0;
    }
    lua_Number d = lua_tonumber(L, arg);
    // The range test is negated so that NaN, which fails every comparison, is refused too. Both
    // bounds are exact doubles, and 2^63 itself is left out because a 64-bit integer cannot hold
    // it.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::floor(d) != d)
        luaL_argerror(L, arg, "number has no integer representation");
    return (lua_Integer)d;
}

static lua_Integer opt_integer(lua_State *L, int arg, lua_Integer def) {
    return lua_isnoneornil(L, arg) ? def : check_integer(L, arg);
}

static lua_Integer u_posrelat(lua_Integer pos, size_t len) {
    if (pos >= 0) return pos;
    // With len 5, -1 gives 5, -5 gives 1 and -6 gives 0, a position before the string. Negating as
    // unsigned keeps the least integer from overflowing.
    if (0u - (size_t)pos > len) return 0;
    return (lua_Integer)len + pos + 1;
}

// Decodes the sequence at o (the string's terminating zero stops every run); returns
// the byte after it, or null for an invalid sequence.
const char *ko_utf8_decode(const char *o, int *val) {
    // Indexed by the number of continuation bytes: the largest value a shorter form can hold, so
    // C0 80 (value 0, count 1) is refused as overlong. The 0xFF entry refuses a lone continuation
    // byte, which arrives with count 0 and a value of at most 0x3F.
    static const unsigned int limits[] = {0xFF, 0x7F, 0x7FF, 0xFFFF};
    const unsigned char *s = (const unsigned char *)o;
    unsigned int c = s[0];
    unsigned int res = 0;
    if (c < 0x80) {
        res = c;
    } else {
        int count = 0;
        // Each further leading 1 bit announces one continuation byte. For E2 82 AC two passes
        // leave res = 0xAC and c = 0x388; the lead byte's payload, already shifted by two, then
        // adds 8 << 10 = 0x2000, giving 0x20AC.
        while (c & 0x40) {
            if (count == 3) return nullptr;  // a fifth byte: too long whatever follows
            int cc = s[++count];
            if ((cc & 0xC0) != 0x80) return nullptr;
            res = (res << 6) | (cc & 0x3F);
            c <<= 1;
        }
        res |= ((c & 0x7F) << (count * 5));
        if (res > MAXUNICODE || res <= limits[count]) return nullptr;
        s += count;
    }
    if (val) *val = (int)res;
    return (const char *)s + 1;
}

static inline const char *utf8_decode(const char *o, int *val) { return ko_utf8_decode(o, val); }

// Returns the number of bytes written, with no terminating zero: 0x20AC gives E2 82 AC and 3. out
// needs room for four bytes, and x must not exceed 0x10FFFF, which pushutfchar checks.
static int encode(unsigned long x, char *out) {
    if (x < 0x80) {
        out[0] = (char)x;
        return 1;
    }
    if (x < 0x800) {
        out[0] = (char)(0xC0 | (x >> 6));
        out[1] = (char)(0x80 | (x & 0x3F));
        return 2;
    }
    if (x < 0x10000) {
        out[0] = (char)(0xE0 | (x >> 12));
        out[1] = (char)(0x80 | ((x >> 6) & 0x3F));
        out[2] = (char)(0x80 | (x & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (x >> 18));
    out[1] = (char)(0x80 | ((x >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((x >> 6) & 0x3F));
    out[3] = (char)(0x80 | (x & 0x3F));
    return 4;
}

static int utflen(lua_State *L) {
    int n = 0;
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    lua_Integer posi = u_posrelat(opt_integer(L, 2, 1), len);
    lua_Integer posj = u_posrelat(opt_integer(L, 3, -1), len);
    // Each check also steps its position down to a zero-based offset. For an empty string posi
    // becomes 0 and posj -1, so the loop does not run and the count is 0.
    luaL_argcheck(L, 1 <= posi && --posi <= (lua_Integer)len, 2, "initial position out of string");
    luaL_argcheck(L, --posj < (lua_Integer)len, 3, "final position out of string");
    while (posi <= posj) {
        const char *s1 = utf8_decode(s + posi, nullptr);
        if (!s1) {
            lua_pushnil(L);
            lua_pushinteger(L, posi + 1);
            return 2;
        }
        posi = s1 - s;
        n++;
    }
    lua_pushinteger(L, n);
    return 1;
}

static int codepoint(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    lua_Integer posi = u_posrelat(opt_integer(L, 2, 1), len);
    lua_Integer pose = u_posrelat(opt_integer(L, 3, posi), len);
    luaL_argcheck(L, posi >= 1, 2, "out of range");
    luaL_argcheck(L, pose <= (lua_Integer)len, 3, "out of range");
    if (posi > pose) return 0;
    if (pose - posi >= INT_MAX) return luaL_error(L, "string slice too long");
    int n = (int)(pose - posi) + 1;
    // One slot per byte is an upper bound, since a sequence takes at least one byte; n then
    // restarts as the real count.
    luaL_checkstack(L, n, "string slice too long");
    n = 0;
    const char *se = s + pose;
    for (s += posi - 1; s < se;) {
        int code;
        s = utf8_decode(s, &code);
        if (!s) return luaL_error(L, "invalid UTF-8 code");
        lua_pushinteger(L, code);
        n++;
    }
    return n;
}

static void pushutfchar(lua_State *L, int arg) {
    lua_Integer code = check_integer(L, arg);
    luaL_argcheck(L, 0 <= code && code <= MAXUNICODE, arg, "value out of range");
    char buf[4];
    lua_pushlstring(L, buf, encode((unsigned long)code, buf));
}

static int utfchar(lua_State *L) {
    int n = lua_gettop(L);
    if (n == 1) {
        pushutfchar(L, 1);
        return 1;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; i++) {
        pushutfchar(L, i);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    return 1;
}

static int byteoffset(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    lua_Integer n = check_integer(L, 2);
    // A negative n starts one past the last byte, so that -1 finds the last character.
    lua_Integer posi = (n >= 0) ? 1 : (lua_Integer)len + 1;
    posi = u_posrelat(opt_integer(L, 3, posi), len);
    luaL_argcheck(L, 1 <= posi && --posi <= (lua_Integer)len, 3, "position out of range");
    if (n == 0) {
        while (posi > 0 && iscont(s + posi)) posi--;
    } else {
        if (iscont(s + posi)) return luaL_error(L, "initial position is a continuation byte");
        if (n < 0) {
            // For the bytes 61 E2 82 AC, n = -1 starts at offset 4, steps back over AC and 82 to
            // E2, and returns 2.
            while (n < 0 && posi > 0) {
                do {
                    posi--;
                } while (posi > 0 && iscont(s + posi));
                n++;
            }
        } else {
            // The character at posi is already the first, so n = 1 moves nothing. In the same four
            // bytes n = 3 stops on the terminating zero and returns 5, while n = 4 runs out of
            // string and returns nil.
            n--;
            while (n > 0 && posi < (lua_Integer)len) {
                do {
                    posi++;
                } while (iscont(s + posi));
                n--;
            }
        }
    }
    if (n == 0)
        lua_pushinteger(L, posi + 1);
    else
        lua_pushnil(L);
    return 1;
}

// The previous position as 5.3 reads it: a number without an integer form (1.5, NaN,
// 2^63) counts as 0. The VMs' own lua_tointeger leaves such values undefined.
static lua_Integer previous_position(lua_State *L, int arg) {
    if (!lua_isnumber(L, arg)) return 0;
    lua_Number d = lua_tonumber(L, arg);
    const lua_Number low = (lua_Number)std::numeric_limits<lua_Integer>::min();
    if (!(d >= low && d < -low) || std::floor(d) != d) return 0;
    return (lua_Integer)d;
}

static int iter_aux(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    lua_Integer i = previous_position(L, 2);
    // 5.3 computes i - 1 here, which for the least integer wraps to the largest: a
    // position past the end of every string.
    if (i == std::numeric_limits<lua_Integer>::min()) return 0;
    // i is the position returned last, 0 at the start. For 61 E2 82 AC the steps return 1 and
    // 0x61, then 2 and 0x20AC, then nothing, which ends the loop.
    lua_Integer n = i - 1;
    if (n < 0) {
        n = 0;
    } else if (n < (lua_Integer)len) {
        n++;
        while (iscont(s + n)) n++;
    }
    if (n >= (lua_Integer)len) return 0;
    int code;
    const char *next = utf8_decode(s + n, &code);
    // A stray continuation byte after a complete sequence must fail here, because the next step
    // would skip it unnoticed.
    if (!next || iscont(next)) return luaL_error(L, "invalid UTF-8 code");
    lua_pushinteger(L, n + 1);
    lua_pushinteger(L, code);
    return 2;
}

static int iter_codes(lua_State *L) {
    luaL_checkstring(L, 1);
    lua_pushcfunction(L, iter_aux);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

void ko_open_utf8_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"offset", byteoffset}, {"codepoint", codepoint}, {"char", utfchar},
        {"len", utflen},        {"codes", iter_codes},    {nullptr, nullptr},
    };
    ko_open_module(L, "utf8", funcs);
}
