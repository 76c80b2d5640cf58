tarvik_gui_test_program(${_exe})
# The terrain, CHM and tree detection tools are checked against the console
# program's products.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
