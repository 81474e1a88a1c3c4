# Host programs that turn the linked kernel proper into the boot image's payload
# (tools/kernel_image.cmake wires them):
#   kernel_check   refuses a kernel the image cannot carry, before anything is built from it
#   kernel_relocs  decompressed image (ELF + relocation table), its sizes and the code regions
#                  the EFI stub protects
#   payload_wrap   LZMA stream + size trailer, build-constant header and input_data object
add_library(kernel_relocs_table STATIC ${CMAKE_CURRENT_LIST_DIR}/relocs_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_regions.cpp ${CMAKE_CURRENT_LIST_DIR}/kernel_check.cpp)
target_include_directories(kernel_relocs_table PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(kernel_relocs_table PRIVATE ${BOOT_WARNINGS})

add_executable(kernel_check ${CMAKE_CURRENT_LIST_DIR}/kernel_check_main.cpp)
target_link_libraries(kernel_check PRIVATE kernel_relocs_table)
target_compile_options(kernel_check PRIVATE ${BOOT_WARNINGS})

add_executable(kernel_relocs ${CMAKE_CURRENT_LIST_DIR}/relocs.cpp)
target_link_libraries(kernel_relocs PRIVATE kernel_relocs_table)
target_compile_options(kernel_relocs PRIVATE ${BOOT_WARNINGS})

add_executable(payload_wrap ${CMAKE_CURRENT_LIST_DIR}/payload_wrap.cpp)
target_compile_options(payload_wrap PRIVATE ${BOOT_WARNINGS})
