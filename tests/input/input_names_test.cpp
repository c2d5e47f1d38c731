/*
 * Checks the names the input layer gives for keys, mouse buttons, controller buttons and
 * controller axes, using plain integers cast to the enumerations. Each table test pins names by
 * number, so moving an enumerator breaks it, and then goes outside the range, where a null pointer
 * is expected. The last test walks the key range for gaps and repeats.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ko_input.h"

// A std::string must not be built from a null pointer, so a missing name becomes text that a table
// can expect like a real name.
static std::string name_or_null(const char *s) { return s ? s : "<null>"; }

TEST(InputNames, Keys) {
    struct {
        int value;
        const char *name;
    } cases[] = {
        {0, "unknown"},   {1, "a"},          {26, "z"},         {27, "1"},        {36, "0"},
        {37, "enter"},    {46, "backslash"}, {47, "semicolon"}, {48, "quote"},    {49, "backquote"},
        {53, "capslock"}, {54, "f1"},        {65, "f12"},       {66, "printscreen"}, {73, "end"},
        {78, "up"},       {79, "numlock"},   {84, "kp_enter"},  {85, "kp_1"},     {94, "kp_0"},
        {95, "kp_period"}, {96, "lctrl"},    {99, "lgui"},      {100, "rctrl"},   {103, "rgui"},
        {104, "<null>"},  {-1, "<null>"},    {1000, "<null>"},
    };
    for (auto &c : cases) EXPECT_EQ(name_or_null(ko_key_name((ko_key)c.value)), c.name) << c.value;
}

TEST(InputNames, MouseButtons) {
    // Here "unknown" is the last valid value, 5, while in the key table it is value 0.
    const char *names[] = {"left", "right", "middle", "x1", "x2", "unknown"};
    for (int i = 0; i < 6; i++) EXPECT_EQ(name_or_null(ko_mouse_button_name((ko_mouse_button)i)), names[i]);
    EXPECT_EQ(ko_mouse_button_name((ko_mouse_button)6), nullptr);
    EXPECT_EQ(ko_mouse_button_name((ko_mouse_button)-1), nullptr);
}

TEST(InputNames, ControllerButtons) {
    const char *names[] = {"a",  "b",  "x",  "y",  "back", "guide", "start", "ls",
                           "rs", "lb", "rb", "up", "down", "left",  "right", "unknown"};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(name_or_null(ko_controller_button_name((ko_controller_button)i)), names[i]) << i;
    EXPECT_EQ(ko_controller_button_name((ko_controller_button)16), nullptr);
    EXPECT_EQ(ko_controller_button_name((ko_controller_button)-1), nullptr);
}

TEST(InputNames, ControllerAxes) {
    const char *names[] = {"left_x", "left_y", "right_x", "right_y", "lt", "rt", "unknown"};
    for (int i = 0; i < 7; i++) EXPECT_EQ(name_or_null(ko_controller_axis_name((ko_controller_axis)i)), names[i]) << i;
    EXPECT_EQ(ko_controller_axis_name((ko_controller_axis)7), nullptr);
    EXPECT_EQ(ko_controller_axis_name((ko_controller_axis)-1), nullptr);
}

TEST(InputNames, EveryKeyNameIsDistinct) {
    // Repeats across enumerations are fine; within the key table they would make
    // two keys indistinguishable to a script.
    std::set<std::string> seen;
    for (int k = 0; k < KO_NUM_KEYS; k++) {
        const char *n = ko_key_name((ko_key)k);
        // This must stop the test on null, because the insert below builds a std::string from n.
        ASSERT_NE(n, nullptr) << k;
        EXPECT_TRUE(seen.insert(n).second) << n;
    }
}
