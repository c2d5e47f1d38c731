// Process-wide state of the desktop host that its entry (ko_main.cpp) and its
// contract functions (ko_backend_sdl.cpp) share.
#pragma once
#include "ko_lua.h"

struct ko_package;

// The data archive when the project runs from one; read by ko_read_resource.
extern ko_package *ko_sdl_package;
// The running engine's state, null while none runs; ko_get_global_lua_state returns it.
extern lua_State *ko_sdl_global_lua_state;
