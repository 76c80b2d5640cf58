# The download tests run a Qt event loop (download_test_main.cpp) and serve
# their fixtures over Qt Network.
target_link_libraries(${_exe} PRIVATE Qt6::Network)
# The output of the EPT download is checked against the independent laz-perf
# decoder, as the point-cloud tests check our encoder.
target_sources(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/pointcloud/laz_perf_oracle.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/pointcloud/md5.cpp)
