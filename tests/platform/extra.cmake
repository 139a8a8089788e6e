# Suites on a real PipeWire or that kill processes (see tests/CMakeLists.txt).
set(system_suites PipeWireHalTest JsonFileTest.AKillDuringAWriteLeavesAWholeFile)

# The crash test kills a process that rewrites a store file.
add_executable(jsonfile-rewriter ${dir}/rewriter/main.cpp)
target_link_libraries(jsonfile-rewriter PRIVATE murvale_platform)
add_dependencies(${target} jsonfile-rewriter)
target_compile_definitions(${target} PRIVATE
  MURVALE_JSONFILE_REWRITER="$<TARGET_FILE:jsonfile-rewriter>")
