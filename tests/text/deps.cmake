# The packed-atlas test packs with the real program and draws in the Lua test runner.
add_dependencies(${exe} korvan ko_lua_test)
target_compile_definitions(${exe} PRIVATE KO_PROGRAM="$<TARGET_FILE:korvan>" KO_LUA_TEST="$<TARGET_FILE:ko_lua_test>")
