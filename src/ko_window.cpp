// Stand-in until this module is written: opening it registers nothing.
#include "ko_modules.h"

void ko_open_window_module(lua_State *L) { (void)L; }
