// The viewport, bounds and projection of a window, and the conversion of pointer
// positions, as pure computations over the window record.
#include <gtest/gtest.h>

#include "ko_window.h"

namespace {

// The tests fill window records by hand, with no native window, and compare the computed fields
// with worked numbers. ko_compute_viewport comes first, since ko_compute_position relies on the
// viewport and projection it leaves in the record. Pixel and screen sizes are set equal here, so
// one screen point is one pixel. A position comes back as six numbers: window units, then the
// -1..1 range, then pixels from the viewport's bottom-left corner.
ko_window sized(int pw, int ph, double w, double h, bool letterbox) {
    ko_window win;
    win.pixel_width = win.screen_width = pw;
    win.pixel_height = win.screen_height = ph;
    win.width = w;
    win.height = h;
    win.letterbox = letterbox;
    return win;
}

// The order is left, right, bottom, top.
const int no_margins[4] = {0, 0, 0, 0};

}  // namespace

TEST(Viewport, Table) {
    // In the first row the scale is the smaller of 800 / 640 and 480 / 480, so 1, and the 160
    // spare pixels make two bars of 80. Without letterboxing the same spare pixels widen the
    // bounds to 400 each way. At 646 pixels each bar would be 3 wide, about 0.5% of the window, so
    // the picture is stretched. Half of 641 is 320.5, and the bounds go out to the whole number
    // 321.
    const struct {
        const char *what;
        int pw, ph;
        double w, h;
        bool letterbox;
        int vx, vy, vw, vh;
        double left, right, bottom, top;
    } cases[] = {
        {"side bars", 800, 480, 640, 480, true, 80, 0, 640, 480, -320, 320, -240, 240},
        {"no letterbox widens the range", 800, 480, 640, 480, false, 0, 0, 800, 480, -400, 400, -240, 240},
        {"top and bottom bars", 640, 600, 640, 480, true, 0, 60, 640, 480, -320, 320, -240, 240},
        {"no letterbox grows the height", 640, 600, 640, 480, false, 0, 0, 640, 600, -320, 320, -300, 300},
        {"a mismatch under 1% per side is stretched", 646, 480, 640, 480, true, 0, 0, 646, 480, -320, 320, -240,
         240},
        {"an odd logical width", 641, 480, 641, 480, true, 0, 0, 641, 480, -321, 321, -240, 240},
    };
    for (const auto &c : cases) {
        ko_window win = sized(c.pw, c.ph, c.w, c.h, c.letterbox);
        ko_compute_viewport(&win, no_margins);
        EXPECT_EQ(win.viewport_x, c.vx) << c.what;
        EXPECT_EQ(win.viewport_y, c.vy) << c.what;
        EXPECT_EQ(win.viewport_width, c.vw) << c.what;
        EXPECT_EQ(win.viewport_height, c.vh) << c.what;
        EXPECT_DOUBLE_EQ(win.left, c.left) << c.what;
        EXPECT_DOUBLE_EQ(win.right, c.right) << c.what;
        EXPECT_DOUBLE_EQ(win.bottom, c.bottom) << c.what;
        EXPECT_DOUBLE_EQ(win.top, c.top) << c.what;
        // The orthographic projection maps the bounds onto -1..1.
        EXPECT_DOUBLE_EQ(win.projection[0] * c.right + win.projection[12], 1) << c.what;
        // The matrix is column-major: entry 0 scales x and entry 12 shifts it. For bounds of 320
        // this is -320 / 320 = -1.
        EXPECT_DOUBLE_EQ(win.projection[0] * c.left + win.projection[12], -1) << c.what;
        EXPECT_DOUBLE_EQ(win.projection[5] * c.top + win.projection[13], 1) << c.what;
        EXPECT_DOUBLE_EQ(win.projection[10], -1) << c.what;
        EXPECT_DOUBLE_EQ(win.projection[15], 1) << c.what;
    }
}

TEST(Viewport, SafeAreaAndUserProjection) {
    ko_window win = sized(800, 480, 640, 480, false);
    const int margins[4] = {40, 20, 10, 0};
    ko_compute_viewport(&win, margins);
    // One screen unit is one window unit here (800 units over 800 points).
    EXPECT_DOUBLE_EQ(win.safe_left, -360);
    EXPECT_DOUBLE_EQ(win.safe_right, 380);
    EXPECT_DOUBLE_EQ(win.safe_bottom, -230);
    EXPECT_DOUBLE_EQ(win.safe_top, 240);

    // A user projection is left alone and positions go through its inverse.
    double scale[16] = {0.5, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(win.projection, scale, sizeof(scale));
    // The flag must be set before the next computation, which would otherwise replace the matrix
    // just copied in.
    win.user_projection = true;
    ko_compute_viewport(&win, no_margins);
    EXPECT_DOUBLE_EQ(win.projection[0], 0.5);
    EXPECT_DOUBLE_EQ(win.left, -400) << "the bounds still follow the viewport";
    double p[6];
    // Screen y counts from the top and pixel y from the bottom, so 120 becomes 480 - 120 = 360.
    // Then 600 / 800 * 2 - 1 = 0.5, and 360 / 480 * 2 - 1 = 0.5.
    ko_compute_position(&win, 600, 120, p);  // pixels (600, 360) of 800 x 480
    EXPECT_DOUBLE_EQ(p[2], 0.5);
    EXPECT_DOUBLE_EQ(p[3], 0.5);
    EXPECT_DOUBLE_EQ(p[0], 1.0);  // 0.5 / 0.5
    EXPECT_DOUBLE_EQ(p[1], 2.0);  // 0.5 / 0.25
    EXPECT_DOUBLE_EQ(p[4], 600);
    EXPECT_DOUBLE_EQ(p[5], 360);
}

TEST(Viewport, PositionsInsideLetterboxBars) {
    ko_window win = sized(800, 480, 640, 480, true);
    ko_compute_viewport(&win, no_margins);
    double p[6];
    ko_compute_position(&win, 80, 480, p);  // bottom-left corner of the viewport
    EXPECT_DOUBLE_EQ(p[0], -320);
    EXPECT_DOUBLE_EQ(p[1], -240);
    EXPECT_DOUBLE_EQ(p[2], -1);
    EXPECT_DOUBLE_EQ(p[3], -1);
    EXPECT_DOUBLE_EQ(p[4], 0);
    EXPECT_DOUBLE_EQ(p[5], 0);
    ko_compute_position(&win, 40, 0, p);  // in the left bar: outside -1..1
    // Positions in a bar are not clamped: 40 - 80 = -40 pixels, which is -1.125 in the -1..1 range
    // and -1.125 * 320 = -360 in window units.
    EXPECT_DOUBLE_EQ(p[4], -40);
    EXPECT_DOUBLE_EQ(p[0], -360);
    EXPECT_DOUBLE_EQ(p[1], 240);
}
