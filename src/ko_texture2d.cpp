// Stand-in until this module is written: opening it registers nothing.
#include "ko_modules.h"

void ko_open_texture2d_module(lua_State *L) { (void)L; }
