// Window objects in the running desktop host under the offscreen driver: settings,
// properties, drawing with letterbox bars, closing, mode changes, several windows
// on one context, and a restart with two windows open.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "ko_backend_sdl.h"
#include "ko_gl.h"
#include "ko_host.h"
#include "ko_window.h"

using lines = std::vector<std::string>;

// The tests start the host with a script, act on the running program through host_eval and step it
// with frame. They then compare what the script sees with the engine's window list and with SDL's
// own state. ko_window_count looks at the engine's list and ko_sdl_window_count at the native
// windows, and the two are checked together where windows fail to open, close or survive a
// restart. Closing and mode changes take effect at the next frame, so those tests look both before
// and after a call to frame.
class Windows : public HostTest {};

// An error raised by the script comes back as text starting with "error: ", so a call that wrongly
// succeeds is caught by the prefix check.
static std::string expect_error(const std::string &code) { return host_eval(code); }

TEST_F(Windows, SettingErrors) {
    // One valid window is opened first, so the counts of 1 at the end show that the failing calls
    // added nothing.
    ASSERT_TRUE(start("win = ko.window{}\n"));
    // A width of 0.5 fails as not positive because it is truncated to 0 first. 0/0 is NaN, which
    // has to be caught by the range check as well, and 2^31 is the first whole number above the
    // 32-bit limit.
    const struct {
        const char *code;
        const char *message;
    } cases[] = {
        {"ko.window()", "expecting at least 1 argument"},
        {"ko.window(5)", "expecting a table in position 1"},
        {"ko.window{width = 0}", "width must be positive"},
        {"ko.window{height = -3}", "height must be positive"},
        {"ko.window{width = 0.5}", "width must be positive"},
        {"ko.window{msaa_samples = -1}", "msaa_samples can't be negative"},
        {"ko.window{colour = 1}", "unrecognised window setting: 'colour'"},
        {"ko.window{mode = 'maximised'}", "invalid enum value 'maximised'"},
        {"ko.window{orientation = 3}", "invalid enum value '3'"},
        {"ko.window{clear_color = vec3(1, 0, 0)}", "vec4"},
        {"ko.window{projection = vec4(1)}", "mat4"},
        {"ko.window{physical_size = 5}", "vec2"},
        // sizes are checked as numbers, before they are truncated
        {"ko.window{physical_size = vec2(0/0, 1e30)}", "integer out of 32-bit range"},
        {"ko.window{physical_size = vec2(640, 1e30)}", "integer out of 32-bit range"},
        {"ko.window{physical_size = vec2(2^31, 480)}", "integer out of 32-bit range"},
        {"ko.window{physical_size = vec2(640, -1/0)}", "integer out of 32-bit range"},
        {"ko.window{width = 2^40}", "integer out of 32-bit range"},
        {"ko.window{width = 'wide'}", "number expected"},
        {"ko.window{[1] = true}", "string"},
    };
    for (const auto &c : cases) {
        std::string got = expect_error(c.code);
        // Finding the prefix at position 0 means that the text starts with it.
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.code << " -> " << got;
        EXPECT_NE(got.find(c.message), std::string::npos) << c.code << " -> " << got;
    }
    EXPECT_EQ(ko_sdl_window_count(), 1) << "no native window was made for a bad setting";
    EXPECT_EQ(ko_window_count(), 1);
}

TEST_F(Windows, PropertiesRoundTrip) {
    ASSERT_TRUE(start("win = ko.window{width = 320, height = 240, physical_size = vec2(640, 480),\n"
                      "  clear_color = vec4(0.25, 0.5, 0.75, 1), stencil_clear_value = 3}\n"));
    // The rows run in order on one window, so a change made by one is seen by those after it. The
    // design and the window have the same shape, so there are no bars and the bounds are half of
    // 320 and 240. The result "10" is the two components 1 and 0 joined. Setting the projection to
    // nil brings back the default one, whose x scale is 2 / 320 = 0.00625.
    const struct {
        const char *code;
        const char *result;
    } cases[] = {
        {"return win.width .. ' ' .. win.height", "320 240"},
        {"return win.pixel_width .. ' ' .. win.pixel_height", "640 480"},
        {"return win.left .. ' ' .. win.right .. ' ' .. win.bottom .. ' ' .. win.top", "-160 160 -120 120"},
        {"return win.safe_left .. ' ' .. win.safe_top", "-160 120"},
        {"local c = win.clear_color; return c.x .. ' ' .. c.y .. ' ' .. c.z .. ' ' .. c.w", "0.25 0.5 0.75 1"},
        {"win.clear_color = vec4(1, 0, 0, 1); return win.clear_color.x .. win.clear_color.y", "10"},
        {"return win.stencil_clear_value", "3"},
        {"win.stencil_clear_value = 7; return win.stencil_clear_value", "7"},
        {"return win.mode", "windowed"},
        {"return win.letterbox", "true"},
        {"win.letterbox = false; return win.letterbox", "false"},
        {"return win.width", "320"},
        {"return win.scene", "nil"},
        {"local g = ko.group(); win.scene = g; return win.scene == g", "true"},
        {"win.scene = nil; return win.scene", "nil"},
        {"local g = ko.group(); win._overlay = g; return win._overlay == g", "true"},
        {"return win.show_cursor", "true"},
        {"win.show_cursor = false; return win.show_cursor", "false"},
        // Without input focus the lock is only requested.
        {"win.lock_pointer = true; return win.lock_pointer", "false"},
        {"win.projection = mat4(2); return win.projection[1][1]", "2"},
        {"return win.left", "-160"},
        {"win.projection = nil; return win.projection[1][1]", "0.00625"},
        {"win.pixel_width = 3", "error: "},
        {"win.scene = 3", "error: "},
        {"win.mode = 'bad'", "error: "},
        {"return ko.type(win)", "window"},
    };
    for (const auto &c : cases) {
        std::string got = host_eval(c.code);
        if (std::string(c.result) == "error: ")
            EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.code << " -> " << got;
        else
            EXPECT_EQ(got, c.result) << c.code;
    }
    EXPECT_NE(host_eval("win.width = 5").find("readonly"), std::string::npos);
    // This test has not called frame, so no draw work has been counted.
    EXPECT_EQ(host_eval("return ko._frame_draw_calls() .. ' ' .. ko._frame_use_program_calls()"), "0 0");
}

TEST_F(Windows, LetterboxBarsAreBlackWhateverTheClearColour) {
    // A 320 x 480 design in a 640 x 480 window: bars of 160 pixels on each side.
    ASSERT_TRUE(start("win = ko.window{width = 320, height = 480, physical_size = vec2(640, 480),\n"
                      "  clear_color = vec4(1, 0, 0, 1)}\n"));
    // The script sees the width of the viewport, not the 640 pixels of the native window. The
    // height limits the scale to 480 / 480 = 1, so the design stays 320 wide.
    EXPECT_EQ(host_eval("return win.pixel_width"), "320");
    ASSERT_TRUE(frame());
    unsigned char px[4];
    // The pairs 159, 160 and 479, 480 sit on either side of the two edges of the viewport, so a
    // bar that is off by one pixel fails.
    const struct {
        int x, y;
        unsigned char r;
    } probes[] = {{5, 240, 0}, {159, 10, 0}, {160, 240, 255}, {479, 470, 255}, {480, 240, 0}, {635, 5, 0}};
    for (const auto &p : probes) {
        ko_read_pixels(p.x, p.y, 1, 1, px);
        EXPECT_EQ(px[0], p.r) << p.x << "," << p.y;
        EXPECT_EQ(px[1], 0) << p.x << "," << p.y;
        // The bars are opaque, just like the picture.
        EXPECT_EQ(px[3], 255) << p.x << "," << p.y;
    }
    // Without letterboxing the whole window takes the clear colour.
    host_eval("win.letterbox = false");
    // The new setting shows once another frame has been drawn.
    ASSERT_TRUE(frame());
    ko_read_pixels(5, 240, 1, 1, px);
    EXPECT_EQ(px[0], 255);
}

TEST_F(Windows, CloseSemantics) {
    // The first window created is the main one, and the end of this test depends on that.
    ASSERT_TRUE(start("main_win = ko.window{title = 'main'}\nsecond = ko.window{title = 'second'}\n"
                      "second.scene = ko.group()\n"));
    EXPECT_EQ(ko_sdl_window_count(), 2);
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_eval("second:close(); return 'ok'"), "ok");
    EXPECT_EQ(ko_window_count(), 2) << "closing waits for the next frame";
    ASSERT_TRUE(frame());
    EXPECT_EQ(ko_window_count(), 1);
    // The native window goes in the same frame as the engine's entry.
    EXPECT_EQ(ko_sdl_window_count(), 1);
    // The object lives on without a native window.
    EXPECT_EQ(host_eval("return second.pixel_width .. ' ' .. tostring(second.lock_pointer)"), "640 false");
    // Closing a closed window does nothing and raises no error.
    EXPECT_EQ(host_eval("second:close(); return 'again'"), "again");
    // Called with a dot, the method gets no window, and with 5 it gets the wrong kind of value.
    // Both must end in a script error.
    EXPECT_NE(host_eval("main_win.close()").find("expecting at least 1 argument"), std::string::npos);
    EXPECT_NE(host_eval("main_win.close(5)").find("error: "), std::string::npos);
    ASSERT_TRUE(frame());
    host_eval("main_win:close()");
    EXPECT_FALSE(frame()) << "closing the main window ends the program";
    EXPECT_EQ(shutdown(), 0);
}

TEST_F(Windows, ModeChangesWaitForTheNextFrame) {
    ASSERT_TRUE(start("win = ko.window{width = 400, height = 300}\n"));
    // The same native window is kept through both mode changes, so this pointer stays good for the
    // whole test.
    SDL_Window *w = ko_sdl_main_window();
    EXPECT_EQ(host_eval("win.mode = 'windowed'; return win.mode"), "windowed");
    // Reading the property gives the requested mode at once, while the native flags follow a frame
    // later.
    EXPECT_EQ(host_eval("win.mode = 'fullscreen'; return win.mode"), "fullscreen");
    EXPECT_EQ(SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u) << "not before the next frame";
    ASSERT_TRUE(frame());
    // The desktop fullscreen flag consists of more than one bit and shares one with plain
    // fullscreen, so the masked value is compared with the whole flag.
    EXPECT_EQ(SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN_DESKTOP, (Uint32)SDL_WINDOW_FULLSCREEN_DESKTOP);
    host_eval("win.mode = 'windowed'");
    ASSERT_TRUE(frame());
    EXPECT_EQ(SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
    int sw, sh;
    SDL_GetWindowSize(w, &sw, &sh);
    // Leaving fullscreen has to bring back the size the window was opened with.
    EXPECT_EQ(sw, 400);
    EXPECT_EQ(sh, 300);
}

TEST_F(Windows, TwoWindowsShareOneContext) {
    ASSERT_TRUE(start("a = ko.window{}\nb = ko.window{width = 200, height = 100}\n"));
    ASSERT_EQ(ko_window_count(), 2);
    // The list is in order of creation, so index 0 is a and index 1 is b.
    ko_native_window *na = ko_window_at(0)->native_win, *nb = ko_window_at(1)->native_win;
    // Binding a window's framebuffer also makes the context current for that window, so the
    // context can be read right after it.
    ko_native_window_bind_framebuffer(na);
    SDL_GLContext ca = SDL_GL_GetCurrentContext();
    // A texture made while the first window is current...
    unsigned tex = ko_create_texture();
    ko_bind_texture(KO_TEXTURE_TARGET_2D, tex);
    // Four RGBA pixels of solid green, for a 2 x 2 texture.
    const unsigned char green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
    ko_set_texture_image_2d(KO_TEXTURE_COPY_2D, 0, KO_TEXTURE_FORMAT_RGBA, 2, 2, KO_TEXTURE_TYPE_UNSIGNED_BYTE,
                            green);
    ko_native_window_bind_framebuffer(nb);
    // The same context handle must be current for both windows, otherwise names such as tex would
    // mean nothing in the second.
    EXPECT_EQ(SDL_GL_GetCurrentContext(), ca);
    // ...is readable while the second is.
    unsigned fb = ko_create_framebuffer();
    // The texture is read by attaching it to a framebuffer, since ko_read_pixels takes its pixels
    // from the bound one.
    ko_bind_framebuffer(fb);
    ko_set_framebuffer_texture2d(KO_COLOR_ATTACHMENT0, KO_TEXTURE_COPY_2D, tex);
    // Reading from an incomplete framebuffer is an error in OpenGL, so the test stops here if the
    // attachment failed.
    ASSERT_EQ(ko_check_framebuffer_status(), KO_FRAMEBUFFER_COMPLETE);
    unsigned char px[4] = {0, 0, 0, 0};
    ko_read_pixels(1, 1, 1, 1, px);
    EXPECT_EQ(px[1], 255);
    // Framebuffer 0 is the default one, restored before the temporary objects are deleted and the
    // next frame is drawn.
    ko_bind_framebuffer(0);
    ko_delete_framebuffer(fb);
    ko_delete_texture(tex);
    ASSERT_TRUE(frame());
    int pw, ph, sw, sh;
    ko_get_native_window_size(nb, &pw, &ph, &sw, &sh);
    EXPECT_EQ(pw, 200);
    EXPECT_EQ(sh, 100);
}

TEST_F(Windows, RestartWithTwoWindows) {
    ASSERT_TRUE(start("a = ko.window{title = 'a'}\nb = ko.window{title = 'b', width = 300, height = 200}\n"
                      "b.scene = ko.group()\n"));
    // Kept to show later that the restart reuses this very window.
    SDL_Window *main = ko_sdl_main_window();
    ASSERT_TRUE(frame());
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_KEYUP;
    // The event carries the main window's ID, as a real key press there would. The restart is set
    // off by the release of F5.
    e.key.windowID = SDL_GetWindowID(main);
    e.key.keysym.scancode = SDL_SCANCODE_F5;
    SDL_PushEvent(&e);
    // The restart happens within this frame: the script runs again and creates both of its windows
    // anew.
    ASSERT_TRUE(frame());
    // The new engine gets the main window once; its second window is a new one.
    EXPECT_EQ(ko_sdl_main_window(), main);
    ASSERT_EQ(ko_window_count(), 2);
    EXPECT_EQ(ko_sdl_window_count(), 2) << "the old second window went with its engine";
    EXPECT_NE(ko_window_at(0)->native_win, ko_window_at(1)->native_win);
    // The engine's native handle is the SDL window itself under another type, hence the cast.
    EXPECT_EQ((SDL_Window *)ko_window_at(0)->native_win, main);
    ASSERT_TRUE(frame());
    host_eval("b:close()");
    // The first frame carries out the close, and the second shows that the program goes on without
    // that window.
    ASSERT_TRUE(frame());
    ASSERT_TRUE(frame()) << "closing the second window leaves the main one alive";
    EXPECT_EQ(ko_sdl_window_count(), 1);
    int pw, ph, sw, sh;
    ko_get_native_window_size((ko_native_window *)main, &pw, &ph, &sw, &sh);
    // The main window asked for no size, so it has the default width of 640, and the restart has
    // not changed it.
    EXPECT_EQ(pw, 640);
    EXPECT_EQ(SDL_GetWindowID(main) != 0, true);
}

TEST_F(Windows, OnlyWindowsWithASceneAdvanceTheirInput) {
    // Only b gets a scene. The windows are recorded in the order given, so a appears as w1 and b
    // as w2.
    ASSERT_TRUE(start("a = ko.window{}\nb = ko.window{}\nb.scene = ko.group()\nrecord_windows(a, b)\n"));
    // Frames longer than the minimum step, so that the actions run.
    ASSERT_TRUE(frame());
    // Without the pause the two frames could fall closer together than the minimum step, and the
    // actions would be skipped.
    SDL_Delay(20);
    ASSERT_TRUE(frame());
    lines got = host_take_calls(true);
    int clear_a = 0, clear_b = 0, move_a = 0;
    for (const std::string &l : got) {
        // Input events are cleared as part of advancing a window's input, so these lines tell
        // which windows advanced.
        if (l == "_clear_events w1") clear_a++;
        if (l == "_clear_events w2") clear_b++;
        if (l.rfind("_mouse_move w1 ", 0) == 0) move_a++;
    }
    EXPECT_EQ(clear_a, 0);
    // The exact number depends on how many of the frames were long enough to run the actions, so
    // at least one is asked for.
    EXPECT_GE(clear_b, 1);
    // Two frames give two moves, although a has no scene.
    EXPECT_EQ(move_a, 2) << "every window hears the pointer every frame";
}

// Focus, pointer lock and the cursor need a window system: these run under Xvfb.
class Focus : public HostTest {
  protected:
    // The driver is chosen before a test calls start, because SDL picks its video driver when it
    // is initialised.
    void SetUp() override { video_driver = "x11"; }
};

TEST_F(Focus, PointerLockFollowsFocus) {
    ASSERT_TRUE(start("win = ko.window{lock_pointer = true, show_cursor = false}\n"));
    SDL_Window *w = ko_sdl_main_window();
    // Both calls are requests that the window system answers in its own time, so the loop below
    // polls for up to 100 waits of 10 ms.
    SDL_RaiseWindow(w);
    SDL_SetWindowInputFocus(w);
    bool focused = false;
    for (int i = 0; i < 100 && !focused; i++) {
        SDL_Delay(10);
        // SDL learns of the new focus while events are pumped, which happens as the frame runs.
        ASSERT_TRUE(frame());
        focused = (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0;
    }
    // Without real focus the checks below would fail for an unrelated reason, so the test stops
    // here.
    ASSERT_TRUE(focused) << "the X server never gave the window focus";
    EXPECT_TRUE(ko_sdl_have_focus());
    // The lock asked for when the window was created takes hold once there is focus.
    EXPECT_EQ(host_eval("return win.lock_pointer"), "true");
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    // SDL_QUERY returns the cursor's state without changing it.
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    EXPECT_EQ(host_eval("win.lock_pointer = false; return win.lock_pointer"), "false");
    // While the window has focus, a change to the lock or the cursor applies at once, with no
    // frame in between.
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    EXPECT_EQ(host_eval("win.show_cursor = true; return win.show_cursor"), "true");
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    // Focus lost: relative mode off and no slow-frame warnings; regained: the wishes return.
    host_eval("win.lock_pointer = true");
    // The focus events are made by hand, so the host's reaction can be tested without another
    // window taking the real focus.
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(w);
    e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    SDL_PushEvent(&e);
    ASSERT_TRUE(frame());
    // The lock property was not touched, yet relative mode is off: the wish is kept apart from the
    // state in force.
    EXPECT_FALSE(ko_sdl_have_focus());
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    // The event is reused with just its kind changed, and the window stays the same.
    e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    SDL_PushEvent(&e);
    ASSERT_TRUE(frame());
    EXPECT_TRUE(ko_sdl_have_focus());
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
}

TEST_F(Windows, LockedPointerMovesByHalfTheGatheredMotion) {
    ASSERT_TRUE(start("win = ko.window{lock_pointer = true}\n"));
    SDL_Window *w = ko_sdl_main_window();
    ASSERT_TRUE(frame());
    // Throws away what was recorded so far, so the next frame alone supplies the starting
    // position.
    host_take_calls();
    ASSERT_TRUE(frame());
    lines first = host_take_calls(true);
    SDL_Event m;
    SDL_zero(m);
    m.type = SDL_MOUSEMOTION;
    m.motion.windowID = SDL_GetWindowID(w);
    // Relative motion is what counts while the pointer is locked: 41 / 2 is cut to 20 to the
    // right, and -20 / 2 is 10 upwards.
    m.motion.xrel = 41;
    m.motion.yrel = -20;
    SDL_PushEvent(&m);
    ASSERT_TRUE(frame());
    lines second = host_take_calls(true);
    // Takes the pixel position, the last two of the six numbers, from the first move of window w1.
    // The pair of 1e9 stands for no such line.
    auto px = [](const lines &ls) -> std::pair<double, double> {
        for (const std::string &l : ls)
            if (l.rfind("_mouse_move w1 ", 0) == 0) {
                double x, y, nx, ny, a, b;
                sscanf(l.c_str(), "_mouse_move w1 %lf %lf %lf %lf %lf %lf", &x, &y, &nx, &ny, &a, &b);
                return {a, b};
            }
        return {1e9, 1e9};
    };
    auto p1 = px(first), p2 = px(second);
    // If the first frame had no move, the differences below would mean nothing. A move missing
    // from the second frame shows up as a huge difference.
    ASSERT_NE(p1.first, 1e9);
    EXPECT_DOUBLE_EQ(p2.first - p1.first, 20) << "41 / 2, the fraction dropped";
    EXPECT_DOUBLE_EQ(p2.second - p1.second, 10) << "y grows downwards on screen, upwards in pixels";
}

// The finaliser is readable as a field: it checks its argument, and run by a script on
// a live window it only takes the window off the drawn list, once.
TEST_F(Windows, FinaliserReadAsAFieldChecksItsArgument) {
    ASSERT_TRUE(start("win = ko.window{}\nother = ko.window{}\n"));
    ASSERT_EQ(ko_window_count(), 2);
    // The value passed is a userdata of another type. It must be refused by its type before it is
    // treated as a window record.
    std::string got = host_eval("win.__gc(mat4(1))");
    EXPECT_NE(got.find("expecting a value of type 'window' at position 1 (got 'mat4')"), std::string::npos) << got;
    EXPECT_EQ(ko_window_count(), 2);
    // The function is fetched once and called twice, and the second call finds the window already
    // off the list.
    EXPECT_EQ(host_eval("local gc = other.__gc gc(other) gc(other) return 'ok'"), "ok");
    EXPECT_EQ(ko_window_count(), 1);
    EXPECT_TRUE(frame());
    // A later frame neither puts the window back on the list nor takes the other one off.
    EXPECT_EQ(ko_window_count(), 1);
}
