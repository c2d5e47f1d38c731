# The guide's runnable blocks run through the real program.
add_test(NAME docs.guide_snippets
         COMMAND python3 ${dir}/guide_snippets.py $<TARGET_FILE:korvan> ${CMAKE_SOURCE_DIR}/docs/guide.md)
set_tests_properties(docs.guide_snippets PROPERTIES LABELS docs TIMEOUT 600)
