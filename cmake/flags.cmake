# Flag sets for the environments of the tree. Link one PRIVATE to a target to pick it.

# With clang, CMake picks llvm-objcopy, which lacks --pad-to (setup.bin); the tree's steps are
# written for GNU objcopy, which is there whichever compiler builds.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(BOOT_GNU_OBJCOPY NAMES objcopy REQUIRED)
  set(CMAKE_OBJCOPY ${BOOT_GNU_OBJCOPY})
endif()

# Static freestanding links: g++ would make a position-independent executable without -no-pie;
# clang with -static makes none and warns that the option goes unused.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(BOOT_LINK_NO_PIE -no-pie)
else()
  set(BOOT_LINK_NO_PIE)
endif()

set(BOOT_WARNINGS -Wall -Wextra)
if(BOOT_WERROR)
  list(APPEND BOOT_WARNINGS -Werror)
endif()

# Shared by every freestanding environment: no C library, no exceptions or RTTI, no stack
# protector, no static constructors, and no calls the compiler invents for its own loops.
set(BOOT_FREESTANDING
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-stack-protector
  -fno-builtin -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common
  -fno-strict-aliasing)
# g++ alone turns copy loops into library calls through this pass; clang has no such option.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BOOT_FREESTANDING -fno-tree-loop-distribute-patterns)
endif()

# 64-bit image code: position-independent with hidden visibility so that the linked image needs
# no run-time relocation; no red zone (interrupts may arrive on the boot stack) and no SSE/x87
# registers (the boot code never saves them). Almost all of it runs once per boot, so it is
# built for size, one section per function and object so that the image link drops what nothing
# reaches; the few sources whose loops do the boot's bulk work add BOOT_HOT_OPTIMISE.
set(BOOT_HOT_OPTIMISE -O2)
add_library(flags_boot64 INTERFACE)
target_compile_options(flags_boot64 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING}>
  $<$<COMPILE_LANGUAGE:C>:-ffreestanding -fno-stack-protector -fno-builtin>
  -m64 -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden -Oz
  -ffunction-sections -fdata-sections $<$<CXX_COMPILER_ID:GNU>:-malign-data=abi>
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
# The 4-byte stack alignment is spelled differently by the two compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(BOOT_STACK_BOUNDARY_4 -mpreferred-stack-boundary=2)
else()
  set(BOOT_STACK_BOUNDARY_4 -mstack-alignment=4)
endif()
# Under -m16 clang looks for the C++ library's headers of a 32-bit multilib, which this machine
# lacks, where g++ keeps using its 64-bit ones (the setup includes only freestanding headers):
# clang is given the same list it searches for 64-bit code.
set(BOOT_NARROW_CXX_INCLUDES)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v -o /dev/null /dev/null
    ERROR_VARIABLE search OUTPUT_QUIET)
  string(REGEX MATCH "search starts here:\n(.*)End of search list" search "${search}")
  string(REGEX REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
  foreach(dir ${search})
    string(STRIP "${dir}" dir)
    # The C++ library's folders and the target's own include folder (named after its triple).
    if(dir MATCHES "/c\\+\\+/|/include/[^/]+-[^/]+-[^/]+$")
      list(APPEND BOOT_NARROW_CXX_INCLUDES -isystem${dir})
    endif()
  endforeach()
endif()
add_library(flags_setup16 INTERFACE)
target_compile_options(flags_setup16 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING}>
  -m16 -march=i386 -mno-mmx -mno-sse -mno-80387 -fno-pic
  -fno-delete-null-pointer-checks -Os ${BOOT_STACK_BOUNDARY_4} ${BOOT_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_NARROW_CXX_INCLUDES}>)
target_compile_definitions(flags_setup16 INTERFACE BOOT_FREESTANDING_BUILD=1)

# Host code and unit tests under the address and undefined-behaviour sanitizers, every finding
# fatal (scripts/sanitize.sh configures a second tree with this on). Only host targets link it;
# the freestanding flag sets above never do.
option(BOOT_SANITIZE "Build host code and tests with the address and undefined-behaviour sanitizers" OFF)
add_library(flags_sanitize INTERFACE)
if(BOOT_SANITIZE)
  target_compile_options(flags_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(flags_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# Hosted build of the same sources for the unit tests.
add_library(flags_host INTERFACE)
target_link_libraries(flags_host INTERFACE flags_sanitize)
target_compile_options(flags_host INTERFACE -g -O1 -fno-builtin -fno-strict-aliasing
  ${BOOT_WARNINGS})
target_compile_definitions(flags_host INTERFACE BOOT_HOSTED=1)
