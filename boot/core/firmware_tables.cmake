# Firmware-table look-ups over boot_record and the ACPI root pointer search.
boot_portable_library(firmware_tables SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/firmware_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acpi.cpp)
target_link_libraries(firmware_tables_host PUBLIC runtime_host records_host)
