tarvik_gui_test_program(${_exe})
# The basemap and place-search tests serve their answers over Qt Network.
target_link_libraries(${_exe} PRIVATE Qt6::Network Qt6::Test)
