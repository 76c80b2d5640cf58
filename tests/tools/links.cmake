tarvik_gui_test_program(${_exe})
# The terrain, CHM and tree detection tools are checked against the console
# program's products.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
# The ground filtering test loads real tiles the way the desktop's open and
# import commands do.
target_link_libraries(${_exe} PRIVATE tarvik_project)
# The tool dialogs are opened through the tool runner the window installs,
# and the DTM analysis and Contours tools are steps of the workflow run.
target_link_libraries(${_exe} PRIVATE tarvik_flow_run)
