// Stand-in until the audio graph exists.
#include "ko_modules.h"

void ko_open_audio_module(lua_State *L) { (void)L; }
void ko_destroy_audio() {}
