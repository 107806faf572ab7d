# The 4/5-level paging switch: decisions, the switch itself and the
# trampoline. The trampoline is also its own object library so that tests
# can read the stub's object with objdump; the call into the trampoline copy
# exists only in the stub (host tests stand in for it).
add_library(paging_switch_trampoline_stub OBJECT ${CMAKE_CURRENT_LIST_DIR}/paging_switch_trampoline.S)
target_link_libraries(paging_switch_trampoline_stub PRIVATE boot_stub_flags)
set_property(GLOBAL APPEND PROPERTY BOOT_STUB_OBJECT_LIBRARIES paging_switch_trampoline_stub)

boot_portable_library(paging_switch
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paging_switch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/paging_switch_placement.cpp
  HOST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paging_switch_trampoline.S
  STUB_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paging_switch_call.cpp)
target_link_libraries(paging_switch_host PUBLIC ident_map_host firmware_tables_host runtime_host records_host)
