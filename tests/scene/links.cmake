# The real-data layer tests make their DTM, CHM and crowns with the console tools.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
