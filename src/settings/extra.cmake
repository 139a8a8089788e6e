# The settings page (":/settings/SettingsPage.html") and its pictures, which join the program's
# bundle (":/bundle/settings_icon.png"; see desktop/Bundle).
qt_add_resources(${target} murvale_settings_page PREFIX /settings
  BASE ${PROJECT_SOURCE_DIR}/resources/settings
  FILES ${PROJECT_SOURCE_DIR}/resources/settings/SettingsPage.html)
qt_add_resources(${target} murvale_settings_images PREFIX /bundle
  BASE ${PROJECT_SOURCE_DIR}/resources/settings
  FILES ${PROJECT_SOURCE_DIR}/resources/settings/settings_icon.png
    ${PROJECT_SOURCE_DIR}/resources/settings/feat-1.jpg
    ${PROJECT_SOURCE_DIR}/resources/settings/feat-2.jpg
    ${PROJECT_SOURCE_DIR}/resources/settings/feat-3.jpg
    ${PROJECT_SOURCE_DIR}/resources/settings/feat-4.jpg
    ${PROJECT_SOURCE_DIR}/resources/settings/feat-5.jpg)
