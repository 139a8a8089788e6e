# The program's pictures, as its bundle (":/bundle/<name>.png"; see desktop/Bundle).
file(GLOB bundle_images CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/bundle/*.png)
qt_add_resources(${target} murvale_bundle PREFIX /bundle BASE ${PROJECT_SOURCE_DIR}/resources/bundle
  FILES ${bundle_images})
