# The boot record's setup-node list as the UEFI stub extends it: the exit
# from boot services and the platform steps append to it.
boot_portable_library(setup_nodes SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_nodes.cpp)
target_link_libraries(setup_nodes_host PUBLIC firmware_tables_host)
