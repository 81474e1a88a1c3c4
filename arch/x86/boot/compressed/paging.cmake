# Boot interrupt table, identity map and on-demand mapping.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/idt.cpp)
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/idt_lidt_hw.cpp)
