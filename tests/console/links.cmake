# Some console tests run the built program itself.
target_compile_definitions(${_exe} PRIVATE TARVIK_CLI_PATH="$<TARGET_FILE:TarvikCLI>")
add_dependencies(${_exe} TarvikCLI)
target_compile_definitions(${_exe} PRIVATE
  $<$<BOOL:$<TARGET_PROPERTY:TarvikCLI,TARVIK_GDAL_ON_FIRST_USE>>:TARVIK_CLI_GDAL_ON_FIRST_USE>)
# The program loads the CHM test plug-in built for the cli tests.
target_compile_definitions(${_exe} PRIVATE
  TARVIK_TEST_CHM_PLUGIN_GOOD="$<TARGET_FILE:tarvik_test_chm_plugin_good>")
add_dependencies(${_exe} tarvik_test_chm_plugin_good)
# A report is rendered from a run folder the program made; the renderer finds
# its template beside the running test program.
target_link_libraries(${_exe} PRIVATE tarvik_report)
add_custom_command(TARGET ${_exe} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${_exe}>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/assets/report_template.html
          $<TARGET_FILE_DIR:${_exe}>/assets/report_template.html
  VERBATIM)
# The catalog pipeline test compares the console program with the GUI
# program's in-process --tool entry.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
# The README tests read the README and run the scripts of the source tree.
target_compile_definitions(${_exe} PRIVATE TARVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
