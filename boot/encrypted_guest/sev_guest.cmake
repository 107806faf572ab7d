# GHCB protocol, SNP CPUID table, page validation and page-state changes.
boot_portable_library(sev_guest SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ghcb_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpuid_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sev_status.cpp)
