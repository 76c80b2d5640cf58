# Shared build rules of the Tarvik libraries and programs.

# Engines need strict IEEE double arithmetic (robust predicates, reproducible rasters):
# no fused multiply-add contraction and never -ffast-math.
set(TARVIK_STRICT_FP_FLAGS -ffp-contract=off -fno-fast-math)
set(TARVIK_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
# GoogleTest's EXPECT macros inside an unbraced if trip -Wdangling-else.
set(TARVIK_TEST_WARNING_FLAGS -Wno-dangling-else)
# The test programs' own code drives the engines, which their libraries build
# at the release level; most of a test unit's compile goes to generating its
# long test bodies, and -Og does that in about 70 % of the time -O1 takes (and
# half of -O2's) while keeping the arithmetic the same (no contraction, no fast
# math either way).
set(TARVIK_TEST_OPTIMIZE_FLAGS -Og CACHE STRING "Optimisation flags of the test programs (after the build type's)")

# The windows, panels and dialogs of the desktop program spend their time in
# Qt, which is optimised on its own; -Og compiles them in about 60 % of the
# time -O2 takes (70 % of -O1's). The engines, views and tools they call stay
# at the release level.
set(TARVIK_WIDGET_OPTIMIZE_FLAGS -Og CACHE STRING "Optimisation flags of the widget libraries (after the build type's)")
set(TARVIK_WIDGET_TARGETS tarvik_app tarvik_window tarvik_project tarvik_download_ui tarvik_editor tarvik_catalog_ui
  tarvik_modelling_ui tarvik_assistant tarvik_properties tarvik_plugins_ui tarvik_desktop)

function(tarvik_widget_flags)
  foreach(_t ${TARVIK_WIDGET_TARGETS})
    if(TARGET ${_t})
      target_compile_options(${_t} PRIVATE ${TARVIK_WIDGET_OPTIMIZE_FLAGS})
    endif()
  endforeach()
endfunction()

function(tarvik_apply_flags target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${TARVIK_STRICT_FP_FLAGS} ${TARVIK_WARNING_FLAGS})
endfunction()

# tarvik_add_library(<target> <folder> LINKS <deps...>)
# Builds every .cpp below <folder>. A folder with no sources yet becomes an
# interface target so that the layering already holds.
function(tarvik_add_library target folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c")
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
    tarvik_apply_flags(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# Precompiled headers: the standard, Qt and GoogleTest headers most files of a
# target include are parsed once per target instead of once per file (they
# take several seconds of every file's compile). Each target gets the set its
# own links reach; a file still includes what it uses, so the build stays
# correct without them (-DTARVIK_PRECOMPILED_HEADERS=OFF).
option(TARVIK_PRECOMPILED_HEADERS "Precompile the headers every file of a target shares" ON)
set(TARVIK_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
  <functional> <limits> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <vector>)
set(TARVIK_PCH_QT_CORE
  <QByteArray> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QObject>
  <QRegularExpression> <QSettings> <QString> <QStringList> <QTimer>)
set(TARVIK_PCH_QT_WIDGETS
  <QApplication> <QCheckBox> <QComboBox> <QDialog> <QDialogButtonBox> <QDoubleSpinBox> <QFormLayout> <QHBoxLayout>
  <QLabel> <QLineEdit> <QMainWindow> <QMessageBox> <QPushButton> <QSpinBox> <QVBoxLayout> <QWidget>)

# Every target `target` links, directly or through the targets it links
# (names of imported targets of a subfolder included).
function(_tarvik_linked_targets target out)
  set(_seen "")
  set(_queue ${target})
  while(_queue)
    list(POP_FRONT _queue _t)
    if(_t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(NOT TARGET ${_t})
      continue()
    endif()
    get_target_property(_aliased ${_t} ALIASED_TARGET)
    if(_aliased)
      list(APPEND _queue ${_aliased})
    endif()
    get_target_property(_type ${_t} TYPE)
    set(_links "")
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_direct ${_t} LINK_LIBRARIES)
      if(_direct)
        list(APPEND _links ${_direct})
      endif()
    endif()
    get_target_property(_interface ${_t} INTERFACE_LINK_LIBRARIES)
    if(_interface)
      list(APPEND _links ${_interface})
    endif()
    foreach(_l ${_links})
      # $<LINK_ONLY:x> and similar wrappers name x.
      # Imported targets of a subfolder (GoogleTest's) are not visible here:
      # the name is compared first.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _l "${_l}")
      list(APPEND _queue ${_l})
    endforeach()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# Gives every library and program defined in `dir` and below its
# precompiled headers; called once all targets are defined.
function(tarvik_precompile_headers dir)
  if(NOT TARVIK_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    tarvik_precompile_headers(${_sub})
  endforeach()
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_sources ${_t} SOURCES)
    list(FILTER _sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH _sources _count)
    # A header parsed once anyway is not worth precompiling.
    if(_count LESS 3)
      continue()
    endif()
    set(_headers ${TARVIK_PCH_STD})
    _tarvik_linked_targets(${_t} _linked)
    if(Qt6::Core IN_LIST _linked)
      list(APPEND _headers ${TARVIK_PCH_QT_CORE})
    endif()
    if(Qt6::Widgets IN_LIST _linked)
      list(APPEND _headers ${TARVIK_PCH_QT_WIDGETS})
    endif()
    if(GTest::gtest IN_LIST _linked)
      list(APPEND _headers <gtest/gtest.h>)
    endif()
    # Targets compiled alike share the first one's precompiled header: one
    # build of it instead of one per target. GCC takes a precompiled header
    # only with the very macros it was made with, so alike means the same
    # Qt and GoogleTest modules (their macros), the same own definitions and
    # options and the same kind of target (position-independent library or
    # program): GCC 12 crashes compiling at -O2 with a header made at -O1.
    set(_modules ${_linked})
    list(FILTER _modules INCLUDE REGEX "^(Qt6|GTest)::")
    list(SORT _modules)
    get_target_property(_definitions ${_t} COMPILE_DEFINITIONS)
    get_target_property(_options ${_t} COMPILE_OPTIONS)
    string(MD5 _key "${_headers};${_modules};${_definitions};${_options};${_type}")
    get_property(_donor GLOBAL PROPERTY TARVIK_PCH_DONOR_${_key})
    if(_donor)
      target_precompile_headers(${_t} REUSE_FROM ${_donor})
    else()
      set_property(GLOBAL PROPERTY TARVIK_PCH_DONOR_${_key} ${_t})
      list(TRANSFORM _headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
      list(TRANSFORM _headers APPEND ">")
      target_precompile_headers(${_t} PRIVATE ${_headers})
    endif()
  endforeach()
endfunction()

# Unity builds: the files of a target that cmake/unity-groups.cmake lists
# together are compiled as one unit (the headers and templates they share are
# compiled once instead of once per file, which roughly halves the build).
# scripts/unity-groups.py writes that list from an ordinary build; a file not
# listed compiles on its own. -DTARVIK_UNITY_BUILD=OFF compiles every file on
# its own (needed to regenerate the list).
option(TARVIK_UNITY_BUILD "Compile the grouped files of a target as one unit" ON)

# tarvik_unity_group(<target> <group> <files relative to the source root...>)
function(tarvik_unity_group target group)
  if(NOT TARGET ${target})
    return()
  endif()
  set(_files "")
  foreach(_f ${ARGN})
    if(EXISTS "${PROJECT_SOURCE_DIR}/${_f}")
      list(APPEND _files "${PROJECT_SOURCE_DIR}/${_f}")
    endif()
  endforeach()
  list(LENGTH _files _count)
  if(_count LESS 2)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  set(_in_target "")
  foreach(_f ${_files})
    foreach(_s ${_sources})
      get_filename_component(_abs "${_s}" ABSOLUTE BASE_DIR "${_source_dir}")
      if(_abs STREQUAL _f)
        list(APPEND _in_target "${_s}")
        break()
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${_in_target} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
endfunction()

function(tarvik_unity_build)
  if(TARVIK_UNITY_BUILD AND EXISTS "${PROJECT_SOURCE_DIR}/cmake/unity-groups.cmake")
    include("${PROJECT_SOURCE_DIR}/cmake/unity-groups.cmake")
  endif()
endfunction()
