// The open function of every native module, in the order the engine opens them.
#pragma once
#include "ko_lua.h"

// Core modules: every engine, light or full.
void ko_open_userdata_module(lua_State *L);
void ko_open_logging_module(lua_State *L);
void ko_open_math_module(lua_State *L);
void ko_open_time_module(lua_State *L);
void ko_open_buffer_module(lua_State *L);
void ko_open_view_module(lua_State *L);
void ko_open_mathv_module(lua_State *L);
void ko_open_json_module(lua_State *L);
void ko_open_utf8_module(lua_State *L);
void ko_open_text_layout_module(lua_State *L);
void ko_open_particles_module(lua_State *L);
// Decodes the UTF-8 sequence at o (a terminating zero stops every run); returns the
// byte after it, or null for an invalid sequence.
const char *ko_utf8_decode(const char *o, int *val);
void ko_open_http_module(lua_State *L);
void ko_open_browser_module(lua_State *L);
void ko_open_rand_module(lua_State *L);
void ko_open_glob_module(lua_State *L);
void ko_open_i18n_module(lua_State *L);
void ko_open_net_module(lua_State *L);

// Full engines only.
void ko_open_actions_module(lua_State *L);
void ko_open_window_module(lua_State *L);
void ko_open_scene_module(lua_State *L);
void ko_open_program_module(lua_State *L);
void ko_open_texture2d_module(lua_State *L);
void ko_open_vbo_module(lua_State *L);
void ko_open_framebuffer_module(lua_State *L);
void ko_open_image_module(lua_State *L);
void ko_open_model_module(lua_State *L);
void ko_open_depthbuffer_module(lua_State *L);
void ko_open_stencilbuffer_module(lua_State *L);
void ko_open_culling_module(lua_State *L);
void ko_open_blending_module(lua_State *L);
void ko_open_transforms_module(lua_State *L);
void ko_open_renderer_module(lua_State *L);
void ko_open_sprite_module(lua_State *L);
void ko_open_audio_module(lua_State *L);
void ko_open_sfxr_module(lua_State *L);
void ko_open_sdl_module(lua_State *L);  // the platform module, provided by the host
void ko_open_android_module(lua_State *L);  // the Android host's instead
void ko_open_native_module(lua_State *L);

// Forgets the audio graph; called by engine teardown under the host's audio lock.
void ko_destroy_audio();
