/*
 * Defines the shared port table, whose entries start null until installed.
 */
#include "arch/x86/boot/compressed/port_io.h"

port_io_ops port_io_table;

void port_io_install_defaults()
{
    port_io_table.in_byte = port_in8;
    port_io_table.out_byte = port_out8;
    port_io_table.out_word = port_out16;
}
