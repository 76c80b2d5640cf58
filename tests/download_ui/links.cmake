tarvik_gui_test_program(${_exe})
# The basemap, place-search and dialog tests serve their answers over Qt
# Network; the end-to-end dialog test serves the EPT fixture of the download
# tests.
target_link_libraries(${_exe} PRIVATE Qt6::Network Qt6::Test)
target_sources(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/download/ept_fixture.cpp)
