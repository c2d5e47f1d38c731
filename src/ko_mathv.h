// Vectorised math over views: the module's open function, what it installs on the view
// metatable, and the entry points the value operators hand over to when an operand is a view.
#pragma once
#include "ko_lua.h"

void ko_open_mathv_module(lua_State *L);
// Stores the arithmetic metamethods and the vectorised methods into the table on top
// of the stack (the "view" metatable being built); leaves the stack as it found it.
void ko_register_mathv_view_methods(lua_State *L);

int ko_mathv_add(lua_State *L);
int ko_mathv_sub(lua_State *L);
int ko_mathv_mul(lua_State *L);
int ko_mathv_div(lua_State *L);
int ko_mathv_mod(lua_State *L);
int ko_mathv_pow(lua_State *L);
int ko_mathv_unm(lua_State *L);
