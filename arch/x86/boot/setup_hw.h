// The real-mode machine as the setup's logic sees it: its own segment, memory outside it
// (reached through a segment register), the few privileged instructions of the switch to
// protected mode, and the stop. The image side is setup_hw.cpp (inline assembly); host tests
// link a fake in which the setup segment is a buffer, far memory is the simulated physical
// memory and the privileged instructions are recorded.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The setup segment (CS = DS = ES = SS once setup_start has run).
uint16_t setup_segment();

// The current FS and GS (init_bios_regs hands them to the BIOS unchanged).
uint16_t current_fs();
uint16_t current_gs();

// Pointer to an offset of the setup segment, and the offset of an object of the setup. In the
// image both are the identity; tests map them onto host memory.
void* seg_ptr(uint32_t offset);
uint32_t seg_offset(const void* object);

// Offset of the first byte behind the setup's zero-initialised storage (the heap starts here).
uint32_t setup_end_offset();

// Current stack pointer (an offset in the setup segment).
uint32_t current_stack_pointer();

// Memory outside the setup segment, addressed as segment:offset (through FS; the A20 test uses
// GS for the high alias). A linear address below 1 MiB is segment = address >> 4, offset =
// address & 0xf.
uint8_t far_read8(uint16_t segment, uint32_t offset);
uint16_t far_read16(uint16_t segment, uint32_t offset);
uint32_t far_read32(uint16_t segment, uint32_t offset);
void far_write16(uint16_t segment, uint32_t offset, uint16_t value);
void far_write32(uint16_t segment, uint32_t offset, uint32_t value);

// Spin-wait hint between two status reads.
void cpu_pause();

// Interrupts off (CLI).
void cpu_disable_interrupts();

// 16-bit far call to a loader's real-mode hook (offset in the low 16 bits, segment in the
// high 16 bits).
void call_realmode_hook(uint32_t seg_off);

// LIDT / LGDT with a 32-bit operand: the 6-byte image {16-bit limit, 32-bit linear base}.
struct descriptor_table_ptr {
    uint16_t limit;
    uint32_t base;
} __attribute__((packed));
static_assert(sizeof(descriptor_table_ptr) == 6);

void load_idt(const descriptor_table_ptr* idt);
void load_gdt(const descriptor_table_ptr* gdt);

extern "C" {
// Switches to 32-bit protected mode and jumps to entry with ESI = boot_params_linear
// (pm_jump.S). Never returns.
[[noreturn]] void jump_to_32bit(uint32_t entry, uint32_t boot_params_linear);

// HLT in an endless loop, interrupts left as they are.
[[noreturn]] void setup_halt();
}
