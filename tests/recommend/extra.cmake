# The history's kill test (see tests/CMakeLists.txt).
set(system_suites HistoryCrashTest)
