# The Windows pieces, cross-built with mingw-w64 into their own tree and run under
# wine: the build (which also makes the tree's wine prefix) is a fixture of the runs.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KO_WINDOWS_CROSS_DIR ${CMAKE_BINARY_DIR}/windows-cross)
set(KO_WINE_RUN ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run.py)

add_test(NAME windows.cross_build COMMAND ${KO_WINE_RUN} build ${CMAKE_SOURCE_DIR} ${KO_WINDOWS_CROSS_DIR})
set_tests_properties(windows.cross_build PROPERTIES FIXTURES_SETUP windows_cross LABELS windows TIMEOUT 600)

foreach(what tests probe)
  add_test(NAME windows.wine_${what} COMMAND ${KO_WINE_RUN} ${what} ${KO_WINDOWS_CROSS_DIR})
  set_tests_properties(windows.wine_${what} PROPERTIES FIXTURES_REQUIRED windows_cross LABELS windows TIMEOUT 300)
endforeach()
