tarvik_gui_test_program(${_exe})
# The corridor cases stream the shared tiles like the window's display.
target_link_libraries(${_exe} PRIVATE tarvik_catalog tarvik_project)
# Frame grabs of the 3D view need a display: the program runs under Xvfb with
# Mesa's software renderer. Without xvfb-run it runs offscreen and those cases skip.
find_program(TARVIK_XVFB_RUN xvfb-run)
if(TARVIK_XVFB_RUN)
  set(TARVIK_TEST_LAUNCHER ${TARVIK_XVFB_RUN} -a -s "-screen 0 1920x1080x24 +extension GLX"
      ${CMAKE_COMMAND} -E env LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb)
endif()
