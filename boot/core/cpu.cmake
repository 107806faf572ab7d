# The privileged-instruction seam as inline assembly for the stub link; the
# setup program compiles cpu_instructions.cpp as 16-bit code as well. Host
# builds implement the same declarations with the fake processor in
# platform/fake_cpu.
add_library(cpu_stub OBJECT ${CMAKE_CURRENT_LIST_DIR}/cpu_stub.cpp ${CMAKE_CURRENT_LIST_DIR}/cpu_instructions.cpp)
target_link_libraries(cpu_stub PRIVATE boot_stub_flags)
set_property(GLOBAL APPEND PROPERTY BOOT_STUB_OBJECT_LIBRARIES cpu_stub)
