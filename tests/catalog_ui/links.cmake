tarvik_gui_test_program(${_exe})
# The panel is tried on a streamed collection opened by the project area.
target_link_libraries(${_exe} PRIVATE tarvik_project)
