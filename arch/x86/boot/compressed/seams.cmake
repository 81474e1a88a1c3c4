# Hardware side of the CPU and physical-memory seams.
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cpu_ops_hw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phys_mem_identity.cpp)
