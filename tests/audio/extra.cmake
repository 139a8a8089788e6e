# Suites with processes of their own (see tests/CMakeLists.txt); the ones on a real PipeWire
# measure sound, which a starved audio thread drops, so they run alone.
set(system_suites LogProcessTest)
set(serial_suites CrashRestore ZarIzuzaPipeWireTest ZarIzuzaPlainSinkTest EqRoutingPipeWireTest
  EqRoutingGoneDeviceTest EqRoutingPulseTest)

# The crash test mutes in a process of its own, kills it, and starts the program after it.
add_executable(rate-mute-helper ${dir}/mutehelper/main.cpp)
target_link_libraries(rate-mute-helper PRIVATE murvale_audio)
add_dependencies(${target} rate-mute-helper Murvale)
target_compile_definitions(${target} PRIVATE
  MURVALE_MUTE_HELPER="$<TARGET_FILE:rate-mute-helper>"
  MURVALE_PROGRAM="$<TARGET_FILE:Murvale>")

# The chain test runs a chain in a process of its own and kills it.
add_executable(eq-chain-helper ${dir}/eqchain/main.cpp)
target_link_libraries(eq-chain-helper PRIVATE murvale_audio)
add_dependencies(${target} eq-chain-helper)
target_compile_definitions(${target} PRIVATE
  MURVALE_EQ_CHAIN_HELPER="$<TARGET_FILE:eq-chain-helper>")
