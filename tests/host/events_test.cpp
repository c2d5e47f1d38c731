// SDL events pushed into the running host against the entry-point calls they make.
#include <gtest/gtest.h>

#include <SDL.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "ko_util.h"
#include "ko_backend_sdl.h"
#include "ko_host.h"

using lines = std::vector<std::string>;

// A window of 0 means the main window, whose id is looked up at once, so the host must be running
// when the event is built. The state is derived from the type to keep the two consistent.
static SDL_Event key(Uint32 type, int scancode, bool repeat = false, Uint32 window = 0) {
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    e.key.windowID = window ? window : SDL_GetWindowID(ko_sdl_main_window());
    e.key.keysym.scancode = (SDL_Scancode)scancode;
    e.key.repeat = repeat ? 1 : 0;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

// A which of 0 is an ordinary mouse; SDL_TOUCH_MOUSEID marks a click that SDL made from a touch.
static SDL_Event button(Uint32 type, int b, Uint32 which = 0) {
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    e.button.windowID = SDL_GetWindowID(ko_sdl_main_window());
    e.button.button = (Uint8)b;
    e.button.which = which;
    return e;
}

// SDL_PushEvent gives 1 only if the event was queued: 0 means filtered out and a negative value an
// error. The event is handled in the next frame. It is taken by value, so callers can change
// theirs and push it again. A failed assertion leaves only this helper, not the test.
static void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

class Events : public HostTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(start("win = ko.window{title = 'events'}\nwin.scene = ko.group()\n"));
        ASSERT_TRUE(frame());
        // Drops the calls recorded during the start and the first frame, so each test sees only
        // what its own events cause.
        host_take_calls();
    }
};

TEST(KeyNames, ScancodeBoundaries) {
    // The rows sit at the edges of the named ranges: 3 and 4, 99 and 100, 223 and 224, 231 and
    // 232. A scancode without a name gives # and its number.
    const struct {
        int scancode;
        const char *name;
    } cases[] = {
        {3, "#3"},          {4, "a"},           {29, "z"},         {30, "1"},         {39, "0"},
        {40, "enter"},      {49, "backslash"},  {50, "#50"},       {51, "semicolon"}, {62, "f5"},
        {99, "kp_period"},  {100, "#100"},      {223, "#223"},     {224, "lctrl"},    {231, "rgui"},
        {232, "#232"},      {0, "#0"},          {511, "#511"},
    };
    for (const auto &c : cases) {
        char buf[16];
        EXPECT_STREQ(ko_sdl_key_name(c.scancode, buf), c.name) << c.scancode;
    }
}

TEST_F(Events, KeysReachTheScriptsWithoutRepeats) {
    const struct {
        SDL_Event event;
        lines expected;
    } cases[] = {
        {key(SDL_KEYDOWN, 4), {"_key_down w1 a"}},
        {key(SDL_KEYUP, 4), {"_key_up w1 a"}},
        {key(SDL_KEYDOWN, 4, true), {}},
        {key(SDL_KEYUP, 4, true), {}},
        {key(SDL_KEYDOWN, 50), {"_key_down w1 #50"}},
        {key(SDL_KEYUP, 225), {"_key_up w1 lshift"}},
        {key(SDL_KEYDOWN, 62), {"_key_down w1 f5"}},
        {key(SDL_KEYDOWN, 63), {"_key_down w1 f6"}},
        // F6 released toggles the overlay instead of reaching _key_up.
        {key(SDL_KEYUP, 63), {"toggle_perf_overlay"}},
        // A window id no host window has: the key goes to the first window.
        {key(SDL_KEYDOWN, 5, false, 9999), {"_key_down w1 b"}},
    };
    // One event per frame ties the recorded calls to their row. The whole list is compared, so an
    // extra call fails as well as a missing one.
    for (const auto &c : cases) {
        push(c.event);
        ASSERT_TRUE(frame());
        EXPECT_EQ(host_take_calls(), c.expected) << c.event.key.keysym.scancode;
    }
}

TEST_F(Events, MouseButtonsWheelAndMotion) {
    const struct {
        SDL_Event event;
        lines expected;
    } cases[] = {
        {button(SDL_MOUSEBUTTONDOWN, 1), {"_mouse_down w1 left"}},
        {button(SDL_MOUSEBUTTONDOWN, 2), {"_mouse_down w1 middle"}},
        {button(SDL_MOUSEBUTTONDOWN, 3), {"_mouse_down w1 right"}},
        {button(SDL_MOUSEBUTTONUP, 4), {"_mouse_up w1 x1"}},
        {button(SDL_MOUSEBUTTONUP, 5), {"_mouse_up w1 x2"}},
        {button(SDL_MOUSEBUTTONUP, 6), {"_mouse_up w1 unknown"}},
        // Made by SDL from a touch: always the left button.
        {button(SDL_MOUSEBUTTONDOWN, 3, SDL_TOUCH_MOUSEID), {"_mouse_down w1 left"}},
    };
    for (const auto &c : cases) {
        push(c.event);
        ASSERT_TRUE(frame());
        EXPECT_EQ(host_take_calls(), c.expected) << (int)c.event.button.button;
    }

    // Wheel events add to running totals that every frame reports.
    SDL_Event w;
    SDL_zero(w);
    w.type = SDL_MOUSEWHEEL;
    w.wheel.windowID = SDL_GetWindowID(ko_sdl_main_window());
    w.wheel.x = 1;
    w.wheel.y = 2;
    push(w);
    w.wheel.x = 3;
    w.wheel.y = -1;
    push(w);
    ASSERT_TRUE(frame());
    // The totals are 1 + 3 = 4 and 2 - 1 = 1. Passing true keeps the wheel lines, which are
    // otherwise filtered out.
    lines all = host_take_calls(true);
    EXPECT_NE(std::find(all.begin(), all.end(), "_mouse_wheel w1 4 1"), all.end());
    ASSERT_TRUE(frame());
    all = host_take_calls(true);
    EXPECT_NE(std::find(all.begin(), all.end(), "_mouse_wheel w1 4 1"), all.end()) << "totals are never reset";

    // Motion: (100, 50) in a 640 x 480 window is x = -220, y = 190 in window units.
    SDL_Event m;
    SDL_zero(m);
    m.type = SDL_MOUSEMOTION;
    m.motion.windowID = SDL_GetWindowID(ko_sdl_main_window());
    m.motion.x = 100;
    m.motion.y = 50;
    push(m);
    ASSERT_TRUE(frame());
    all = host_take_calls(true);
    // After the window units come the same position scaled to the half size, -220 / 320 = -0.6875
    // and 190 / 240 = 0.7917, and then pixels from the bottom left, 100 and 480 - 50 = 430.
    EXPECT_NE(std::find(all.begin(), all.end(), "_mouse_move w1 -220 190 -0.6875 0.7917 100 430"), all.end());
}

TEST_F(Events, F5RestartsTheEngine) {
    // A global exists only in the current Lua state, so its loss below proves that the state was
    // replaced.
    EXPECT_EQ(host_eval("marker = 42; return marker"), "42");
    push(key(SDL_KEYUP, 62));
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_take_calls(), lines{}) << "neither _key_up nor anything else";
    EXPECT_EQ(host_eval("return marker"), "nil");
    // main.lua has run again: win exists anew, with the default width.
    EXPECT_EQ(host_eval("return win ~= nil and win.pixel_width"), "640");
    EXPECT_EQ(ko_sdl_window_count(), 1);
    ASSERT_TRUE(frame());
}

TEST_F(Events, WindowEventsOfUnknownWindowsAreDropped) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    e.window.windowID = 9999;
    push(e);
    ASSERT_TRUE(frame());
    // A close request takes effect one frame late, so the first frame's success alone would prove
    // nothing.
    ASSERT_TRUE(frame()) << "a close request for an unknown window must not end the program";
    e.window.windowID = SDL_GetWindowID(ko_sdl_main_window());
    push(e);
    ASSERT_TRUE(frame());
    EXPECT_FALSE(frame()) << "closing the main window ends the program at the next frame";
    EXPECT_EQ(shutdown(), 0);
}

TEST_F(Events, QuitEndsTheFrameAtOnce) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_QUIT;
    push(e);
    // Queued behind the quit, so it shows whether the host goes on translating the queue.
    push(key(SDL_KEYDOWN, 4));
    EXPECT_FALSE(frame());
    EXPECT_EQ(host_take_calls(), lines{}) << "events after the quit are not translated";
    EXPECT_EQ(shutdown(), 0);
}

// With the project in data.pak, F5 and F6 are ordinary keys.
class ArchiveEvents : public HostTest {};

TEST_F(ArchiveEvents, F5AndF6ReachTheScripts) {
    std::string d = host_temp_dir("korvan_pak_");
    // Stored loose as game.lua and only inside the archive as main.lua, so that the host finds no
    // loose main.lua to prefer.
    host_write_file(d + "/game.lua", std::string(host_recorder_lua) + "win = ko.window{}\n");
    // Built with Python's zipfile, run from an argument vector.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1]+'/data.pak','w')\n"
                         "z.write(sys.argv[1]+'/game.lua','main.lua')\nz.close()\n";
    pid_t pid = fork();
    if (pid == 0) {
        execlp("python3", "python3", "-c", script.c_str(), d.c_str(), (char *)nullptr);
        // Reached only if python3 could not be run. _exit ends the child without running the exit
        // handlers inherited from the test process.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The raw wait status is 0 only for a normal exit with code 0, so a missing python3 fails here
    // too.
    ASSERT_EQ(st, 0);
    // No script named and no loose main.lua: the host opens data.pak.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(d.c_str()), 0);
    char prog[] = "korvan";
    char *argv[] = {prog, nullptr};
    // HostTest::start would name a script on the command line, so the host is started directly and
    // the fixture's flags are set by hand. TearDown then shuts it down even if an assertion fails
    // first.
    needs_shutdown = true;
    running = ko_sdl_start(1, argv, &status);
    ko_pin_loaded_libraries();
    // The old directory is restored before the result of the start is checked, so a failed start
    // does not move the later tests.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(running);
    ASSERT_TRUE(frame());
    host_take_calls();
    push(key(SDL_KEYUP, 62));
    push(key(SDL_KEYUP, 63));
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_take_calls(), (lines{"_key_up w1 f5", "_key_up w1 f6"}));
}
