# Flag sets for the environments of the tree. Link one PRIVATE to a target to pick it.

set(BOOT_WARNINGS -Wall -Wextra)
if(BOOT_WERROR)
  list(APPEND BOOT_WARNINGS -Werror)
endif()

# Shared by every freestanding environment: no C library, no exceptions or RTTI, no stack
# protector, no static constructors, and no calls the compiler invents for its own loops.
set(BOOT_FREESTANDING
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-stack-protector
  -fno-builtin -fno-tree-loop-distribute-patterns -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common
  -fno-strict-aliasing)

# 64-bit image code: position-independent with hidden visibility so that the linked image needs
# no run-time relocation; no red zone (interrupts may arrive on the boot stack) and no SSE/x87
# registers (the boot code never saves them).
add_library(flags_boot64 INTERFACE)
target_compile_options(flags_boot64 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING}>
  $<$<COMPILE_LANGUAGE:C>:-ffreestanding -fno-stack-protector -fno-builtin>
  -m64 -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden -O2
  ${BOOT_WARNINGS})
target_compile_definitions(flags_boot64 INTERFACE BOOT_FREESTANDING_BUILD=1)

# 32-bit protected-mode code (e.g. parts of the entry path or a test launcher).
add_library(flags_boot32 INTERFACE)
target_compile_options(flags_boot32 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING}>
  -m32 -march=i686 -mgeneral-regs-only -fno-pic -O2 ${BOOT_WARNINGS})
target_compile_definitions(flags_boot32 INTERFACE BOOT_FREESTANDING_BUILD=1)

# Real-mode setup: g++ -m16 defaults to x86-64 code with SSE2, so the CPU baseline is forced down
# to the i386; -fno-delete-null-pointer-checks because the setup legitimately reads through
# pointers made from address 0 (the interrupt vector table, BIOS data).
add_library(flags_setup16 INTERFACE)
target_compile_options(flags_setup16 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING}>
  -m16 -march=i386 -mno-mmx -mno-sse -mno-80387 -fno-pic
  -fno-delete-null-pointer-checks -Os -mpreferred-stack-boundary=2 ${BOOT_WARNINGS})
target_compile_definitions(flags_setup16 INTERFACE BOOT_FREESTANDING_BUILD=1)

# Hosted build of the same sources for the unit tests.
add_library(flags_host INTERFACE)
target_compile_options(flags_host INTERFACE -g -O1 -fno-builtin -fno-strict-aliasing
  ${BOOT_WARNINGS})
target_compile_definitions(flags_host INTERFACE BOOT_HOSTED=1)
