// The setup's main sequence: fill boot_params step by step, then switch to protected mode.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/cpu_check.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_cmdline.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/setup_hw.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/compressed/serial.h"

// Runs the setup from the boot header copy to the final mode switch. The header is copied into
// this structure first, because the command-line scans, the console choice and the heap setup read
// it from here. A failed CPU check halts before the hardware queries run.
boot_params setup_boot_params __attribute__((aligned(16)));

namespace {

constexpr uint8_t BIOS_SYSTEM = 0x15;
// Tell the BIOS which operating mode follows (2 = long mode).
constexpr uint16_t BIOS_TARGET_MODE = 0xec00;
constexpr uint16_t TARGET_MODE_LONG = 2;

void announce_long_mode()
{
    bios_regs r;
    init_bios_regs(&r);
    r.eax = BIOS_TARGET_MODE;
    r.ebx = TARGET_MODE_LONG;
    bios_call(BIOS_SYSTEM, &r, nullptr);
}

// A command line out of reach, or an address of 0 (the scan gives -1), counts as a request.
bool debug_requested()
{
    const uint32_t cmdline = setup_boot_params.boot_header.cmd_line_ptr;
    return cmdline >= SETUP_CMDLINE_REACH || cmdline_flag_at(cmdline, "debug") != 0;
}

uint16_t setup_word(uint32_t offset)
{
    const uint8_t* p = static_cast<const uint8_t*>(seg_ptr(offset));
    return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

// The signed difference makes an end below the top count as no room, instead of wrapping to a huge
// size.
bool heap_has_room(uint32_t n)
{
    return int32_t(setup_heap_end - setup_heap_top) >= int32_t(n);
}

void copy_boot_header()
{
    boot_header& hdr = setup_boot_params.boot_header;
    memcpy(&hdr, seg_ptr(BOOT_HEADER_OFFSET), sizeof hdr);

    // Old command-line protocol: a magic word and an offset in the boot sector.
    if (hdr.cmd_line_ptr == 0 && setup_word(OLD_CMDLINE_MAGIC_OFFSET) == OLD_CMDLINE_MAGIC) {
        const uint16_t offset = setup_word(OLD_CMDLINE_OFFSET_OFFSET);
        // An offset below setup_move_size lies in the setup's own segment. With segment 0x9000 and
        // offset 0x3000 the linear address becomes 0x93000.
        const uint32_t segment =
            offset < hdr.setup_move_size ? setup_segment() : OLD_CMDLINE_HIGH_SEGMENT;
        hdr.cmd_line_ptr = segment * 16 + offset;
    }
}

void setup_heap()
{
    const boot_header& hdr = setup_boot_params.boot_header;
    if (!(hdr.loadflags & CAN_USE_HEAP)) {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    const uint32_t loader_end = uint32_t(hdr.heap_end_ptr) + HEAP_END_PTR_BASE;
    // Keeps SETUP_STACK_SIZE bytes below the current stack pointer out of the heap: at 0xfff0 the
    // heap ends at 0xfbf0 or at the loader's limit, whichever is lower.
    const uint32_t below_stack = current_stack_pointer() - SETUP_STACK_SIZE;
    setup_heap_end = loader_end < below_stack ? loader_end : below_stack;
}

void setup_main()
{
    // Must precede the console setup, since serial output goes through port_io_table.
    port_io_install_defaults();
    copy_boot_header();
    early_console_init();
    if (debug_requested())
        setup_puts("early console in setup code\n");
    setup_heap();

    if (setup_cpu_check() != 0) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }
    announce_long_mode();

    query_memory_map();
    query_keyboard();
    query_speedstep();
    query_disks();
    set_video_mode();
    // Comes last, because the BIOS calls before it need real mode.
    enter_protected_mode();
}
