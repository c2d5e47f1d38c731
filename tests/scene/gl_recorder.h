// Records the graphics calls the traversal makes, one short line each.
#pragma once
#include <string>
#include <vector>

extern std::vector<std::string> gl_calls;
