// Host side of setup_hw.h. The setup segment is a 64 KiB buffer (the test puts the boot
// sector, the old command-line words and the heap area there); objects of the setup that it
// hands to the BIOS by offset (buffers in its storage or on its stack) get offsets of 1 MiB
// and above, which map back to the same object, so a fake BIOS service can write through
// ES:DI as the real one does. Far memory is the simulated physical memory, with the A20 line
// modelled: while it is off, addresses wrap at 1 MiB. The privileged steps are recorded;
// setup_halt and jump_to_32bit end the scenario with an exception the test catches.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "arch/x86/boot/setup_hw.h"

struct setup_halted : std::exception {
    const char* what() const noexcept override { return "setup halted"; }
};

struct setup_jumped : std::exception {
    uint32_t entry;
    uint32_t boot_params_linear;
    setup_jumped(uint32_t e, uint32_t bp) : entry(e), boot_params_linear(bp) {}
    const char* what() const noexcept override { return "setup jumped to 32-bit code"; }
};

struct fake_setup_state {
    uint16_t segment = 0x1000;
    uint32_t setup_end = 0x6200;
    uint32_t stack_pointer = 0xfff0;
    uint16_t fs = 0;
    uint16_t gs = 0;
    // Asked on every far access; the default is a machine with A20 on. A plain function: the A20
    // test's loop asks it a billion times when the line never opens.
    bool (*a20_on)() = [] { return true; };
    uint64_t far_accesses = 0;
    uint64_t pauses = 0;
    // "cli", "hook 0x....", "lidt limit base", "lgdt limit base"
    std::vector<std::string> events;
};

extern fake_setup_state fake_setup;
extern uint8_t fake_setup_segment[0x10000];

// Back to the defaults, with a zero segment buffer and heap pointers at setup_end.
void fake_setup_reset();
