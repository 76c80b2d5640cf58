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
  tarvik_modelling_ui tarvik_assistant tarvik_properties tarvik_plugins_ui tarvik_selfcheck tarvik_desktop)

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

# Definitions and options a target compiles with, its own and those of every
# target it links: GCC takes a precompiled header only with the macros it was
# made with (see below).
function(_tarvik_compile_flags target linked out_definitions out_options)
  get_target_property(_definitions ${target} COMPILE_DEFINITIONS)
  get_target_property(_options ${target} COMPILE_OPTIONS)
  set(_all_definitions "")
  set(_linked_options "")
  if(_definitions)
    list(APPEND _all_definitions ${_definitions})
  endif()
  foreach(_l ${linked})
    if(_l STREQUAL target OR NOT TARGET ${_l})
      continue()
    endif()
    get_target_property(_d ${_l} INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(_o ${_l} INTERFACE_COMPILE_OPTIONS)
    if(_d)
      list(APPEND _all_definitions ${_d})
    endif()
    if(_o)
      list(APPEND _linked_options ${_o})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _all_definitions)
  list(SORT _all_definitions)
  # The target's own options in their order (a later -O wins), then the
  # options its links bring, each once.
  list(REMOVE_DUPLICATES _linked_options)
  list(SORT _linked_options)
  if(NOT _options)
    set(_options "")
  endif()
  set(${out_definitions} ${_all_definitions} PARENT_SCOPE)
  set(${out_options} ${_options} ${_linked_options} PARENT_SCOPE)
endfunction()

# Collects the libraries and programs defined in `dir` and below that get
# precompiled headers, with what decides which of them can share one.
function(_tarvik_pch_collect dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _tarvik_pch_collect(${_sub})
  endforeach()
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_sources ${_t} SOURCES)
    list(FILTER _sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH _sources _count)
    if(_count EQUAL 0)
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
    set(_gtest ${_linked})
    list(FILTER _gtest INCLUDE REGEX "^GTest::")
    list(SORT _gtest)
    _tarvik_compile_flags(${_t} "${_linked}" _definitions _options)
    # Macros no header of the set reads: the project's own (paths of the test
    # data, switches of one program), Boost's link switch and the Qt module
    # markers (QtCore, QtGui and QtWidgets read none of them). A header made
    # without such a macro serves a target that defines it; one made with it
    # serves only targets that define it alike, as GCC checks.
    # (A project macro set only under a condition counts as free as well.)
    set(_free_macro "^(TARVIK_[A-Za-z0-9_]*(=.*)?|BOOST_ALL_NO_LIB|QT_[A-Z0-9]+_LIB|\\$<.*:TARVIK_[A-Za-z0-9_]*>)$")
    set(_free ${_definitions})
    list(FILTER _free INCLUDE REGEX "${_free_macro}")
    set(_bound ${_definitions})
    list(FILTER _bound EXCLUDE REGEX "${_free_macro}")
    # The same kind of target (position-independent library or program) and
    # the same options: GCC 12 crashes compiling at -O2 with a header made at -O1.
    string(MD5 _key "${_headers};${_gtest};${_bound};${_options};${_type}")
    list(LENGTH _free _free_count)
    set_property(GLOBAL APPEND PROPERTY TARVIK_PCH_TARGETS ${_t})
    set_property(GLOBAL PROPERTY TARVIK_PCH_KEY_${_t} ${_key})
    set_property(GLOBAL PROPERTY TARVIK_PCH_FREE_${_t} "${_free}")
    set_property(GLOBAL PROPERTY TARVIK_PCH_FREE_COUNT_${_t} ${_free_count})
    set_property(GLOBAL PROPERTY TARVIK_PCH_HEADERS_${_t} "${_headers}")
    set_property(GLOBAL PROPERTY TARVIK_PCH_SOURCES_${_t} ${_count})
  endforeach()
endfunction()

# Gives every library and program defined in `dir` and below its
# precompiled headers; called once all targets are defined. Targets compiled
# alike share one build of the header: the one with the fewest free macros
# (see above) makes it, and every target whose macros include the maker's
# takes it. A header is made only for three files or more in all: one parsed
# once anyway is not worth precompiling, but a program of one file takes
# the header another target makes.
function(tarvik_precompile_headers dir)
  if(NOT TARVIK_PRECOMPILED_HEADERS)
    return()
  endif()
  set_property(GLOBAL PROPERTY TARVIK_PCH_TARGETS "")
  _tarvik_pch_collect(${dir})
  get_property(_targets GLOBAL PROPERTY TARVIK_PCH_TARGETS)
  # Makers first: fewest free macros first, in the order the targets were defined.
  set(_ordered "")
  foreach(_n RANGE 0 64)
    foreach(_t ${_targets})
      get_property(_c GLOBAL PROPERTY TARVIK_PCH_FREE_COUNT_${_t})
      if(_c EQUAL _n)
        list(APPEND _ordered ${_t})
      endif()
    endforeach()
  endforeach()
  foreach(_t ${_targets})
    if(NOT _t IN_LIST _ordered)
      list(APPEND _ordered ${_t})
    endif()
  endforeach()
  foreach(_t ${_ordered})
    get_property(_key GLOBAL PROPERTY TARVIK_PCH_KEY_${_t})
    get_property(_free GLOBAL PROPERTY TARVIK_PCH_FREE_${_t})
    get_property(_makers GLOBAL PROPERTY TARVIK_PCH_MAKERS_${_key})
    set(_donor "")
    foreach(_m ${_makers})
      get_property(_maker_free GLOBAL PROPERTY TARVIK_PCH_FREE_${_m})
      set(_fits TRUE)
      foreach(_d ${_maker_free})
        if(NOT _d IN_LIST _free)
          set(_fits FALSE)
          break()
        endif()
      endforeach()
      if(_fits)
        set(_donor ${_m})
        break()
      endif()
    endforeach()
    if(_donor)
      set_property(GLOBAL APPEND PROPERTY TARVIK_PCH_TAKERS_${_donor} ${_t})
    else()
      set_property(GLOBAL APPEND PROPERTY TARVIK_PCH_MAKERS_${_key} ${_t})
      set_property(GLOBAL APPEND PROPERTY TARVIK_PCH_ALL_MAKERS ${_t})
    endif()
  endforeach()
  get_property(_all_makers GLOBAL PROPERTY TARVIK_PCH_ALL_MAKERS)
  foreach(_m ${_all_makers})
    get_property(_takers GLOBAL PROPERTY TARVIK_PCH_TAKERS_${_m})
    set(_files 0)
    foreach(_t ${_m} ${_takers})
      get_property(_c GLOBAL PROPERTY TARVIK_PCH_SOURCES_${_t})
      math(EXPR _files "${_files} + ${_c}")
    endforeach()
    if(_files LESS 3)
      continue()
    endif()
    get_property(_headers GLOBAL PROPERTY TARVIK_PCH_HEADERS_${_m})
    list(TRANSFORM _headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM _headers APPEND ">")
    target_precompile_headers(${_m} PRIVATE ${_headers})
    foreach(_t ${_takers})
      target_precompile_headers(${_t} REUSE_FROM ${_m})
    endforeach()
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
