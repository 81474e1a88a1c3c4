// Command-line lookups of the decompressor, on the command line that boot_params names.
//
// cmdline_flag: any non-zero result means present, -1 included; -1 is what a page without a
// command-line address gives, so there every flag reads as present. cmdline_value: only a
// positive (or an expected) length means present; -1 means absent.
#pragma once

#include <stdint.h>

// A command line is read up to its first NUL, and never at or above its address rounded down
// to 16 bytes plus 64 KiB.
inline constexpr uint64_t CMDLINE_SCAN_WINDOW = 0x10000;

uint64_t cmdline_address();
int cmdline_value_at(uint64_t address, const char *name, char *buf, int size);
int cmdline_flag_at(uint64_t address, const char *name);
int cmdline_value(const char *name, char *buf, int size);
int cmdline_flag(const char *name);
