# Engine tests over the recording GL fake (and a real context where a test asks).
target_sources(${exe} PRIVATE ${dir}/../gl/gl_fake.cpp ${dir}/../gl/gl_support.cpp)
target_include_directories(${exe} PRIVATE ${dir}/../gl ${dir}/../support)
cmake_language(DEFER CALL set_tests_properties cpp.program PROPERTIES ENVIRONMENT "SDL_VIDEODRIVER=offscreen")
