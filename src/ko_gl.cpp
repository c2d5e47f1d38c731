#include "ko_gl.h"

#include <cstdio>

#include "ko_config.h"

static std::vector<std::string> *gl_log_recorder = nullptr;
static FILE *gl_log_file = nullptr;

void ko_set_gl_log_recorder(std::vector<std::string> *lines) { gl_log_recorder = lines; }

void ko_log_gl(const char *line) {
    if (gl_log_recorder) gl_log_recorder->push_back(line);
    if (gl_log_file && ko_conf_log_gl_calls && ko_conf_log_gl_frames > 0) {
        fprintf(gl_log_file, "%s\n", line);
        fflush(gl_log_file);
    }
}
