# Kernel unpacking: the XZ payload decoded into the output buffer, the ELF64
# segments placed. inflate_and_load_elf reads the image's payload words and
# so joins the stub link only; the host library serves the tests.
boot_portable_library(unpack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  STUB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_image.cpp)
target_link_libraries(unpack_host PUBLIC xz_host runtime_host)
