// The error page, the performance overlay and the waiting screen in the real host, read
// back from the main window itself after a frame.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "ko_backend_sdl.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_renderer.h"
#include "ko_util.h"

using lines = std::vector<std::string>;

// Destination of log_sink, which is a plain function and so can reach the running test's vector
// only through a global. While it is null, log lines are dropped.
static lines *log_lines = nullptr;
static void log_sink(const char *line) {
    if (log_lines) log_lines->push_back(line);
}

// Queues the key for the main window, so a host with an open window must be running; it is handled
// in a later frame. F5 and F6 act on release and are pushed with false, while Escape is pushed
// with true.
static void push_key(bool down, int scancode) {
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(ko_sdl_main_window());
    e.key.keysym.scancode = (SDL_Scancode)scancode;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

// The test is whether the file opens for reading, so one that exists but is not readable counts as
// absent.
static bool file_exists(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

// The window's pixels, rows from the bottom.
struct window_pixels {
    // The order of the members matters: rgba is sized from w and h and must be declared after
    // them. The default window takes 640 * 480 * 4 = 1228800 bytes.
    int w = 640, h = 480;
    std::vector<unsigned char> rgba;
    explicit window_pixels(int width = 640, int height = 480) : w(width), h(height), rgba((size_t)w * h * 4) {
        // Framebuffer 0 is the window's own in OpenGL. The pixels are copied once here, so a later
        // frame needs a new object to be seen.
        ko_bind_framebuffer(0);
        ko_read_pixels(0, 0, w, h, rgba.data());
    }
    // Gives "r g b" without alpha. Row 0 is the top here, so the row is flipped: at(0, 0) in a 640
    // x 480 window reads stored row 479, which starts at byte 479 * 640 * 4 = 1226240. The
    // coordinates are not range checked.
    std::string at(int x, int y_from_top) const {
        const unsigned char *p = &rgba[((size_t)(h - 1 - y_from_top) * w + x) * 4];
        return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
    }
    // White or nearly so: glyph pixels, not the blue page.
    int white_in(int x1, int y1, int x2, int y2) const {
        // The rectangle is half open, with y counted from the top: x1 and y1 belong to it, x2 and
        // y2 do not.
        int n = 0;
        for (int y = y1; y < y2; y++)
            for (int x = x1; x < x2; x++) {
                const unsigned char *p = &rgba[((size_t)(h - 1 - y) * w + x) * 4];
                // All three channels must be bright, so neither the page's 0 0 255 nor the game's
                // 0 255 0 is counted.
                if (p[0] > 200 && p[1] > 200 && p[2] > 200) n++;
            }
        return n;
    }
};

// Reads the globals FAIL_AT and FAIL, which start_game puts in front of it. The first run makes
// runs 1, so a FAIL_AT of 0 never fails. steps is counted by a pre-frame function and not by the
// scene's action, so it goes on after the error page has replaced the scene, while runs stands
// still.
static const char *const game_lua = R"(
win = ko.window{title = "error page", width = 640, height = 480}
win.clear_color = vec4(0, 1, 0, 1)
runs = 0
root = ko.group()
root:action(function()
  runs = runs + 1
  if runs == FAIL_AT then FAIL() end
end)
win.scene = root
steps = 0
ko._register_pre_frame_func(function() steps = steps + 1 end)
)";

// Starts the host without the call recorder, captures its log lines and points the data directory
// into the test's own project. A test may start several hosts in turn, provided each is shut down
// before the next start.
class ErrorPage : public HostTest {
  protected:
    void TearDown() override {
        // The sink goes before the host does: messages of the shutdown are not recorded, and no
        // pointer to logged is left once the fixture is destroyed.
        ko_set_log_sink(nullptr);
        log_lines = nullptr;
        HostTest::TearDown();
        if (saved_xdg.empty()) unsetenv("XDG_DATA_HOME");
        else setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    }
    // Every test starts SDL and a graphics context afresh, which the program itself never
    // does: the bound copies of the previous context must go with it.
    bool host_start_fresh() {
        // What the state owns is released before the state itself. Clearing the global afterwards
        // leaves no dangling pointer, and the first start of the process, with nothing to free,
        // skips the block.
        if (ko_global_render_state) {
            free(ko_global_render_state->param_name_slots);
            ko_free_merge_run(ko_global_render_state);
            delete ko_global_render_state;
            ko_global_render_state = nullptr;
        }
        return host_start(dir, &status);
    }
    // The environment and the sink are set before the host starts, so that they already hold for
    // the start itself and an error in main.lua is captured. needs_shutdown is set first as well,
    // because a failed start is also followed by a shutdown. Returns false when the program ended
    // during the start.
    bool start_main(const std::string &main) {
        dir = host_temp_dir("korvan_errpage_");
        const char *x = getenv("XDG_DATA_HOME");
        saved_xdg = x ? x : "";
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        main_lua = main;
        host_write_file(dir + "/main.lua", main_lua);
        status = 0;
        needs_shutdown = true;
        setenv("SDL_VIDEODRIVER", video_driver, 1);
        setenv("SDL_AUDIODRIVER", audio_driver, 1);
        log_lines = &logged;
        ko_set_log_sink(log_sink);
        running = host_start_fresh();
        ko_pin_loaded_libraries();
        return running;
    }
    // main.lua is prelude, then the game, then epilogue; the game fails in run fail_at.
    bool start_game(const std::string &prelude, const std::string &fail, int fail_at,
                    const std::string &epilogue = "") {
        // The prelude runs before the window opens and the epilogue after the scene is set, so an
        // error in the first ends the start and one in the second shows the page. The text of fail
        // becomes the body of a Lua function, called only in run fail_at.
        return start_main("FAIL_AT = " + std::to_string(fail_at) + "\nFAIL = function() " + fail + " end\n" +
                          prelude + game_lua + epilogue);
    }
    // Host frames until one more action step has run; false once the host stops.
    bool step() {
        // A host frame need not contain an action step, so the counter is polled. Any change ends
        // the wait, not just an increase, because a restart sets steps back, for example from 4 to
        // 0. Also gives false when the counter has stood still for 5000 frames.
        int before = atoi(host_eval("return steps or 0").c_str());
        for (int i = 0; i < 5000; i++) {
            if (!frame()) return false;
            if (atoi(host_eval("return steps or 0").c_str()) != before) return true;
            SDL_Delay(1);
        }
        return false;
    }
    // The directory already ends in its separator. It is asked of the running engine, so this
    // works only between a successful start and the shutdown.
    std::string log_path() {
        std::string d = host_eval("return ko.app_data_dir");
        return d + "log.txt";
    }
    // Counts log lines, not occurrences: a line that holds the text twice counts once.
    int logged_containing(const std::string &what) {
        int n = 0;
        for (const std::string &l : logged)
            if (l.find(what) != std::string::npos) n++;
        return n;
    }
    void expect_page(const char *what) {
        window_pixels px;
        // The four outermost pixels show that the blue covers the whole window; 639 and 479 are
        // the last valid coordinates.
        for (const auto &c : {std::make_pair(0, 0), std::make_pair(639, 0), std::make_pair(0, 479),
                              std::make_pair(639, 479)})
            EXPECT_EQ(px.at(c.first, c.second), "0 0 255") << what << " corner " << c.first << "," << c.second;
        EXPECT_GT(px.white_in(10, 10, 300, 60), 20) << what << ": glyphs from 10 px in" << px.white_in(0,0,640,480) << host_eval("return win.scene'text'.text") ;
        // Together with the glyph check above, the two empty margins pin the text's top left
        // corner to about 10, 10.
        EXPECT_EQ(px.white_in(0, 0, 640, 10), 0) << what << ": top margin";
        EXPECT_EQ(px.white_in(0, 0, 10, 480), 0) << what << ": left margin";
    }

    // main_lua keeps the script as written, so that a test can edit it and write it back before
    // F5.
    std::string saved_xdg, main_lua;
    // Not cleared by start_main, so the counts cover every start within one test.
    lines logged;
};

TEST_F(ErrorPage, AFailingActionShowsThePageAndEscapeEnds) {
    ASSERT_TRUE(start_game("", "error('boom in the third run')", 3));
    // The window still shows the game after the third step; the page needs the two steps below to
    // take the scene's place and be drawn.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(step());
    {
        window_pixels px;
        EXPECT_EQ(px.at(320, 240), "0 255 0") << "the game before its error";
    }
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    expect_page("after the error");
    std::string log = host_read_file(log_path());
    EXPECT_NE(log.find("boom in the third run"), std::string::npos) << log;
    EXPECT_NE(log.find("stack traceback:"), std::string::npos) << log;
    // runs is raised before FAIL is called, so the failing third run is included.
    EXPECT_EQ(host_eval("return runs"), "3") << "the failed scene no longer runs";
    EXPECT_EQ(logged_containing("boom in the third run"), 1);
    std::string text = host_eval("return win.scene'text'.text");
    // rfind from position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(text.rfind("ERROR:\n\n", 0), 0u) << text;
    EXPECT_NE(text.find("A copy of this error has been saved to " + log_path() + "."), std::string::npos) << text;
    EXPECT_NE(text.find("Press ESC to close the application."), std::string::npos) << text;
    // No support address is set in this game, so the page must not ask for a screenshot.
    EXPECT_EQ(text.find("screenshot"), std::string::npos) << text;

    ASSERT_TRUE(step()) << "frames go on";
    ASSERT_TRUE(step());
    push_key(true, SDL_SCANCODE_ESCAPE);
    // The close may take effect in the first step or only in the second; the short circuit accepts
    // both.
    EXPECT_FALSE(step() && step()) << "Escape closes the main window";
    // An error shown on the page leaves the exit status at 0.
    EXPECT_EQ(shutdown(), 0);
}

TEST_F(ErrorPage, F5WithTheScriptMendedBringsTheGameBack) {
    ASSERT_TRUE(start_game("", "error('boom')", 2));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(step());
    expect_page("after the error");
    std::string mended = main_lua;
    // "FAIL_AT = 2" is 11 characters long and first occurs in the first line, so exactly that
    // assignment is swapped. With 0 the action never fails.
    mended.replace(mended.find("FAIL_AT = 2"), 11, "FAIL_AT = 0");
    host_write_file(dir + "/main.lua", mended);
    push_key(false, SDL_SCANCODE_F5);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(step());
    window_pixels px;
    EXPECT_EQ(px.at(0, 0), "0 255 0");
    // The text of the page must be gone too, not only its blue background.
    EXPECT_EQ(px.white_in(0, 0, 640, 480), 0);
    EXPECT_EQ(ko_sdl_window_count(), 1) << "the same window";
}

// After F5 a main module that fails before it opens a window ends the program as on
// the first start; one that fails after ko.window shows the page in the same window.
TEST_F(ErrorPage, F5WithAMainModuleThatFails) {
    // runs_on tells whether the host still makes frames after F5, status what the shutdown then
    // returns. Ending without a window is no error by itself: the third row gives 0, the two
    // failing scripts before it give 1.
    const struct {
        const char *main_lua;
        bool runs_on;
        int status;
    } rows[] = {
        {"error('broken before the window')\n", false, 1},
        {"local x = nil + 1\n", false, 1},
        {"print('no window this time')\n", false, 0},
        {"win = ko.window{width = 640, height = 480}\nsteps = 0\n"
         "ko._register_pre_frame_func(function() steps = steps + 1 end)\nerror('broken after the window')\n",
         true, 0},
    };
    for (const auto &r : rows) {
        ASSERT_TRUE(start_game("", "", 0)) << r.main_lua;
        ASSERT_TRUE(step());
        host_write_file(dir + "/main.lua", r.main_lua);
        push_key(false, SDL_SCANCODE_F5);
        bool on = step() && step();
        EXPECT_EQ(on, r.runs_on) << r.main_lua;
        if (on) {
            expect_page(r.main_lua);
            EXPECT_EQ(ko_sdl_window_count(), 1) << "the same window";
        }
        // The shutdown belongs in the loop, since the next row starts a new host in a new
        // directory.
        EXPECT_EQ(shutdown(), r.status) << r.main_lua;
    }
    EXPECT_EQ(logged_containing("broken before the window"), 1);
}

TEST_F(ErrorPage, ErrorsInTheMainScript) {
    // after the window: the page
    ASSERT_TRUE(start_game("", "", 0, "error('main fails')\n"));
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    expect_page("main.lua after ko.window");
    EXPECT_NE(host_read_file(log_path()).find("main fails"), std::string::npos);
    // The first host must be down before the second start below.
    EXPECT_EQ(shutdown(), 0);

    // before it: log.txt only, and status 1
    EXPECT_FALSE(start_game("error('before any window')\n", "", 0));
    // The start itself reports the exit status, before any frame has run.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(shutdown(), 1) << "the program's own shutdown follows a failed start";
    EXPECT_EQ(logged_containing("before any window"), 1);
    // The data directory of a project without conf.lua, under XDG_DATA_HOME.
    EXPECT_NE(host_read_file(dir + "/Unknown/Untitled/log.txt").find("before any window"), std::string::npos);
}

TEST_F(ErrorPage, EndlessRecursionShowsThePageByTheNextStep) {
    // The addition keeps this from being a tail call. A Lua tail call reuses its stack frame, so
    // without it the recursion would loop forever instead of overflowing.
    ASSERT_TRUE(start_game("function down(n) return 1 + down(n + 1) end\n", "down(1)", 2));
    for (int i = 0; i < 2; i++) ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    expect_page("after a stack overflow");
    EXPECT_NE(host_read_file(log_path()).find("stack overflow"), std::string::npos);
    EXPECT_EQ(host_eval("return runs"), "2");
}

TEST_F(ErrorPage, AnOverlayFailingEveryStepIsReportedOnce) {
    // The overlay hangs on the window and not on win.scene, so the page that replaces the scene
    // does not stop its action from failing again.
    ASSERT_TRUE(start_game("", "", 0, "win._overlay = ko.group()\n"
                                      "win._overlay:action(function() error('overlay fails') end)\n"));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(step());
    expect_page("the overlay's error");
    ASSERT_TRUE(file_exists(log_path()));
    // With the file deleted, writing the same error again would show as the file coming back.
    remove(log_path().c_str());
    for (int i = 0; i < 5; i++) ASSERT_TRUE(step());
    EXPECT_FALSE(file_exists(log_path())) << "log.txt is not rewritten for the same error";
    EXPECT_EQ(logged_containing("overlay fails"), 1) << "nor logged again";
    EXPECT_EQ(host_eval("return #win.scene'text'.text > 0"), "true");
}

TEST_F(ErrorPage, PlatformsWithoutFilesAndTheSupportAddress) {
    // file_sentence stands for three things that go together: the sentence about the saved copy,
    // the Escape hint and log.txt itself. The address is independent of them, as the last two rows
    // show.
    const struct {
        const char *prelude;
        bool file_sentence, email;
    } cases[] = {
        {"ko.platform = 'android'\n", false, false},
        {"ko.platform = 'html'\nko.support_email = 'help@example.com'\n", false, true},
        {"ko.support_email = 'help@example.com'\n", true, true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(start_game(c.prelude, "error('boom')", 1)) << c.prelude;
        ASSERT_TRUE(step());
        ASSERT_TRUE(step());
        expect_page(c.prelude);
        std::string text = host_eval("return win.scene'text'.text");
        EXPECT_EQ(text.find("saved to") != std::string::npos, c.file_sentence) << text;
        EXPECT_EQ(text.find("Press ESC") != std::string::npos, c.file_sentence) << text;
        EXPECT_EQ(text.find("\nPlease send a screenshot of this error to help@example.com.\n") != std::string::npos,
                  c.email)
            << text;
        // Must come before the shutdown, because log_path asks the engine.
        EXPECT_EQ(file_exists(log_path()), c.file_sentence) << c.prelude;
        shutdown();
    }
}


// F6 released toggles the performance overlay on the main window.
TEST_F(ErrorPage, F6TogglesThePerformanceOverlay) {
    ASSERT_TRUE(start_game("", "", 0));
    ASSERT_TRUE(step());
    EXPECT_EQ(host_eval("return win._overlay == nil"), "true");
    push_key(false, SDL_SCANCODE_F6);
    // One step takes the key, the second lets the new overlay reach the window.
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_EQ(host_eval("return win._overlay.num_children"), "1");
    window_pixels px;
    // the 60-per-second line, two pixels thick around y = 100 from the bottom
    for (int x : {5, 320, 634}) {
        // Rows are stored from the bottom, so y = 100 needs no flip: x = 5 starts at byte (100 *
        // 640 + 5) * 4 = 256020.
        const unsigned char *p = &px.rgba[((size_t)100 * px.w + x) * 4];
        EXPECT_NEAR(p[0], 251, 2) << x;
        EXPECT_NEAR(p[1], 236, 2) << x;
        EXPECT_NEAR(p[2], 35, 2) << x;
    }
    push_key(false, SDL_SCANCODE_F6);
    ASSERT_TRUE(step());
    // Switching off empties the overlay group but keeps it, so the test is for 0 children and not
    // for nil.
    EXPECT_EQ(host_eval("return win._overlay.num_children"), "0");
}

TEST_F(ErrorPage, TheWaitingScreenRuns) {
    std::string waiting = host_read_file(std::string(KO_SOURCE_DIR) + "/lua/waiting.lua");
    ASSERT_FALSE(waiting.empty());
    // step() needs a steps counter, so one is put in front of the script.
    ASSERT_TRUE(start_main("steps = 0\nko._register_pre_frame_func(function() steps = steps + 1 end)\n" + waiting));
    for (int i = 0; i < 5; i++) ASSERT_TRUE(step());
    EXPECT_EQ(host_eval("return ko._main_window.scene ~= nil and ko._main_window.scene'postprocess' ~= nil"), "true");
    lines errors;
    for (const std::string &l : logged)
        if (l.find("stack traceback") != std::string::npos || l.find("WARNING") != std::string::npos)
            errors.push_back(l);
    // Comparing with an empty list makes a failure print the offending lines.
    EXPECT_EQ(errors, lines{});
    window_pixels px;
    EXPECT_EQ(px.at(0, 0), px.at(639, 0)) << "the clear colour fills the window";
}
