# The integration test runs the real adapter from the build tree.
if(TARGET murvale-nowplaying)
  add_dependencies(${target} murvale-nowplaying)
endif()
target_link_libraries(${target} PRIVATE Qt6::DBus)
