// The setup's character sink: BIOS teletype output, and the early serial port once chosen.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/setup_hw.h"
#include "arch/x86/boot/compressed/port_io.h"

uint32_t setup_serial_base;

namespace {

constexpr uint8_t BIOS_VIDEO = 0x10;
constexpr uint8_t TELETYPE_OUTPUT = 0x0e;
constexpr uint16_t PAGE0_COLOUR7 = 0x0007;

constexpr uint16_t UART_LSR = 5;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
// Bounded wait for the transmitter: a UART that never drains costs this many reads per
// character, after which the character is written anyway.
constexpr uint32_t UART_WAIT_READS = 0xffff;

void serial_putchar(uint8_t c)
{
    const uint16_t base = uint16_t(setup_serial_base);
    for (uint32_t i = 0; i < UART_WAIT_READS; ++i) {
        if (port_io_table.in_byte(uint16_t(base + UART_LSR)) & LSR_THR_EMPTY)
            break;
        cpu_pause();
    }
    port_io_table.out_byte(c, base);
}

}  // namespace

void setup_putchar(int c)
{
    if (c == '\n')
        setup_putchar('\r');

    bios_regs r;
    init_bios_regs(&r);
    r.set_ah(TELETYPE_OUTPUT);
    r.set_al(uint8_t(c));
    r.set_bx(PAGE0_COLOUR7);
    r.set_cx(1);
    bios_call(BIOS_VIDEO, &r, nullptr);

    if (setup_serial_base != 0)
        serial_putchar(uint8_t(c));
}

void setup_puts(const char* s)
{
    while (*s)
        setup_putchar(*s++);
}
