# Host programs that turn the linked kernel proper into the boot image's payload:
#   kernel_relocs  decompressed image (ELF + relocation table), its sizes and the code regions
#                  the EFI stub protects
#   payload_wrap   LZMA stream + size trailer, build-constant header and input_data object
add_library(kernel_relocs_table STATIC ${CMAKE_CURRENT_LIST_DIR}/relocs_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_regions.cpp)
target_include_directories(kernel_relocs_table PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(kernel_relocs_table PRIVATE ${BOOT_WARNINGS})

add_executable(kernel_relocs ${CMAKE_CURRENT_LIST_DIR}/relocs.cpp)
target_link_libraries(kernel_relocs PRIVATE kernel_relocs_table)
target_compile_options(kernel_relocs PRIVATE ${BOOT_WARNINGS})

add_executable(payload_wrap ${CMAKE_CURRENT_LIST_DIR}/payload_wrap.cpp)
target_compile_options(payload_wrap PRIVATE ${BOOT_WARNINGS})
