# The boot-loader path's unpacking driver. boot_unpack_main unpacks the
# image's own payload and so joins the stub link only; its steps are
# portable.
boot_portable_library(unpack_driver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_driver.cpp
  STUB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_driver_main.cpp)
target_link_libraries(unpack_driver_host PUBLIC early_serial_host boot_idt_host runtime_host sev_guest_host)
