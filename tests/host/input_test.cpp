// The input state of the script library through whole host frames: real SDL events
// (keys, buttons, motion, wheel, virtual game controllers) and the window module's
// touch calls, read back by a scene action once per action step.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "ko_backend_sdl.h"
#include "ko_config.h"
#include "ko_logging.h"
#include "ko_window.h"

using lines = std::vector<std::string>;

// No recorder: the project runs on the real entry points. `probe` is what the scene
// action reads in every step; `show` turns values into text (sequences sorted).
static const char *const input_lua = R"(
all_steps = 0
readings = {}
probe = function() return "" end
ko._register_pre_frame_func(function() all_steps = all_steps + 1 end)

local function num(v)
  local s = string.format("%.6g", v)
  if s == "-0" then s = "0" end
  return s
end
function show(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    local t = ko.type(v)
    if t == "vec2" then
      v = num(v.x) .. "," .. num(v.y)
    elseif t == "number" then
      v = num(v)
    elseif t == "table" then
      local items = {}
      for j = 1, #v do items[j] = tostring(v[j]) end
      table.sort(items)
      v = "[" .. table.concat(items, ",") .. "]"
    else
      v = tostring(v)
    end
    parts[#parts + 1] = v
  end
  return table.concat(parts, " ")
end
local function has(list, x)
  for i = 1, #list do if list[i] == x then return true end end
  return false
end
-- "pdr" for pressed, down, released; "-" where false.
function flags(p, d, r)
  return (p and "p" or "-") .. (d and "d" or "-") .. (r and "r" or "-")
end
function key_flags(w, k)
  return flags(w:key_pressed(k), w:key_down(k), w:key_released(k))
end
function key_list_flags(w, k)
  return flags(has(w:keys_pressed(), k), has(w:keys_down(), k), has(w:keys_released(), k))
end
function mouse_flags(w, b)
  return flags(w:mouse_pressed(b), w:mouse_down(b), w:mouse_released(b))
end

win = ko.window{title = "input", width = 64, height = 64}
root = ko.group()
root:action(function() readings[all_steps] = probe() end)
win.scene = root
)";

// The sink is a plain function without a context argument, so the vector it fills has to be
// reachable from file scope. Null means that a line is dropped.
static std::vector<std::string> *log_lines = nullptr;
static void log_sink(const char *line) {
    if (log_lines) log_lines->push_back(line);
}

// SDL_PushEvent copies the event into its queue, so passing the address of the parameter is
// enough. It returns 1 when the event was queued, 0 when an event filter dropped it and a negative
// number on error. A failed ASSERT leaves only this helper, and the calling test runs on.
static void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

// The id is looked up at each call because a restarted engine may have other windows. The window
// at this index must exist, as the result of ko_window_at() is used unchecked.
static Uint32 window_id(int i) { return SDL_GetWindowID((SDL_Window *)ko_window_at(i)->native_win); }

// Queues a key event without running a frame, so several calls before one step() fall into the
// same settlement. The scancode alone names the key, as keysym.sym stays 0.
static void key(bool down, int scancode, bool repeat = false, int window = 0) {
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_id(window);
    e.key.keysym.scancode = (SDL_Scancode)scancode;
    e.key.repeat = repeat ? 1 : 0;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    push(e);
}

// The press is told by the event type alone: the state field stays 0, which is SDL_RELEASED, for
// both directions. The button uses SDL's numbering from 1.
static void mouse_button(bool down, int button, int window = 0) {
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_id(window);
    e.button.button = (Uint8)button;
    push(e);
}

// Coordinates count from the top left with y downwards, as SDL gives them. The relative fields
// xrel and yrel stay 0, so the deltas the tests read must come from comparing positions.
static void motion(int x, int y) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_id(0);
    e.motion.x = x;
    e.motion.y = y;
    push(e);
}

// Fills the whole-number amounts only. The precise float fields stay 0, and so does direction,
// which is SDL_MOUSEWHEEL_NORMAL.
static void wheel(int x, int y) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = window_id(0);
    e.wheel.x = x;
    e.wheel.y = y;
    push(e);
}

// Drives the host by action steps instead of frames: a test queues events, calls step() and
// compares what the probe read in that step. set_probe() swaps the Lua function that does the
// reading, so one running project serves several checks.
class Input : public HostTest {
  protected:
    // The minimum delta time is a global of the process, so a value changed by one test would
    // reach the next one without this copy.
    void SetUp() override { saved_min_delta_time = ko_conf_min_delta_time; }
    // The sink goes before the base class shuts the host down. The vector behind log_lines is a
    // local of the test body and is gone by now, so a line logged during shutdown would be written
    // into freed memory.
    void TearDown() override {
        ko_conf_min_delta_time = saved_min_delta_time;
        ko_set_log_sink(nullptr);
        log_lines = nullptr;
        HostTest::TearDown();
    }
    // The extra Lua runs after the common part in the same main.lua, so it can use win, root and
    // show() and can replace probe before the first step.
    bool start_plain(const std::string &main_lua = "") {
        std::string project = host_temp_dir("korvan_input_");
        host_write_file(project + "/main.lua", std::string(input_lua) + main_lua);
        return start_in(project);
    }
    // An "error: ..." text has no leading digits and comes out as 0, so a failing chunk looks like
    // a count of zero here.
    int all_steps() { return atoi(host_eval("return all_steps").c_str()); }
    // Runs host frames until exactly one action step has run; what its probe read.
    std::string step() {
        // Restored here too, because a failed ASSERT in frames_without_step() returns before its
        // own reset and would leave a threshold that no step can reach.
        ko_conf_min_delta_time = saved_min_delta_time;
        int before = all_steps();
        // A frame need not contain a step, so frames are repeated with a pause of 1 ms after an
        // idle one, which allows at least five seconds in total. When frame() fails the loop ends,
        // and the count check below reports it.
        for (int i = 0; i < 5000 && all_steps() == before; i++) {
            if (!frame()) break;
            if (all_steps() == before) SDL_Delay(1);
        }
        // This also fails when one frame ran two steps. The events would then have been settled in
        // the first of them, and the reading returned here would be that of the second.
        EXPECT_EQ(all_steps(), before + 1) << "one action step";
        // The pre-frame function raises all_steps before the scene action stores its reading under
        // that number. A step in which the action did not run has no entry and gives "none".
        std::string r = host_eval("return readings[all_steps] or 'none'");
        return r;
    }
    // Host frames that run no action step: the time debt is never enough.
    void frames_without_step(int n) {
        // With a threshold of 1e9 the frames still take in events, but no settlement follows, so
        // input piles up for the next step().
        ko_conf_min_delta_time = 1e9;
        int before = all_steps();
        for (int i = 0; i < n; i++) ASSERT_TRUE(frame());
        EXPECT_EQ(all_steps(), before);
        ko_conf_min_delta_time = saved_min_delta_time;
    }
    // The body is a Lua expression, or several joined with "..", and not a statement. A syntax
    // error comes back as an "error:" text and fails the comparison with "ok" at once, instead of
    // showing up later as a strange reading.
    void set_probe(const std::string &body) {
        ASSERT_EQ(host_eval("probe = function() return " + body + " end; return 'ok'"), "ok");
    }
    // Fetched at each use and not kept, since a restart of the engine replaces the Lua state.
    lua_State *L() { return ko_get_global_lua_state(); }

    double saved_min_delta_time = 0;
};

// The five rows of the button state machine, for keys and mouse buttons at once:
// row i uses the key and the mouse button of its own.
TEST_F(Input, KeysAndMouseButtonsFollowTheStateMachine) {
    ASSERT_TRUE(start_plain());
    const char P = 'P', R = 'R';
    const struct {
        // When set, the key and button are first brought to a settled hold, so the row's events
        // start from "-d-" and not from "---".
        bool starts_down;
        // The braces below build this string from single characters: {P, R} picks the
        // initializer-list constructor and gives "PR", one character per event in order.
        std::string events;
        // What the step right after the events must read. A press and a release in one step do not
        // cancel out: {P, R} reads "pd-" here, and its release is kept for the step after.
        const char *now;
        // What the following step must read with no new events. For {R, P} on a held key the first
        // step shows "--r" and this one "pd-". A release and new press after a first press, as in
        // {P, R, P}, leave no trace but the hold.
        const char *next;
    } rows[] = {
        {false, {P}, "pd-", "-d-"},
        {false, {P, R}, "pd-", "--r"},
        {false, {P, R, P}, "pd-", "-d-"},
        {true, {R}, "--r", "---"},
        {true, {R, P}, "--r", "pd-"},
    };
    const int scancodes[] = {4, 5, 6, 7, 8};  // a .. e
    const char *keys[] = {"a", "b", "c", "d", "e"};
    // The order follows SDL's button numbers 1 to 5, which is why button i + 1 is sent for entry
    // i.
    const char *buttons[] = {"left", "middle", "right", "x1", "x2"};
    for (int i = 0; i < 5; i++) {
        const auto &row = rows[i];
        std::string k = keys[i], b = buttons[i];
        // The same state is asked for in three ways: by key, through the three key lists, and by
        // mouse button. A difference between the single queries and the lists therefore shows up
        // in the same string.
        set_probe("key_flags(win, '" + k + "') .. ' ' .. key_list_flags(win, '" + k + "') .. ' ' .. mouse_flags(win, '" +
                  b + "')");
        auto expect = [](const char *f) { return std::string(f) + " " + f + " " + f; };
        // Two steps are needed, since the first one still reports the press itself. The row's
        // events come after the second.
        if (row.starts_down) {
            key(true, scancodes[i]);
            mouse_button(true, i + 1);
            EXPECT_EQ(step(), expect("pd-")) << "row " << i;
            EXPECT_EQ(step(), expect("-d-")) << "row " << i << ": held";
        }
        // All events of the row are queued before the next frame, so they belong to one
        // settlement. Releasing between steps would test a different path.
        for (char ev : row.events) {
            key(ev == P, scancodes[i]);
            mouse_button(ev == P, i + 1);
        }
        EXPECT_EQ(step(), expect(row.now)) << "row " << i;
        EXPECT_EQ(step(), expect(row.next)) << "row " << i << ", the step after";
        // Index 1 is the "down" place of the flags. A next value of "pd-" or "-d-" must settle as
        // held, "--r" as nothing. Rows that end held leave their key down, which does no harm
        // because no later row uses it.
        EXPECT_EQ(step(), expect(row.next[1] == 'd' ? "-d-" : "---")) << "row " << i << " settles";
    }

    // Key repeats count as nothing.
    set_probe("key_flags(win, 'f')");
    // Scancode 9 is the f key, as SDL numbers the letters from a = 4.
    key(true, 9);
    EXPECT_EQ(step(), "pd-");
    key(true, 9, true);
    key(true, 9, true);
    EXPECT_EQ(step(), "-d-");
    key(false, 9);
    EXPECT_EQ(step(), "--r");
    EXPECT_EQ(step(), "---");

    // Keys are asked about through tostring: the number 1 is the key "1".
    set_probe("show(win:key_pressed(1), win:key_pressed('1'))");
    // Scancode 30 is the 1 key of the main row. A lookup by the raw Lua value would miss it for
    // the number 1, as the table keys 1 and "1" differ in Lua.
    key(true, 30);
    EXPECT_EQ(step(), "true true");
}

TEST_F(Input, AWindowWithoutASceneReportsOnceItGetsOne) {
    ASSERT_TRUE(start_plain());
    set_probe("key_flags(win, 'g')");
    // Without a scene the root action does not run, so the steps below have no reading, while the
    // pre-frame function goes on counting them.
    EXPECT_EQ(host_eval("win.scene = nil; return 'ok'"), "ok");
    key(true, 10);
    EXPECT_EQ(step(), "none");
    // Together with the earlier press this makes press, release, press across two steps, and none
    // of it has been settled yet.
    key(false, 10);
    key(true, 10);
    EXPECT_EQ(step(), "none");
    EXPECT_EQ(host_eval("return key_flags(win, 'g')"), "pd-") << "the counts wait for a settlement";
    EXPECT_EQ(host_eval("win.scene = root; return 'ok'"), "ok");
    // The three waiting events read like the {P, R, P} row of the state machine: "pd-" now and
    // "-d-" in the next step, although they arrived in different steps.
    EXPECT_EQ(step(), "pd-");
    EXPECT_EQ(step(), "-d-");
}

TEST_F(Input, PointerPositionsDeltasAndWheel) {
    ASSERT_TRUE(start_plain());
    set_probe("show(win:mouse_position(), win:mouse_norm_position(), win:mouse_pixel_position())");
    // (16, 16) from the top left of a 64 x 64 window.
    motion(16, 16);
    // Window coordinates have their origin in the centre with y up: 16 - 32 = -16 and 32 - 16 =
    // 16. Divided by the half size 32 they give -0.5 and 0.5. Pixel positions count from the
    // bottom left, so y is 64 - 16 = 48.
    EXPECT_EQ(step(), "-16,16 -0.5,0.5 16,48");

    // Motion over several host frames without an action step makes one delta.
    set_probe("show(win:mouse_delta(), win:mouse_norm_delta(), win:mouse_pixel_delta(), win:mouse_position())");
    motion(20, 16);
    frames_without_step(1);
    motion(30, 10);
    frames_without_step(1);
    motion(40, 8);
    // The second frame brings no motion, and it must not clear the delta that is still waiting.
    frames_without_step(2);
    // The delta runs from the last settled place (16, 16) to (40, 8), with the places between
    // dropped: 40 - 16 = 24 to the right and 16 - 8 = 8 up, or 24 / 32 = 0.75 and 8 / 32 = 0.25
    // normalised. The position is 40 - 32 = 8 and 32 - 8 = 24.
    EXPECT_EQ(step(), "24,8 0.75,0.25 24,8 8,24");
    EXPECT_EQ(step(), "0,0 0,0 0,0 8,24") << "the pointer stayed";

    // A script-set projection: window coordinates come through its inverse.
    ASSERT_EQ(host_eval("win.projection = mat4(0.5, 0, 0, 0,  0, 0.25, 0, 0,  0, 0, 1, 0,  0.5, -0.5, 0, 1)"
                        "; return 'ok'"),
              "ok");
    set_probe("show(win:mouse_position(), win:mouse_norm_position(), win:mouse_pixel_position())");
    motion(16, 16);
    // The projection maps x to 0.5x + 0.5 and y to 0.25y - 0.5. Solved for the normalised point
    // (-0.5, 0.5) this gives x = -1 / 0.5 = -2 and y = 1 / 0.25 = 4. The normalised and pixel
    // positions do not depend on it.
    EXPECT_EQ(step(), "-2,4 -0.5,0.5 16,48");

    // The wheel: running totals and what changed since the last settlement.
    set_probe("show(win:mouse_wheel(), win:mouse_wheel_delta())");
    wheel(1, 2);
    wheel(3, -1);
    // Both events fall into one settlement and add up: 1 + 3 = 4 and 2 - 1 = 1. The total stays in
    // later steps, while the delta goes back to zero.
    EXPECT_EQ(step(), "4,1 4,1");
    EXPECT_EQ(step(), "4,1 0,0");
    wheel(0, 5);
    EXPECT_EQ(step(), "4,6 0,5");
}

// Where the pointer is first found is no motion: the first step's deltas are zero,
// and the next move counts from that place.
TEST_F(Input, TheFirstPointerPositionIsNotAMove) {
    ASSERT_TRUE(start_plain());
    set_probe("show(win:mouse_delta(), win:mouse_norm_delta(), win:mouse_pixel_delta(), win:mouse_position())");
    // The corner (0, 0) is -32,32 in window coordinates. Taking the centre as the place before it
    // would give a delta of -32,32 here.
    EXPECT_EQ(step(), "0,0 0,0 0,0 -32,32") << "the pointer was found at the top left, not moved there";
    EXPECT_EQ(step(), "0,0 0,0 0,0 -32,32");
    motion(16, 16);
    // From -32,32 to -16,16 is 16 to the right and 16 down, hence the negative y. Normalised that
    // is 16 / 32 = 0.5.
    EXPECT_EQ(step(), "16,-16 0.5,-0.5 16,-16 -16,16");
}

TEST_F(Input, ResizedUntilTheNextSettlement) {
    ASSERT_TRUE(start_plain("probe = function() return show(win:resized(), win.pixel_width, win.pixel_height) end\n"));
    EXPECT_EQ(step(), "true 64 64") << "the recorded size starts at 0";
    EXPECT_EQ(step(), "false 64 64");
    // The letterboxed viewport of the square window shrinks to 40 x 40.
    SDL_SetWindowSize((SDL_Window *)ko_window_at(0)->native_win, 80, 40);
    EXPECT_EQ(step(), "true 40 40");
    EXPECT_EQ(step(), "false 40 40");
    // The window changes but the square viewport does not: its side is the smaller of 60 and 40,
    // as it was the smaller of 80 and 40 before. The flag follows the viewport and not the window.
    SDL_SetWindowSize((SDL_Window *)ko_window_at(0)->native_win, 60, 40);
    EXPECT_EQ(step(), "false 40 40") << "the same viewport";
    // A value stored on the window under this name would hide the method, so the lookup must still
    // end at the type after the resizes.
    EXPECT_EQ(host_eval("return win.resized == getmetatable(win).resized"), "true") << "a method of the type";
}

TEST_F(Input, Touches) {
    ASSERT_TRUE(start_plain());
    ko_window *w = ko_window_at(0);
    // Touches are told apart by an opaque pointer, made here from a small number. This number is
    // not the slot that scripts see: the first ten happen to match, but touch 12 gets slot 3
    // further down.
    auto id = [](int n) { return (void *)(intptr_t)n; };
    set_probe("show(win:touches_began(), win:active_touches(), win:touches_ended())");

    // Eleven touches: the eleventh is ignored, its moves and its end too.
    for (int n = 1; n <= 11; n++) w->touch_begin(L(), id(n), n * 4, 8, 0.5);
    // An id without a slot must not fall through to some other touch, so both calls use a place
    // and a force that would be noticed in slot 10.
    w->touch_move(L(), id(11), 60, 60, 1);
    w->touch_end(L(), id(11), 60, 60, 1);
    // Slots are sorted as text, which puts 10 between 1 and 2.
    EXPECT_EQ(step(), "[1,10,2,3,4,5,6,7,8,9] [1,10,2,3,4,5,6,7,8,9] []");
    // Touch 10 began at x = 10 * 4 = 40 and y = 8, which is 64 - 8 = 56 from the bottom.
    EXPECT_EQ(host_eval("return show(win:touch_pixel_position(10), win:touch_force(10))"), "40,56 0.5");

    // Two end; their slots stay taken until the settlement after they were reported.
    w->touch_end(L(), id(3), 12, 8, 1);
    w->touch_end(L(), id(5), 20, 8, 1);
    // An ended touch leaves the active list in the same step that reports its end.
    EXPECT_EQ(step(), "[] [1,10,2,4,6,7,8,9] [3,5]");
    EXPECT_EQ(step(), "[] [1,10,2,4,6,7,8,9] []");
    // A new touch takes the lowest free slot.
    w->touch_begin(L(), id(12), 32, 32, 1);
    // Slots 3 and 5 are both free by now, and the lower one is given out.
    EXPECT_EQ(step(), "[3] [1,10,2,3,4,6,7,8,9] []");
    // The slot last held a touch at (12, 8). A delta reaching back to it would be 20,-24, so
    // beginning a touch must reset the previous position as well.
    EXPECT_EQ(host_eval("return show(win:touch_pixel_position(3), win:touch_pixel_delta(3))"), "32,32 0,0");
    // A move gives a delta until the next settlement.
    set_probe("show(win:touch_pixel_delta(3), win:touch_position(3), win:touch_force(3), win:touch_active(3))");
    w->touch_move(L(), id(12), 42, 30, 0.25);
    // The move from (32, 32) to (42, 30) is 10 to the right and 2 up. The position reads the same
    // by coincidence, since the touch began in the centre: 42 - 32 = 10 and 32 - 30 = 2.
    EXPECT_EQ(step(), "10,2 10,2 0.25 true");
    EXPECT_EQ(step(), "0,0 10,2 0.25 true");

    // All end; then one begins and ends within one step: began and ended, never active.
    for (int n = 1; n <= 12; n++) w->touch_end(L(), id(n), 0, 0, 1);
    set_probe("show(win:touches_began(), win:active_touches(), win:touches_ended(), win:touch_active(1),"
              " win:touch_began(1), win:touch_ended(1))");
    // Ids 3, 5 and 11 hold no slot, so their ends are ignored. Slot 3 is in the list through id
    // 12, and slot 5 is missing because it was free.
    EXPECT_EQ(step(), "[] [] [1,10,2,3,4,6,7,8,9] false false true");
    EXPECT_EQ(step(), "[] [] [] false false false");
    w->touch_begin(L(), id(20), 8, 8, 1);
    w->touch_end(L(), id(20), 9, 9, 1);
    // Began and ended are reported in the same step, unlike a key, whose release waits for the
    // next one.
    EXPECT_EQ(step(), "[1] [] [1] false true true");
    // Touch 1 ended at (9, 9), which is 64 - 9 = 55 from the bottom. The call without an argument
    // below means touch 1 too and gives the same place as 9 - 32 = -23 and 32 - 9 = 23.
    EXPECT_EQ(host_eval("return show(win:touch_pixel_position(1))"), "9,55") << "positions outlive the touch";

    // Slot numbers outside 1..10, or no integer at all, give the defaults.
    EXPECT_EQ(host_eval("return show(win:touch_position(0), win:touch_position(11), win:touch_norm_delta(1.5),"
                        " win:touch_pixel_position('1'), win:touch_force(11), win:touch_active(0),"
                        " win:touch_began(11), win:touch_ended(0 / 0), win:touch_position())"),
              "0,0 0,0 0,0 0,0 0 false false false -23,23");
}

TEST_F(Input, ResetForgetsHeldKeysAndTouches) {
    ASSERT_TRUE(start_plain());
    ko_window *w = ko_window_at(0);
    set_probe("key_flags(win, 'h') .. ' ' .. key_list_flags(win, 'h') .. ' ' .. show(win:active_touches())");
    key(true, 11);
    w->touch_begin(L(), (void *)1, 10, 10, 1);
    EXPECT_EQ(step(), "pd- pd- [1]");
    EXPECT_EQ(step(), "-d- -d- [1]");
    // As the iOS host does when the application becomes active again.
    EXPECT_EQ(host_eval("ko._reset_window_event_data(win); return 'ok'"), "ok");
    // The held key does not appear as released: the reset drops the state without reporting an
    // end, for the touch as well.
    EXPECT_EQ(step(), "--- --- []");
    // The release of the forgotten press is left behind ...
    key(false, 11);
    EXPECT_EQ(step(), "--- --- []");
    // ... so the next press is reported as pressed, then as released.
    key(true, 11);
    EXPECT_EQ(step(), "pd- pd- []");
    // No key-up was sent after this press. The release left over from before it is paired with it,
    // as in the {P, R} row of the state machine.
    EXPECT_EQ(step(), "--r --r []");
    EXPECT_EQ(step(), "--- --- []");
}

TEST_F(Input, EachWindowKeepsItsOwnInput) {
    ASSERT_TRUE(start_plain("win2 = ko.window{title = 'second', width = 32, height = 32}\n"
                            "win2.scene = ko.group()\n"
                            "win3 = ko.window{title = 'third'}\n"));
    // Opening further windows does not move the main window.
    EXPECT_EQ(host_eval("return ko._main_window == win"), "true");
    set_probe("key_flags(win, 'a') .. key_flags(win2, 'a') .. ' ' .. mouse_flags(win, 'right') .."
              " mouse_flags(win2, 'right')");
    // Window index 1 is win2. The events are told apart by their SDL window id alone, so the first
    // window must show nothing.
    key(true, 4, false, 1);
    mouse_button(true, 3, 1);
    EXPECT_EQ(step(), "---pd- ---pd-");
    key(true, 4, false, 0);
    key(false, 4, false, 1);
    // The two key readings stand without a space between them: "pd-" for win and "--r" for win2.
    // The mouse button of win2 is still held, which gives "---" and "-d-".
    EXPECT_EQ(step(), "pd---r ----d-");
    EXPECT_EQ(host_eval("return ko._main_window == win"), "true") << "the first window stays the main one";
}

TEST_F(Input, EntryPointsNeedInputStateAndQueriesNeverRaise) {
    ASSERT_TRUE(start_plain());
    // The first argument is wrong in a different way in most entries: a plain table, a number,
    // nil, a scene node, a string, or missing. They must all end in the same message and not in a
    // Lua error about indexing.
    const char *entries[] = {
        "ko._key_down({}, 'a')",          "ko._key_up(5, 'a')",   "ko._mouse_down(nil, 'left')",
        "ko._mouse_move(root, 1, 2, 3, 4, 5, 6)", "ko._clear_events(ko.group())", "ko._touch_begin('w', 1)",
        "ko._reset_window_event_data()",   "ko._init_window_event_data(root)",
    };
    for (const char *e : entries) {
        std::string got = host_eval(e);
        EXPECT_NE(got.find("window has no input state"), std::string::npos) << e << " -> " << got;
    }

    // A window that lost its event data: the host's protected call logs the error.
    std::vector<std::string> logged;
    // Set before the sink is installed, so that no line arrives while the pointer is still null.
    log_lines = &logged;
    ko_set_log_sink(log_sink);
    // The real table is kept in a global, so the window can be repaired for the queries below.
    ASSERT_EQ(host_eval("saved = win._event_data; win._event_data = false; return 'ok'"), "ok");
    ko_reset_log_cache();
    key(true, 4);
    // The reading is of no interest, but step() still checks that one action step ran, so the
    // logged error must not stop the engine.
    step();
    bool found = false;
    for (const std::string &l : logged) found = found || l.find("window has no input state") != std::string::npos;
    EXPECT_TRUE(found) << "logged";
    // Taken off as soon as the search is done, so the sink does not collect lines from the rest of
    // the test.
    ko_set_log_sink(nullptr);
    log_lines = nullptr;
    ASSERT_EQ(host_eval("win._event_data = saved; return 'ok'"), "ok");

    // Queries with bad arguments answer the defaults.
    const struct {
        // Wrapped in show() below, so an empty list reads "[]" and a zero vector "0,0". Attached
        // and detached have three answers: false for a number outside the slots, nil for a slot
        // with no such change, and true.
        const char *query;
        const char *result;
    } queries[] = {
        {"win:key_down(nil)", "false"},
        {"win:key_pressed(setmetatable({}, {__tostring = function() error('no') end}))", "false"},
        {"win:key_released({})", "false"},
        {"win:mouse_down(nil)", "false"},
        {"win:mouse_pressed(0 / 0)", "false"},
        {"win.key_down(5, 'a')", "false"},
        {"win.mouse_position('x')", "0,0"},
        {"win.resized(nil)", "false"},
        {"win.keys_down(false)", "[]"},
        {"ko.controller_lt_val(0)", "0"},
        {"ko.controller_rt_val(9)", "0"},
        {"ko.controller_lstick_pos(1.5)", "0,0"},
        {"ko.controller_rstick_pos('1')", "0,0"},
        {"ko.controller_button_down(0 / 0, 'a')", "false"},
        {"ko.controller_button_pressed(1, nil)", "false"},
        {"ko.controller_button_released(-1, 'a')", "false"},
        {"ko.controller_present(math.huge)", "false"},
        {"ko.controller_attached(0)", "false"},
        {"ko.controller_detached(9)", "false"},
        {"ko.controller_attached(1)", "nil"},
        {"win:touch_force_available()", "false"},
    };
    for (const auto &q : queries) EXPECT_EQ(host_eval(std::string("return show(") + q.query + ")"), q.result) << q.query;

    // On iOS the host's answer.
    EXPECT_EQ(host_eval("local p = ko.platform; ko.platform = 'ios'; ko.force_touch_available = function() return true end"
                        "; local r = win:touch_force_available(); ko.platform = p; return r"),
              "true");
}

TEST_F(Input, TheSharedEmptySequenceStaysEmpty) {
    ASSERT_TRUE(start_plain());
    // Tables compare by identity, so this proves that the same table is handed out for keys,
    // touches and controllers.
    EXPECT_EQ(host_eval("return win:keys_pressed() == win:touches_began() and win:keys_down() == ko.controllers_present()"),
              "true")
        << "one shared table while nobody writes to it";
    // The key x does not count in #u, so next(u) is needed to see it. A caller that writes spoils
    // just the table it holds, and the next query hands out another one.
    EXPECT_EQ(host_eval("local t = win:keys_pressed(); t[1] = 'phantom'; t.x = 1; "
                        "local u = win:keys_down(); return show(#u, next(u) == nil, u ~= t)"),
              "0 true true");
    // A metatable leaves the table empty for next(), so this is a separate case: with the spoiled
    // table u[1] would read 'x'.
    EXPECT_EQ(host_eval("local t = ko.controllers_attached(); setmetatable(t, {__index = function() return 'x' end}); "
                        "local u = win:touches_ended(); return show(u[1] == nil, u ~= t)"),
              "true true");
}

TEST_F(Input, FocusFlagForOneStep) {
    ASSERT_TRUE(start_plain("probe = function() return show(ko.app_became_active()) end\n"));
    // The value is nil until a first settlement has set it, and true or false from then on.
    EXPECT_EQ(host_eval("return ko.app_became_active()"), "nil") << "before the first step";
    EXPECT_EQ(step(), "false");
    EXPECT_EQ(host_eval("ko._became_active(); return 'ok'"), "ok");
    // Raised between two steps, the flag is seen by the whole next step and cleared by the
    // settlement after it.
    EXPECT_EQ(step(), "true");
    EXPECT_EQ(step(), "false");
}

TEST_F(Input, TweenOnANodeOverRealFrames) {
    ASSERT_TRUE(start_plain("mover = ko.translate(vec3(0, 5, 0))\n"
                            "root:append(mover)\n"
                            "done_at = nil\n"
                            "mover:action(ko.series{ko.tween(0.1, {['position.x'] = 10}, ko.ease.quadratic),"
                            " function() done_at = all_steps; return true end})\n"
                            "probe = function() return show(mover.position.x, mover.position.y) end\n"));
    // Below the starting x of 0, so the first comparison holds. From there x may stay or grow but
    // not fall back.
    double last = -1;
    // The series sets done_at after the tween has ended, so the loop takes as many steps as the
    // 0.1 seconds need. The bound keeps a tween that never ends from hanging the test.
    for (int i = 0; i < 1000 && host_eval("return done_at") == "nil"; i++) {
        std::string r = step();
        // atof stops at the space between the two numbers and so reads x alone.
        double x = atof(r.c_str());
        EXPECT_GE(x, last) << r;
        EXPECT_NE(r.find(" 5"), std::string::npos) << "y stays: " << r;
        last = x;
    }
    EXPECT_EQ(host_eval("return mover.position.x"), "10") << "exactly the final value";
    EXPECT_NE(host_eval("return done_at"), "nil");
}

// ---- game controllers on virtual joysticks ----

class InputControllers : public Input {
  protected:
    void SetUp() override {
        Input::SetUp();
        // Offscreen windows never have focus, and SDL holds back controller input
        // of an application without focus.
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
    }
    // Returns the test's own open handle, through which it sets axes and buttons. The declared
    // counts cover all of SDL's controller axes and buttons, with no hats.
    SDL_Joystick *attach() {
        int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick *j = SDL_JoystickOpen(index);
        EXPECT_NE(j, nullptr) << SDL_GetError();
        return j;
    }
    // The instance id is read before the close, as the handle is invalid afterwards. Detaching
    // needs a device index, and indices shift when another device goes, so the device is searched
    // for by its id.
    void detach(SDL_Joystick *j) {
        SDL_JoystickID id = SDL_JoystickInstanceID(j);
        SDL_JoystickClose(j);
        for (int i = 0; i < SDL_NumJoysticks(); i++) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0);
            }
        }
    }
    // Goes straight into the event queue. Setting a virtual button down and up before SDL's next
    // update would leave just the last value, and the press would be lost.
    static void button_event(SDL_Joystick *j, bool down, int button) {
        SDL_Event e;
        SDL_zero(e);
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = SDL_JoystickInstanceID(j);
        e.cbutton.button = (Uint8)button;
        e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
        push(e);
    }
    // The instance id is what the rumble entry point is expected to receive, in place of the slot
    // number that scripts use.
    static std::string id(SDL_Joystick *j) { return std::to_string(SDL_JoystickInstanceID(j)); }
};

TEST_F(InputControllers, AttachButtonsAxesUnplugAndRestart) {
    ASSERT_TRUE(start_plain());
    set_probe("show(ko.controllers_present(), ko.controllers_attached(), ko.controllers_detached(),"
              " ko.controller_attached(1), ko.controller_detached(1))");
    EXPECT_EQ(step(), "[] [] [] nil nil");
    // The three initialisers run from left to right, so A, B and C get slots 1, 2 and 3, which the
    // rest of the test relies on.
    SDL_Joystick *a = attach(), *b = attach(), *c = attach();
    EXPECT_EQ(step(), "[1,2,3] [1,2,3] [] true nil");
    EXPECT_EQ(step(), "[1,2,3] [] [] nil nil") << "attached for exactly one step";

    // A press and a release within one frame: pressed, then released.
    set_probe("flags(ko.controller_button_pressed(2, 'a'), ko.controller_button_down(2, 'a'),"
              " ko.controller_button_released(2, 'a'))");
    button_event(b, true, SDL_CONTROLLER_BUTTON_A);
    button_event(b, false, SDL_CONTROLLER_BUTTON_A);
    EXPECT_EQ(step(), "pd-");
    EXPECT_EQ(step(), "--r");
    EXPECT_EQ(step(), "---");

    // Axes: vertical sticks negated so that up is positive, triggers 0..1.
    set_probe("show(ko.controller_lstick_pos(2), ko.controller_rstick_pos(2), ko.controller_lt_val(2),"
              " ko.controller_rt_val(2), ko.controller_lt_val(1))");
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_LEFTX, 16384);
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_RIGHTX, -16384);
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_RIGHTY, 16384);
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    SDL_JoystickSetVirtualAxis(b, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    // Sticks are divided by 32768: 16384 gives 0.5, and -32768 negated gives 1. A full trigger
    // gives 32767 / 32768 = 0.999969, and the raw value -32768 is a trigger at rest. The last 0
    // shows that slot 1 did not take B's value.
    EXPECT_EQ(step(), "0.5,1 -0.5,-0.5 0.999969 0 0");

    // Unplug A of A, B, C: B keeps slot 2 and its buttons reach it there.
    detach(a);
    set_probe("show(ko.controllers_present(), ko.controllers_detached(), ko.controller_detached(1),"
              " ko.controller_present(1), ko.controller_button_pressed(2, 'x'))");
    // Set on the device itself this time, so the event takes the whole way through SDL after the
    // device indices have shifted.
    SDL_JoystickSetVirtualButton(b, SDL_CONTROLLER_BUTTON_X, 1);
    EXPECT_EQ(step(), "[2,3] [1] true false true");
    EXPECT_EQ(step(), "[2,3] [] nil false false");

    // Rumble through a recording stand-in, then for real (no haptic device here).
    EXPECT_EQ(host_eval("real_rumble = ko._rumble; rumbles = {}; ko._rumble = function(...) "
                        "rumbles[#rumbles + 1] = show(...) end; ko.rumble(2, 0.5, 0.75); ko.rumble(1, 1, 1); "
                        "ko.rumble(0, 1, 1); ko.rumble(9, 1, 1); return table.concat(rumbles, ';')"),
              id(b) + " 0.5 0.75");
    // With no entry point at all, rumble must do nothing quietly. The real one then gets NaN,
    // negative and huge values, and 'ok' comes back only if none of the calls raised an error.
    EXPECT_EQ(host_eval("ko._rumble = nil; ko.rumble(2, 1, 1); ko._rumble = real_rumble; "
                        "ko.rumble(2, 0 / 0, 0 / 0); ko.rumble(2, -1, 2); ko.rumble(2, 1e300, -5); "
                        "ko.rumble(2, 0.01, 0.5); return 'ok'"),
              "ok");

    // After a detach the queries answer as for an empty slot, though the record
    // still holds B's last values.
    detach(b);
    set_probe("show(ko.controller_lstick_pos(2), ko.controller_lt_val(2), ko.controller_button_down(2, 'x'),"
              " ko.controllers_present())");
    EXPECT_EQ(step(), "0,0 0 false [3]");

    // Slot numbers 0 and 9 and an attach with index 8 raise nothing.
    EXPECT_EQ(host_eval("ko._controller_attached(8, 4242); return show(ko.controller_present(0),"
                        " ko.controller_lt_val(9), ko.controller_button_down(9, 'a'), ko.controllers_present())"),
              "false 0 false [3]");

    // After F5 the new state is told of every controller still plugged in.
    SDL_Joystick *d = attach();
    // Lets the host take in D before the restart, so that D counts as already plugged in.
    step();
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_KEYUP;
    e.key.windowID = window_id(0);
    e.key.keysym.scancode = SDL_SCANCODE_F5;
    push(e);
    // A bare frame and not step(), which expects the count to rise by one, while the restart sets
    // it back to 0.
    ASSERT_TRUE(frame());
    EXPECT_EQ(host_eval("return all_steps"), "0") << "a new state";
    // The earlier probe went away with the old Lua state and has to be set again.
    set_probe("show(ko.controllers_present(), ko.controllers_attached())");
    EXPECT_EQ(step(), "[1,3] [1,3]") << "C kept slot 3 and D took slot 1";
    detach(c);
    detach(d);
}

TEST(Rumble, LengthAndStrengthAsSdlTakesThem) {
    const double nan = std::nan("");
    const struct {
        // Given in seconds and cut to whole milliseconds: 0.0015 is 1.5 ms and plays for 1, while
        // 0.0001 is 0.1 ms, becomes 0 and does not play. Long values stop at 0xFFFFFFFE, which
        // 4294967.2945 reaches just by cutting off its half millisecond.
        double duration;
        bool plays;
        Uint32 ms;
    } lengths[] = {
        {0.5, true, 500},         {1, true, 1000},           {0.0015, true, 1},
        {0.0001, false, 0},       {0, false, 0},             {-1, false, 0},
        {nan, false, 0},          {-HUGE_VAL, false, 0},     {HUGE_VAL, true, 0xFFFFFFFEu},
        {1e300, true, 0xFFFFFFFEu}, {4294967.2945, true, 4294967294u},
    };
    for (const auto &c : lengths) {
        Uint32 ms = 12345;
        EXPECT_EQ(ko_sdl_rumble_length(c.duration, &ms), c.plays) << c.duration;
        // The length is checked just for effects that play. The 0 in the other rows fills the
        // column and is not compared.
        if (c.plays) {
            EXPECT_EQ(ms, c.ms) << c.duration;
        }
    }
    const struct {
        // Values are held to the range 0 to 1, and NaN counts as no strength.
        double strength;
        float expected;
    } strengths[] = {{0.25, 0.25f}, {1, 1}, {2, 1}, {0, 0}, {-3, 0}, {nan, 0}, {HUGE_VAL, 1}};
    for (const auto &c : strengths) EXPECT_EQ(ko_sdl_rumble_strength(c.strength), c.expected) << c.strength;
}
