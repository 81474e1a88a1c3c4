// Five-level paging on the firmware road: the trampoline that toggles the paging depth is
// copied below 4 GiB while the firmware can still allocate, and run after boot services end.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

extern "C" {
// Physical address of the stub's two-page trampoline copy (code page, then a scratch
// top-level table page), or 0 when none was made.
extern uint64_t la57_toggle;
}

// The descriptor table loaded for the switch: null, 32-bit code at 0x08, 64-bit code at 0x10
// (the selectors the trampoline uses).
inline constexpr uint16_t STUB_GDT_LIMIT = 0x17;
extern const uint64_t stub_gdt[3];

inline constexpr uint64_t LA57_COPY_SIZE = 0x2000;
inline constexpr uint64_t LA57_COPY_LIMIT = 0xffffffff;
inline constexpr uint8_t X86_NOP = 0x90;

// Prepares the trampoline copy on 64-bit firmware when the processor has LA57.
efi_status efi_setup_5level_paging();

// After ExitBootServices: switches the paging depth when "no5lvl" and the current depth
// disagree and a copy exists.
void efi_apply_paging_level();

// Loads the descriptor-table register (image); host tests record the call.
void load_descriptor_table(const void* base, uint16_t limit);
