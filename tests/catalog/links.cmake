# The whole-cloud comparison runs the normalize tool's rewrite in this process.
target_link_libraries(${_exe} PRIVATE tarvik_cli)
