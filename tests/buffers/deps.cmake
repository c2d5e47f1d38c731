# The flush to GPU mirrors runs on the graphics layer over the recording GL fake.
target_sources(${exe} PRIVATE ${dir}/../gl/gl_fake.cpp)
target_include_directories(${exe} PRIVATE ${dir}/../gl)
