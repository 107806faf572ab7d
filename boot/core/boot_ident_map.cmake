# The boot identity map: its services, set-up and page-fault handler. Where
# the running image lies comes from the link in the stub and from the test
# in host builds.
boot_portable_library(boot_ident_map
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_ident_map.cpp
  STUB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/running_image.cpp)
target_link_libraries(boot_ident_map_host PUBLIC ident_map_host runtime_host records_host
  sev_guest_host)
