# Stub entry and main routine, kernel placement, memory map and exit from boot services,
# five-level paging.
list(APPEND EFISTUB_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stub_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/five_level.cpp)
list(APPEND EFISTUB_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stub_entry.S
  ${CMAKE_CURRENT_LIST_DIR}/stub_hw.cpp)
