# Boot interrupt table, identity map and on-demand mapping. The interrupt stubs build on the host
# too: tests enter them with a simulated interrupt frame.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/idt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idt_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idt_stubs.S
  ${CMAKE_CURRENT_LIST_DIR}/ident_map_64.cpp)
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/idt_lidt_hw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_span_hw.cpp)
