/* Numbers that the setup's assembly needs, usable from both assembly and C++. Each is checked
 * against the C++ definitions in setup_layout_check.cpp, so the two cannot drift apart. */
#pragma once

#define SETUP_HDR_LOADFLAGS 0x211     /* boot_header::loadflags in the setup segment */
#define SETUP_HDR_HEAP_END_PTR 0x224  /* boot_header::heap_end_ptr */
#define SETUP_CAN_USE_HEAP 0x80
#define SETUP_STACK_BYTES 1024
#define SETUP_SIGNATURE_VALUE 0x5a5aaa55

#define SETUP_SEL_CODE32 0x10
#define SETUP_SEL_DATA32 0x18
#define SETUP_SEL_TSS 0x20
