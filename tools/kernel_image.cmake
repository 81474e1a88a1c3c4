# The one way from a kernel proper's ELF file to a boot image, taken by the demo kernel, the test
# kernels and a kernel named on the command line (`make image KERNEL=...`, scripts/image.sh):
#
#   kernel ELF (relocation sections kept)
#     -> kernel_check           refuses a kernel the image cannot carry       kernel.checked
#     -> objcopy --strip-all    loadable ELF                                   kernel.stripped
#     -> kernel_relocs          decompressed image = ELF + relocation table    kernel.bin
#                               and its sizes                                  kernel.constants
#     -> xz --format=lzma       LZMA-alone stream (lc 3, lp 0, pb 2, 64 MiB dictionary)
#     -> payload_wrap           stream + 32-bit size trailer                   payload.bin
#                               build constants                                payload_constants.h
#                               input_data and the constants as symbols        payload_data.S
#     -> add_boot_image         decompressor linked with the payload, then mkimage: the image
#                               file with the init_size it measured
find_program(XZ_PROGRAM xz REQUIRED)

# add_kernel_payload(<name> KERNEL <target or file> [DIR <dir>] [EXCLUDE_FROM_ALL])
# <name>: OBJECT library with input_data and the build constants; its include directory holds
# payload_constants.h. <name>_files builds the files alone. The files go to <dir> (default
# <name> in the current binary folder), which <name>_DIR names to the caller.
function(add_kernel_payload name)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "KERNEL;DIR" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  if(ARG_DIR)
    set(dir ${ARG_DIR})
  endif()
  file(MAKE_DIRECTORY ${dir})
  set(elf ${ARG_KERNEL})
  if(TARGET ${ARG_KERNEL})
    set(elf $<TARGET_FILE:${ARG_KERNEL}>)
  endif()
  add_custom_command(OUTPUT ${dir}/kernel.checked
    COMMAND kernel_check ${elf} ${dir}/kernel.checked
    DEPENDS ${ARG_KERNEL} kernel_check
    COMMENT "Checking the kernel proper of ${name}"
    VERBATIM)
  add_custom_command(OUTPUT ${dir}/kernel.stripped ${dir}/kernel.bin ${dir}/kernel.constants
    COMMAND ${CMAKE_OBJCOPY} --strip-all ${elf} ${dir}/kernel.stripped
    COMMAND kernel_relocs ${elf} ${dir}/kernel.stripped ${dir}/kernel.bin ${dir}/kernel.constants
    DEPENDS ${dir}/kernel.checked kernel_relocs
    COMMENT "Decompressed image of ${name}"
    VERBATIM)
  # Presets 6 to 9 differ only in the dictionary size, which is given.
  add_custom_command(OUTPUT ${dir}/kernel.bin.lzma
    COMMAND ${XZ_PROGRAM} --format=lzma --lzma1=preset=9,lc=3,lp=0,pb=2,dict=64MiB
            --keep --force ${dir}/kernel.bin
    DEPENDS ${dir}/kernel.bin
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${dir}/payload.bin ${dir}/payload_constants.h ${dir}/payload_data.S
    COMMAND payload_wrap ${dir}/kernel.bin.lzma ${dir}/kernel.constants ${dir}/payload.bin
            ${dir}/payload_constants.h ${dir}/payload_data.S
    DEPENDS ${dir}/kernel.bin.lzma ${dir}/kernel.constants payload_wrap
    COMMENT "Framing ${name}"
    VERBATIM)
  add_custom_target(${name}_files DEPENDS
    ${dir}/payload.bin ${dir}/payload_constants.h ${dir}/kernel.bin)

  set_source_files_properties(${dir}/payload_data.S PROPERTIES
    GENERATED TRUE OBJECT_DEPENDS ${dir}/payload.bin)
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name} OBJECT ${exclude} ${dir}/payload_data.S)
  add_dependencies(${name} ${name}_files)
  target_include_directories(${name} INTERFACE ${dir})
  set(${name}_DIR ${dir} PARENT_SCOPE)
endfunction()

# add_kernel_image(<name> KERNEL <target or file> OUTPUT <file> [VERSION_FILE <file>]
#                  [EXCLUDE_FROM_ALL])
# The payload <name>_payload of the kernel and the image file built around it (target <name>),
# with the version text of VERSION_FILE when given.
function(add_kernel_image name)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "KERNEL;OUTPUT;VERSION_FILE" "" ${ARGN})
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(version)
  if(ARG_VERSION_FILE)
    set(version VERSION_FILE ${ARG_VERSION_FILE})
  endif()
  add_kernel_payload(${name}_payload KERNEL ${ARG_KERNEL} ${exclude})
  add_boot_image(${name} PAYLOAD ${name}_payload OUTPUT ${ARG_OUTPUT} ${version} ${exclude})
endfunction()

# `make image KERNEL=...` (scripts/image.sh): the image around a kernel proper named on the
# command line, which the script checks and copies to kernel-image/kernel.elf first, with the
# version text it writes to kernel-image/version-text. Defined once the whole tree is read, since
# the image's link (add_boot_image) comes later.
function(add_command_line_kernel_image)
  if(COMMAND add_boot_image AND TARGET setup_bin)
    set(dir ${CMAKE_BINARY_DIR}/kernel-image)
    add_kernel_image(kernel_image KERNEL ${dir}/kernel.elf OUTPUT ${dir}/boot-image
      VERSION_FILE ${dir}/version-text EXCLUDE_FROM_ALL)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_command_line_kernel_image)
