# These programs run the real desktop host (SDL2, a GL context on Mesa), so they link
# src/ko_backend_sdl.cpp in place of the test host.
set_property(TARGET ${exe} PROPERTY LINK_LIBRARIES korvan_embedded korvan_core GTest::gtest GTest::gtest_main)
target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src/ko_backend_sdl.cpp ${CMAKE_SOURCE_DIR}/tests/host/host_fixture.cpp)
target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
add_dependencies(${exe} korvan)
target_compile_definitions(${exe} PRIVATE KO_PROGRAM="$<TARGET_FILE:korvan>")
# No display is needed: the offscreen driver gives a GL context.
# The generic test is added after this file is read: its environment is set at the
# end of the directory, with the area's name put in now.
cmake_language(EVAL CODE "cmake_language(DEFER CALL set_tests_properties cpp.${area} PROPERTIES ENVIRONMENT \"SDL_VIDEODRIVER=offscreen;SDL_AUDIODRIVER=dummy;GTEST_FILTER=-Focus*\")")
