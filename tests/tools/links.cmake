tarvik_gui_test_program(${_exe})
# The CHM tool is checked against the console program's CHM.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
