# The formatted fatal error, on top of the console and the UEFI stub's
# formatter.
boot_portable_library(formatted_halt SOURCES ${CMAKE_CURRENT_LIST_DIR}/formatted_halt.cpp)
target_link_libraries(formatted_halt_host PUBLIC runtime_host uefi_format_host)
