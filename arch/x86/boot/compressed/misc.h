// Reporting routines of the decompressor and the placement code.
//
// Both print through the boot console, which is silent on the firmware road (no serial port, no
// screen geometry): there boot_warn prints nothing and boot_fatal halts without a word.
#pragma once

// "\n\n", the message, "\n\n", then returns.
void boot_warn(const char* message);

// "\n\n", the message, "\n\n", " -- System halted", then halts for good. Its signature is that
// of the unpacker's error callback, so it can be passed as one.
[[noreturn]] void boot_fatal(const char* message);
