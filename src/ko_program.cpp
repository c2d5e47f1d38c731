/*
 * Gives Lua scripts shader programs and the scene nodes that feed them. A program lists its active
 * attributes and uniforms, each with the index of a name slot in the render state. During
 * rendering a bind node writes its values into such slots, renders its children and puts the old
 * values back; a program node does the same with the active program. ko_program_param::bind reads
 * the slot of its name, checks the type and hands the value to GL. Rendering uses raw pointers
 * while Lua references keep the objects alive, so the two must change together.
 */
#include "ko_program.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ko_buffer.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_math.h"
#include "ko_modules.h"
#include "ko_texture2d.h"
#include "ko_vbo.h"
#include "ko_view.h"

// ---- names ----

static const char *const param_type_names[] = {
    "float uniform",         "vec2 uniform",         "vec3 uniform",         "vec4 uniform",
    "mat2 uniform",          "mat3 uniform",         "mat4 uniform",         "sampler2D uniform",
    "float attribute array", "vec2 attribute array", "vec3 attribute array", "vec4 attribute array",
};

// The type is the index into the table above, so the table must keep the order of
// ko_program_param_type. A type outside the table gives null instead of a read past its end.
const char *ko_program_param_type_name(int type) {
    if (type < 0 || type >= (int)(sizeof(param_type_names) / sizeof(param_type_names[0]))) return nullptr;
    return param_type_names[type];
}

// Rows by view element type, columns by component count 1..4.
static const char *const array_type_names[KO_NUM_VIEW_TYPES][4] = {
    {"array of float", "array of vec2", "array of vec3", "array of vec4"},
    {"array of double", "array of dvec2", "array of dvec3", "array of dvec4"},
    {"array of ubyte", "array of ubyte2", "array of ubyte3", "array of ubyte4"},
    {"array of byte", "array of byte2", "array of byte3", "array of byte4"},
    {"array of ubyte_norm", "array of ubyte_norm2", "array of ubyte_norm3", "array of ubyte_norm4"},
    {"array of byte_norm", "array of byte_norm2", "array of byte_norm3", "array of byte_norm4"},
    {"array of ushort", "array of ushort2", "array of ushort3", "array of ushort4"},
    {"array of short", "array of short2", "array of short3", "array of short4"},
    {"array of ushort_elem", "array of ushort_elem", "array of ushort_elem", "array of ushort_elem"},
    {"array of ushort_norm", "array of ushort_norm2", "array of ushort_norm3", "array of ushort_norm4"},
    {"array of short_norm", "array of short_norm2", "array of short_norm3", "array of short_norm4"},
    {"array of uint", "array of uint2", "array of uint3", "array of uint4"},
    {"array of int", "array of int", "array of int", "array of int"},
    {"array of uint_elem", "array of uint_elem", "array of uint_elem", "array of uint_elem"},
};

// False for a null view, a view without a buffer and a buffer whose data is gone. Callers test
// this before they follow view->buffer.
static bool view_has_data(const ko_buffer_view *v) { return v && v->buffer && v->buffer->data; }

const char *ko_program_param_client_type_name(const ko_program_param_value *value) {
    switch (value->type) {
        case KO_PARAM_FLOAT: return "float";
        case KO_PARAM_VEC2: return "vec2";
        case KO_PARAM_VEC3: return "vec3";
        case KO_PARAM_VEC4: return "vec4";
        case KO_PARAM_MAT2: return "mat2";
        case KO_PARAM_MAT3: return "mat3";
        case KO_PARAM_MAT4: return "mat4";
        case KO_PARAM_TEXTURE2D: return "texture2d";
        case KO_PARAM_UNSET: return "uninitialized parameter";
        case KO_PARAM_ARRAY: {
            const ko_buffer_view *v = value->view;
            if (!view_has_data(v)) return "freed buffer";
            // The cast turns a negative type into a huge number, so one comparison rejects both
            // ends of the range before the table is indexed.
            if ((unsigned)v->type >= KO_NUM_VIEW_TYPES) return "array of unknown type";
            if (v->type == KO_USHORT_ELEM || v->type == KO_UINT_ELEM) return array_type_names[v->type][0];
            if (v->components < 1 || v->components > 4) return "array of unknown type";
            // Component counts start at 1 and columns at 0: a float view with 3 components reads
            // row 0, column 2, "array of vec3".
            return array_type_names[v->type][v->components - 1];
        }
    }
    return "unknown";
}

const char *ko_program_param_client_type_name(const ko_program_param_name_slot *slot) {
    return ko_program_param_client_type_name(&slot->value);
}

// ---- Lua values and parameter values ----

static int value_components_of_client_type(ko_program_param_client_type t) {
    switch (t) {
        case KO_PARAM_FLOAT: return 1;
        case KO_PARAM_VEC2: return 2;
        case KO_PARAM_VEC3: return 3;
        case KO_PARAM_VEC4: return 4;
        case KO_PARAM_MAT2: return 4;
        case KO_PARAM_MAT3: return 9;
        case KO_PARAM_MAT4: return 16;
        default: return 0;
    }
}

// A value is mostly a texture or a view: copying only what its type uses keeps a bind
// node's save, set and restore to a few words instead of a whole matrix each.
static inline void copy_param_value(ko_program_param_value &dst, const ko_program_param_value &src) {
    dst.type = src.type;
    switch (src.type) {
        case KO_PARAM_ARRAY: dst.view = src.view; break;
        case KO_PARAM_TEXTURE2D: dst.tex = src.tex; break;
        case KO_PARAM_UNSET: break;
        default:
            // Numbers beyond the count keep whatever dst held before, so readers must go by the
            // type. The limit also matters for memory: a bind node's short entry has room for four
            // numbers, and a vec3 writes three of them, 24 bytes. Assigning the whole struct to
            // such an entry would run past its end.
            memcpy(dst.numbers, src.numbers, sizeof(double) * (size_t)value_components_of_client_type(src.type));
            break;
    }
}

// The conversion without any reference taken: raises on a value of the wrong kind
// before anything is written to *out.
static void convert_param_value(lua_State *L, ko_program_param_value *out, int value_idx, int name_idx) {
    int type = ko_get_type(L, value_idx);
    ko_program_param_value v;
    memset(&v, 0, sizeof(v));
    switch (type) {
        case LUA_TNUMBER:
            v.type = KO_PARAM_FLOAT;
            v.numbers[0] = lua_tonumber(L, value_idx);
            break;
        case KO_VEC2_MT:
        case KO_VEC3_MT:
        case KO_VEC4_MT:
        case KO_MAT2_MT:
        case KO_MAT3_MT:
        case KO_MAT4_MT: {
            // Relies on the metatable ids and the client types listing vec2 to mat4 in the same
            // order: for a vec4, type - KO_VEC2_MT is 2, and KO_PARAM_VEC2 + 2 is KO_PARAM_VEC4.
            v.type = (ko_program_param_client_type)(KO_PARAM_VEC2 + (type - KO_VEC2_MT));
            memcpy(v.numbers, lua_touserdata(L, value_idx), sizeof(double) * (size_t)ko_value_components(type));
            break;
        }
        case KO_TEXTURE2D_MT:
            v.type = KO_PARAM_TEXTURE2D;
            // No unit yet: the unit belongs to a place in the scene, not to the texture, and
            // ko_bind_node::render fills it in for the slot.
            v.tex.unit = -1;
            v.tex.texture = (ko_texture2d *)lua_touserdata(L, value_idx);
            break;
        default: {
            ko_buffer_view *view = (ko_buffer_view *)ko_check_metatable_id_no_err(L, KO_VIEW_MT, value_idx);
            if (!view) {
                luaL_error(L, "invalid bind value for %s (%s)", lua_tostring(L, name_idx),
                           ko_get_typename(L, type));
                return;
            }
            // The buffer's array object is made here because this step has a Lua state to pass;
            // ko_program_param::bind has none and rejects a view whose buffer lacks one.
            if (view->buffer && !view->buffer->arraybuf) view->buffer->create_arraybuf(L);
            v.type = KO_PARAM_ARRAY;
            v.view = view;
            break;
        }
    }
    *out = v;
}

static bool holds_userdata(const ko_program_param_value *v) {
    return v->type == KO_PARAM_ARRAY || v->type == KO_PARAM_TEXTURE2D;
}

// Converts first and takes the reference after that, so a value of the wrong kind raises with
// *value untouched. *ref_out is -2 for numbers, vectors and matrices, which are copied and need no
// reference. The reference behind the previous value is not released here; that stays with the
// caller.
void set_param_value(lua_State *L, ko_program_param_value *value, int value_idx, int name_idx, int *ref_out,
                     ko_nonatomic_userdata *owner) {
    value_idx = ko_absindex(L, value_idx);
    name_idx = ko_absindex(L, name_idx);
    *ref_out = -2;
    ko_program_param_value v;
    convert_param_value(L, &v, value_idx, name_idx);
    if (holds_userdata(&v)) *ref_out = owner->ref(L, value_idx);
    copy_param_value(*value, v);
}

// Vectors and matrices go out as new Lua values, so changing the result leaves the stored numbers
// alone. Views and textures are pushed through their own object, and a null pointer or an unset
// value becomes nil.
void push_program_param_value(lua_State *L, const ko_program_param_value *value) {
    switch (value->type) {
        case KO_PARAM_FLOAT: lua_pushnumber(L, value->numbers[0]); return;
        case KO_PARAM_VEC2:
        case KO_PARAM_VEC3:
        case KO_PARAM_VEC4:
        case KO_PARAM_MAT2:
        case KO_PARAM_MAT3:
        case KO_PARAM_MAT4: {
            int mt = KO_VEC2_MT + (value->type - KO_PARAM_VEC2);
            double *d = ko_push_new_value(L, mt);
            memcpy(d, value->numbers, sizeof(double) * (size_t)value_components_of_client_type(value->type));
            return;
        }
        case KO_PARAM_ARRAY:
            if (value->view) value->view->push(L);
            else lua_pushnil(L);
            return;
        case KO_PARAM_TEXTURE2D:
            if (value->tex.texture) value->tex.texture->push(L);
            else lua_pushnil(L);
            return;
        default: lua_pushnil(L); return;
    }
}

// ---- binding one parameter ----

static bool not_bound(const ko_program_param *p, const ko_program_param_name_slot *slot) {
    ko_log(nullptr, 0, true, "WARNING: %s '%s' was not bound to anything", ko_program_param_type_name(p->type),
           slot->name ? slot->name : "?");
    // The false passes straight through bind, which returns the result of this function and of
    // incompatible as its own.
    return false;
}

static bool incompatible(const ko_program_param *p, const ko_program_param_name_slot *slot) {
    ko_log(nullptr, 0, true, "WARNING: ignoring incompatible binding of %s '%s' to a%s%s",
           ko_program_param_type_name(p->type), slot->name ? slot->name : "?",
           slot->value.type == KO_PARAM_ARRAY ? "n " : " ", ko_program_param_client_type_name(slot));
    return false;
}

// Looks up the slot by this parameter's name index and returns true when GL holds the value, false
// after a logged warning. Uniform values stay in the GL program between draws, so they are sent
// again only when the slot's version differs from sent_version. Texture and array bindings are
// context state that other draws may change, so they are made on every call.
bool ko_program_param::bind(ko_render_state *rs) {
    const ko_program_param_name_slot *slot = &rs->param_name_slots[name];
    const ko_program_param_value &v = slot->value;
    if (v.type == KO_PARAM_UNSET) return not_bound(this, slot);
    float f[16];
    unsigned loc = (unsigned)location;
    switch (type) {
        case KO_FLOAT_UNIFORM:
            if (v.type != KO_PARAM_FLOAT) return incompatible(this, slot);
            // 0 stands for "nothing sent yet", which is what calloc leaves in a new parameter. If
            // version 7 was sent and the slot is still at 7, the upload is skipped; at 8 it is
            // sent again.
            if (sent_version != 0 && sent_version == slot->version) return true;
            sent_version = slot->version;
            ko_set_uniform1f(loc, (float)v.numbers[0]);
            return true;
        case KO_VEC2_UNIFORM:
        case KO_VEC3_UNIFORM:
        case KO_VEC4_UNIFORM:
        case KO_MAT2_UNIFORM:
        case KO_MAT3_UNIFORM:
        case KO_MAT4_UNIFORM: {
            // Uniform types 1..6 line up with client types 1..6.
            if ((int)v.type != (int)type) return incompatible(this, slot);
            if (sent_version != 0 && sent_version == slot->version) return true;
            sent_version = slot->version;
            // Values are kept as doubles and narrowed to float for GL. A mat3 fills f[0] to f[8];
            // a mat4, the largest, fills all 16.
            int n = value_components_of_client_type(v.type);
            if (n == 16) {
                for (int i = 0; i < 16; i++) f[i] = (float)v.numbers[i];
            } else {
                for (int i = 0; i < n; i++) f[i] = (float)v.numbers[i];
            }
            switch (type) {
                case KO_VEC2_UNIFORM: ko_set_uniform2f(loc, f); break;
                case KO_VEC3_UNIFORM: ko_set_uniform3f(loc, f); break;
                case KO_VEC4_UNIFORM: ko_set_uniform4f(loc, f); break;
                case KO_MAT2_UNIFORM: ko_set_uniform_mat2(loc, f); break;
                case KO_MAT3_UNIFORM: ko_set_uniform_mat3(loc, f); break;
                default: ko_set_uniform_mat4(loc, f); break;
            }
            return true;
        }
        case KO_SAMPLER2D_UNIFORM: {
            if (v.type != KO_PARAM_TEXTURE2D || !v.tex.texture) return incompatible(this, slot);
            ko_texture2d *t = v.tex.texture;
            // The order counts: the flush comes before texture_id is read, and the unit is made
            // active before the bind because GL binds a texture to the active unit.
            t->flush_backing();
            ko_set_active_texture_unit(v.tex.unit);
            ko_bind_texture(KO_TEXTURE_TARGET_2D, t->texture_id);
            // The unit is part of the slot's value; the binding above is not.
            if (sent_version == 0 || sent_version != slot->version) {
                sent_version = slot->version;
                ko_set_uniform1i(loc, v.tex.unit);
            }
            return true;
        }
        case KO_FLOAT_ATTRIBUTE:
        case KO_VEC2_ATTRIBUTE:
        case KO_VEC3_ATTRIBUTE:
        case KO_VEC4_ATTRIBUTE: {
            if (v.type != KO_PARAM_ARRAY) return incompatible(this, slot);
            ko_buffer_view *view = v.view;
            if (!view_has_data(view) || !view->can_be_gl_attrib() || !view->buffer->arraybuf)
                return incompatible(this, slot);
            ko_buffer *b = view->buffer;
            // Brings the GL copy up to date with the buffer's data before the buffer object's id
            // is asked for below.
            b->update_if_dirty();
            // A released buffer object comes back at the next use, even when no byte
            // changed since.
            if (b->arraybuf->get_latest_id() == 0) b->arraybuf->update_dirty(b);
            // The attribute pointer refers to the array buffer bound at the time it is set, so
            // this bind has to come first.
            ko_bind_buffer(KO_ARRAY_BUFFER, b->arraybuf->get_latest_id());
            ko_set_attribute_pointer(loc, view->components, (ko_attribute_client_type)view->gl_client_type(),
                                     view->is_normalized(), view->stride, view->offset);
            // The shortest array limits the draw: starting from a larger limit, views of 100 and
            // 60 elements leave 60, so no attribute is read past its view.
            if (view->size < rs->max_draw_array_size) rs->max_draw_array_size = view->size;
            return true;
        }
    }
    // Reached when type is none of the cases above.
    return incompatible(this, slot);
}

// ---- programs ----

// Compiles one shader; 0 with the message pushed on failure.
static unsigned load_shader(lua_State *L, ko_shader_type kind, const char *source) {
    unsigned id = ko_create_shader(kind);
    if (id == 0) {
        lua_pushstring(L, "unable to create new shader");
        return 0;
    }
    char *msg = nullptr, *line_text = nullptr;
    int line = -1;
    if (ko_compile_shader(id, kind, source, &msg, &line, &line_text)) {
        free(msg);
        free(line_text);
        return id;
    }
    const char *word = kind == KO_VERTEX_SHADER ? "vertex" : kind == KO_FRAGMENT_SHADER ? "fragment" : "<unknown>";
    const char *m = msg ? msg : "";
    if (line_text && line > 0) {
        size_t n = strlen(m);
        // Puts the quoted source line on a line of its own when the compiler's message does not
        // already end in a newline.
        const char *sep = n > 0 && m[n - 1] != '\n' ? "\n" : "";
        lua_pushfstring(L, "%s shader compilation error:\n%s%sline %d:%s", word, m, sep, line, line_text);
    } else {
        lua_pushfstring(L, "%s shader compilation error:\n%s", word, m);
    }
    // lua_pushfstring has copied the text, so both strings can go. The message stays on the stack
    // for the caller, which raises it after freeing its other GL objects.
    free(msg);
    free(line_text);
    ko_delete_shader(id);
    return 0;
}

// A linked program keeps its own code, so the shader objects can go after the last link. They are
// detached first because GL puts off deleting a shader that is still attached. Calling this before
// bind_attribute_locations would leave its second link with nothing to link.
static void release_shaders(unsigned program, unsigned vs, unsigned fs) {
    ko_detach_shader(program, vs);
    ko_detach_shader(program, fs);
    ko_delete_shader(vs);
    ko_delete_shader(fs);
}

// Links, raising the link message (after releasing everything) on failure.
static void link_or_raise(lua_State *L, unsigned program, unsigned vs, unsigned fs) {
    // Returning means the program is linked. On failure lua_error does not return, so the shaders
    // and the program are released here and callers must not release them again.
    if (ko_link_program(program)) return;
    char *log = ko_get_program_info_log(program);
    lua_pushfstring(L, "shader program link error:\n%s", log ? log : "unknown error");
    free(log);
    release_shaders(program, vs, fs);
    ko_delete_program(program);
    lua_error(L);
}

// Attribute arrays are enabled by count, so the attributes must sit at locations
// 0 .. n-1; drivers do not promise that on their own. Bind every active attribute to
// its index and link again.
static void bind_attribute_locations(lua_State *L, unsigned program, unsigned vs, unsigned fs) {
    int n = ko_get_program_active_attributes(program);
    for (int i = 0; i < n; i++) {
        char *name = nullptr;
        ko_attribute_var_type type;
        int size = 0;
        unsigned location = 0;
        ko_get_active_attribute(program, (unsigned)i, &name, &type, &size, &location);
        // Built-in inputs such as gl_VertexID cannot be given a location, so they are left out.
        // The other bindings take effect at the next link, which is why the link below is needed.
        if (name && strncmp(name, "gl_", 3) != 0) ko_bind_attribute_location(program, (unsigned)i, name);
        free(name);
    }
    if (n > 0) link_or_raise(L, program, vs, fs);
}

// Turns a GL variable name into the index of its name slot. That index is what bind nodes store
// too, so matching a parameter to its value needs no string comparison while rendering. The stack
// is left as it was.
static void intern_pushed_name(lua_State *L, const char *name, int32_t *out) {
    lua_pushstring(L, name);
    *out = ko_lookup_param_name(L, -1);
    lua_pop(L, 1);
}

static int create_program(lua_State *L);

// ko._engine_program(vs, fs): ko.program for the engine's own shaders (see
// ko_engine_shaders). Protected, so an error cannot leave the flag set for the script's
// shaders that follow.
static int l_engine_program(lua_State *L) {
    // Exactly two arguments are left, padded with nil, so the function inserted below them matches
    // the count given to lua_pcall.
    lua_settop(L, 2);
    lua_pushcfunction(L, create_program);
    lua_insert(L, 1);
    ko_engine_shaders = true;
    int status = lua_pcall(L, 2, 1, 0);
    ko_engine_shaders = false;
    // On failure the message is on top of the stack, and it is raised again now that the flag is
    // down.
    if (status != 0) return lua_error(L);
    return 1;
}

// Compiles, links, fixes the attribute locations and only then reads the parameters, since the
// second link can move them. params holds the attributes at 0 to na - 1 and the uniforms from na
// on. GL objects are released by hand on every error this function raises itself. Shaders stay
// attached until the parameters are read.
static int create_program(lua_State *L) {
    if (!ko_gl_is_initialized()) return luaL_error(L, "you need to create a window before creating a shader program");
    ko_check_nargs(L, 2);
    // lua_type rather than lua_isstring, which would accept a number as well. The strings stay at
    // stack positions 1 and 2, which keeps vsrc and fsrc valid to the end.
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "expecting vertex shader source string in position 1");
    if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "expecting fragment shader source string in position 2");
    const char *vsrc = lua_tostring(L, 1);
    const char *fsrc = lua_tostring(L, 2);

    unsigned vs = load_shader(L, KO_VERTEX_SHADER, vsrc);
    if (vs == 0) return lua_error(L);
    unsigned fs = load_shader(L, KO_FRAGMENT_SHADER, fsrc);
    if (fs == 0) {
        ko_delete_shader(vs);
        return lua_error(L);
    }
    unsigned id = ko_create_program();
    if (id == 0) {
        ko_delete_shader(vs);
        ko_delete_shader(fs);
        return luaL_error(L, "unable to create shader program");
    }
    ko_attach_shader(id, vs);
    ko_attach_shader(id, fs);
    link_or_raise(L, id, vs, fs);
    bind_attribute_locations(L, id, vs, fs);

    // The userdata owns the program from here, so a memory error cannot leak it.
    ko_program *p = ko_new_object<ko_program>(L, KO_PROGRAM_MT);
    p->program_id = id;
    int na = ko_get_program_active_attributes(id);
    int nu = ko_get_program_active_uniforms(id);
    if (na < 0) na = 0;
    if (nu < 0) nu = 0;
    // The extra element keeps the size above zero: calloc may return null for size 0, which would
    // look like running out of memory for a program without parameters. The zero fill also sets
    // each sent_version to "nothing sent".
    p->params = (ko_program_param *)calloc((size_t)(na + nu) + 1, sizeof(ko_program_param));
    if (!p->params) {
        release_shaders(id, vs, fs);
        return luaL_error(L, "not enough memory");
    }

    // Each name is freed once its slot index is known. On a fault the name is kept in fault_name
    // instead, and freed after the message is built; both loops stop at the first fault.
    const char *fault = nullptr;  // format of the error, with the variable name
    char *fault_name = nullptr;
    for (int i = 0; i < na && !fault; i++) {
        char *name = nullptr;
        ko_attribute_var_type type = KO_ATTRIBUTE_VAR_UNKNOWN;
        int size = 0;
        unsigned location = 0;
        ko_get_active_attribute(id, (unsigned)i, &name, &type, &size, &location);
        ko_program_param *param = &p->params[i];
        param->location = (int32_t)location;
        if (type >= KO_ATTRIBUTE_VAR_FLOAT && type <= KO_ATTRIBUTE_VAR_VEC4) {
            // Needs both enums to run from float to vec4 in the same order: a vec3 is 2 past
            // KO_ATTRIBUTE_VAR_FLOAT and so becomes KO_VEC3_ATTRIBUTE.
            param->type = (ko_program_param_type)(KO_FLOAT_ATTRIBUTE + (type - KO_ATTRIBUTE_VAR_FLOAT));
            intern_pushed_name(L, name ? name : "", &param->name);
            free(name);
        } else {
            fault = "sorry, attribute '%s' is of an unsupported type";
            fault_name = name;
        }
    }
    for (int i = 0; i < nu && !fault; i++) {
        char *name = nullptr;
        ko_uniform_var_type type = KO_UNIFORM_VAR_UNKNOWN;
        int size = 0;
        unsigned location = 0;
        ko_get_active_uniform(id, (unsigned)i, &name, &type, &size, &location);
        ko_program_param *param = &p->params[na + i];
        param->location = (int32_t)location;
        int t = -1;
        switch (type) {
            case KO_UNIFORM_VAR_FLOAT: t = KO_FLOAT_UNIFORM; break;
            case KO_UNIFORM_VAR_VEC2: t = KO_VEC2_UNIFORM; break;
            case KO_UNIFORM_VAR_VEC3: t = KO_VEC3_UNIFORM; break;
            case KO_UNIFORM_VAR_VEC4: t = KO_VEC4_UNIFORM; break;
            case KO_UNIFORM_VAR_MAT2: t = KO_MAT2_UNIFORM; break;
            case KO_UNIFORM_VAR_MAT3: t = KO_MAT3_UNIFORM; break;
            case KO_UNIFORM_VAR_MAT4: t = KO_MAT4_UNIFORM; break;
            case KO_UNIFORM_VAR_SAMPLER_2D: t = KO_SAMPLER2D_UNIFORM; break;
            default: break;
        }
        // A size above 1 means a uniform array, while a parameter holds a single value. t is still
        // -1 for a GL type without a case above.
        if (size > 1 || t < 0) {
            fault = "sorry, uniform '%s' is of an unsupported type";
            fault_name = name;
        } else {
            param->type = (ko_program_param_type)t;
            intern_pushed_name(L, name ? name : "", &param->name);
            free(name);
        }
    }
    if (fault) {
        lua_pushfstring(L, fault, fault_name ? fault_name : "");
        free(fault_name);
        release_shaders(id, vs, fs);
        ko_delete_program(id);
        // The userdata already exists and will be collected later. Clearing params and program_id
        // keeps gc_program from freeing either of them a second time.
        free(p->params);
        p->params = nullptr;
        p->program_id = 0;
        return lua_error(L);
    }
    release_shaders(id, vs, fs);
    // The counts are set last, so a program whose setup failed reports no parameters.
    p->num_params = na + nu;
    p->num_attributes = na;
    // A plain text search of the source, so a mention in a shader comment counts too. l_merge_with
    // refuses a program with this flag.
    p->sets_point_size = strstr(vsrc, "gl_PointSize") != nullptr;
    return 1;
}

// Finds the roles of the known parameter names; false when a parameter has none.
static bool find_roles(ko_program *p) {
    const ko_program_param_name_slot *slots = ko_global_render_state->param_name_slots;
    p->role_vert = p->role_uv = p->role_color_attr = p->role_mv = p->role_p = p->role_tex = p->role_color = -1;
    // Roles are stored as int8_t, where -1 means absent, so indexes stop at 126. A program with
    // 127 or more parameters fails at the end.
    for (int i = 0; i < p->num_params && i < 127; i++) {
        const char *name = slots[p->params[i].name].name;
        ko_program_param_type t = p->params[i].type;
        int8_t *role = nullptr;
        if (!name) return false;
        if (!strcmp(name, "vert") && t >= KO_VEC2_ATTRIBUTE && t <= KO_VEC4_ATTRIBUTE) role = &p->role_vert;
        else if (!strcmp(name, "uv") && t == KO_VEC2_ATTRIBUTE) role = &p->role_uv;
        else if (!strcmp(name, "color") && t == KO_VEC4_ATTRIBUTE) role = &p->role_color_attr;
        else if (!strcmp(name, "color") && t == KO_VEC4_UNIFORM) role = &p->role_color;
        else if (!strcmp(name, "MV") && t == KO_MAT4_UNIFORM) role = &p->role_mv;
        else if (!strcmp(name, "P") && t == KO_MAT4_UNIFORM) role = &p->role_p;
        else if (!strcmp(name, "tex") && t == KO_SAMPLER2D_UNIFORM) role = &p->role_tex;
        // Fails on an unknown name, on a known name with another type, and on a role already
        // taken. "color" can appear both as attribute and as uniform, since those are separate
        // roles.
        if (!role || *role >= 0) return false;
        *role = (int8_t)i;
    }
    return p->num_params < 127;
}

// True when m can draw the merged runs of p's draws in form (KO_MERGED_* bits): its
// "vert" a vec4 (a vec2 for KO_MERGED_POS2, then p's too) already through MV, no MV,
// the uv and texture p has, and p's colour per vertex (as the uniform "color" for
// KO_MERGED_UNIFORM_COLOR, which p must have as a uniform).
static bool fits_form(ko_program *p, ko_program *m, int form) {
    bool pos2 = (form & KO_MERGED_POS2) != 0, uniform = (form & KO_MERGED_UNIFORM_COLOR) != 0;
    bool p_color = p->role_color >= 0 || p->role_color_attr >= 0;
    // find_roles(m) fills in m's roles as it checks them, so it has to stand before the tests that
    // read them. p's roles must already be filled in by the caller.
    if (p == m || !find_roles(m) || m->role_vert < 0 || m->role_p < 0 || m->role_mv >= 0) return false;
    if (m->params[m->role_vert].type != (pos2 ? KO_VEC2_ATTRIBUTE : KO_VEC4_ATTRIBUTE)) return false;
    if (pos2 && p->params[p->role_vert].type != KO_VEC2_ATTRIBUTE) return false;
    if ((m->role_uv >= 0) != (p->role_uv >= 0) || (m->role_tex >= 0) != (p->role_tex >= 0)) return false;
    if (uniform) return p->role_color >= 0 && m->role_color >= 0 && m->role_color_attr < 0;
    // Whether p takes its colour from a uniform or from an attribute, m must take it per vertex;
    // if p has no colour, m must have none either.
    return m->role_color < 0 && (m->role_color_attr >= 0) == p_color;
}

// ko._merge_with(program, merged [, pos2, uniform_color, uniform_color_pos2]): a
// built-in program and the programs that draw merged runs of its draws, whose vertices
// already went through MV: merged with vec4 positions and the colour per vertex, the
// others (each may be nil) in the forms that leave out what their names say. Each must
// have the parameters of its form.
static int l_merge_with(lua_State *L) {
    int top = lua_gettop(L);
    if (top < 2 || top > 5) return luaL_error(L, "expected 2 to 5 arguments, got %d", top);
    ko_program *p = (ko_program *)ko_check_metatable_id(L, KO_PROGRAM_MT, 1);
    ko_program *forms[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 4; i++)
        if (i == 0 || (i + 2 <= top && !lua_isnil(L, i + 2)))
            forms[i] = (ko_program *)ko_check_metatable_id(L, KO_PROGRAM_MT, i + 2);
    // Only a program with "vert", MV and P qualifies. Its positions must be narrower than vec4, uv
    // and tex must come together or not at all, and the colour may have one source at most. The
    // find_roles call comes first because it sets the roles tested after it.
    bool fits = find_roles(p) && p->role_vert >= 0 && p->role_mv >= 0 && p->role_p >= 0 &&
                p->params[p->role_vert].type != KO_VEC4_ATTRIBUTE && (p->role_uv >= 0) == (p->role_tex >= 0) &&
                !(p->role_color >= 0 && p->role_color_attr >= 0) && !p->sets_point_size;
    // The place in forms is the form itself, passed on as its KO_MERGED_* bits: place 0 has no
    // bits set, meaning vec4 positions and the colour per vertex.
    for (int i = 0; i < 4 && fits; i++)
        if (forms[i] && !fits_form(p, forms[i], i)) fits = false;
    if (!fits) return luaL_error(L, "programs cannot be paired for merged draws");
    // One table keeps every form alive.
    lua_settop(L, 5);
    // The stack was padded to five values, so positions 2 to 5 can be copied even when forms were
    // left out, and this table lands at 6.
    lua_createtable(L, 4, 0);
    for (int i = 0; i < 4; i++) {
        lua_pushvalue(L, i + 2);
        lua_rawseti(L, -2, i + 1);
    }
    // Pairing the program again replaces the table behind the old reference, which lets go of the
    // earlier forms.
    if (p->merged_ref > 0) p->reref(L, p->merged_ref, 6);
    else p->merged_ref = p->ref(L, 6);
    p->merged = forms[0];
    for (int i = 0; i < 4; i++) p->merged_forms[i] = forms[i];
    return 0;
}

static int gc_program(lua_State *L) {
    ko_program *p = (ko_program *)ko_check_metatable_id(L, KO_PROGRAM_MT, 1);
    p->merged = nullptr;
    for (ko_program *&f : p->merged_forms) f = nullptr;
    if (p->program_id) {
        // GL only marks a program in use for deletion, so it is taken out of use first.
        ko_use_program(0);
        // The name may be handed out again: the render state must not think it bound.
        if (ko_global_render_state) ko_global_render_state->bound_program_id = 0;
        ko_delete_program(p->program_id);
        p->program_id = 0;
    }
    free(p->params);
    p->params = nullptr;
    p->num_params = 0;
    p->num_attributes = 0;
    return 0;
}

// ---- program nodes ----

void ko_program_node::render(ko_render_state *rs) {
    // Taken before anything is drawn, so that ko_merge_note_chain gets the state from before the
    // children. When ko_merge_repeat returns true, the children are not walked at all.
    ko_merge_mark mark = KO_MERGE_MARK(rs);
    if (ko_merge_repeat(rs, this, -1, mark)) return;
    ko_program *saved = rs->active_program;
    rs->active_program = program;
    render_children(rs);
    // Gives nodes drawn after this one the program that was active around it, which makes nested
    // program nodes work.
    rs->active_program = saved;
    ko_merge_note_chain(rs, this, -1, mark);
}

static int l_use_program(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_program *p = (ko_program *)ko_check_metatable_id(L, KO_PROGRAM_MT, 1);
    ko_program_node *n = ko_new_object<ko_program_node>(L, KO_PROGRAM_NODE_MT);
    n->tags.push_back(L, KO_TAG_USE_PROGRAM);
    n->program = p;
    // The node draws through the raw pointer; this reference keeps the program from being
    // collected while the node lives.
    n->program_ref = n->ref(L, 1);
    return 1;
}

static int get_program(lua_State *L, void *obj) {
    ko_program_node *n = (ko_program_node *)obj;
    n->pushref(L, n->program_ref);
    return 1;
}

static int set_program(lua_State *L, void *obj) {
    ko_program_node *n = (ko_program_node *)obj;
    // Raises on anything but a program before the node changes. The new value is at stack index 3,
    // after the object and the key.
    ko_program *p = (ko_program *)ko_check_metatable_id(L, KO_PROGRAM_MT, 3);
    if (n->program_ref > 0) n->reref(L, n->program_ref, 3);
    else n->program_ref = n->ref(L, 3);
    n->program = p;
    return 0;
}

static const ko_property program_prop = {get_program, set_program};

// ---- bind nodes ----

// Render saves this many slot values on the stack; a bigger node uses the heap.
#define BIND_STACK_VALUES 16

// Saves the slot of each name, writes the node's value into it, renders the children and restores.
// For textures the slot also gets a unit. If an outer node binds "a" on unit 0 and this one binds
// "b", "b" takes unit 1, and next_texture_unit drops back to 1 afterwards, so sibling nodes share
// the same units.
void ko_bind_node::render(ko_render_state *rs) {
    ko_program_param_value stack_saved[BIND_STACK_VALUES];
    ko_program_param_value *saved = stack_saved;
    if (count > BIND_STACK_VALUES) {
        saved = (ko_program_param_value *)malloc(sizeof(ko_program_param_value) * (size_t)count);
        // Without room for the saved values the slots could not be restored, so the node and its
        // children are skipped before any slot is touched.
        if (!saved) {
            ko_log(nullptr, 0, true, "WARNING: %s", "not enough memory to render a bind node");
            return;
        }
    }
    int units_taken = 0;
    for (int i = 0; i < count; i++) {
        ko_program_param_value &slot = rs->param_name_slots[names[i]].value;
        copy_param_value(saved[i], slot);
        copy_param_value(slot, *values[i]);
        if (values[i]->type == KO_PARAM_TEXTURE2D) {
            // The outer texture of this name is hidden while the children render, so its unit can
            // be used again. Units are therefore spent per name and not per nesting level.
            if (saved[i].type == KO_PARAM_TEXTURE2D) {
                slot.tex.unit = saved[i].tex.unit;
            } else {
                slot.tex.unit = rs->next_texture_unit++;
                units_taken++;
            }
        }
        rs->slot_written(&rs->param_name_slots[names[i]]);
    }
    render_children(rs);
    // Restoring in forward order relies on each name occurring once in the node. With a name
    // twice, the second save would hold the node's own first value and leave that behind.
    for (int i = 0; i < count; i++) {
        copy_param_value(rs->param_name_slots[names[i]].value, saved[i]);
        // Putting the old value back is a write as well and is reported like the first, because
        // bind goes by the slot's version to tell whether a program has the current value.
        rs->slot_written(&rs->param_name_slots[names[i]]);
    }
    rs->next_texture_unit -= units_taken;
    if (saved != stack_saved) free(saved);
}

// A short entry: the type and four numbers (or a view, or a texture and its unit).
static const size_t SHORT_VALUE_SIZE = offsetof(ko_program_param_value, numbers) + 4 * sizeof(double);

// Short entries hold four numbers, so a mat2 with 4 still fits, while a mat3 with 9 and a mat4
// with 16 do not.
static bool value_needs_whole_entry(ko_program_param_client_type t) {
    return t == KO_PARAM_MAT3 || t == KO_PARAM_MAT4;
}

// The same test on a Lua value not yet converted, used to count before the node exists. It must
// agree with value_needs_whole_entry, or the node gets the wrong mix of rooms.
static bool lua_value_needs_whole_entry(lua_State *L, int idx) {
    int t = ko_get_type(L, idx);
    return t == KO_MAT3_MT || t == KO_MAT4_MT;
}

// A whole value for an entry that outgrew its short one, kept alive by the node.
static ko_program_param_value *whole_value_block(lua_State *L, ko_bind_node *n) {
    ko_program_param_value *v = (ko_program_param_value *)lua_newuserdata(L, sizeof(ko_program_param_value));
    memset((void *)v, 0, sizeof(*v));
    v->type = KO_PARAM_UNSET;
    // The reference number is not kept: the block lives as long as the node, even if a later value
    // would fit a short entry again.
    n->ref(L, -1);
    lua_pop(L, 1);
    return v;
}

// Entry of the bound name at stack index 2 (the property key), -1 when none. Found
// through the name's slot index, which works for names of any length on every VM.
static int bind_entry(lua_State *L, ko_bind_node *n) {
    int slot = ko_lookup_param_name(L, 2);
    for (int i = 0; i < n->count; i++)
        if (n->names[i] == slot) return i;
    return -1;
}

static int get_bind_value(lua_State *L, void *obj) {
    ko_bind_node *n = (ko_bind_node *)obj;
    int i = bind_entry(L, n);
    if (i < 0) {
        lua_pushnil(L);
        return 1;
    }
    push_program_param_value(L, n->values[i]);
    return 1;
}

static int set_bind_value(lua_State *L, void *obj) {
    ko_bind_node *n = (ko_bind_node *)obj;
    int i = bind_entry(L, n);
    // Assigning to a name the node was not created with does nothing.
    if (i < 0) return 0;
    // Convert first: a bad value raises here and the entry keeps its old value and
    // the reference that keeps that value alive.
    ko_program_param_value v;
    convert_param_value(L, &v, 3, 2);
    // Entries only grow. Once whole, an entry stays whole, so changing it back to a number and
    // then to a matrix allocates nothing.
    if (!n->whole[i] && value_needs_whole_entry(v.type)) {
        n->values[i] = whole_value_block(L, n);
        n->whole[i] = 1;
    }
    // The new reference is taken before the old one is released, so assigning the value the entry
    // already holds never leaves it without a reference. A matrix that has just been given a new
    // block takes no reference at all.
    int new_ref = holds_userdata(&v) ? n->ref(L, 3) : -2;
    int old_ref = n->refs[i];
    copy_param_value(*n->values[i], v);
    n->refs[i] = new_ref;
    n->unref(L, old_ref);
    return 0;
}

static const ko_property bind_value_prop = {get_bind_value, set_bind_value};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
static size_t align8(size_t n) { return (n + 7) & ~(size_t)7; }

// The rooms of a new bind node's values not handed out yet: whole ones, then short.
struct bind_rooms {
    char *whole, *whole_end, *part, *part_end;
};

// Pushes a bind node with room for count entries, none of them set yet, of which
// num_whole can take any value and the others up to four numbers.
static ko_bind_node *push_empty_bind_node(lua_State *L, int count, int num_whole, bind_rooms *rooms) {
    // Node, arrays and values share one userdata, so they are freed together. With count 3, 8-byte
    // pointers and names at N, refs start at N + 12, the whole flags at N + 24, the value pointers
    // at N + 32 (N + 27 rounded up) and the values at N + 56. The rounding keeps pointers and
    // doubles aligned.
    size_t names_at = align8(sizeof(ko_bind_node));
    size_t refs_at = names_at + sizeof(int32_t) * (size_t)count;
    size_t whole_at = refs_at + sizeof(int32_t) * (size_t)count;
    size_t values_at = align8(whole_at + (size_t)count);
    size_t storage_at = values_at + sizeof(ko_program_param_value *) * (size_t)count;
    size_t whole_size = sizeof(ko_program_param_value) * (size_t)num_whole;
    size_t total = storage_at + whole_size + align8(SHORT_VALUE_SIZE) * (size_t)(count - num_whole);
    char *mem = (char *)lua_newuserdata(L, total);
    ko_bind_node *n = new (mem) ko_bind_node();
    ko_set_metatable(L, n, KO_BIND_MT);
    n->names = (int32_t *)(mem + names_at);
    n->refs = (int32_t *)(mem + refs_at);
    n->whole = (uint8_t *)(mem + whole_at);
    n->values = (ko_program_param_value **)(mem + values_at);
    memset(mem + storage_at, 0, total - storage_at);
    for (int i = 0; i < count; i++) {
        n->names[i] = 0;
        n->refs[i] = -2;
        n->whole[i] = 0;
        n->values[i] = nullptr;
    }
    rooms->whole = mem + storage_at;
    // The whole rooms end where the short ones begin.
    rooms->whole_end = rooms->part = rooms->whole + whole_size;
    rooms->part_end = mem + total;
    n->tags.push_back(L, KO_TAG_BIND);
    return n;
}

// The converted value v (from value_idx) goes into entry i, the next one not set: a
// matrix takes a whole room, anything else a short one. The name entry goes into the
// field table at fields.
static void set_bind_entry(lua_State *L, ko_bind_node *n, bind_rooms *rooms, int i, int slot, int name_idx,
                           int value_idx, const ko_program_param_value &v, int fields) {
    bool whole = value_needs_whole_entry(v.type);
    ko_program_param_value *room;
    // A matrix never goes into a short room, but a small value may take a whole one when the short
    // ones are used up. If neither is left, a separate block is made, so a wrong count cannot
    // cause a write outside the node.
    if (!whole && rooms->part < rooms->part_end) {
        room = (ko_program_param_value *)rooms->part;
        rooms->part += align8(SHORT_VALUE_SIZE);
    } else if (rooms->whole < rooms->whole_end) {
        room = (ko_program_param_value *)rooms->whole;
        rooms->whole += sizeof(ko_program_param_value);
        whole = true;
    } else {
        room = whole_value_block(L, n);
        whole = true;
    }
    n->values[i] = room;
    n->whole[i] = whole;
    n->names[i] = slot;
    n->refs[i] = holds_userdata(&v) ? n->ref(L, value_idx) : -2;
    copy_param_value(*room, v);
    // Entries are filled in order from 0, and count grows after the value, name and reference are
    // in place, so it never covers an entry without a value.
    n->count = i + 1;
    // The field holds the address of the shared property instead of the value itself, so the value
    // lives in one place, the entry, and is reached through get_bind_value and set_bind_value.
    lua_pushvalue(L, name_idx);
    lua_pushlightuserdata(L, (void *)&bind_value_prop);
    lua_rawset(L, fields);
}

#define PUSH_BIND_MAX 8

ko_bind_node *ko_push_bind_node(lua_State *L, int count, const int *slots, const int *name_idx,
                                const int *value_idx) {
    // luaL_error does not return, so the loop below cannot run past the fixed array.
    if (count > PUSH_BIND_MAX) luaL_error(L, "too many bind values");
    // Every value converted (and checked) before the node is made.
    ko_program_param_value v[PUSH_BIND_MAX];
    int num_whole = 0;
    for (int i = 0; i < count; i++) {
        convert_param_value(L, &v[i], value_idx[i], name_idx[i]);
        num_whole += value_needs_whole_entry(v[i].type);
    }
    bind_rooms rooms;
    ko_bind_node *n = push_empty_bind_node(L, count, num_whole, &rooms);
    // The field table in its final size: a ref per value and the child to come, and
    // the entries naming the values.
    lua_createtable(L, count + 1, count);
    int fields = lua_gettop(L);
    lua_pushvalue(L, fields);
    lua_setuservalue(L, fields - 1);
    // The table just set is empty, so the numbering of references starts over with it.
    n->num_refs = 0;
    for (int i = 0; i < count; i++) set_bind_entry(L, n, &rooms, i, slots[i], name_idx[i], value_idx[i], v[i], fields);
    lua_pop(L, 1);
    return n;
}

// Walks the table twice: first to check the names and count the entries and matrices, which fixes
// the size of the node, then to convert and store them. An empty table gives a node that only
// renders its children.
static int l_bind(lua_State *L) {
    ko_check_nargs(L, 1);
    if (!lua_istable(L, 1)) return luaL_error(L, "expecting a table in position 1");
    int count = 0, num_whole = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        if (lua_type(L, -2) != LUA_TSTRING) return luaL_error(L, "all bind param names must be strings");
        count++;
        num_whole += lua_value_needs_whole_entry(L, -1);
        lua_pop(L, 1);
    }
    bind_rooms rooms;
    ko_bind_node *n = push_empty_bind_node(L, count, num_whole, &rooms);
    int node_idx = lua_gettop(L);

    int i = 0;
    lua_pushnil(L);
    // The test on i keeps the second walk within the arrays sized by the first. A key and value
    // left over when it stops are removed by lua_settop below.
    while (lua_next(L, 1) && i < count) {
        int slot = ko_lookup_param_name(L, -2);
        int value = lua_gettop(L), name = value - 1;
        ko_program_param_value v;
        convert_param_value(L, &v, value, name);
        n->pushuservalue(L);
        set_bind_entry(L, n, &rooms, i, slot, name, value, v, lua_gettop(L));
        // Removes the field table and the value but leaves the key, which lua_next needs to go on.
        lua_pop(L, 2);
        i++;
    }
    lua_settop(L, node_idx);
    return 1;
}

// ---- read-uniform nodes ----

ko_read_uniform_node::ko_read_uniform_node() : name(0) { memset(&value, 0, sizeof(value)); }

void ko_read_uniform_node::render(ko_render_state *rs) {
    const ko_program_param_value &v = rs->param_name_slots[name].value;
    // This node takes no reference to what it reads, so a pointer to a view or texture could
    // outlive its object; such values are stored as unset and read as nil. The copy is made before
    // the children render, so it shows what was bound around this node.
    if (v.type == KO_PARAM_ARRAY || v.type == KO_PARAM_TEXTURE2D) value.type = KO_PARAM_UNSET;
    else value = v;
    render_children(rs);
}

static int l_read_uniform(lua_State *L) {
    ko_check_nargs(L, 1);
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "expecting a string in position 1");
    int name = ko_lookup_param_name(L, 1);
    ko_read_uniform_node *n = ko_new_object<ko_read_uniform_node>(L, KO_READ_UNIFORM_MT);
    n->tags.push_back(L, KO_TAG_READ_UNIFORM);
    n->name = name;
    return 1;
}

static int get_read_value(lua_State *L, void *obj) {
    push_program_param_value(L, &((ko_read_uniform_node *)obj)->value);
    return 1;
}

static const ko_property read_value_prop = {get_read_value, nullptr};

// ---- module ----

void ko_open_program_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"program", create_program},
        {"_engine_program", l_engine_program},
        {"use_program", l_use_program},
        {"bind", l_bind},
        {"read_uniform", l_read_uniform},
        {"_merge_with", l_merge_with},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);

    lua_newtable(L);
    ko_set_default_index_func(L);
    ko_set_default_newindex_func(L);
    // A program's GL object and its params array lie outside Lua's memory, so collecting the
    // userdata alone would not free them.
    lua_pushcfunction(L, gc_program);
    lua_setfield(L, -2, "__gc");
    ko_register_metatable(L, "program", KO_PROGRAM_MT, 0);

    ko_new_node_metatable(L);
    ko_register_property(L, "program", &program_prop);
    ko_register_metatable(L, "program_node", KO_PROGRAM_NODE_MT, KO_SCENE_NODE_MT);

    ko_new_node_metatable(L);
    ko_register_metatable(L, "bind", KO_BIND_MT, KO_SCENE_NODE_MT);
    // Comes after the bind metatable is registered under the id used here.
    ko_register_field_property(&bind_value_prop, KO_BIND_MT);

    ko_new_node_metatable(L);
    ko_register_property(L, "value", &read_value_prop);
    ko_register_metatable(L, "read_uniform", KO_READ_UNIFORM_MT, KO_SCENE_NODE_MT);
}
