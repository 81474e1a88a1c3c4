// Host side of bios_call: a BIOS whose services a test installs, keyed by interrupt vector and
// AH. A service receives the register record as the setup passed it and edits it into the
// answer, as a real service leaves the registers it does not return untouched (the flags
// included: a service that does not clear the carry reports failure). Every call is logged;
// a call for which no service was installed fails the test. Teletype output (INT 10h AH 0Eh)
// is always served and collects in `screen`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/x86/boot/bios.h"

struct bios_call_record {
    uint8_t vector;
    bios_regs in;
    bool has_out;
};

struct fake_bios_state {
    using service = std::function<void(bios_regs& r)>;
    std::map<uint16_t, service> services;  // key: vector << 8 | AH
    std::vector<bios_call_record> calls;   // every call but teletype output
    std::string screen;                    // teletype output
    bios_regs last_teletype{};             // registers of the last teletype call

    void on(uint8_t vector, uint8_t ah, service s);
    // Calls of one vector and AH, in order.
    std::vector<bios_regs> calls_to(uint8_t vector, uint8_t ah) const;
};

extern fake_bios_state fake_bios;

void fake_bios_reset();

// The answer of a service that succeeded: carry clear.
inline void bios_ok(bios_regs& r) { r.eflags &= ~bios_regs::EFLAGS_CF; }
inline void bios_fail(bios_regs& r) { r.eflags |= bios_regs::EFLAGS_CF; }
