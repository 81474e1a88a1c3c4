// The setup's access to the kernel command line. Real mode reaches it through a segment
// register (segment = address >> 4, offset = address & 0xf), so only a command line below
// 1 MiB can be read, and a scan ends at that segment's 64 KiB boundary.
//
// The scanners are the decompressor's (compressed/cmdline_scan.h) over a segment reader:
//   cmdline_value_at / cmdline_flag_at (declared in compressed/cmdline.h) take a linear
//   address below 1 MiB;
//   cmdline_value applies the setup's rule to cmd_line_ptr: out of reach, every value is
//   absent (-1);
//   setup_cmdline_flag: out of reach, every flag is present; within reach any non-zero scan
//   result is present (so an address of 0, which gives -1, makes every flag present).
#pragma once

#include <stdint.h>

#include "arch/x86/boot/compressed/cmdline.h"

// The first address the setup cannot reach.
inline constexpr uint32_t SETUP_CMDLINE_REACH = 0x100000;

bool setup_cmdline_flag(const char* name);
