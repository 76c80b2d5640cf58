tarvik_gui_test_program(${_exe})
# The terrain, CHM and tree detection tools are checked against the console
# program's products.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
# The ground filtering test loads real tiles the way the desktop's open and
# import commands do.
target_link_libraries(${_exe} PRIVATE tarvik_project)
