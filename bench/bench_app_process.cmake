# It starts the real program the ways the app's system tests do, with their own drivers.
target_sources(${name} PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/support/app/ProgramUnderTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/app/BusyRuns.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/app/HistoryRuns.cpp)
target_link_libraries(${name} PRIVATE murvale_testsupport)
add_dependencies(${name} Murvale fast-players)
target_compile_definitions(${name} PRIVATE
  MURVALE_PROGRAM="$<TARGET_FILE:Murvale>"
  MURVALE_FAST_PLAYERS="$<TARGET_FILE:fast-players>")
