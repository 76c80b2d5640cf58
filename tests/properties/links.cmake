tarvik_gui_test_program(${_exe})
target_link_libraries(${_exe} PRIVATE GDAL::GDAL)
