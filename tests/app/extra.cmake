# The re-open test starts the program itself, twice.
add_dependencies(${target} Murvale)
target_compile_definitions(${target} PRIVATE MURVALE_PROGRAM="$<TARGET_FILE:Murvale>")
