/*
 * Prepares and clears up what the graphics tests run on, and builds shader programs for them. A
 * test on the fake enters a temporary directory when its fixture is constructed; SetUp then puts
 * the settings back to their defaults, installs the fake entry points and starts gathering ko_log
 * lines in gl_test_log. TearDown takes the layer and the log down before the fixture's destruction
 * leaves and removes the directory. Tests on a real driver share one window and context held in
 * file statics, opened on first request and kept until closed. The program builder goes through
 * the same ko_ calls whichever entry points are in place.
 */
#include "gl_support.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gl_fake.h"
#include "ko_config.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_test_host.h"

std::vector<std::string> gl_test_log;

static void sink(const char *line) { gl_test_log.push_back(line); }

void gl_test_capture_log() {
    gl_test_log.clear();
    ko_set_log_sink(sink);
}

void gl_test_release_log() { ko_set_log_sink(nullptr); }

void gl_test_reset_settings() {
    // The layer goes down before its log is closed, because ko_destroy_gl writes the closing lines
    // of the replay program. The flags change only afterwards, so teardown still runs under the
    // settings the test chose.
    ko_destroy_gl();
    ko_close_gllog();
    ko_conf_check_gl_errors = false;
    ko_conf_log_gl_calls = false;
    ko_conf_log_gl_frames = 1000000;
    ko_conf_d3dangle = false;
    ko_conf_dump_translated_shaders = false;
    ko_reset_log_cache();
    ko_reset_gl_frame_stats();
}

std::string gl_test_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> gl_test_split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // A final newline ends the last line and does not start an empty one, while blank lines inside
    // the text are kept: "a\n\nb\n" gives "a", "", "b".
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

gl_scratch_dir::gl_scratch_dir() {
    char buf[4096];
    previous = getcwd(buf, sizeof(buf)) ? buf : ".";
    dir = ko_test_make_temp_dir("korvan_gl_");
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
}

gl_scratch_dir::~gl_scratch_dir() {
    // The process leaves the directory before deleting it; otherwise later tests would start in a
    // working directory that no longer exists.
    if (chdir(previous.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous;
    // A failed test keeps its files (the log, the replay's output) for a look.
    std::error_code ec;
    if (!dir.empty() && !::testing::Test::HasFailure()) std::filesystem::remove_all(dir, ec);
}

void GlFakeTest::SetUp() {
    // Resetting comes first, so that calls and log lines caused by tearing down an earlier layer
    // are gone from the records when the test body starts.
    gl_test_reset_settings();
    gl_fake_install();
    gl_test_capture_log();
}

void GlFakeTest::TearDown() {
    gl_test_reset_settings();
    gl_test_release_log();
}

static SDL_Window *real_window = nullptr;
static SDL_GLContext real_context = nullptr;

bool gl_test_open_real_context(std::string *error) {
    // Later calls reuse the context and only make it current again, so SDL is not set up twice.
    if (real_context) return SDL_GL_MakeCurrent(real_window, real_context) == 0;
    // No X server in the test environment: Mesa's software renderer under SDL's
    // offscreen driver. CTest sets it too; this covers running the program by hand.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        *error = std::string("SDL_Init: ") + SDL_GetError();
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    real_window = SDL_CreateWindow("", 0, 0, 64, 64, SDL_WINDOW_OPENGL);
    if (!real_window) {
        *error = std::string("SDL_CreateWindow: ") + SDL_GetError();
        return false;
    }
    real_context = SDL_GL_CreateContext(real_window);
    if (!real_context) {
        *error = std::string("SDL_GL_CreateContext: ") + SDL_GetError();
        return false;
    }
    return SDL_GL_MakeCurrent(real_window, real_context) == 0;
}

void gl_test_close_real_context() {
    if (real_context) SDL_GL_DeleteContext(real_context);
    if (real_window) SDL_DestroyWindow(real_window);
    real_context = nullptr;
    real_window = nullptr;
    SDL_Quit();
}

static bool compile(ko_shader_type type, const char *src, unsigned *shader, std::string *error) {
    *shader = ko_create_shader(type);
    char *msg = nullptr, *line_str = nullptr;
    int line = -1;
    bool ok = ko_compile_shader(*shader, type, src, &msg, &line, &line_str);
    if (!ok) *error = std::string(type == KO_VERTEX_SHADER ? "vertex: " : "fragment: ") + (msg ? msg : "(none)");
    free(msg);
    free(line_str);
    return ok;
}

bool gl_build_program(const char *vertex_source, const char *fragment_source, gl_program *p) {
    unsigned vs = 0, fs = 0;
    // A vertex failure skips the fragment step, so fs is still 0 and there is just one shader to
    // delete.
    if (!compile(KO_VERTEX_SHADER, vertex_source, &vs, &p->error) ||
        !compile(KO_FRAGMENT_SHADER, fragment_source, &fs, &p->error)) {
        ko_delete_shader(vs);
        if (fs) ko_delete_shader(fs);
        return false;
    }
    p->id = ko_create_program();
    ko_attach_shader(p->id, vs);
    ko_attach_shader(p->id, fs);
    bool linked = ko_link_program(p->id);
    if (linked) {
        int n = ko_get_program_active_attributes(p->id);
        for (int i = 0; i < n; i++) {
            char *name = nullptr;
            ko_attribute_var_type type;
            gl_program_var v;
            // The name comes back as allocated memory; the map key below is a copy of it, so it
            // can be freed at once.
            ko_get_active_attribute(p->id, (unsigned)i, &name, &type, &v.size, &v.location);
            v.type = type;
            p->attributes[name] = v;
            free(name);
        }
        n = ko_get_program_active_uniforms(p->id);
        for (int i = 0; i < n; i++) {
            char *name = nullptr;
            ko_uniform_var_type type;
            gl_program_var v;
            ko_get_active_uniform(p->id, (unsigned)i, &name, &type, &v.size, &v.location);
            v.type = type;
            p->uniforms[name] = v;
            free(name);
        }
    } else {
        char *log = ko_get_program_info_log(p->id);
        p->error = std::string("link: ") + (log ? log : "(none)");
        free(log);
    }
    // The shaders can go once linking is over: a linked program keeps its executable without them.
    // On failure the id returns to 0, while p->error keeps the reason.
    ko_detach_shader(p->id, vs);
    ko_detach_shader(p->id, fs);
    ko_delete_shader(vs);
    ko_delete_shader(fs);
    if (!linked) {
        ko_delete_program(p->id);
        p->id = 0;
    }
    return linked;
}
