// Runs the real desktop host inside a test: a project written to a fresh directory,
// start-up, frames and shutdown, Lua run in the live engine, and the recorded calls
// of the script entry points.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_lua.h"

// A fresh empty directory under the system temporary directory.
std::string host_temp_dir(const char *prefix);
void host_write_file(const std::string &path, const std::string &data);
std::string host_read_file(const std::string &path);

// Lua that replaces the input entry points with recorders appending to the global
// `calls`; `record_windows(w, ...)` names window objects "w1", "w2" ... in the record.
extern const char *const host_recorder_lua;

// A project whose main.lua is the recorder followed by main_lua.
std::string host_project(const std::string &main_lua);

// Starts the host on dir/main.lua (extra arguments after it); false like ko_sdl_start.
bool host_start(const std::string &dir, int *status, const std::vector<std::string> &extra_args = {});
// Runs a chunk in the running engine; its first result as text, or "error: <msg>".
std::string host_eval(const std::string &code);
// The recorded calls since the last take, one "name arg arg ..." line each, mouse
// move and wheel calls left out unless asked for.
std::vector<std::string> host_take_calls(bool with_pointer = false);

// Starts on a fresh project; the shutdown runs in TearDown when a test forgot it.
class HostTest : public ::testing::Test {
  protected:
    void TearDown() override;
    bool start(const std::string &main_lua, const std::vector<std::string> &extra_args = {});
    // The same on a project directory the test wrote itself.
    bool start_in(const std::string &project_dir, const std::vector<std::string> &extra_args = {});
    bool frame();
    int shutdown();

    std::string dir;
    int status = 0;
    bool running = false;
    bool needs_shutdown = false;
    // Pinned by start(), whatever the caller's environment says.
    const char *video_driver = "offscreen";
    const char *audio_driver = "dummy";
};
