# Decompressor main path, ELF placement and relocation, warning and fatal paths, and the
# stand-ins for randomised placement, the RSDP lookup and the paging-level switch's trampoline
# (each in its own file, replaced by the real one).
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/misc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elf_place.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaslr_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rsdp_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trampoline_stub.cpp)
list(APPEND COMPRESSED_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/running_image_hw.cpp)
