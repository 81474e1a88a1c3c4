# Decompressor main path, ELF placement and relocation, warning and fatal paths. Randomised
# placement and the RSDP lookup are in placement.cmake.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/misc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elf_place.cpp)
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/running_image_hw.cpp)
