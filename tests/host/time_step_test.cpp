// The frame loop's time step as a pure function over a simulated clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_backend_sdl.h"
#include "ko_logging.h"

namespace {

// Drives ko_sdl_time_step with a simulated clock, so the steps and leftover debt of a frame are
// checked without real waiting. The sim travels through the hooks' context pointer: run records
// each dt and moves the clock on, and clock reads it back. A table covers clamping, carried time,
// fixed steps and rounding; the second test captures log lines through a global sink.
struct sim {
    double now = 0;
    double action_duration = 0;  // what each action step costs on the clock
    std::vector<double> steps;
};

void run(void *ctx, double dt) {
    sim *s = (sim *)ctx;
    s->steps.push_back(dt);
    s->now += s->action_duration;
}
double clock(void *ctx) { return ((sim *)ctx)->now; }

// Global because the sink receives only the line, with no context pointer.
std::vector<std::string> log_lines;
void sink(const char *line) { log_lines.push_back(line); }

ko_time_step_config defaults() { return {1.0 / 240, 1.0 / 15, -1, -1, -1}; }

struct step_case {
    const char *what;
    ko_time_step_config cfg;
    double action_duration;
    double debt_before, dt;
    std::vector<double> steps;
    double debt_after;
};

}  // namespace

TEST(TimeStep, Table) {
    ko_time_step_config fixed = defaults();
    fixed.fixed_delta_time = 1.0 / 60;
    ko_time_step_config fixed50 = defaults();
    fixed50.fixed_delta_time = 0.02;
    ko_time_step_config rounded = defaults();
    rounded.delta_time_step = 1.0 / 60;
    // The default maximum of 1/15 would clamp 0.375 before rounding. A step of 0.25 is exact in
    // binary, so 0.375 / 0.25 is exactly 1.5 and rounds to two steps' worth, 0.5.
    ko_time_step_config quarter = defaults();
    quarter.delta_time_step = 0.25;
    quarter.max_delta_time = 10;
    // In the fixed rows a step runs while the debt is above zero, even if less than a step is
    // left: 5.0 clamped to 1/15 still has about 0.0067 after three steps of 0.02, so a fourth
    // runs.
    const step_case cases[] = {
        {"a long frame adds only the maximum", defaults(), 0, 0, 1.0, {1.0 / 15}, 0},
        {"a short frame runs nothing and keeps its time", defaults(), 0, 0, 0.003, {}, 0.003},
        {"the kept time runs with the next frame", defaults(), 0, 0.003, 0.003, {0.006}, 0},
        {"fixed step: 33 ms pays two quick steps", fixed, 0, 0, 0.033, {1.0 / 60, 1.0 / 60}, 0.033 - 2.0 / 60},
        {"fixed step: slow steps pay their own duration", fixed, 0.05, 0, 0.066, {1.0 / 60, 1.0 / 60},
         0.066 - 0.1},
        {"fixed step: a negative debt runs nothing", fixed, 0, -0.01, 0.005, {}, -0.005},
        {"fixed step: a clamped long frame", fixed50, 0, 0, 5.0, {0.02, 0.02, 0.02, 0.02}, 1.0 / 15 - 0.08},
        {"rounding: 0.02 runs one 1/60 step, the rest dropped", rounded, 0, 0, 0.02, {1.0 / 60}, 0},
        {"rounding: under half a step runs with 0", rounded, 0, 0, 0.007, {0}, 0},
        {"rounding: an exact half rounds up", quarter, 0, 0, 0.375, {0.5}, 0},
        {"rounding: just under a half rounds down", quarter, 0, 0, 0.374, {0.25}, 0},
    };
    for (const step_case &c : cases) {
        sim s;
        s.action_duration = c.action_duration;
        ko_time_step_hooks hooks = {run, clock, &s};
        double debt = ko_sdl_time_step(c.dt, c.debt_before, c.cfg, true, hooks);
        EXPECT_NEAR(debt, c.debt_after, 1e-12) << c.what;
        // Stops on a mismatch, since the loop below indexes both vectors by the expected count.
        ASSERT_EQ(s.steps.size(), c.steps.size()) << c.what;
        for (size_t i = 0; i < c.steps.size(); i++) EXPECT_NEAR(s.steps[i], c.steps[i], 1e-12) << c.what;
    }
}

TEST(TimeStep, SlowFrameWarningOnlyWithFocus) {
    ko_time_step_config cfg = defaults();
    cfg.warn_delta_time = 0.05;
    sim s;
    ko_time_step_hooks hooks = {run, clock, &s};
    log_lines.clear();
    ko_set_log_sink(sink);
    ko_sdl_time_step(0.1, 0, cfg, false, hooks);
    EXPECT_TRUE(log_lines.empty());
    ko_sdl_time_step(0.04, 0, cfg, true, hooks);
    EXPECT_TRUE(log_lines.empty());
    ko_sdl_time_step(0.1, 0, cfg, true, hooks);
    // Removed before the ASSERT, which returns on failure and would leave the sink installed.
    ko_set_log_sink(nullptr);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0], "WARNING: FPS dropped to 10.00 (0.100000s)");
    // The warning is off by default.
    log_lines.clear();
    ko_set_log_sink(sink);
    ko_sdl_time_step(2.0, 0, defaults(), true, hooks);
    ko_set_log_sink(nullptr);
    EXPECT_TRUE(log_lines.empty());
}
