tarvik_gui_test_program(${_exe})
# The runs' products are checked against the console program's.
target_link_libraries(${_exe} PRIVATE tarvik_cli tarvik_project)
# The processing report of a run needs the built-in template beside the
# running program: copy it there after linking, so this program does not rely
# on another one having been built.
add_custom_command(TARGET ${_exe} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${_exe}>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/assets/report_template.html
          $<TARGET_FILE_DIR:${_exe}>/assets/report_template.html
  VERBATIM)
