# The Android host, built in a tree of its own (KO_ANDROID_HOST, Lua 5.1, no SDL) and
# tested there under the JVM: the build is a fixture of the run.
set(KO_ANDROID_TREE ${CMAKE_BINARY_DIR}/android-host)
set(KO_ANDROID_RUN ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/android/android_run.py)
add_test(NAME android.host_build COMMAND ${KO_ANDROID_RUN} build ${CMAKE_SOURCE_DIR} ${KO_ANDROID_TREE})
set_tests_properties(android.host_build PROPERTIES FIXTURES_SETUP android_host LABELS android TIMEOUT 900)
add_test(NAME android.host_tests COMMAND ${KO_ANDROID_RUN} tests ${KO_ANDROID_TREE})
set_tests_properties(android.host_tests PROPERTIES FIXTURES_REQUIRED android_host LABELS android TIMEOUT 600)
