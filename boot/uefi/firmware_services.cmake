# The formatter is a library of its own: the boot stub's formatted fatal
# error uses it as well as the UEFI log.
boot_portable_library(uefi_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/format.cpp)
target_link_libraries(uefi_format_host PUBLIC runtime_host)

# Firmware services: the one dispatcher (native calls and the 32-bit slot),
# the boot- and runtime-service calls, the stub log, the memory services, the
# memory-attribute changes of image protection and the allocations the boot
# flow holds until it succeeds or gives them back (restoring those
# attributes first).
# Host builds replace the 32-bit gate with a hook (firmware_call_host.h).
boot_portable_library(uefi_firmware
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/firmware_call.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boot_services.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stub_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_services.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_protection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/held_allocations.cpp
  HOST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/firmware_call_host.cpp)
target_link_libraries(uefi_firmware_host PUBLIC uefi_format_host firmware_tables_host runtime_host fake_cpu)
