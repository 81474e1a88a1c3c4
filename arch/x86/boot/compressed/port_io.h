// The port I/O table: every port access of the boot console, the UART set-up and the i8254
// read goes through these three operations, so host tests can put a fake behind them.
//
// The table starts empty (zero-initialised storage). The decompressor installs the defaults on
// the boot-loader road; the EFI stub installs them when the table is still empty. The value
// comes first and the port second in both output operations.
#pragma once

#include <stdint.h>

struct port_io_ops {
    uint8_t (*in_byte)(uint16_t port);
    void (*out_byte)(uint8_t value, uint16_t port);
    void (*out_word)(uint16_t value, uint16_t port);
};

extern port_io_ops port_io_table;

// The processor's own IN and OUT instructions (a fake on the host).
uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);
void port_out16(uint16_t value, uint16_t port);

// Puts port_in8, port_out8 and port_out16 into the table.
void port_io_install_defaults();
