// A small host for the Metal build on the recording fakes: one 64x64 window through
// the ko_metal_* globals, resources from a project directory, a fixed time step.
#pragma once
#include <string>
#include <vector>

// Runs dir/main.lua for the given number of frames and returns the fake device's
// journal; false (with a message) when the engine or the script fails to start.
bool ko_metal_sim_run(const std::string &dir, int frames, std::vector<std::string> *journal, std::string *error);
