/*
 * Runs the real host inside the test process, one frame at a time, and reads results back through
 * its Lua state. A project is written to a fresh directory with a recorder script in front of
 * main.lua; the recorder replaces entry points of ko with functions that append text lines to the
 * global table calls. host_take_calls collects and empties that table. HostTest keeps the run's
 * state: a start comes first, then frames until one returns false, then one shutdown, which
 * TearDown supplies if the test did not.
 */
#include "host_fixture.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_backend_sdl.h"
#include "ko_host.h"
#include "ko_util.h"

std::string host_temp_dir(const char *prefix) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer. An
    // empty result means that no directory was made.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void host_write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    // A failed assertion returns from this function only; the caller goes on.
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string host_read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file reads the same as an empty one.
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Windows are named w1, w2 and so on in the order they are first seen, which makes the lines
// independent of object addresses. Whole numbers print without decimals and others with four, so
// 190 / 240 becomes 0.7917. select("#") also counts nil arguments, which are written as nil. The
// replaced functions do nothing but record.
const char *const host_recorder_lua = R"(
calls = {}
local names = {}
local count = 0
function record_windows(...)
  for _, w in ipairs{...} do
    if not names[w] then count = count + 1; names[w] = "w" .. count end
  end
end
local function text(v)
  if names[v] then return names[v] end
  if type(v) == "number" then
    if v == math.floor(v) then return string.format("%d", v) end
    return string.format("%.4f", v)
  end
  return tostring(v)
end
local function recorder(name)
  ko[name] = function(...)
    local parts = {name}
    for i = 1, select("#", ...) do parts[#parts + 1] = text((select(i, ...))) end
    calls[#calls + 1] = table.concat(parts, " ")
  end
end
for _, n in ipairs{"_key_down", "_key_up", "_mouse_down", "_mouse_up", "_mouse_move", "_mouse_wheel",
                   "_controller_attached", "_controller_detached", "_controller_button_down",
                   "_controller_button_up", "_controller_axis_motion", "toggle_perf_overlay", "_clear_events"} do
  recorder(n)
end
ko._init_window_event_data = function(w) record_windows(w) end
-- Frame hooks of the script library, quiet where it does not define them yet.
for _, n in ipairs{"_pre_frame", "_post_frame", "_execute_actions"} do
  if not ko[n] then ko[n] = function() end end
end
)";

// The recorder must come first, so that windows opened by main_lua are already given names.
std::string host_project(const std::string &main_lua) {
    std::string dir = host_temp_dir("korvan_host_");
    host_write_file(dir + "/main.lua", std::string(host_recorder_lua) + "\n" + main_lua);
    return dir;
}

bool host_start(const std::string &dir, int *status, const std::vector<std::string> &extra_args) {
    std::vector<std::string> args = {"korvan", dir + "/main.lua"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The host keeps pointers into argv for the whole run.
    static std::vector<std::vector<char>> storage;
    // Points into the buffers of storage, so it is filled only once those are complete. Both are
    // static and last until the next host_start clears them, so the previous host must be down by
    // then.
    static std::vector<char *> argv;
    storage.clear();
    argv.clear();
    for (const std::string &a : args) storage.emplace_back(a.begin(), a.end()), storage.back().push_back(0);
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return ko_sdl_start((int)args.size(), argv.data(), status);
}

std::string host_eval(const std::string &code) {
    lua_State *L = ko_get_global_lua_state();
    if (!L) return "error: no engine";
    int top = lua_gettop(L);
    std::string out;
    // Either way exactly one value is left on top: the error message or the result. Errors come
    // back as text starting with "error: " and are not raised.
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        const char *m = lua_tostring(L, -1);
        out = std::string("error: ") + (m ? m : "?");
    } else if (lua_isboolean(L, -1)) {
        out = lua_toboolean(L, -1) ? "true" : "false";
    } else if (lua_isnil(L, -1)) {
        out = "nil";
    } else {
        // Lua's own tostring is used because lua_tostring converts only strings and numbers and
        // gives null for a table.
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, -2);
        lua_pcall(L, 1, 1, 0);
        const char *s = lua_tostring(L, -1);
        out = s ? s : "?";
    }
    // Only now may the value be popped, since out holds its own copy of the text.
    lua_settop(L, top);
    return out;
}

// Reading and emptying happen in one evaluation, so a call is returned once. If that evaluation
// fails, its error text appears as a line.
std::vector<std::string> host_take_calls(bool with_pointer) {
    std::string all = host_eval(R"(
      local out = {}
      for _, c in ipairs(calls or {}) do out[#out + 1] = c end
      calls = {}
      return table.concat(out, "\n"))");
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(pos, nl - pos);
        // Skips the newline. For "a\nb" pos goes from 0 to 2 and then to 4, past the end, which
        // stops the loop.
        pos = nl + 1;
        if (line.empty()) continue;
        if (!with_pointer && (line.rfind("_mouse_move", 0) == 0 || line.rfind("_mouse_wheel", 0) == 0 ||
                              line.rfind("_clear_events", 0) == 0))
            continue;
        lines.push_back(line);
    }
    return lines;
}



bool HostTest::start(const std::string &main_lua, const std::vector<std::string> &extra_args) {
    return start_in(host_project(main_lua), extra_args);
}

bool HostTest::start_in(const std::string &project_dir, const std::vector<std::string> &extra_args) {
    dir = project_dir;
    status = 0;
    // Set before the start, because a failed start needs the shutdown too.
    needs_shutdown = true;
    setenv("SDL_VIDEODRIVER", video_driver, 1);
    setenv("SDL_AUDIODRIVER", audio_driver, 1);
    running = host_start(dir, &status, extra_args);
    ko_pin_loaded_libraries();
    return running;
}

bool HostTest::frame() {
    // Once a frame has returned false, the host is not called again.
    if (!running) return false;
    running = ko_sdl_frame(&status);
    return running;
}

int HostTest::shutdown() {
    // Both flags are cleared first, so TearDown does not shut down twice. The status of the last
    // frame goes in and the final exit status comes out.
    running = false;
    needs_shutdown = false;
    status = ko_sdl_shutdown(status);
    return status;
}

void HostTest::TearDown() {
    // Every started host is shut down, so the next test starts SDL afresh.
    if (needs_shutdown) shutdown();
}
