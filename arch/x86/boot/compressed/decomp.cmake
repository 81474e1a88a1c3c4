# Decompressor main path, ELF placement and relocation, warning and fatal paths. Randomised
# placement and the RSDP lookup are in placement.cmake; until that fragment is in the tree the
# stand-ins (kaslr_stub.cpp: "nokaslr" behaviour, rsdp_stub.cpp: no RSDP) take their place.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/misc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elf_place.cpp)
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/placement.cmake)
  list(APPEND COMPRESSED_PORTABLE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kaslr_stub.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rsdp_stub.cpp)
endif()
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/running_image_hw.cpp)
