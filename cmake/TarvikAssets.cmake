# The compiled-in resource tree ":/tarvik/" of the desktop program, attached to
# tarvik_app. Included from the top directory so that the generated files and
# the library that embeds them live in one directory scope.
set(_assets_dir ${CMAKE_SOURCE_DIR}/assets)
qt_add_resources(tarvik_app "tarvik_assets"
  PREFIX "/tarvik"
  BASE ${_assets_dir}
  FILES ${_assets_dir}/report_template.html)
