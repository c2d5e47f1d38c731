// The desktop host on SDL2: the program's steps (start-up, one frame, shutdown) as
// functions the entry in ko_main.cpp and the tests call, the time step and the
// event translation as pure pieces, and the state the contract functions share.
#pragma once
#include <SDL.h>

#include "ko_input.h"
#include "ko_lua.h"

struct ko_package;

// The data archive when the project runs from one; read by ko_read_resource.
extern ko_package *ko_sdl_package;
// The running engine's state, null while none runs; ko_get_global_lua_state returns it.
extern lua_State *ko_sdl_global_lua_state;

// ---- the program ----

// Start-up and the first engine with its main module. False: go to the shutdown
// with *exit_status (a command ran, bad arguments, no configuration, no engine, or
// a main module that opened no window).
bool ko_sdl_start(int argc, char **argv, int *exit_status);
// One frame, and the restart it asked for. False: go to the shutdown.
bool ko_sdl_frame(int *exit_status);
// Tears everything down in the logged order and returns the status to exit with.
// Afterwards ko_sdl_start may run again (tests do).
int ko_sdl_shutdown(int exit_status);

// ---- the time step ----

struct ko_time_step_config {
    double min_delta_time;
    double max_delta_time;
    double fixed_delta_time;  // > 0: fixed steps
    double delta_time_step;   // > 0: variable steps rounded to a multiple
    double warn_delta_time;   // > 0: log frames slower than this
};

// The configured values (ko_conf_*).
ko_time_step_config ko_sdl_time_step_config();

struct ko_time_step_hooks {
    void (*run_actions)(void *ctx, double dt);
    double (*clock)(void *ctx);  // seconds
    void *ctx;
};

// Adds the frame's elapsed time dt to the debt, runs the action steps it pays for
// and returns the debt carried into the next frame.
double ko_sdl_time_step(double dt, double debt, const ko_time_step_config &cfg, bool have_focus,
                        const ko_time_step_hooks &hooks);

// ---- event translation ----

// The name scripts see for an SDL scancode: a key name, else "#<scancode>" in buf.
const char *ko_sdl_key_name(int scancode, char buf[16]);
// SDL button 1..5 in SDL's order (left, middle, right, x1, x2); touch-made: left.
ko_mouse_button ko_sdl_mouse_button(int sdl_button, bool from_touch);

// ko._rumble's arguments as SDL takes them: the length in milliseconds (false: NaN or
// not positive, nothing to play; capped below SDL's "forever") and the strength
// clamped to 0..1 (NaN as 0).
bool ko_sdl_rumble_length(double duration_seconds, Uint32 *ms);
float ko_sdl_rumble_strength(double strength);

// ---- state tests look at ----

bool ko_sdl_have_focus();
SDL_Window *ko_sdl_main_window();
int ko_sdl_window_count();  // host windows, the main one included
SDL_AudioDeviceID ko_sdl_audio_device();
SDL_AudioDeviceID ko_sdl_capture_device();
// The controller slot (0..7) that holds the instance id, or -1.
int ko_sdl_controller_slot(SDL_JoystickID instance_id);
// How audio devices are closed; tests replace it to watch the order.
extern void (*ko_sdl_close_audio_device)(SDL_AudioDeviceID dev);
