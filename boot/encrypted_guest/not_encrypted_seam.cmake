# Plain-guest answers behind the encrypted-guest interface, until detection,
# the #VC handlers and memory acceptance replace them.
boot_portable_library(not_encrypted_seam
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/not_encrypted_seam.cpp
  STUB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/not_encrypted_seam32.S)
