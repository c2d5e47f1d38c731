# The iOS host's core in place of the test host: it provides the host contract, over
# the recording fakes of both seams and the recording GL stand-in.
set_property(TARGET ${exe} PROPERTY LINK_LIBRARIES korvan_ios korvan_embedded korvan_core GTest::gtest GTest::gtest_main)
target_sources(${exe} PRIVATE ${dir}/ios_fake.cpp ${dir}/ios_fixture.cpp ${dir}/../gl/gl_fake.cpp)
target_include_directories(${exe} PRIVATE ${dir} ${dir}/../gl)
target_compile_definitions(${exe} PRIVATE KO_TESTLIB_PATH="${CMAKE_SOURCE_DIR}/tests/support/testlib.lua")

# ko_ios_sim DIR EVENT...: the core on a real engine, DIR as the bundle.
add_executable(ko_ios_sim ${dir}/sim_main.cpp ${dir}/ios_fake.cpp ${dir}/../gl/gl_fake.cpp)
target_link_libraries(ko_ios_sim PRIVATE korvan_ios korvan_embedded korvan_core)
target_include_directories(ko_ios_sim PRIVATE ${dir} ${dir}/../gl)
add_dependencies(${exe} ko_ios_sim)
target_compile_definitions(${exe} PRIVATE KO_IOS_SIM="$<TARGET_FILE:ko_ios_sim>")
