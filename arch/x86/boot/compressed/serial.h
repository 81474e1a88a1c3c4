// Early serial console: choosing the UART from "earlyprintk" / "console" and programming it.
//
// serial_setup.cpp (shared with the 16-bit setup) holds the choice and the register sequence;
// it reaches the command line only through cmdline_value and the UART only through
// port_io_table. early_console.cpp ties them to the boot console's serial_port_base.
#pragma once

#include <stdint.h>

// Port bases selected by the digit after "ttyS": "1" picks index 1, anything else index 0.
extern "C" const uint32_t legacy_serial_ports[2];

inline constexpr int SERIAL_DEFAULT_BAUD = 9600;
inline constexpr int SERIAL_DIVISOR_BASE = 115200;
inline constexpr int EARLYPRINTK_BUFFER = 32;
inline constexpr int CONSOLE_OPTION_BUFFER = 64;

struct serial_choice {
    uint32_t port;  // 0 = no serial console
    int baud;
};

// The command-line value lookup the choice uses (the image's or the setup's own build).
int cmdline_value(const char *name, char *buf, int size);

// 16550 register sequence: 8N1, no interrupts, FIFOs off, DTR/RTS on, divisor 115200 / baud.
void serial_program_uart(uint32_t port, int baud);

// The rate a UART already runs at, from its divisor latch; a latch of 0 (never programmed)
// gives 9600 instead of a division by zero.
int serial_read_baud(uint32_t port);

// The port (0 = none) and rate that the "earlyprintk" value asks for.
serial_choice early_serial_from_earlyprintk();
// The port (0 = none) and rate that a "console=uart8250,io,..." or "console=uart,io,..." value
// asks for; without a rate, the UART's divisor latch is read back to keep its current rate.
serial_choice early_serial_from_console();
// The first of the two that names a port ("console" is not read when "earlyprintk" does).
serial_choice early_serial_choose();

// The boot console's entry points.
void serial_init_port(uint32_t port, int baud);
void early_console_init();
