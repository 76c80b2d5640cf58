# The download tests run a Qt event loop (download_test_main.cpp) and serve
# their fixtures over Qt Network.
target_link_libraries(${_exe} PRIVATE Qt6::Network)
