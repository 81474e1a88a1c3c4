// The switch to 32-bit protected mode and its A20 gate handling.
#pragma once

#include <stdint.h>

inline constexpr unsigned SETUP_GDT_ENTRIES = 5;
extern const uint64_t setup_descriptor_table[SETUP_GDT_ENTRIES];

// A short bus delay: a write of 0 to the unused diagnostic port.
void port_delay();

// Non-zero as soon as the A20 line is seen on within passes tries, else 0.
int a20_is_on(uint32_t passes);
// 0 when the keyboard controller's input buffer is empty; -1 when no controller answers or it
// stays busy.
int kbc_drain();
// 0 when the A20 line is on; -1 after 255 unsuccessful passes.
int enable_a20_gate();
