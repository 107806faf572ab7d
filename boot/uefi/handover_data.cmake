# The hand-over data steps of the UEFI flow: graphics output, measurements
# and the event log, Secure Boot state and seed, PCI DMA quiescing and the
# platform quirks.
boot_portable_library(handover_data SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/graphics_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seed_and_secure_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci_dma.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_quirks.cpp)
target_link_libraries(handover_data_host PUBLIC uefi_firmware_host setup_nodes_host)
