// State and steps of the real-mode setup.
//
// The setup runs in one real-mode segment: the boot sector with boot_header at 0 to 0x1ff, the
// setup's code and data from 0x200 (setup.ld), then its zero-initialised storage, which
// setup_start clears before anything else runs; setup_end follows it and the heap starts there.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arch/x86/boot/boot_params.h"

// The page the setup fills and hands to the 32-bit entry (zero-initialised storage).
extern boot_params setup_boot_params;

// The heap: offsets in the setup segment. Both start at setup_end (an empty heap); setup_main
// sets the end once.
extern uint32_t setup_heap_top;
extern uint32_t setup_heap_end;

// Depth of the stack that setup_start makes itself, and the reserve kept between the heap's
// end and the stack pointer of setup_main.
inline constexpr uint32_t SETUP_STACK_SIZE = 1024;

// The published boot protocol counts heap_end_ptr from offset 0x200 of the setup segment.
inline constexpr uint32_t HEAP_END_PTR_BASE = 0x200;

// True when the heap has room for n bytes (a signed difference, so an end below the top reads
// as no room).
bool heap_has_room(uint32_t n);

// Old command-line protocol: magic and offset words in the boot sector, and the segment used
// for a command line beyond setup_move_size.
inline constexpr uint32_t OLD_CMDLINE_MAGIC_OFFSET = 0x20;
inline constexpr uint32_t OLD_CMDLINE_OFFSET_OFFSET = 0x22;
inline constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;
inline constexpr uint32_t OLD_CMDLINE_HIGH_SEGMENT = 0x9000;

// The steps of setup_main, in order (each in its own file).
void copy_boot_header();
void setup_heap();
void query_memory_map();
void query_keyboard();
void query_speedstep();
void query_disks();
void set_video_mode();
[[noreturn]] void enter_protected_mode();

extern "C" [[noreturn]] void setup_main();
