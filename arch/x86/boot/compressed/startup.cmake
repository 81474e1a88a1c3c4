# Start-up entry code, paging-level switch and the firmware entry stubs.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/paging_switch.cpp)
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/startup_entry.S
  ${CMAKE_CURRENT_LIST_DIR}/la57_trampoline.S
  ${CMAKE_CURRENT_LIST_DIR}/la57_call_hw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/efi_entry_stubs.S
  ${CMAKE_CURRENT_LIST_DIR}/startup_layout_check.cpp)
