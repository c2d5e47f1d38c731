// The engine side of node actions: the per-frame hooks and the collection of the
// action records of a subtree into the frame's shared list.
#pragma once
#include "ko_lua.h"

struct ko_scene_node;

// Calls ko._pre_frame(dt, now) and starts a new list for the frame.
void ko_pre_frame(lua_State *L, double dt);
// Calls ko._post_frame(); also after a failed step.
void ko_post_frame(lua_State *L);
// Collects the actions below root and hands the new range to ko._execute_actions;
// false when that call failed (already logged).
bool ko_execute_node_actions(lua_State *L, ko_scene_node *root);
