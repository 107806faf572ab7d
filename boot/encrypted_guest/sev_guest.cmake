# Encrypted-guest support: GHCB protocol, SNP CPUID table, page validation
# and page-state changes, guest detection and set-up, the #VC handlers, the
# stub's GHCB page, memory acceptance and the unaccepted-memory bitmap. The
# 32-bit routines of the 32-bit entry join the stub link only; the host test
# of them builds its own 32-bit program.
boot_portable_library(sev_guest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ghcb_protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpuid_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sev_status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sev_detection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cc_blob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boot_ghcb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vc_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vc_port_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_acceptance.cpp
    ${PROJECT_SOURCE_DIR}/boot/uefi/unaccepted_memory.cpp
  STUB_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/encryption_bit32.S)
target_link_libraries(sev_guest_host PUBLIC
  insn_decoder_host firmware_tables_host ident_map_host boot_ident_map_host cpu_features_host runtime_host
  records_host uefi_firmware_host)

set_property(GLOBAL APPEND PROPERTY BOOT_PRESERVED_SYMBOLS
  cbit_check_scratch cc_blob_address stub_idt32 stub_idt32_descriptor
  ghcb_protocol_version cpuid_page_copy cpuid_std_max cpuid_hyp_max cpuid_ext_max
  svsm_vmpl svsm_calling_area_address evict_after_validate)
