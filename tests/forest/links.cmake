# The set tests read the transcribed "default" table that sits beside them.
target_compile_definitions(${_exe} PRIVATE TARVIK_FOREST_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
