# The tool tests write and read LAS/LAZ files and use the ground engine.
target_link_libraries(${_exe} PRIVATE tarvik_pointcloud tarvik_terrain)
# CHM plug-in libraries for the loader tests: one source, four export sets.
# The test program exports its symbols so that a plug-in binds to the
# program's Registry::add, as it does in TarvikCLI.
set_target_properties(${_exe} PROPERTIES ENABLE_EXPORTS ON)
foreach(_variant good wrong_abi no_abi no_export)
  set(_plugin tarvik_test_chm_plugin_${_variant})
  add_library(${_plugin} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/cli/plugin_src/test_chm_plugin.cc)
  target_include_directories(${_plugin} PRIVATE ${PROJECT_SOURCE_DIR})
  tarvik_apply_flags(${_plugin})
  add_dependencies(${_exe} ${_plugin})
  string(TOUPPER ${_variant} _upper)
  target_compile_definitions(${_exe} PRIVATE TARVIK_TEST_CHM_PLUGIN_${_upper}="$<TARGET_FILE:${_plugin}>")
endforeach()
target_compile_definitions(tarvik_test_chm_plugin_good PRIVATE TEST_PLUGIN_REGISTER TEST_PLUGIN_ABI=1)
target_compile_definitions(tarvik_test_chm_plugin_wrong_abi PRIVATE TEST_PLUGIN_REGISTER TEST_PLUGIN_ABI=99
  TEST_PLUGIN_EXTRA_ID="wrong-abi-ran")
target_compile_definitions(tarvik_test_chm_plugin_no_abi PRIVATE TEST_PLUGIN_REGISTER
  TEST_PLUGIN_EXTRA_ID="no-abi-ran")
target_compile_definitions(tarvik_test_chm_plugin_no_export PRIVATE TEST_PLUGIN_ABI=1)
target_link_libraries(${_exe} PRIVATE tarvik_imagery)
