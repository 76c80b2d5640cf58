# The compiled-in resource tree ":/tarvik/" of the desktop program, attached to
# tarvik_app. The images are drawn at build time by a small program from
# shapes, so the repository holds no binary artwork. Included from the top
# directory so that the generated files and the library that embeds them live
# in one directory scope.
set(TARVIK_ICON_NAMES
  tile snapshot profile split map2d catalog mic products add_data undo new zoom_in road
  save_as toolbar_overflow slope pan report close import export open crown zoom_out console
  tarvikflow tarvikai output walk area tree save toolbox hillshade scissors run chm cancel_clip
  view3d pointcloud raster checkmark stop vector speak clear select aspect dtm normalize settings
  ground measure layers mute apply_clip height flight full_extent polygon metrics rectangle)
set(_artwork_images
  tarvik_app_icon.png home_open_project.png home_tree_icon.png home_main_logo.png
  home_new_project.png home_background.png home_calendar_icon.png home_app_logo.png
  sky_background.png sky_background_sunset.png tarvik_ai_thinking.gif)

add_executable(tarvik_draw_artwork ${CMAKE_SOURCE_DIR}/assets/artwork/draw_artwork.cpp
  ${CMAKE_SOURCE_DIR}/assets/artwork/thinking_animation.cpp)
target_link_libraries(tarvik_draw_artwork PRIVATE Qt6::Gui)
tarvik_apply_flags(tarvik_draw_artwork)

set(_artwork_dir ${CMAKE_BINARY_DIR}/tarvik_artwork)
set(_artwork_files)
foreach(_name ${TARVIK_ICON_NAMES})
  list(APPEND _artwork_files ${_artwork_dir}/icons/${_name}.png)
endforeach()
foreach(_name ${_artwork_images})
  list(APPEND _artwork_files ${_artwork_dir}/${_name})
endforeach()
add_custom_command(
  OUTPUT ${_artwork_files}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
          $<TARGET_FILE:tarvik_draw_artwork> ${_artwork_dir} ${TARVIK_ICON_NAMES}
  DEPENDS tarvik_draw_artwork
  COMMENT "Drawing the built-in images"
  VERBATIM)

qt_add_resources(tarvik_app "tarvik_artwork"
  PREFIX "/tarvik"
  BASE ${_artwork_dir}
  FILES ${_artwork_files})
qt_add_resources(tarvik_app "tarvik_assets"
  PREFIX "/tarvik"
  BASE ${CMAKE_SOURCE_DIR}/assets
  FILES ${CMAKE_SOURCE_DIR}/assets/report_template.html)
