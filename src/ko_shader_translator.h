// Translation of script shaders (GLSL ES 1.00, WebGL rules) to desktop GLSL 1.20
// before a desktop OpenGL driver compiles them. The translator, not the driver,
// decides what is an error, and reports errors as "ERROR: 0:<line>: ...".
#pragma once
#include <string>

// The limits a translator enforces and writes in place of the gl_Max* constants.
struct ko_shader_limits {
    int max_vertex_attribs;
    int max_vertex_uniform_vectors;
    int max_varying_vectors;
    int max_vertex_texture_image_units;
    int max_combined_texture_image_units;
    int max_texture_image_units;
    int max_fragment_uniform_vectors;
    int max_draw_buffers;
};

// Makes the vertex and fragment translators from the ko_max_* limits ko_init_gl has
// just read. Reports no failure: a missing translator fails every translation.
void init_shader_translators();
// type 0 vertex, 1 fragment. Both outputs start null; on success *translated is a
// malloc'ed desktop shader, on failure *error_log the malloc'ed translator log. Without
// check the source is taken as valid GLSL ES 1.00 (the engine's own): only the
// preprocessor and the rewrite run, and the output is the same.
bool translate_shader(int type, const char *source, char **translated, char **error_log, bool check = true);
void destroy_shader_translators();

// The rewrite step on its own: preprocessed GLSL ES 1.00 text (already validated) to
// GLSL 1.20. Version line, precision statements and qualifiers and the derivatives
// extension line go; gl_Max* constants become literals; names that GLSL 1.20 keeps as
// keywords (centroid, mat2x3, ...) get a prefix, every other name is kept; the line
// structure is kept.
std::string ko_rewrite_es_shader_for_desktop(const std::string &preprocessed, const ko_shader_limits &limits);

// A variable name as the driver reports it (an active uniform or attribute, maybe a
// struct field path such as "light.centroid") back to the script's name, and the other
// way, for names handed to the driver.
std::string ko_shader_name_from_desktop(const std::string &name);
std::string ko_shader_name_to_desktop(const std::string &name);
