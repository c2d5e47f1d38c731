# The Windows build as far as it goes here: the entry point, the conversions, the
# dialog and the file helpers, with two programs that exercise them under wine.
# The engine itself (korvan.exe, korvanw.exe) needs Windows builds of SDL2, Lua,
# zlib and FreeType, which this tree does not have.
add_compile_options(-Wall -Wno-unused-parameter -Wno-unused-function)
# Static, so that wine needs none of the compiler's runtime DLLs.
add_link_options(-static)

add_library(ko_windows_pieces STATIC
  ${CMAKE_SOURCE_DIR}/src/ko_command_line.cpp
  ${CMAKE_SOURCE_DIR}/src/ko_backend_windows.cpp
  ${CMAKE_SOURCE_DIR}/src/ko_util.cpp
  ${CMAKE_SOURCE_DIR}/src/ko_util_windows.cpp)
target_include_directories(ko_windows_pieces PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ko_windows_pieces PUBLIC comdlg32)

# A windowed program entered through WinMain; its ko_desktop_main writes its
# arguments to a file and checks them back.
add_executable(ko_win_probe WIN32
  ${CMAKE_SOURCE_DIR}/src/ko_winmain_windows.cpp
  ${CMAKE_SOURCE_DIR}/tests/windows/win32/ko_win_probe.cpp)
target_link_libraries(ko_win_probe PRIVATE ko_windows_pieces)

add_executable(ko_win_tests ${CMAKE_SOURCE_DIR}/tests/windows/win32/ko_win_tests.cpp)
target_link_libraries(ko_win_tests PRIVATE ko_windows_pieces shell32)
