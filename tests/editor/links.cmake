# The canvas widgets need a QApplication: the shared GUI test main makes one.
tarvik_gui_test_program(${_exe})
# The editor opens on the default template shipped beside the program.
add_custom_command(TARGET ${_exe} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${_exe}>/assets/tarvikflow
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/assets/tarvikflow/default_template.tfw
          $<TARGET_FILE_DIR:${_exe}>/assets/tarvikflow/default_template.tfw
  VERBATIM)
