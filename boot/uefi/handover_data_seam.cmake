# Do-nothing stand-ins for the hand-over data steps of the boot flow, until
# their real implementations replace this library.
boot_portable_library(handover_data_seam SOURCES ${CMAKE_CURRENT_LIST_DIR}/handover_data_seam.cpp)
