# Until the graphics layer lands, the traversal is checked against a recording stand-in.
target_sources(${exe} PRIVATE ${dir}/gl_recorder.cpp)
