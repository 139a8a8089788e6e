# Suites that kill processes (see tests/CMakeLists.txt).
set(system_suites JsonFileTest.AKillDuringAWriteLeavesAWholeFile)

# The crash test kills a process that rewrites a store file.
add_executable(jsonfile-rewriter ${dir}/rewriter/main.cpp)
target_link_libraries(jsonfile-rewriter PRIVATE murvale_base)
add_dependencies(${target} jsonfile-rewriter)
target_compile_definitions(${target} PRIVATE
  MURVALE_JSONFILE_REWRITER="$<TARGET_FILE:jsonfile-rewriter>")
