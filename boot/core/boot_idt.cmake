# The boot interrupt tables: gates and their installation (portable), the
# entry stubs (stub only).
boot_portable_library(boot_idt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_idt.cpp
  STUB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_idt_entries.S)
target_link_libraries(boot_idt_host PUBLIC runtime_host sev_guest_host)
set_property(GLOBAL APPEND PROPERTY BOOT_PRESERVED_SYMBOLS ignored_nmi_count)

# The 64-bit entry's steps before the self-copy.
boot_portable_library(long_mode_setup SOURCES ${CMAKE_CURRENT_LIST_DIR}/long_mode_setup.cpp)
target_link_libraries(long_mode_setup_host PUBLIC boot_idt_host paging_switch_host)
