# CPU feature probing: the shared probe (also as 16- and 32-bit code for the
# setup program) and the boot stub's CPU data and feature questions.
# check_long_mode_cpu is 32-bit assembly of the head, linked into the stub.
boot_portable_library(cpu_features
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cpu_features.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stub_cpu_features.cpp
  STUB_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/check_long_mode_cpu.S)
set_property(GLOBAL APPEND PROPERTY BOOT_PRESERVED_SYMBOLS stub_cpu_data)
if(BOOT_BUILD_IMAGE)
  boot_mode_objects(cpu_features SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_features.cpp)
endif()
