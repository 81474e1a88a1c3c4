// Preparation of the register record for bios_call.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/setup_hw.h"

void init_bios_regs(bios_regs* r)
{
    // Every general register and segment field, then the flags and segments below.
    memset(r, 0, offsetof(bios_regs, eflags));
    r->eflags = bios_regs::EFLAGS_CF;
    r->ds = setup_segment();
    r->es = setup_segment();
    r->fs = current_fs();
    r->gs = current_gs();
}
