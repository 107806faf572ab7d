# Boot record layouts, the record scrub and boot_record_ptr.
boot_portable_library(records SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_record.cpp)
