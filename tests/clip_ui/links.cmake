tarvik_gui_test_program(${_exe})
# The Clip dialog and its workflow node are in the workflow run's area.
target_link_libraries(${_exe} PRIVATE tarvik_flow_run)
