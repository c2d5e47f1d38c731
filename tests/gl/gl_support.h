// Shared pieces of the graphics tests: settings reset, a captured ko_log, and a
// scratch working directory for korvan_gllog.txt.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// Lines ko_log wrote since the last clear.
extern std::vector<std::string> gl_test_log;
void gl_test_capture_log();
void gl_test_release_log();

// Default graphics settings, layer torn down, once-cache cleared.
void gl_test_reset_settings();

std::string gl_test_read_file(const std::string &path);
std::vector<std::string> gl_test_split_lines(const std::string &text);

// Runs each test in a fresh working directory so the call log lands there.
class gl_scratch_dir {
public:
    gl_scratch_dir();
    ~gl_scratch_dir();
    const std::string &path() const { return dir; }

private:
    std::string dir, previous;
};

// Tests on the recording fake: no display needed.
class GlFakeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    gl_scratch_dir scratch;
};

// The real context: an SDL window over the offscreen driver, made once.
bool gl_test_open_real_context(std::string *error);
void gl_test_close_real_context();

// A program built the way the program module builds one: compile both shaders,
// link, introspect attributes then uniforms, detach and delete the shaders.
struct gl_program_var {
    int type;
    int size;
    unsigned location;
};
struct gl_program {
    unsigned id = 0;
    std::map<std::string, gl_program_var> attributes, uniforms;
    std::string error;  // "vertex: ...", "fragment: ..." or "link: ..."
};
bool gl_build_program(const char *vertex_source, const char *fragment_source, gl_program *p);
