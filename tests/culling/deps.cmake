# The traversal runs on the graphics layer over the recording GL fake.
target_sources(${exe} PRIVATE ${dir}/../scene/gl_recorder.cpp ${dir}/../gl/gl_fake.cpp)
target_include_directories(${exe} PRIVATE ${dir}/../gl ${dir}/../scene ${dir}/../transforms)
