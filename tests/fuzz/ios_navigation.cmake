# The navigation decision lives in the iOS host core, which brings its own host
# contract in place of the test host; the recording fakes supply the hook and the
# graphics layer's globals it refers to.
set_property(TARGET ${exe} PROPERTY LINK_LIBRARIES korvan_ios korvan_embedded korvan_core)
target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/ios/ios_fake.cpp)
target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/ios)
