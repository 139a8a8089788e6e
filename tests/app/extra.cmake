# Suites that start the real program (see tests/CMakeLists.txt); the serial one floods it, and
# the machine with it.
set(system_suites ActivePingProcess HistoryProcess HostilePlayerProcess LocalFileProcess
  LateKeyringProcess LockedKeyringProcess ReopenProcess SessionProcess StartAndQuitProcess
  StoreEdgeProcess TrayItemProcess
  TrayPanelProcess TrayProcess CompilationMemoryTest.AKillDuringASaveNeverLeavesATornFile)
set(serial_suites BusyProcess)

# The re-open test starts the program itself, twice.
add_dependencies(${target} Murvale)
target_compile_definitions(${target} PRIVATE MURVALE_PROGRAM="$<TARGET_FILE:Murvale>")

# The crash test kills a process that keeps saving the compilation memory.
add_executable(compilation-writer ${dir}/compilation-writer/main.cpp)
target_link_libraries(compilation-writer PRIVATE murvale_app)
add_dependencies(${target} compilation-writer)
target_compile_definitions(${target} PRIVATE
  MURVALE_COMPILATION_WRITER="$<TARGET_FILE:compilation-writer>")

# The tray test looks at the tray item alone, with a rate title, in a real tray.
add_executable(tray-item ${dir}/tray-item/main.cpp)
target_link_libraries(tray-item PRIVATE murvale_app)
add_dependencies(${target} tray-item)
target_compile_definitions(${target} PRIVATE
  MURVALE_TRAY_ITEM="$<TARGET_FILE:tray-item>"
  MURVALE_TRAY_PICTURE="${CMAKE_SOURCE_DIR}/resources/bundle/menubar_mint.png")

# The busy-program tests put players on a bus that change tracks as fast as they can.
add_executable(fast-players ${dir}/fast-players/main.cpp)
target_link_libraries(fast-players PRIVATE Qt6::Core Qt6::DBus)
add_dependencies(${target} fast-players murvale-nowplaying)
target_compile_definitions(${target} PRIVATE MURVALE_FAST_PLAYERS="$<TARGET_FILE:fast-players>")

# The locked-keyring test serves a Secret Service whose unlock prompt is never answered.
add_executable(locked-keyring ${dir}/locked-keyring/main.cpp)
target_link_libraries(locked-keyring PRIVATE Qt6::Core Qt6::DBus)
add_dependencies(${target} locked-keyring)
target_compile_definitions(${target} PRIVATE MURVALE_LOCKED_KEYRING="$<TARGET_FILE:locked-keyring>")
