# LZMA decoding of the payload and the boot heap it allocates from.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lzma_decode.cpp)
# Decoding the payload is the boot's bulk work: built for speed, unlike the rest of the image.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/lzma_decode.cpp PROPERTIES
  COMPILE_OPTIONS "${BOOT_HOT_OPTIMISE}")
