tarvik_gui_test_program(${_exe})
# The Clip dialog and its workflow node are tried with the tool runner.
target_link_libraries(${_exe} PRIVATE tarvik_flow_run)
