// The decompressor's serial console: the UART chosen from the command line feeds console_write.
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/serial.h"

void serial_init_port(uint32_t port, int baud)
{
    serial_program_uart(port, baud);
    serial_port_base = port;
}

void early_console_init()
{
    const serial_choice c = early_serial_choose();
    if (c.port)
        serial_init_port(c.port, c.baud);
}
