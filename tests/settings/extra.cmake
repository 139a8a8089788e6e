# Suites that run built programs, Chromium or rclone (see tests/CMakeLists.txt).
set(system_suites InstallLayout PageOpeningProcess SaverRegisterTool SettingsPageTest SwapScript
  WebDavTest)

# The registration tool and the install rules are tested as built.
add_dependencies(${target} murvale-saver-register Murvale)
if(TARGET MurvaleWall)
  add_dependencies(${target} MurvaleWall)
endif()
target_compile_definitions(${target} PRIVATE
  MURVALE_SAVER_REGISTER="$<TARGET_FILE:murvale-saver-register>"
  MURVALE_CMAKE="${CMAKE_COMMAND}"
  MURVALE_PROJECT_VERSION="${PROJECT_VERSION}")

# The settings page is driven in headless Chromium over the DevTools protocol.
find_package(Qt6 REQUIRED COMPONENTS WebSockets)
target_link_libraries(${target} PRIVATE Qt6::WebSockets)

# The program's texts are read from its sources.
target_compile_definitions(${target} PRIVATE MURVALE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
