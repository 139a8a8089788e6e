# Suites on a private bus with the real helper or fake players (see tests/CMakeLists.txt).
set(system_suites AdapterIntegrationTest MprisFollowerTest RunningAppsWatcherTest)

# The integration test runs the real adapter from the build tree; the helper's own tests drive its
# follower in process.
if(TARGET murvale-nowplaying)
  add_dependencies(${target} murvale-nowplaying)
  target_link_libraries(${target} PRIVATE murvale_nowplaying_helper)
endif()
target_link_libraries(${target} PRIVATE Qt6::DBus)
