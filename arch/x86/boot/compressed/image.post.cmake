# The protected-mode image (linked at 0 as a PIE, checked free of run-time relocations) and the
# boot-image file assembled from it and the real-mode setup.
set(IMAGE_LDS ${CMAKE_CURRENT_LIST_DIR}/image.ld)
set(IMAGE_RELEASE "6.18.64-1qz7" CACHE STRING "kernel release named in the image's version text")

add_executable(image_elf EXCLUDE_FROM_ALL $<TARGET_OBJECTS:compressed_free> $<TARGET_OBJECTS:demo_payload>)
set_target_properties(image_elf PROPERTIES SUFFIX .elf LINKER_LANGUAGE CXX LINK_DEPENDS ${IMAGE_LDS})
target_link_options(image_elf PRIVATE
  -nostdlib -pie -Wl,--no-dynamic-linker -Wl,-T,${IMAGE_LDS} -Wl,-z,noexecstack
  -Wl,--build-id=none -Wl,-z,norelro -Wl,--hash-style=gnu -Wl,--no-warn-rwx-segments)

if(TARGET setup_bin)
  # setup.bin comes from the real-mode setup's fragment in arch/x86/boot.
  set(SETUP_BIN ${CMAKE_BINARY_DIR}/arch/x86/boot/setup.bin)
  set(BOOT_IMAGE ${CMAKE_BINARY_DIR}/boot-image CACHE INTERNAL "the bootable image file")
  add_custom_command(OUTPUT ${BOOT_IMAGE}
    COMMAND mkimage --setup ${SETUP_BIN} --elf $<TARGET_FILE:image_elf> --out ${BOOT_IMAGE}
            --release ${IMAGE_RELEASE}
    DEPENDS mkimage image_elf setup_bin ${SETUP_BIN}
    COMMENT "Assembling boot-image"
    VERBATIM)
  add_custom_target(boot_image DEPENDS ${BOOT_IMAGE})
  # Whether the default build makes the image (the boot tests need it then).
  set_property(GLOBAL PROPERTY BOOT_IMAGE_IN_DEFAULT_BUILD OFF)
endif()
