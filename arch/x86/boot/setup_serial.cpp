// The setup's early serial port. The choice from "earlyprintk" / "console" and the UART
// programming are the decompressor's (compressed/serial_setup.cpp, built again as 16-bit code,
// reading the command line through the setup's cmdline_value); the chosen port feeds
// setup_putchar.
#include "arch/x86/boot/compressed/serial.h"
#include "arch/x86/boot/setup_console.h"

void serial_init_port(uint32_t port, int baud)
{
    serial_program_uart(port, baud);
    setup_serial_base = port;
}

void early_console_init()
{
    const serial_choice c = early_serial_choose();
    if (c.port)
        serial_init_port(c.port, c.baud);
}
