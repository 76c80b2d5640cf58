# The start-up tests make the program's own application object in their main
# (desktop_test_main.cpp) and share the modal-box answerer of the GUI tests.
# The tests of the built-in checks (tests/selfcheck/) run in this program too:
# they run the checks through the program's start options and application
# object, so a program of their own would link the same libraries once more.
file(GLOB_RECURSE _selfcheck_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/selfcheck/*.cpp")
target_sources(${_exe} PRIVATE ${_selfcheck_tests})
target_link_libraries(${_exe} PRIVATE tarvik_gui_test_support)
# Some tests run the built programs themselves.
target_compile_definitions(${_exe} PRIVATE TARVIK_GUI_PATH="$<TARGET_FILE:Tarvik>"
  TARVIK_CLI_PATH="$<TARGET_FILE:TarvikCLI>")
add_dependencies(${_exe} Tarvik TarvikCLI)
target_link_libraries(${_exe} PRIVATE tarvik_pointcloud)
target_compile_definitions(${_exe} PRIVATE TARVIK_TEST_ARTEFACTS_DIR="${CMAKE_CURRENT_BINARY_DIR}/artefacts")
# A workflow file as the program ships it, for the checks that load one.
target_compile_definitions(${_exe} PRIVATE
  TARVIK_DEFAULT_WORKFLOW="${PROJECT_SOURCE_DIR}/assets/tarvikflow/default_template.tfw")
target_sources(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/download/ept_fixture.cpp)
# The products check renders the report, whose renderer looks for the
# template beside the running program: copy it there after linking, so this
# program does not rely on another one having been built.
add_custom_command(TARGET ${_exe} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${_exe}>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/assets/report_template.html
          $<TARGET_FILE_DIR:${_exe}>/assets/report_template.html
  VERBATIM)
