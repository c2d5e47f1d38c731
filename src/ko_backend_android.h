// The Android host: the engine as a shared library driven by the activity class
// korvanapp.KorvanActivity through its jni* entry points, with the frame (draw,
// then step), the audio fill, the assets and the bridges to the activity's static
// cpp* methods. The time step is a pure function so that a test runs its rows
// without a JVM or a clock.
#pragma once

struct ko_android_time_step_config {
    double min_delta_time;
    double max_delta_time;
    double fixed_delta_time;  // > 0: fixed steps
    double warn_delta_time;   // > 0: log frames slower than this
};

// The configured values (ko_conf_*).
ko_android_time_step_config ko_android_configured_time_step();

// Adds the frame's elapsed time to *debt and runs the action steps it pays for.
// False as soon as an action step fails (*debt as it stood then).
bool ko_android_time_step(double real_delta_time, double *debt, const ko_android_time_step_config &cfg,
                          bool (*run_actions)(void *ctx, double dt), void *ctx);
