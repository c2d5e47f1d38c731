# libkorvan.so for the Android activity: the core and the Android host, GLES 2 with
# no shader translation, against the JDK's jni.h and the NDK asset-manager headers
# (Debian's copy; on glibc they need the 64-bit file-offset declarations).
find_path(KO_JNI_INCLUDE_DIR jni.h PATHS /usr/lib/jvm/default-java/include REQUIRED)
find_path(KO_ANDROID_INCLUDE_DIR android/asset_manager_jni.h PATHS /usr/include/android REQUIRED)
find_library(KO_GLESV2_LIBRARY GLESv2 REQUIRED)
find_library(KO_EGL_LIBRARY EGL REQUIRED)
# The pack command, compiled into every build, rasterises glyphs with FreeType.
find_package(Freetype REQUIRED)

set(KO_ANDROID_SOURCES ${KO_CORE_SOURCES})
list(FILTER KO_ANDROID_SOURCES EXCLUDE REGEX "_sdl\\.cpp$")  # the desktop host's
list(REMOVE_ITEM KO_ANDROID_SOURCES ${CMAKE_SOURCE_DIR}/src/ko_shader_translator.cpp)

add_library(korvan SHARED ${KO_ANDROID_SOURCES} ${KO_EMBEDDED_CPP} ${CMAKE_SOURCE_DIR}/src/ko_backend_android.cpp)
target_include_directories(korvan PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(korvan PRIVATE /usr/include/stb ${KO_JNI_INCLUDE_DIR} ${KO_JNI_INCLUDE_DIR}/linux
                                          ${KO_ANDROID_INCLUDE_DIR})
target_compile_definitions(korvan PUBLIC ${KO_LUA_DEFS}
  PRIVATE KO_VERSION_TEXT="${KO_VERSION}" KO_GLES=1 KO_ANDROID_HOST=1 _LARGEFILE64_SOURCE=1)
if(KO_SYSTEM_ALLOCATOR)
  target_compile_definitions(korvan PUBLIC KO_SYSTEM_ALLOCATOR=1)
endif()
# Every symbol resolved at link time, as the device's loader would demand.
target_link_options(korvan PRIVATE -Wl,--no-undefined)
# "android" is the system's libandroid.so on a device; here the tests' stand-in.
# Images are decoded by libpng and libjpeg-turbo, as on the desktop.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
target_link_libraries(korvan PUBLIC PkgConfig::LUA PRIVATE ZLIB::ZLIB PNG::PNG JPEG::JPEG Threads::Threads ${CMAKE_DL_LIBS}
                      ${KO_GLESV2_LIBRARY} ${KO_EGL_LIBRARY} Freetype::Freetype android)

if(KO_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/android)
endif()
