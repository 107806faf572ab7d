# Page-table range mapper and the paging words.
boot_portable_library(ident_map SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_map.cpp)
