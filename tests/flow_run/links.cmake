tarvik_gui_test_program(${_exe})
# The runs' products are checked against the console program's.
target_link_libraries(${_exe} PRIVATE tarvik_cli tarvik_project)
