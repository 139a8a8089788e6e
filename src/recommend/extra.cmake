# The recommendation library's built-in seed list, read as ":/pool.json".
qt_add_resources(${target} recommend_pool PREFIX / BASE ${CMAKE_SOURCE_DIR}/resources
  FILES ${CMAKE_SOURCE_DIR}/resources/pool.json)
