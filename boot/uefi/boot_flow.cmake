# The UEFI boot flow and the routines it runs: options, file loading,
# five-level paging, exit from boot services. The jump into the
# kernel and the unpacker's payload exist only in the stub; host tests
# supply their own.
boot_portable_library(boot_flow
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stub_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_loading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/paging_levels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exit_boot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/efi_stub_entry.cpp
  STUB_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/enter_kernel.S)
target_link_libraries(boot_flow_host PUBLIC uefi_firmware_host handover_data_host setup_nodes_host sev_guest_host
  paging_switch_host early_serial_host formatted_halt_host unpack_host runtime_host fake_cpu)
