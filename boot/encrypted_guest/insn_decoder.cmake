# x86 instruction decoder of the #VC handler.
boot_portable_library(insn_decoder SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/insn_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insn_attribute_tables.cpp)
