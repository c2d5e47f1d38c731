#include "ko_shader_translator.h"

#include <glslang/Include/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_gl.h"
#include "ko_logging.h"

// ---------------------------------------------------------------------------------
// Rewriting validated GLSL ES 1.00 to GLSL 1.20

static bool is_ident_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
static bool is_ident_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

static bool limit_literal(const std::string &name, const ko_shader_limits &l, int *value) {
    static const struct {
        const char *name;
        int ko_shader_limits::*field;
    } constants[] = {
        {"gl_MaxVertexAttribs", &ko_shader_limits::max_vertex_attribs},
        {"gl_MaxVertexUniformVectors", &ko_shader_limits::max_vertex_uniform_vectors},
        {"gl_MaxVaryingVectors", &ko_shader_limits::max_varying_vectors},
        {"gl_MaxVertexTextureImageUnits", &ko_shader_limits::max_vertex_texture_image_units},
        {"gl_MaxCombinedTextureImageUnits", &ko_shader_limits::max_combined_texture_image_units},
        {"gl_MaxTextureImageUnits", &ko_shader_limits::max_texture_image_units},
        {"gl_MaxFragmentUniformVectors", &ko_shader_limits::max_fragment_uniform_vectors},
        {"gl_MaxDrawBuffers", &ko_shader_limits::max_draw_buffers},
    };
    for (const auto &c : constants) {
        if (name == c.name) {
            *value = l.*(c.field);
            return true;
        }
    }
    return false;
}

// Names a GLSL ES 1.00 shader may give its variables and functions that GLSL 1.20
// keeps as keywords, and the double matrices that drivers refuse as reserved words
// at 1.20 already. They reach the driver with a prefix holding "__", which no ES
// shader can use (the front end refuses such names), so nothing can clash.
static const char *const desktop_keywords[] = {
    "centroid", "mat2x2",  "mat2x3",  "mat2x4",  "mat3x2",  "mat3x3",  "mat3x4",  "mat4x2",  "mat4x3",
    "mat4x4",   "dmat2",   "dmat3",   "dmat4",   "dmat2x2", "dmat2x3", "dmat2x4", "dmat3x2", "dmat3x3",
    "dmat3x4",  "dmat4x2", "dmat4x3", "dmat4x4",
};
static const char desktop_name_prefix[] = "ko__";

static bool is_desktop_keyword(const char *p, size_t n) {
    for (const char *w : desktop_keywords)
        if (strlen(w) == n && memcmp(w, p, n) == 0) return true;
    return false;
}

std::string ko_shader_name_from_desktop(const std::string &name) {
    std::string out;
    const size_t plen = sizeof(desktop_name_prefix) - 1;
    for (size_t i = 0; i < name.size();) {
        if (!is_ident_start(name[i])) {
            out += name[i++];
            continue;
        }
        size_t start = i;
        while (i < name.size() && is_ident_char(name[i])) i++;
        if (i - start > plen && name.compare(start, plen, desktop_name_prefix) == 0 &&
            is_desktop_keyword(name.data() + start + plen, i - start - plen))
            out.append(name, start + plen, i - start - plen);
        else
            out.append(name, start, i - start);
    }
    return out;
}

std::string ko_shader_name_to_desktop(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (!is_ident_start(name[i])) {
            out += name[i++];
            continue;
        }
        size_t start = i;
        while (i < name.size() && is_ident_char(name[i])) i++;
        if (is_desktop_keyword(name.data() + start, i - start)) out += desktop_name_prefix;
        out.append(name, start, i - start);
    }
    return out;
}

// The words of a directive line: "#  extension  GL_X : enable" -> extension, GL_X.
static void directive_words(const std::string &line, std::string *first, std::string *second) {
    size_t i = line.find('#') + 1;
    auto word = [&](std::string *out) {
        while (i < line.size() && isspace((unsigned char)line[i])) i++;
        size_t start = i;
        while (i < line.size() && is_ident_char(line[i])) i++;
        *out = line.substr(start, i - start);
    };
    word(first);
    word(second);
}

std::string ko_rewrite_es_shader_for_desktop(const std::string &text, const ko_shader_limits &limits) {
    std::string out;
    out.reserve(text.size() + 32);
    bool have_version = false;
    bool in_precision = false;  // inside "precision <qualifier> <type> ;", maybe over lines
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        bool has_newline = eol != std::string::npos;
        if (!has_newline) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = has_newline ? eol + 1 : eol;

        size_t first = line.find_first_not_of(" \t\r");
        if (!in_precision && first != std::string::npos && line[first] == '#') {
            std::string word, arg;
            directive_words(line, &word, &arg);
            if (word == "version") {
                // Replaced in place, so every later line keeps its number.
                line = "#version 120";
                have_version = true;
            } else if (word == "extension" && arg == "GL_OES_standard_derivatives") {
                line.clear();  // desktop GLSL has the derivative functions built in
            }
            out += line;
            if (has_newline) out += '\n';
            continue;
        }

        for (size_t i = 0; i < line.size();) {
            char c = line[i];
            if (in_precision) {
                i++;
                if (c == ';') in_precision = false;
                continue;
            }
            if (is_ident_start(c)) {
                size_t start = i;
                while (i < line.size() && is_ident_char(line[i])) i++;
                std::string ident = line.substr(start, i - start);
                int value;
                if (ident == "precision") {
                    in_precision = true;
                } else if (ident == "lowp" || ident == "mediump" || ident == "highp") {
                    // dropped; the space keeps its neighbours apart
                    out += ' ';
                } else if (limit_literal(ident, limits, &value)) {
                    out += std::to_string(value);
                } else if (is_desktop_keyword(ident.data(), ident.size())) {
                    out += desktop_name_prefix;
                    out += ident;
                } else {
                    out += ident;
                }
                continue;
            }
            if (isdigit((unsigned char)c) || (c == '.' && i + 1 < line.size() && isdigit((unsigned char)line[i + 1]))) {
                // A number with its suffixes (1e5, 0x1F) is copied whole, so no part of
                // it is taken for an identifier.
                size_t start = i;
                while (i < line.size() && (is_ident_char(line[i]) || line[i] == '.' ||
                                           ((line[i] == '+' || line[i] == '-') &&
                                            (line[i - 1] == 'e' || line[i - 1] == 'E'))))
                    i++;
                out.append(line, start, i - start);
                continue;
            }
            out += c;
            i++;
        }
        if (has_newline) out += '\n';
    }
    if (!have_version) {
        // GLSL 1.20 numbers the line after "#line n" as n + 1, so the script's lines
        // keep their numbers in the driver's messages.
        out = "#version 120\n#line 0\n" + out;
    }
    return out;
}

// ---------------------------------------------------------------------------------
// The translators

struct shader_translator {
    EShLanguage stage;
    TBuiltInResource resources;
    ko_shader_limits limits;
};

static shader_translator *translators[2] = {nullptr, nullptr};
static bool glslang_ready = false;

static void fill_resources(TBuiltInResource *r, const ko_shader_limits &l) {
    memset(r, 0, sizeof(*r));
    r->maxVertexAttribs = l.max_vertex_attribs;
    r->maxVertexUniformVectors = l.max_vertex_uniform_vectors;
    r->maxVaryingVectors = l.max_varying_vectors;
    r->maxVertexTextureImageUnits = l.max_vertex_texture_image_units;
    r->maxCombinedTextureImageUnits = l.max_combined_texture_image_units;
    r->maxTextureImageUnits = l.max_texture_image_units;
    r->maxFragmentUniformVectors = l.max_fragment_uniform_vectors;
    r->maxDrawBuffers = l.max_draw_buffers;
    // The front end declares an array of this size for every ES shader.
    r->maxDualSourceDrawBuffersEXT = 1;
    // Desktop-only limits the front end still sizes its built-ins from.
    r->maxLights = 8;
    r->maxClipPlanes = 6;
    r->maxTextureUnits = 2;
    r->maxTextureCoords = 8;
    r->maxVertexUniformComponents = l.max_vertex_uniform_vectors * 4;
    r->maxVaryingFloats = l.max_varying_vectors * 4;
    r->maxFragmentUniformComponents = l.max_fragment_uniform_vectors * 4;
    // The loop and indexing limits GLSL ES 1.00 allows implementations, as WebGL enforces
    // them: every flag off.
    r->limits.nonInductiveForLoops = false;
    r->limits.whileLoops = false;
    r->limits.doWhileLoops = false;
    r->limits.generalUniformIndexing = false;
    r->limits.generalAttributeMatrixVectorIndexing = false;
    r->limits.generalVaryingIndexing = false;
    r->limits.generalSamplerIndexing = false;
    r->limits.generalVariableIndexing = false;
    r->limits.generalConstantMatrixVectorIndexing = false;
}

void init_shader_translators() {
    if (!glslang_ready) glslang_ready = glslang::InitializeProcess();
    ko_shader_limits limits;
    limits.max_vertex_attribs = ko_max_vertex_attribs;
    limits.max_vertex_uniform_vectors = ko_max_vertex_uniform_vectors;
    limits.max_varying_vectors = ko_max_varying_vectors;
    limits.max_vertex_texture_image_units = ko_max_vertex_texture_image_units;
    limits.max_combined_texture_image_units = ko_max_combined_texture_image_units;
    limits.max_texture_image_units = ko_max_texture_image_units;
    limits.max_fragment_uniform_vectors = ko_max_fragment_uniform_vectors;
    limits.max_draw_buffers = 4;
    const EShLanguage stages[2] = {EShLangVertex, EShLangFragment};
    for (int i = 0; i < 2; i++) {
        delete translators[i];
        translators[i] = new shader_translator;
        translators[i]->stage = stages[i];
        translators[i]->limits = limits;
        fill_resources(&translators[i]->resources, limits);
    }
}

void destroy_shader_translators() {
    for (int i = 0; i < 2; i++) {
        delete translators[i];
        translators[i] = nullptr;
    }
}

static char *copy_text(const std::string &s) {
    char *out = (char *)calloc(s.size() + 1, 1);
    if (out) memcpy(out, s.data(), s.size());
    return out;
}

// The engine reads the failing line from the start of the log, so error lines go
// before warnings.
static std::string errors_first(const char *log) {
    std::string errors, others;
    const char *p = log;
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) + 1 : strlen(p);
        (strncmp(p, "ERROR: ", 7) == 0 ? errors : others).append(p, len);
        p += len;
    }
    return errors + others;
}

// The 1-based line of the first directive of pre for which take(text, word, arg) is
// true, or 0.
template <typename F>
static int first_directive_line(const std::string &pre, F take) {
    int line = 1;
    size_t pos = 0;
    while (pos < pre.size()) {
        size_t eol = pre.find('\n', pos);
        if (eol == std::string::npos) eol = pre.size();
        std::string text = pre.substr(pos, eol - pos);
        size_t first = text.find_first_not_of(" \t\r");
        if (first != std::string::npos && text[first] == '#') {
            std::string word, arg;
            directive_words(text, &word, &arg);
            if (take(text, word, arg)) return line;
        }
        line++;
        pos = eol + 1;
    }
    return 0;
}

// The version the script declared, when it is not 100: WebGL shaders are GLSL ES
// 1.00 only. Returns the 1-based line of the directive, or 0.
static int foreign_version_line(const std::string &pre, std::string *declared) {
    return first_directive_line(pre, [&](const std::string &text, const std::string &word, const std::string &arg) {
        if (word != "version" || arg == "100") return false;
        *declared = text.substr(text.find('#'));
        return true;
    });
}

// Extensions of GLSL ES 1.00 that the front end knows but GLSL 1.20 on OpenGL 2.1
// cannot give (gl_FragDepthEXT, texture2DLodEXT in fragment shaders). A shader that
// enables one is refused here with its line, not by the driver without one. Returns
// the 1-based line of the first such directive, or 0.
static int unsupported_extension_line(const std::string &pre, std::string *name) {
    static const char *const unsupported[] = {"GL_EXT_frag_depth", "GL_EXT_shader_texture_lod"};
    return first_directive_line(pre, [&](const std::string &text, const std::string &word, const std::string &arg) {
        if (word != "extension") return false;
        std::string behaviour;
        size_t colon = text.find(':');
        if (colon != std::string::npos) {
            size_t b = text.find_first_not_of(" \t", colon + 1);
            size_t e = b;
            while (e < text.size() && is_ident_char(text[e])) e++;
            if (b != std::string::npos) behaviour = text.substr(b, e - b);
        }
        if (behaviour == "disable") return false;
        for (const char *u : unsupported) {
            if (arg == u) {
                *name = arg;
                return true;
            }
        }
        return false;
    });
}

bool translate_shader(int type, const char *source, char **translated, char **error_log, bool check) {
    *translated = nullptr;
    *error_log = nullptr;
    shader_translator *t = (type == 0 || type == 1) ? translators[type] : nullptr;
    if (!t) {
        *error_log = copy_text("ERROR: shader translator not initialized\n");
        return false;
    }
    const EShMessages messages = EShMsgDefault;
    glslang::TShader::ForbidIncluder includer;

    if (check) {
        glslang::TShader checked(t->stage);
        checked.setStrings(&source, 1);
        if (!checked.parse(&t->resources, 100, EEsProfile, false, false, messages, includer)) {
            *error_log = copy_text(errors_first(checked.getInfoLog()));
            return false;
        }
    }

    glslang::TShader pre(t->stage);
    pre.setStrings(&source, 1);
    std::string preprocessed;
    if (!pre.preprocess(&t->resources, 100, EEsProfile, false, false, messages, &preprocessed, includer)) {
        *error_log = copy_text(errors_first(pre.getInfoLog()));
        return false;
    }
    std::string declared;
    if (int line = foreign_version_line(preprocessed, &declared)) {
        *error_log = copy_text("ERROR: 0:" + std::to_string(line) + ": '" + declared +
                               "' : only GLSL ES 1.00 (#version 100) shaders are accepted\n");
        return false;
    }

    std::string extension;
    if (int line = unsupported_extension_line(preprocessed, &extension)) {
        *error_log = copy_text("ERROR: 0:" + std::to_string(line) + ": '" + extension +
                               "' : extension not supported on desktop OpenGL\n");
        return false;
    }

    std::string out = ko_rewrite_es_shader_for_desktop(preprocessed, t->limits);
    *translated = copy_text(out);
    if (*translated && ko_conf_dump_translated_shaders)
        ko_log(nullptr, 0, false, "DEBUG:%s:%d: translated shader:\n%s", "ko_shader_translator.cpp", __LINE__,
               *translated);
    return *translated != nullptr;
}
