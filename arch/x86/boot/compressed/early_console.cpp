// The decompressor's serial console: the UART chosen from the command line feeds console_write.
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/serial.h"

void serial_init_port(uint32_t port, int baud)
{
    serial_program_uart(port, baud);
    serial_port_base = port;
}

// "console" is consulted only when "earlyprintk" left the serial console off.
void early_console_init()
{
    const serial_choice early = early_serial_from_earlyprintk();
    if (early.port)
        serial_init_port(early.port, early.baud);
    if (serial_port_base)
        return;
    const serial_choice console = early_serial_from_console();
    if (console.port)
        serial_init_port(console.port, console.baud);
}
