# Libraries the core needs beyond Lua, SDL2 and zlib.
# The shader translator validates script shaders with glslang's front end.
if(NOT GLSLANG_FOUND)
  message(FATAL_ERROR "glslang (Debian package glslang-dev) is required by the shader translator")
endif()
target_link_libraries(korvan_core PUBLIC PkgConfig::GLSLANG)
# glslang is built without RTTI, so UBSan's vptr check (which needs the typeinfo of
# glslang's classes) cannot run in the one file that uses them.
if(KO_SANITIZE OR KO_FUZZ)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/ko_shader_translator.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
endif()
# The Ogg Vorbis decoder shifts negative values left (its end-of-packet mark, -1, while
# assembling words), which C++17 leaves undefined and every compiler here does as two's
# complement arithmetic; the shift check is left out of that one file.
if(KO_SANITIZE OR KO_FUZZ)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/ko_audio_vorbis.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=shift)
endif()
# The pack command rasterises glyphs with FreeType.
if(NOT FREETYPE_FOUND)
  message(FATAL_ERROR "FreeType (Debian package libfreetype-dev) is required by the pack command")
endif()
target_link_libraries(korvan_core PUBLIC Freetype::Freetype)
# Image files are decoded by libpng and libjpeg-turbo (stb only for the simple forms).
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
target_link_libraries(korvan_core PUBLIC PNG::PNG JPEG::JPEG)
