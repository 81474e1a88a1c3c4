# mkimage: assembles the boot-image file (headers, setup, protected-mode image, init_size).
find_library(LZMA_LIBRARY lzma REQUIRED)
add_library(mkimage_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mkimage/image_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mkimage/elf_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mkimage/write_lead.cpp)
target_include_directories(mkimage_lib PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(mkimage_lib PRIVATE -Wall -Wextra $<$<BOOL:${BOOT_WERROR}>:-Werror>)
target_link_libraries(mkimage_lib PUBLIC ${LZMA_LIBRARY})
add_executable(mkimage ${CMAKE_CURRENT_LIST_DIR}/mkimage/mkimage_main.cpp)
target_link_libraries(mkimage PRIVATE mkimage_lib)
target_compile_options(mkimage PRIVATE -Wall -Wextra $<$<BOOL:${BOOT_WERROR}>:-Werror>)
