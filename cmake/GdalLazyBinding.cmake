# Binds a program to GDAL on first use instead of at start-up. Loading GDAL and
# the hundred libraries it needs costs a few tenths of a second per process,
# which a console tool that reads no raster or vector should not pay.
#
# Every function GDAL exports gets a small hidden entry point in the program
# that jumps through a table; an empty entry loads GDAL (once per process),
# looks the function up and fills the entry. GDAL data symbols are not covered:
# a program that refers to one links GDAL at start-up again (the start-up
# bench shows it). x86-64 only; elsewhere the program links GDAL as usual.

function(tarvik_gdal_lazy_binding target)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  get_target_property(_gdal_library GDAL::GDAL IMPORTED_LOCATION)
  get_target_property(_configurations GDAL::GDAL IMPORTED_CONFIGURATIONS)
  foreach(_configuration IN LISTS _configurations)
    if(NOT _gdal_library)
      get_target_property(_gdal_library GDAL::GDAL IMPORTED_LOCATION_${_configuration})
    endif()
  endforeach()
  if(NOT _gdal_library AND GDAL_LIBRARY)
    set(_gdal_library "${GDAL_LIBRARY}")
  endif()
  if(NOT _gdal_library OR NOT CMAKE_NM OR NOT CMAKE_OBJDUMP)
    message(STATUS "GDAL binds at start-up: no library path, nm or objdump")
    return()
  endif()
  get_filename_component(_gdal_library "${_gdal_library}" REALPATH)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${_gdal_library}" OUTPUT_VARIABLE _headers RESULT_VARIABLE _status)
  string(REGEX MATCH "SONAME +([^\n ]+)" _match "${_headers}")
  set(_soname "${CMAKE_MATCH_1}")
  find_program(_awk NAMES awk gawk mawk)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_gdal_entry_points.cpp")
  set(_symbols "${CMAKE_CURRENT_BINARY_DIR}/${target}_gdal_symbols.txt")
  if(_awk)
    execute_process(COMMAND "${CMAKE_NM}" -D --defined-only "${_gdal_library}" OUTPUT_FILE "${_symbols}"
                    RESULT_VARIABLE _nm_status)
    execute_process(COMMAND "${_awk}" -v "library=${_gdal_library}" -v "soname=${_soname}"
                            -f "${PROJECT_SOURCE_DIR}/cmake/gdal_entry_points.awk" "${_symbols}"
                    OUTPUT_FILE "${_file}.new" RESULT_VARIABLE _awk_status)
  endif()
  if(NOT _awk OR NOT _status EQUAL 0 OR NOT _nm_status EQUAL 0 OR NOT _awk_status EQUAL 0 OR _soname STREQUAL "")
    message(STATUS "GDAL binds at start-up: could not list the functions of ${_gdal_library}")
    return()
  endif()
  file(COPY_FILE "${_file}.new" "${_file}" ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE "${_file}" "${PROJECT_SOURCE_DIR}/console/gdal_lazy_binding.cpp")
  target_compile_definitions(${target} PRIVATE TARVIK_GDAL_ON_FIRST_USE=1)
  set_target_properties(${target} PROPERTIES TARVIK_GDAL_ON_FIRST_USE ON)
  # Without a reference left, the linker drops GDAL from the program's needs.
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_gdal_library}")
endfunction()
