# The real-mode setup: 16-bit C++ and assembly linked into setup.bin, the image's bytes from
# file offset 0x200 to the end of the setup sectors (layout and contract in setup.ld).
#
#   target setup_bin   builds ${CMAKE_BINARY_DIR}/arch/x86/boot/setup.bin
#   target setup_host  the same logic built for host tests (tests/setup links the fakes)

set(SETUP_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SETUP_BIN_PATH ${CMAKE_CURRENT_BINARY_DIR}/setup.bin)

# Logic built both into the setup and into the host test library. The string and number
# routines are the decompressor's own sources, built a second time as 16-bit code.
set(SETUP_PORTABLE_SOURCES
  ${SETUP_DIR}/bios_regs.cpp
  ${SETUP_DIR}/bios_queries.cpp
  ${SETUP_DIR}/cpu_check.cpp
  ${SETUP_DIR}/disk_probe.cpp
  ${SETUP_DIR}/protected_mode.cpp
  ${SETUP_DIR}/setup_cmdline.cpp
  ${SETUP_DIR}/setup_console.cpp
  ${SETUP_DIR}/setup_layout_check.cpp
  ${SETUP_DIR}/setup_main.cpp
  ${SETUP_DIR}/setup_memcpy.cpp
  ${SETUP_DIR}/setup_printf.cpp
  ${SETUP_DIR}/setup_serial.cpp
  ${SETUP_DIR}/compressed/cpuflags.cpp
  ${SETUP_DIR}/compressed/number_parse.cpp
  ${SETUP_DIR}/compressed/port_io.cpp
  ${SETUP_DIR}/compressed/serial_setup.cpp
  ${SETUP_DIR}/compressed/string_ops.cpp)

# The machine side of the seams: inline assembly and the assembly entry points.
set(SETUP_IMAGE_SOURCES
  ${SETUP_DIR}/bios_call.S
  ${SETUP_DIR}/cpu_ops_hw16.cpp
  ${SETUP_DIR}/pm_jump.S
  ${SETUP_DIR}/setup_entry.S
  ${SETUP_DIR}/setup_hw.cpp
  ${SETUP_DIR}/compressed/port_io_hw.cpp
  ${SETUP_DIR}/compressed/x87_probe_hw.cpp)

add_executable(setup_elf ${SETUP_PORTABLE_SOURCES} ${SETUP_IMAGE_SOURCES})
target_link_libraries(setup_elf PRIVATE flags_setup16)
target_include_directories(setup_elf PRIVATE ${CMAKE_SOURCE_DIR})
# -m16 makes the C++ library's headers look for the 32-bit glibc stubs; see the file there.
target_include_directories(setup_elf SYSTEM PRIVATE ${SETUP_DIR}/setup16-include)
# The stack is 1 KiB when setup_start makes it: no function may take a large frame.
target_compile_options(setup_elf PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wframe-larger-than=256>)
target_link_options(setup_elf PRIVATE
  -m32 -nostdlib -static ${BOOT_LINK_NO_PIE} -Wl,--build-id=none -Wl,--no-warn-rwx-segments -Wl,--gc-sections
  -Wl,-T,${SETUP_DIR}/setup.ld -Wl,-Map,${CMAKE_CURRENT_BINARY_DIR}/setup.map)
# The 39 sectors are full without it: the setup is optimised for size as one program at link
# time, without frame pointers, and what nothing calls is left out. The code generation at the
# link takes the same 16-bit options, and the frame check runs there again.
set(SETUP_LINK_CODEGEN -m16 -march=i386 -mno-mmx -mno-sse -mno-80387 -fno-pic -Os
  -fomit-frame-pointer -fno-delete-null-pointer-checks ${BOOT_STACK_BOUNDARY_4}
  -Wframe-larger-than=256)
target_compile_options(setup_elf PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-flto -fomit-frame-pointer>)
target_link_options(setup_elf PRIVATE -flto ${SETUP_LINK_CODEGEN})
set_target_properties(setup_elf PROPERTIES
  OUTPUT_NAME setup.elf SUFFIX ""
  LINK_DEPENDS ${SETUP_DIR}/setup.ld)

add_custom_command(OUTPUT ${SETUP_BIN_PATH}
  COMMAND ${CMAKE_OBJCOPY} -O binary -j .entry -j .text -j .rodata -j .data
          --pad-to 0x5000 $<TARGET_FILE:setup_elf> ${SETUP_BIN_PATH}
  DEPENDS setup_elf
  COMMENT "Extracting setup.bin (file offsets 0x200-0x5000)")
add_custom_target(setup_bin ALL DEPENDS ${SETUP_BIN_PATH})

boot_host_library(setup_host SOURCES ${SETUP_PORTABLE_SOURCES})
