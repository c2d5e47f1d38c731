// The graphics calls the traversal made, read back from the recording GL fake as
// one short line per engine-level call ("viewport 0 0 100 50", "blend 1", ...).
#pragma once
#include <string>
#include <vector>

// Points the GL entry points at the fake and brings the graphics layer up on it.
void gl_recorder_install();
void gl_recorder_clear();
// Adds a line of the test's own between the recorded calls.
void gl_recorder_note(const std::string &line);
std::vector<std::string> gl_recorder_lines();
