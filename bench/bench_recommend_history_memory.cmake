# The history it writes is the tests' own.
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
