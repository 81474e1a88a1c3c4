// The last step of the setup: quiet the machine, open the A20 gate, load the setup's
// descriptor tables and jump to the 32-bit entry in protected mode.
#include "arch/x86/boot/protected_mode.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/setup_hw.h"
#include "arch/x86/boot/compressed/port_io.h"

namespace {

constexpr uint16_t DELAY_PORT = 0x80;  // the POST diagnostic port: a write costs one bus cycle
constexpr uint16_t CMOS_INDEX = 0x70;
constexpr uint8_t CMOS_NMI_DISABLE = 0x80;
constexpr uint16_t FPU_CLEAR_BUSY = 0xf0;
constexpr uint16_t FPU_RESET = 0xf1;
constexpr uint16_t PIC_MASTER_MASK = 0x21;
constexpr uint16_t PIC_SLAVE_MASK = 0xa1;
constexpr uint8_t MASK_ALL = 0xff;
constexpr uint8_t MASK_ALL_BUT_CASCADE = 0xfb;  // IRQ 2 links the second controller

constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_STATUS = 0x64;  // also the command port
constexpr uint8_t KBC_OUTPUT_FULL = 0x01;
constexpr uint8_t KBC_INPUT_FULL = 0x02;
constexpr uint8_t KBC_NO_CONTROLLER = 0xff;
constexpr int KBC_ABSENT_READS = 32;
constexpr uint32_t KBC_DRAIN_PASSES = 100000;
constexpr uint8_t KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr uint8_t KBC_OUTPUT_A20_ON = 0xdf;
constexpr uint8_t KBC_NULL_COMMAND = 0xff;

constexpr uint16_t FAST_A20_PORT = 0x92;
constexpr uint8_t FAST_A20_RESET = 0x01;
constexpr uint8_t FAST_A20_GATE = 0x02;

constexpr uint8_t BIOS_SYSTEM = 0x15;
constexpr uint16_t BIOS_A20_ENABLE = 0x2401;

// The A20 test writes the vector of interrupt 0x80 (0:0x200) and reads its alias one
// megabyte up (0xffff:0x210 = linear 0x100200), which is the same byte while A20 is off.
constexpr uint32_t A20_TEST_OFFSET = 0x200;
constexpr uint16_t HIGH_SEGMENT = 0xffff;
constexpr uint32_t A20_ALIAS_OFFSET = 0x210;
constexpr uint32_t A20_SHORT_TEST = 32;
constexpr uint32_t A20_LONG_TEST = 0x200000;
constexpr int A20_MAX_PASSES = 255;

void out8(uint8_t value, uint16_t port) { port_io_table.out_byte(value, port); }

void quiet_interrupts()
{
    const uint32_t hook = setup_boot_params.boot_header.realmode_swtch;
    if (hook) {
        // The loader's hook disables interrupts and NMI itself.
        call_realmode_hook(hook);
        return;
    }
    cpu_disable_interrupts();
    out8(CMOS_NMI_DISABLE, CMOS_INDEX);
    port_delay();
}

void reset_coprocessor()
{
    out8(0, FPU_CLEAR_BUSY);
    port_delay();
    out8(0, FPU_RESET);
    port_delay();
}

void mask_all_interrupts()
{
    out8(MASK_ALL, PIC_SLAVE_MASK);
    port_delay();
    out8(MASK_ALL_BUT_CASCADE, PIC_MASTER_MASK);
    port_delay();
}

void a20_through_bios()
{
    bios_regs r;
    init_bios_regs(&r);
    r.eax = BIOS_A20_ENABLE;
    bios_call(BIOS_SYSTEM, &r, nullptr);
}

void a20_through_kbc()
{
    kbc_drain();
    out8(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
    kbc_drain();
    out8(KBC_OUTPUT_A20_ON, KBC_DATA);
    kbc_drain();
    out8(KBC_NULL_COMMAND, KBC_STATUS);
    kbc_drain();
}

void a20_through_fast_gate()
{
    const uint8_t v = port_io_table.in_byte(FAST_A20_PORT);
    out8(uint8_t((v & ~FAST_A20_RESET) | FAST_A20_GATE), FAST_A20_PORT);
}

}  // namespace

void port_delay()
{
    port_io_table.out_byte(0, DELAY_PORT);
}

// Five descriptors (null, unused, 4 GiB code, 4 GiB data, a task-state segment at 0x1000 that
// is only loaded into the task register).
alignas(16) const uint64_t setup_descriptor_table[SETUP_GDT_ENTRIES] = {
    0,
    0,
    0x00cf9b000000ffffull,  // 0x10: code, base 0, 4 GiB, 32-bit, ring 0, execute/read
    0x00cf93000000ffffull,  // 0x18: data, base 0, 4 GiB, 32-bit, ring 0, read/write
    0x0000890010000067ull,  // 0x20: 32-bit TSS, base 0x1000, limit 0x67
};

namespace {
const descriptor_table_ptr empty_idt = {0, 0};
// Built at run time (the table's linear address depends on the setup segment); static
// storage, not the stack.
descriptor_table_ptr gdt_register;
}  // namespace

int a20_is_on(uint32_t passes)
{
    const uint32_t saved = far_read32(0, A20_TEST_OFFSET);
    uint32_t v = saved;
    int on = 0;
    while (passes--) {
        far_write32(0, A20_TEST_OFFSET, ++v);
        port_delay();
        if (far_read32(HIGH_SEGMENT, A20_ALIAS_OFFSET) != v) {
            on = 1;
            break;
        }
    }
    far_write32(0, A20_TEST_OFFSET, saved);
    return on;
}

int kbc_drain()
{
    int absent = 0;
    for (uint32_t pass = 0; pass < KBC_DRAIN_PASSES; ++pass) {
        port_delay();
        const uint8_t status = port_io_table.in_byte(KBC_STATUS);
        if (status == KBC_NO_CONTROLLER && ++absent == KBC_ABSENT_READS)
            return -1;
        if (status & KBC_OUTPUT_FULL) {
            port_delay();
            port_io_table.in_byte(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

int enable_a20_gate()
{
    for (int pass = 0; pass < A20_MAX_PASSES; ++pass) {
        if (a20_is_on(A20_SHORT_TEST))
            return 0;
        a20_through_bios();
        if (a20_is_on(A20_SHORT_TEST))
            return 0;
        const int controller = kbc_drain();
        if (a20_is_on(A20_SHORT_TEST))
            return 0;
        if (controller == 0) {
            a20_through_kbc();
            if (a20_is_on(A20_LONG_TEST))
                return 0;
        }
        a20_through_fast_gate();
        if (a20_is_on(A20_LONG_TEST))
            return 0;
    }
    return -1;
}

void enter_protected_mode()
{
    quiet_interrupts();
    if (enable_a20_gate() != 0) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }
    reset_coprocessor();
    mask_all_interrupts();

    load_idt(&empty_idt);
    const uint32_t base = uint32_t(setup_segment()) * 16;
    gdt_register.limit = sizeof(setup_descriptor_table) - 1;
    gdt_register.base = base + seg_offset(setup_descriptor_table);
    load_gdt(&gdt_register);

    jump_to_32bit(setup_boot_params.boot_header.code32_start,
                  base + seg_offset(&setup_boot_params));
}
