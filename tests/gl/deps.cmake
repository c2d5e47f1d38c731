# The graphics tests: a recording fake of the GL entry points, a real context on
# Mesa's software renderer under SDL's offscreen driver (no X server), and the
# replay of the call log, which is compiled with the system compiler.
target_sources(${exe} PRIVATE ${dir}/gl_fake.cpp ${dir}/gl_support.cpp)
list(JOIN SDL2_CFLAGS " " ko_sdl2_cflags)
list(JOIN SDL2_LDFLAGS " " ko_sdl2_ldflags)
target_compile_definitions(${exe} PRIVATE
  KO_REPLAY_CXX="${CMAKE_CXX_COMPILER}"
  KO_REPLAY_SDL2_CFLAGS="${ko_sdl2_cflags}"
  KO_REPLAY_SDL2_LIBS="${ko_sdl2_ldflags}")
# The test is added after this file is read, so its environment is set at the end
# of the directory.
cmake_language(DEFER CALL set_tests_properties cpp.gl PROPERTIES ENVIRONMENT "SDL_VIDEODRIVER=offscreen")
# GCC 12's libstdc++ std::regex trips a known false -Wmaybe-uninitialized under the
# sanitizer flags; these three files use std::regex.
set_source_files_properties(${dir}/fake_gl_test.cpp ${dir}/gllog_test.cpp ${dir}/real_gl_test.cpp
  TARGET_DIRECTORY ${exe} PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
