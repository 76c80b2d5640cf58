tarvik_gui_test_program(${_exe})
# The panel is tried on a streamed collection opened by the project area.
target_link_libraries(${_exe} PRIVATE tarvik_project)
# A Catalog run's report needs the built-in template beside the running
# program: copy it there after linking, so this program does not rely on
# another one having been built.
add_custom_command(TARGET ${_exe} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${_exe}>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/assets/report_template.html
          $<TARGET_FILE_DIR:${_exe}>/assets/report_template.html
  VERBATIM)
