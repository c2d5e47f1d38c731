// Game controllers through SDL's virtual joysticks: real add and remove events.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "ko_backend_sdl.h"

using lines = std::vector<std::string>;

class Controllers : public HostTest {
  protected:
    void SetUp() override {
        // Offscreen windows never have focus, and SDL holds back controller input
        // of an application without focus.
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
        ASSERT_TRUE(start("win = ko.window{}\n"));
        ASSERT_TRUE(frame());
        host_take_calls();
    }
    // A virtual game controller; returns its joystick, opened so the test can move it.
    SDL_Joystick *attach() {
        int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick *j = SDL_JoystickOpen(index);
        EXPECT_NE(j, nullptr) << SDL_GetError();
        return j;
    }
    void detach(SDL_Joystick *j) {
        SDL_JoystickID id = SDL_JoystickInstanceID(j);
        SDL_JoystickClose(j);
        for (int i = 0; i < SDL_NumJoysticks(); i++) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0);
            }
        }
    }
    static std::string id(SDL_Joystick *j) { return std::to_string(SDL_JoystickInstanceID(j)); }
};

TEST_F(Controllers, UnplugKeepsTheOtherControllerWorking) {
    SDL_Joystick *a = attach(), *b = attach();
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_take_calls(), (lines{"_controller_attached 0 " + id(a), "_controller_attached 1 " + id(b)}));
    SDL_JoystickID idb = SDL_JoystickInstanceID(b);

    std::string ida = id(a);
    detach(a);
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_take_calls(), lines{"_controller_detached " + ida});

    // C comes with the device index B had before; it takes the free slot 0.
    SDL_Joystick *c = attach();
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_take_calls(), lines{"_controller_attached 0 " + id(c)});
    EXPECT_EQ(ko_sdl_controller_slot(idb), 1);
    EXPECT_EQ(ko_sdl_controller_slot(SDL_JoystickInstanceID(c)), 0);

    // B still reports its buttons and axes under its own id.
    SDL_JoystickSetVirtualButton(b, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    ASSERT_TRUE(frame());
    lines got = host_take_calls();
    EXPECT_NE(std::find(got.begin(), got.end(), "_controller_button_down " + id(b) + " a"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "_controller_axis_motion " + id(b) + " left_y 1"), got.end())
        << "vertical stick axes are negated so that up is positive";
    SDL_JoystickSetVirtualButton(b, SDL_CONTROLLER_BUTTON_A, 0);
    ASSERT_TRUE(frame());
    got = host_take_calls();
    EXPECT_NE(std::find(got.begin(), got.end(), "_controller_button_up " + id(b) + " a"), got.end());

    // ko._rumble on a controller without a haptic device, or an unknown id, does nothing.
    EXPECT_EQ(host_eval("ko._rumble(" + id(b) + ", 0.5, 1); ko._rumble(12345, 1, 1); return 'ok'"), "ok");
    EXPECT_NE(host_eval("ko._rumble(1, 2)").find("expecting at least 3 arguments"), std::string::npos);

    // A restart announces the controllers that stayed plugged in.
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(ko_sdl_main_window());
    e.key.keysym.scancode = SDL_SCANCODE_F5;
    SDL_PushEvent(&e);
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_take_calls(), (lines{"_controller_attached 0 " + id(c), "_controller_attached 1 " + id(b)}));
    detach(b);
    detach(c);
}
