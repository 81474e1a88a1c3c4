// What the setup asks the BIOS about memory, the keyboard and SpeedStep.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/cpu_check.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_hw.h"

namespace {

constexpr uint8_t BIOS_SYSTEM = 0x15;
constexpr uint8_t BIOS_KEYBOARD = 0x16;

constexpr uint32_t SMAP = 0x534d4150;  // "SMAP": the E820 signature in EAX and EDX
constexpr uint16_t E820_QUERY = 0xe820;
constexpr uint16_t E801_QUERY = 0xe801;
constexpr uint8_t EXT_MEMORY_88H = 0x88;

// E801 reports KiB between 1 MiB and 16 MiB (at most 15 MiB) and 64 KiB blocks above 16 MiB.
constexpr uint16_t KIB_BELOW_16M = 0x3c00;

constexpr uint8_t KEYBOARD_SHIFT_FLAGS = 0x02;
constexpr uint16_t KEYBOARD_SET_TYPEMATIC = 0x0305;

constexpr uint16_t SPEEDSTEP_QUERY = 0xe980;
constexpr uint32_t SPEEDSTEP_SIGNATURE = 0x47534943;  // "GSIC"
// SpeedStep came with the i686 generation.
constexpr int SPEEDSTEP_MIN_LEVEL = 6;

// The record each E820 call fills; zero before the first call and never cleared between
// calls (zero-initialised storage).
e820_record e820_buffer;

void query_e820()
{
    boot_params& bp = setup_boot_params;
    bios_regs in;
    bios_regs out;
    init_bios_regs(&in);
    in.eax = E820_QUERY;
    in.ecx = sizeof(e820_record);
    in.edx = SMAP;
    in.edi = seg_offset(&e820_buffer);

    unsigned count = 0;
    do {
        bios_call(BIOS_SYSTEM, &in, &out);
        in.ebx = out.ebx;  // the continuation value of the next call
        if (out.carry())
            break;
        if (out.eax != SMAP) {
            // A BIOS that forgets the signature mid-list cannot be trusted for any of it.
            count = 0;
            break;
        }
        memcpy(&bp.e820_list[count++], &e820_buffer, sizeof(e820_record));
    } while (in.ebx != 0 && count < E820_LIST_MAX);

    bp.e820_count = uint8_t(count);
}

void query_e801()
{
    bios_regs r;
    init_bios_regs(&r);
    r.eax = E801_QUERY;
    bios_call(BIOS_SYSTEM, &r, &r);
    if (r.carry())
        return;

    uint16_t low_kib = r.ax();
    uint16_t high_blocks = r.bx();
    if (r.cx() || r.dx()) {
        low_kib = r.cx();
        high_blocks = r.dx();
    }
    if (low_kib > KIB_BELOW_16M)
        return;
    if (low_kib == KIB_BELOW_16M)
        setup_boot_params.extended_memory_kib = uint32_t(high_blocks) * 64 + KIB_BELOW_16M;
    else
        setup_boot_params.extended_memory_kib = low_kib;
}

void query_88h()
{
    bios_regs r;
    init_bios_regs(&r);
    r.set_ah(EXT_MEMORY_88H);
    bios_call(BIOS_SYSTEM, &r, &r);
    setup_boot_params.display_info.legacy_ext_mem_kib = r.ax();
}

}  // namespace

void query_memory_map()
{
    query_e820();
    query_e801();
    query_88h();
}

void query_keyboard()
{
    bios_regs r;
    init_bios_regs(&r);
    r.set_ah(KEYBOARD_SHIFT_FLAGS);
    bios_call(BIOS_KEYBOARD, &r, &r);
    setup_boot_params.keyboard_flags = r.al();

    // Shortest delay, fastest repeat.
    init_bios_regs(&r);
    r.eax = KEYBOARD_SET_TYPEMATIC;
    bios_call(BIOS_KEYBOARD, &r, nullptr);
}

void query_speedstep()
{
    if (cpu_capabilities.level < SPEEDSTEP_MIN_LEVEL)
        return;
    bios_regs r;
    init_bios_regs(&r);
    r.eax = SPEEDSTEP_QUERY;
    r.edx = SPEEDSTEP_SIGNATURE;
    bios_call(BIOS_SYSTEM, &r, &r);
    boot_params& bp = setup_boot_params;
    bp.speedstep_info[0] = r.eax;
    bp.speedstep_info[1] = r.ebx;
    bp.speedstep_info[2] = r.ecx;
    bp.speedstep_info[3] = r.edx;
}
