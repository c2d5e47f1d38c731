# Libraries the core needs beyond Lua, SDL2 and zlib.
# The shader translator validates script shaders with glslang's front end.
if(NOT GLSLANG_FOUND)
  message(FATAL_ERROR "glslang (Debian package glslang-dev) is required by the shader translator")
endif()
target_link_libraries(korvan_core PUBLIC PkgConfig::GLSLANG)
