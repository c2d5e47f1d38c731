// The Android host's time step as a pure function: rows of elapsed time, debt and
// configuration against the steps run and the debt carried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_backend_android.h"
#include "ko_logging.h"

// Feeds ko_android_time_step a table of cases and compares the steps it runs, the debt it leaves
// and the warnings it logs. The run callback stores each dt in a recorder and can fail at a chosen
// step; debt goes in and out through a pointer, so one row can start from another's remainder.
static std::vector<std::string> lines;
static void sink(const char *line) { lines.push_back(line); }

struct recorder {
    std::vector<double> steps;
    // -1 matches no index, so no step fails.
    int fail_at = -1;  // the step (0-based) that fails
};

static bool run(void *ctx, double dt) {
    recorder *r = (recorder *)ctx;
    r->steps.push_back(dt);
    // The step is stored before the comparison, so a failing step is counted as well.
    return (int)r->steps.size() - 1 != r->fail_at;
}

TEST(AndroidTimeStep, Rows) {
    const double fixed = 1.0 / 60;
    struct row {
        const char *what;
        double dt, debt;
        // The rows give the minimum, the maximum, the fixed step and the warning threshold; -1
        // turns off either of the last two.
        ko_android_time_step_config cfg;
        int fail_at;
        bool ok;
        int steps;
        double step_dt;  // each step's dt
        double debt_after;
    } rows[] = {
        {"40 ms, fixed 1/60", 0.040, 0, {1.0 / 240, 1.0 / 15, fixed, -1}, -1, true, 3, fixed, 0.040 - 3 * fixed},
        {"the next frame pays the overpaid debt first", 0.005, 0.040 - 3 * fixed, {1.0 / 240, 1.0 / 15, fixed, -1},
         -1, true, 0, 0, 0.045 - 3 * fixed},
        {"1 s gap adds only the maximum", 1.0, 0, {1.0 / 240, 0.1, -1, 0.1}, -1, true, 1, 0.1, 0},
        {"variable step of the whole debt, no rounding", 0.0123, 0, {1.0 / 240, 1.0 / 15, -1, -1}, -1, true, 1,
         0.0123, 0},
        {"debt below the minimum carries", 0.002, 0, {1.0 / 240, 1.0 / 15, -1, -1}, -1, true, 0, 0, 0.002},
        {"and is paid once it exceeds it", 0.003, 0.002, {1.0 / 240, 1.0 / 15, -1, -1}, -1, true, 1, 0.005, 0},
        {"a failing fixed step stops the rest", 0.050, 0, {1.0 / 240, 1.0 / 15, fixed, -1}, 1, false, 2, fixed,
         0.050 - fixed},
        {"a failing variable step keeps the debt", 0.020, 0, {1.0 / 240, 1.0 / 15, -1, -1}, 0, false, 1, 0.020,
         0.020},
    };
    ko_set_log_sink(sink);
    for (const row &r : rows) {
        recorder rec;
        rec.fail_at = r.fail_at;
        double debt = r.debt;
        lines.clear();
        // With 40 ms and a fixed 1/60, two steps leave 6.7 ms, still above the 4.2 ms minimum, so
        // a third runs and overpays to -10 ms. A failing step is not deducted.
        bool ok = ko_android_time_step(r.dt, &debt, r.cfg, run, &rec);
        EXPECT_EQ(ok, r.ok) << r.what;
        ASSERT_EQ((int)rec.steps.size(), r.steps) << r.what;
        for (double s : rec.steps) EXPECT_NEAR(s, r.step_dt, 1e-12) << r.what;
        EXPECT_NEAR(debt, r.debt_after, 1e-12) << r.what;
        if (r.cfg.warn_delta_time > 0 && r.dt > r.cfg.warn_delta_time) {
            // The warning shows the real 1 s gap, not the 0.1 s it was limited to.
            ASSERT_EQ(lines.size(), 1u) << r.what;
            EXPECT_EQ(lines[0], "WARNING: FPS dropped to 1.00 (1.000000s)");
        } else {
            EXPECT_TRUE(lines.empty()) << r.what;
        }
    }
    ko_set_log_sink(nullptr);
    // About -10 ms after the 40 ms frame.
    double debt = 0;
    recorder rec;
    ko_android_time_step(0.040, &debt, {1.0 / 240, 1.0 / 15, fixed, -1}, run, &rec);
    EXPECT_NEAR(debt, -0.010, 0.0005);
}
