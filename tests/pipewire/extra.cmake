# Suites on a real PipeWire (see tests/CMakeLists.txt).
set(system_suites PipeWireHalTest)
