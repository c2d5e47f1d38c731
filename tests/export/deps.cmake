# The export tests install the program with cmake --install and run the installed copy.
add_dependencies(${exe} korvan)
target_compile_definitions(${exe} PRIVATE KO_CMAKE_COMMAND="${CMAKE_COMMAND}" KO_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                          KO_LUA_VM_NAME="${KO_LUA_VM}")
