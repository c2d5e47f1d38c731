# The pack tests run the real program and check glyphs against FreeType's own bitmaps.
add_dependencies(${exe} korvan)
target_compile_definitions(${exe} PRIVATE KO_PROGRAM="$<TARGET_FILE:korvan>")
target_link_libraries(${exe} PRIVATE Freetype::Freetype)
