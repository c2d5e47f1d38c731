// A host for tests: resources come from a project directory on disk, there are no
// windows, and the clock is the process's monotonic clock.
#pragma once
#include <string>

#include "ko_lua.h"

void ko_test_host_set_project_dir(const std::string &dir);
const std::string &ko_test_host_project_dir();
void ko_test_host_set_global_lua_state(lua_State *L);
// A fresh empty directory under the system temporary directory.
std::string ko_test_make_temp_dir(const char *prefix);
