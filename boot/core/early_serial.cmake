# The early serial console: the shared option logic (also as 16- and 32-bit
# code for the setup program) and the boot stub's half.
boot_portable_library(early_serial SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/early_serial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/early_serial_console.cpp)
target_link_libraries(early_serial_host PUBLIC runtime_host)
if(BOOT_BUILD_IMAGE)
  boot_mode_objects(early_serial SOURCES ${CMAKE_CURRENT_LIST_DIR}/early_serial.cpp)
endif()
