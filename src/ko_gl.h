// The graphics layer over OpenGL.
#pragma once
#include <string>
#include <vector>

// Appends a line to the graphics call log when logging is active.
void ko_log_gl(const char *line);
// Tests collect the lines written through ko_log_gl; null stops collecting.
void ko_set_gl_log_recorder(std::vector<std::string> *lines);
