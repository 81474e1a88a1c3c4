# LZMA decoding of the payload and the boot heap it allocates from.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lzma_decode.cpp)
