# The protected-mode image (linked at 0 as a PIE, checked free of run-time relocations) and the
# boot-image file assembled from it and the real-mode setup.
set(IMAGE_LDS ${CMAKE_CURRENT_LIST_DIR}/image.ld CACHE INTERNAL "link of the protected-mode image")
set(IMAGE_RELEASE "6.18.64-1qz7" CACHE STRING "kernel release named in the image's version text")
# setup.bin comes from the real-mode setup's fragment in arch/x86/boot.
set(SETUP_BIN ${CMAKE_BINARY_DIR}/arch/x86/boot/setup.bin CACHE INTERNAL "the real-mode setup")

# The link keeps only sections that an entry reaches; the symbols the image assembler reads and
# the entries that only firmware and loaders use are kept as roots.
set(gc_options -Wl,--gc-sections)
foreach(root efi_pe_start efi_pe32_start efi_handover_entry kernel_info image_init_size
    input_data input_len output_len kernel_total_size kernel_data_end)
  list(APPEND gc_options -Wl,--undefined=${root})
endforeach()
set(IMAGE_GC_LINK_OPTIONS ${gc_options} CACHE INTERNAL "image link: drop unreached sections")
# Prints the image's bytes besides the payload after each assembly, so that growth shows.
set(IMAGE_SIZE_REPORT ${CMAKE_SOURCE_DIR}/cmake/image_size_report.cmake CACHE INTERNAL
  "prints an image's bytes besides the payload")

# add_boot_image(<name> PAYLOAD <object library> OUTPUT <file> [VERSION_FILE <file>]
#                [EXCLUDE_FROM_ALL])
# Links the decompressor with a payload into <name>_elf and assembles the image file; target
# <name> builds it. The boot tests use it for images with other kernels proper. VERSION_FILE holds
# the image's whole version text (`make image`: the user's kernel); without it the text names
# IMAGE_RELEASE.
function(add_boot_image name)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "PAYLOAD;OUTPUT;VERSION_FILE" "" ${ARGN})
  set(version --release ${IMAGE_RELEASE})
  if(ARG_VERSION_FILE)
    set(version --version-file ${ARG_VERSION_FILE})
  endif()
  set(exclude)
  set(all ALL)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
    set(all)
  endif()
  # The EFI stub's objects join when its folder is in the tree (its target is defined later).
  set(stub_objects)
  if(EXISTS ${CMAKE_SOURCE_DIR}/efistub/CMakeLists.txt)
    set(stub_objects $<TARGET_OBJECTS:efistub_free>)
  endif()
  add_executable(${name}_elf ${exclude}
    $<TARGET_OBJECTS:compressed_free> ${stub_objects} $<TARGET_OBJECTS:${ARG_PAYLOAD}>)
  set_target_properties(${name}_elf PROPERTIES SUFFIX .elf LINKER_LANGUAGE CXX
    LINK_DEPENDS ${IMAGE_LDS})
  target_link_options(${name}_elf PRIVATE
    -nostdlib -pie -Wl,--no-dynamic-linker -Wl,-T,${IMAGE_LDS} -Wl,-z,noexecstack
    -Wl,--build-id=none -Wl,-z,norelro -Wl,--hash-style=gnu -Wl,--no-warn-rwx-segments
    ${IMAGE_GC_LINK_OPTIONS})
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND mkimage --setup ${SETUP_BIN} --elf $<TARGET_FILE:${name}_elf> --out ${ARG_OUTPUT}
            ${version}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${ARG_OUTPUT} -P ${IMAGE_SIZE_REPORT}
    DEPENDS mkimage ${name}_elf setup_bin ${SETUP_BIN} ${ARG_VERSION_FILE}
    COMMENT "Assembling ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ${all} DEPENDS ${ARG_OUTPUT})
endfunction()

if(TARGET setup_bin)
  set(BOOT_IMAGE ${CMAKE_BINARY_DIR}/boot-image CACHE INTERNAL "the bootable image file")
  add_boot_image(boot_image PAYLOAD demo_payload OUTPUT ${BOOT_IMAGE})
  # Whether the default build makes the image (the boot tests need it then).
  set_property(GLOBAL PROPERTY BOOT_IMAGE_IN_DEFAULT_BUILD ON)
endif()
