# The -lang test runs the real program.
add_dependencies(${exe} korvan)
target_compile_definitions(${exe} PRIVATE KO_PROGRAM="$<TARGET_FILE:korvan>")
