# The unaccepted-memory table builder's stand-in, until the real builder
# replaces this library.
boot_portable_library(unaccepted_table_seam SOURCES ${CMAKE_CURRENT_LIST_DIR}/unaccepted_table_seam.cpp)
