# Suites that start an X server (see tests/CMakeLists.txt).
set(system_suites FileDialogOnX)

# The file dialog is looked at in a program of its own on a real X server.
add_executable(file-dialog ${dir}/file-dialog/main.cpp)
target_link_libraries(file-dialog PRIVATE murvale_audiocheck)
add_dependencies(${target} file-dialog)
target_compile_definitions(${target} PRIVATE MURVALE_FILE_DIALOG="$<TARGET_FILE:file-dialog>")
