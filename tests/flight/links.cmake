# The real-data test makes its DTM with the console tool.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
