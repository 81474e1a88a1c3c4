// Every BIOS service of the real-mode setup is called through bios_call with a full register
// record. The image side is bios_call.S (one INT instruction whose vector byte is patched);
// host tests link a fake BIOS that answers like the published PC BIOS services.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The register record, in the order the processor's push-all stores the general registers,
// followed by the segment registers and the flags (44 bytes). The 8- and 16-bit register names
// (AL, AH, AX, ...) are the low parts of the fields, little-endian.
struct bios_regs {
    uint32_t edi;
    uint32_t esi;
    uint32_t ebp;
    uint32_t esp_slot;  // never loaded into ESP; receives what the push-all stores there
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;

    uint16_t ax() const { return uint16_t(eax); }
    uint8_t al() const { return uint8_t(eax); }
    uint8_t ah() const { return uint8_t(eax >> 8); }
    uint16_t bx() const { return uint16_t(ebx); }
    uint8_t bl() const { return uint8_t(ebx); }
    uint8_t bh() const { return uint8_t(ebx >> 8); }
    uint16_t cx() const { return uint16_t(ecx); }
    uint8_t cl() const { return uint8_t(ecx); }
    uint8_t ch() const { return uint8_t(ecx >> 8); }
    uint16_t dx() const { return uint16_t(edx); }
    uint8_t dl() const { return uint8_t(edx); }
    uint8_t dh() const { return uint8_t(edx >> 8); }
    bool carry() const { return (eflags & EFLAGS_CF) != 0; }
    bool zero() const { return (eflags & EFLAGS_ZF) != 0; }

    void set_ax(uint16_t v) { eax = (eax & 0xffff0000u) | v; }
    void set_ah(uint8_t v) { eax = (eax & 0xffff00ffu) | uint32_t(v) << 8; }
    void set_al(uint8_t v) { eax = (eax & 0xffffff00u) | v; }
    void set_bx(uint16_t v) { ebx = (ebx & 0xffff0000u) | v; }
    void set_cx(uint16_t v) { ecx = (ecx & 0xffff0000u) | v; }
    void set_dx(uint16_t v) { edx = (edx & 0xffff0000u) | v; }
    void set_dl(uint8_t v) { edx = (edx & 0xffffff00u) | v; }
    void set_dh(uint8_t v) { edx = (edx & 0xffff00ffu) | uint32_t(v) << 8; }
    void set_di(uint16_t v) { edi = (edi & 0xffff0000u) | v; }
    void set_si(uint16_t v) { esi = (esi & 0xffff0000u) | v; }

    static constexpr uint32_t EFLAGS_CF = 0x0001;
    static constexpr uint32_t EFLAGS_ZF = 0x0040;
} __attribute__((packed));

static_assert(sizeof(bios_regs) == 44);
static_assert(offsetof(bios_regs, edi) == 0);
static_assert(offsetof(bios_regs, esp_slot) == 12);
static_assert(offsetof(bios_regs, eax) == 28);
static_assert(offsetof(bios_regs, gs) == 32);
static_assert(offsetof(bios_regs, fs) == 34);
static_assert(offsetof(bios_regs, es) == 36);
static_assert(offsetof(bios_regs, ds) == 38);
static_assert(offsetof(bios_regs, eflags) == 40);

extern "C" {
// Issues INT int_no with every register loaded from *in and, when out is not null, stores
// every register after the interrupt into *out (in and out may be the same record). The
// caller's general registers, FS, GS and EFLAGS survive; DS and ES equal CS afterwards.
void bios_call(uint8_t int_no, const bios_regs* in, bios_regs* out);
}

// Zeroes the general registers and the segment fields, then sets eflags to 1 (carry set,
// interrupts disabled) and DS, ES, FS, GS to the current ones. A service that leaves the flags
// alone therefore reads as failed.
void init_bios_regs(bios_regs* r);
