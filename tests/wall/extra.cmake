# The wall under a real X server (see tests/CMakeLists.txt).
set(system_suites X11Session)

# The wall's tests write their frames under the build folder and run the real program under Xvfb.
target_compile_definitions(${target} PRIVATE
  WALL_TEST_OUTPUT="${CMAKE_CURRENT_BINARY_DIR}/output/wall"
  WALL_EXECUTABLE="$<TARGET_FILE:MurvaleWall>")
add_dependencies(${target} MurvaleWall)
