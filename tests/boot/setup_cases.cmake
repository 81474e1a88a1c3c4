# Boot tests of the real-mode setup's BIOS queries and options, on top of the setup cases in
# CMakeLists.txt (debug, quiet, the CPU check's messages). Included from CMakeLists.txt.

# A hard disk whose master boot record carries the disk signature 0xdeadbeef and a valid boot
# signature: the setup reads both through the BIOS and hands them to the kernel.
set(SETUP_TEST_DISK ${BOOT_TEST_DIR}/setup_disk.img)
add_custom_command(OUTPUT ${SETUP_TEST_DISK}
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/setup_loader/make_inputs.sh disk ${SETUP_TEST_DISK}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/setup_loader/make_inputs.sh
  COMMENT "Hard disk with an MBR signature for the setup's boot tests"
  VERBATIM)
add_custom_target(setup_boot_test_disk ALL DEPENDS ${SETUP_TEST_DISK})
set(SETUP_DISK --qemu -drive --qemu file=${SETUP_TEST_DISK},format=raw,if=ide,snapshot=on)

# name, extra command-line words, then the checks.
add_qemu_boot_test(setup_disk_records
  --append "${SERIAL_CONSOLE}" ${SETUP_DISK} ${TRANSCRIPT}
  --expect "Probing EDD (edd=off to disable)... ok"
  --field disk_info_count=0x1 --field disk.0.drive=0x80
  --field mbr_signature_count=0x1 --field mbr.0.signature=0xdeadbeef)
add_qemu_boot_test(setup_edd_skipmbr
  --append "${SERIAL_CONSOLE} edd=skipmbr" ${SETUP_DISK} ${TRANSCRIPT}
  --expect "Probing EDD (edd=off to disable)... ok"
  --field disk_info_count=0x1 --field mbr_signature_count=0x0)
add_qemu_boot_test(setup_edd_off
  --append "${SERIAL_CONSOLE} edd=off" ${SETUP_DISK} ${TRANSCRIPT}
  --reject "Probing EDD"
  --field disk_info_count=0x0 --field mbr_signature_count=0x0)
# The setup's serial port from the "console" form alone; its rate is read back from the UART
# that the BIOS left programmed.
add_qemu_boot_test(setup_console_uart
  --append "console=uart,io,0x3f8 debug" ${TRANSCRIPT}
  --expect "early console in setup code")
# An AMD processor without SSE2: the setup's fix-up clears the disable bit, the emulated
# processor still reports no SSE2, and the check refuses it by name.
add_qemu_boot_test(cpu_amd_without_sse2
  --append "${SERIAL_CONSOLE}" --cpu Opteron_G1,-sse2 ${CPU_REFUSED}
  --expect "This kernel requires the following features not present on the CPU:"
  --expect "sse2 ")

# A loader that loads only the first 16 setup sectors misses the setup's signature: the setup
# says so on the BIOS screen (which the BIOS copies to COM1 without a display) and halts before
# it touches anything else.
set(SETUP_SHORT_IMAGE ${BOOT_TEST_DIR}/boot-image-short-setup)
add_custom_command(OUTPUT ${SETUP_SHORT_IMAGE}
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/setup_loader/make_inputs.sh short ${BOOT_IMAGE}
          ${SETUP_SHORT_IMAGE}
  DEPENDS boot_image ${BOOT_IMAGE} ${CMAKE_CURRENT_SOURCE_DIR}/setup_loader/make_inputs.sh
  COMMENT "Boot image whose header announces too few setup sectors"
  VERBATIM)
add_custom_target(setup_short_image ALL DEPENDS ${SETUP_SHORT_IMAGE})
add_qemu_boot_test(setup_signature_missing IMAGE ${SETUP_SHORT_IMAGE}
  --qemu -nographic --expect "No setup signature found..."
  --reject "Probing EDD" --timeout 6 --exit 124)

# An old-style boot-sector loader (setup_loader/): no heap, the old command-line protocol, a
# real-mode switch hook and SS different from DS. QEMU's own loader takes none of these roads.
set(SETUP_LOADER_DIR ${CMAKE_CURRENT_SOURCE_DIR}/setup_loader)
set(OLD_STANDIN_BIN ${BOOT_TEST_DIR}/old_standin.bin)
add_custom_command(OUTPUT ${OLD_STANDIN_BIN}
  COMMAND ${CMAKE_C_COMPILER} -m32 -c ${SETUP_LOADER_DIR}/standin.S
          -o ${BOOT_TEST_DIR}/old_standin.o
  COMMAND ${CMAKE_LINKER} -m elf_i386 -Ttext 0x20000 --oformat binary
          -o ${OLD_STANDIN_BIN} ${BOOT_TEST_DIR}/old_standin.o
  DEPENDS ${SETUP_LOADER_DIR}/standin.S
  COMMENT "Protected-mode stand-in for the setup's boot tests")
set(old_loader_outputs ${OLD_STANDIN_BIN})
foreach(mode noheap heap)
  set(defines "")
  if(mode STREQUAL "heap")
    set(defines -DWITH_HEAP)
  endif()
  set(bin ${BOOT_TEST_DIR}/old_loader_${mode}.bin)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_C_COMPILER} -m32 ${defines} -c ${SETUP_LOADER_DIR}/loader.S
            -o ${BOOT_TEST_DIR}/old_loader_${mode}.o
    COMMAND ${CMAKE_LINKER} -m elf_i386 -Ttext 0x7c00 --oformat binary
            -o ${bin} ${BOOT_TEST_DIR}/old_loader_${mode}.o
    DEPENDS ${SETUP_LOADER_DIR}/loader.S
    COMMENT "Old-style boot-sector loader (${mode}) for the setup's boot tests")
  list(APPEND old_loader_outputs ${bin})
  add_test(NAME boot_setup_old_loader_${mode}
    COMMAND bash ${SETUP_LOADER_DIR}/run.sh ${bin} ${OLD_STANDIN_BIN} ${BOOT_IMAGE}
            $<TARGET_FILE:setup_elf> ${BOOT_TEST_DIR} ${mode})
  set_tests_properties(boot_setup_old_loader_${mode} PROPERTIES LABELS boot TIMEOUT 60)
endforeach()
add_custom_target(setup_old_loader ALL DEPENDS ${old_loader_outputs})
