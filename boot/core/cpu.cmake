# The privileged-instruction seam as inline assembly; stub link only. Host
# builds implement the same declarations with the fake processor in
# platform/fake_cpu.
add_library(cpu_stub OBJECT ${CMAKE_CURRENT_LIST_DIR}/cpu_stub.cpp)
target_link_libraries(cpu_stub PRIVATE boot_stub_flags)
set_property(GLOBAL APPEND PROPERTY BOOT_STUB_OBJECT_LIBRARIES cpu_stub)
