/*
 * Maps the key, mouse button, controller button and controller axis enums to fixed lower-case
 * names. Each public function casts its enum to int and hands it, with its own table and count, to
 * one shared lookup that answers null outside the table. The enum value is the index, so every
 * table has to follow the order of its enum.
 */
#include "ko_input.h"

// Position decides the meaning: 0 is "unknown", 1 is "a", 27 is "1" and 36 is "0", because the
// digits run from 1 to 9 and then 0.
static const char *const key_names[] = {
    "unknown", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t",
    "u", "v", "w", "x", "y", "z", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "enter", "escape", "backspace",
    "tab", "space", "minus", "equals", "leftbracket", "rightbracket", "backslash", "semicolon", "quote",
    "backquote", "comma", "period", "slash", "capslock", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
    "f10", "f11", "f12", "printscreen", "scrolllock", "pause", "insert", "home", "pageup", "delete", "end",
    "pagedown", "right", "left", "down", "up", "numlock", "kp_divide", "kp_multiply", "kp_minus", "kp_plus",
    "kp_enter", "kp_1", "kp_2", "kp_3", "kp_4", "kp_5", "kp_6", "kp_7", "kp_8", "kp_9", "kp_0", "kp_period",
    "lctrl", "lshift", "lalt", "lgui", "rctrl", "rshift", "ralt", "rgui",
};

// Unlike the key table, this one and the two below keep "unknown" at the end.
static const char *const mouse_button_names[] = {
    "left", "right", "middle", "x1", "x2", "unknown",
};

static const char *const controller_button_names[] = {
    "a", "b", "x", "y", "back", "guide", "start", "ls", "rs", "lb", "rb", "up", "down", "left", "right", "unknown",
};

static const char *const controller_axis_names[] = {
    "left_x", "left_y", "right_x", "right_y", "lt", "rt", "unknown",
};

// These checks catch a missing or extra name at compile time, but not two names in swapped places.
static_assert(sizeof(key_names) / sizeof(key_names[0]) == KO_NUM_KEYS, "one name per key");
static_assert(sizeof(mouse_button_names) / sizeof(mouse_button_names[0]) == KO_NUM_MOUSE_BUTTONS, "");
static_assert(sizeof(controller_button_names) / sizeof(controller_button_names[0]) == KO_NUM_CONTROLLER_BUTTONS, "");
static_assert(sizeof(controller_axis_names) / sizeof(controller_axis_names[0]) == KO_NUM_CONTROLLER_AXES, "");

// Values come from device codes, so the range is checked as a plain int.
static const char *lookup(const char *const *names, int count, int value) {
    return value >= 0 && value < count ? names[value] : nullptr;
}

const char *ko_key_name(ko_key key) { return lookup(key_names, KO_NUM_KEYS, (int)key); }
const char *ko_mouse_button_name(ko_mouse_button button) {
    return lookup(mouse_button_names, KO_NUM_MOUSE_BUTTONS, (int)button);
}
const char *ko_controller_button_name(ko_controller_button button) {
    return lookup(controller_button_names, KO_NUM_CONTROLLER_BUTTONS, (int)button);
}
const char *ko_controller_axis_name(ko_controller_axis axis) {
    return lookup(controller_axis_names, KO_NUM_CONTROLLER_AXES, (int)axis);
}
