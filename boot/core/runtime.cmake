# The stub's runtime: string, memory and number routines, command-line
# lookups, console and halts, and the boot arena.
boot_portable_library(runtime SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uart_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arena.cpp)
# boot_record_ptr and the record layout.
target_link_libraries(runtime_host PUBLIC records_host)
