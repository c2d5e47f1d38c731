/*
 * Turns Lua arguments into operand records, converts plain numbers to a view's element type and
 * prepares the memory a pass writes to. An operation gathers its operands, settles on a base type,
 * stores it in them, converts the non-view values and then asks for the output; each step reads
 * what an earlier one stored, so the order matters. The output is a new packed buffer or a target
 * supplied by the caller. Working state lives in the caller's operand array and output record.
 * Failures raise Lua errors, which do not return, so later lines can rely on the checks above
 * them.
 */
#include "ko_mathv_core.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "ko_buffer.h"
#include "ko_math.h"

// ---- number conversion ----

// Doubles outside the integer range are undefined to convert, so they saturate first.
int32_t ko_mathv_to_int32(double d) {
    // NaN fails both range tests below and would reach the cast, so it is caught first.
    if (!(d == d)) return 0;
    if (d >= 2147483648.0) return INT32_MAX;
    // The bound lies one below INT32_MIN because -2147483648.5 still truncates to a valid
    // -2147483648.
    if (d <= -2147483649.0) return INT32_MIN;
    return (int32_t)d;
}

int64_t ko_mathv_to_int64(double d) {
    if (!(d == d)) return 0;
    // INT64_MAX has no exact double, so the test uses 2^63. The lower bound, -2^63, is exact and
    // converts normally, hence the strict comparison there.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

template <typename S>
static void put(uint8_t *out, S v) {
    memcpy(out, &v, sizeof(S));
}

// The low bits of the intermediate integer are kept: ubyte 300 is 44, -1 is 255.
bool ko_mathv_convert_number(ko_buffer_view_type t, double d, uint8_t *out) {
    switch (t) {
        case KO_FLOAT: put<float>(out, (float)d); return true;
        case KO_DOUBLE: put<double>(out, d); return true;
        case KO_UBYTE: put<uint8_t>(out, (uint8_t)(uint32_t)ko_mathv_to_int32(d)); return true;
        case KO_BYTE: put<int8_t>(out, (int8_t)(uint8_t)(uint32_t)ko_mathv_to_int32(d)); return true;
        case KO_USHORT: put<uint16_t>(out, (uint16_t)(uint32_t)ko_mathv_to_int32(d)); return true;
        case KO_SHORT: put<int16_t>(out, (int16_t)(uint16_t)(uint32_t)ko_mathv_to_int32(d)); return true;
        // Goes through 64 bits so the upper half of the range survives: 3000000000 is kept,
        // whereas the 32-bit path would saturate it to 2147483647. -1 becomes 4294967295.
        case KO_UINT: put<uint32_t>(out, (uint32_t)(uint64_t)ko_mathv_to_int64(d)); return true;
        case KO_INT: put<int32_t>(out, ko_mathv_to_int32(d)); return true;
        default: return false;
    }
}

bool ko_mathv_is_numeric(ko_buffer_view_type t) {
    // KO_MATHV_NONE equals KO_NUM_VIEW_TYPES, so the first test rejects it before a bit is looked
    // up.
    return t < KO_NUM_VIEW_TYPES && (KO_MATHV_NUMERIC_TYPES & KO_MATHV_BIT(t)) != 0;
}

// ---- setup ----

void ko_mathv_element_wise_setup(lua_State *L, const char *name, int n, ko_mathv_operand *ops, uint32_t *count) {
    if (n == 0) luaL_error(L, "no arguments given for %s", name);
    for (int i = 0; i < n; i++) {
        ko_mathv_operand &op = ops[i];
        int t = ko_get_type(L, i + 1);
        op.type_id = t;
        op.base = (ko_buffer_view_type)KO_MATHV_NONE;
        op.size = 1;
        op.stride = 0;
        // Scratch holds doubles for now; a pass may read it only after
        // ko_mathv_setup_non_view_args has rewritten it.
        op.data = (uint8_t *)op.scratch;
        if (t == KO_VIEW_MT) {
            ko_buffer_view *v = ko_check_buffer_view(L, i + 1);
            op.base = v->type;
            op.size = (uint32_t)v->size;
            op.data = ko_mathv_view_data(v);
            op.stride = (uint32_t)v->stride;
            op.components = (uint32_t)v->components;
        } else if (t == LUA_TNUMBER) {
            op.scratch[0] = lua_tonumber(L, i + 1);
            op.components = 1;
        } else if (t == KO_VEC2_MT || t == KO_VEC3_MT || t == KO_VEC4_MT || t == KO_MAT3_MT || t == KO_MAT4_MT) {
            op.components = (uint32_t)ko_value_components(t);
            // Works on a copy, so the later in-place conversion leaves the caller's vector or
            // matrix unchanged.
            memcpy(op.scratch, lua_touserdata(L, i + 1), sizeof(double) * op.components);
        } else {
            luaL_error(L, "invalid argument types for function %s", name);
        }
    }
    // A second loop, so an unsupported argument is reported before any size mismatch. Only views
    // are compared: sizes 100, a number and 100 pass, 100 and 50 do not.
    bool have_view = false;
    uint32_t c = 0;
    for (int i = 0; i < n; i++) {
        if (ops[i].type_id != KO_VIEW_MT) continue;
        if (!have_view) {
            c = ops[i].size;
            have_view = true;
        } else if (ops[i].size != c) {
            luaL_error(L, "in call to %s argument %d has size %d, but previous arguments have size %d", name, i + 1,
                       (int)ops[i].size, (int)c);
        }
    }
    // Only a view supplies an element count, so a call with nothing but numbers has no result
    // size.
    if (!have_view) luaL_error(L, "in call to %s at least one argument must be a view", name);
    *count = c;
}

void ko_mathv_component_wise_setup(lua_State *L, const char *name, int n, ko_mathv_operand *ops, uint32_t *count,
                                   uint32_t *components, bool *all_packed) {
    ko_mathv_element_wise_setup(L, name, n, ops, count);
    // r grows from 1 at most once: component counts 1, 3, 1 give 3, while 3 followed by 4 is an
    // error.
    uint32_t r = ops[0].components;
    for (int i = 1; i < n; i++) {
        uint32_t c = ops[i].components;
        if (c == r || c == 1) continue;
        if (r == 1) {
            r = c;
            continue;
        }
        luaL_error(L, "in call to %s argument %d has %d components, but previous arguments have %d components", name,
                   i + 1, (int)c, (int)r);
    }
    bool packed = true;
    for (int i = 0; i < n && packed; i++) {
        const ko_mathv_operand &op = ops[i];
        // The type test must come first, as a non-view's base is no index into the type table. A
        // three-component float view is packed at stride 12 but not at 16.
        packed = op.type_id == KO_VIEW_MT && op.components == r &&
                 op.stride == op.components * (uint32_t)ko_view_type_infos[op.base].size;
    }
    *components = r;
    *all_packed = packed;
}

void ko_mathv_set_base_type(int n, ko_mathv_operand *ops, ko_buffer_view_type t) {
    // Views are stamped too, without touching their data, so t has to match their real element
    // type.
    for (int i = 0; i < n; i++) ops[i].base = t;
}

ko_buffer_view_type ko_mathv_common_base_type(int n, const ko_mathv_operand *ops, uint32_t allowed) {
    ko_buffer_view_type t = (ko_buffer_view_type)KO_MATHV_NONE;
    for (int i = 0; i < n; i++) {
        // Numbers and vectors have no say, as they are converted to the views' type. Views are
        // not: a float view with a double view yields KO_MATHV_NONE.
        if (ops[i].type_id != KO_VIEW_MT) continue;
        if (t == KO_MATHV_NONE) t = ops[i].base;
        else if (ops[i].base != t) return (ko_buffer_view_type)KO_MATHV_NONE;
    }
    if (t == KO_MATHV_NONE || !ko_mathv_is_numeric(t) || !(allowed & KO_MATHV_BIT(t)))
        return (ko_buffer_view_type)KO_MATHV_NONE;
    return t;
}

void ko_mathv_setup_non_view_args(lua_State *L, const char *name, int n, ko_mathv_operand *ops) {
    for (int i = 0; i < n; i++) {
        ko_mathv_operand &op = ops[i];
        if (op.type_id == KO_VIEW_MT) continue;
        op.data = (uint8_t *)op.scratch;
        // The converted values are packed from the start of the same scratch, so the doubles are
        // read from a copy. Three values for a float view end up in the first 12 bytes.
        double vals[KO_MATHV_MAX_COMPONENTS];
        memcpy(vals, op.scratch, sizeof(double) * op.components);
        uint8_t *out = (uint8_t *)op.scratch;
        // Without a real base type the size is 0 and the first conversion fails, which raises the
        // error below.
        int esize = op.base < KO_NUM_VIEW_TYPES ? ko_view_type_infos[op.base].size : 0;
        for (uint32_t c = 0; c < op.components; c++) {
            if (!ko_mathv_convert_number(op.base, vals[c], out + c * esize))
                luaL_error(L, "%s does not support arguments with base type %s", name,
                           op.base < KO_NUM_VIEW_TYPES ? ko_view_type_infos[op.base].name : "none");
        }
    }
}

// ---- results ----

int64_t ko_mathv_check_result_size(lua_State *L, const char *name, int64_t count, int64_t element_size) {
    // The product is formed in double first: count alone may be near 2^62.
    double bytes = (double)count * (double)element_size;
    // For 4-byte elements 536870911 fit (2147483644 bytes) and 536870912 do not. Past this test
    // the integer product cannot overflow.
    if (bytes > (double)INT32_MAX) {
        // Lua 5.1's formatter knows no precision, so the number is written here.
        char text[64];
        snprintf(text, sizeof(text), "%.0f", bytes);
        luaL_error(L, "%s: size too large (%s bytes)", name, text);
    }
    return count * element_size;
}

void ko_mathv_create_output_view(lua_State *L, const char *name, ko_buffer_view *target, ko_buffer_view_type t,
                                 uint32_t c, uint32_t count, ko_mathv_output *out) {
    const int64_t esize = (int64_t)ko_view_type_infos[t].size * c;
    out->components = c;
    if (!target) {
        // Checked before anything is allocated, and it makes the narrowing to int below lossless.
        int64_t bytes = ko_mathv_check_result_size(L, name, count, esize);
        // Every operation writes each element of a new result before it returns.
        ko_buffer *b = ko_push_new_buffer(L, (int)bytes, false);
        int bidx = lua_gettop(L);
        ko_buffer_view *v = ko_new_buffer_view(L, t, (int)c);
        v->buffer = b;
        v->offset = 0;
        v->stride = (int32_t)esize;
        v->size = (int32_t)count;
        // The view is handed the buffer's stack index, so the buffer may leave the stack only
        // afterwards. The view then remains on top as the result.
        v->buffer_ref = v->ref(L, bidx);
        lua_remove(L, bidx);
        out->data = b->data;
        out->stride = (uint32_t)esize;
        out->count = count;
        out->packed = true;
        // A pool's block is written over every frame and likely still cached.
        out->fresh = b->storage != KO_BUFFER_POOLED;
        return;
    }
    // Results are not converted to fit a target, so the type must match exactly; a comparison, for
    // instance, needs a ubyte target.
    if (target->type != t)
        luaL_error(L, "target view has incorrect type (expecting %s, got %s)", ko_view_type_infos[t].name,
                   ko_view_type_infos[target->type].name);
    if ((uint32_t)target->components != c)
        luaL_error(L, "target view has incorrect number of components (expecting %d, got %d)", (int)c,
                   target->components);
    // For 100 results a target of 60 elements takes the first 60, and one of 200 keeps its last
    // 100 unchanged.
    if ((uint32_t)target->size < count) count = (uint32_t)target->size;
    // With a count of 0, count - 1 would wrap around to 4294967295.
    if (count > 0) {
        int64_t start = target->offset;
        // The last element adds its own size, not a stride: 10 elements of 12 bytes at stride 16
        // end at 9 * 16 + 12 = 156.
        int64_t end = start + (int64_t)(count - 1) * target->stride + esize;
        target->buffer->widen_dirty((int32_t)start, (int32_t)end);
    }
    out->data = ko_mathv_view_data(target);
    out->stride = (uint32_t)target->stride;
    out->count = count;
    out->packed = target->stride == esize;
    // A target's lines are often still cached (written or read just before): keep them.
    out->fresh = false;
}

void ko_mathv_push_values(lua_State *L, const double *v, int n) {
    if (n == 1) {
        lua_pushnumber(L, v[0]);
        return;
    }
    double *d = ko_push_vec(L, n);
    for (int i = 0; i < n; i++) d[i] = v[i];
}

int64_t ko_mathv_check_integer(lua_State *L, int idx) {
    double d = luaL_checknumber(L, idx);
    // Far beyond any size, yet exact in both types.
    const double limit = 4611686018427387904.0;  // 2^62
    if (!(d == d)) return 0;
    // Clamping keeps the cast defined: 1e300 gives 2^62, while 2.9 simply truncates to 2.
    if (d > limit) d = limit;
    if (d < -limit) d = -limit;
    return (int64_t)d;
}

int ko_mathv_run_into(lua_State *L, ko_mathv_impl impl) {
    ko_check_nargs(L, 1);
    ko_buffer_view *target = ko_check_buffer_view(L, 1);
    // The stack goes from (target, a, b) to (a, b, target). ko_mathv_operand_count leaves the
    // target out, and an impl that pushes nothing more and returns 1 hands it back to Lua.
    lua_pushvalue(L, 1);
    lua_remove(L, 1);
    return impl(L, target);
}
