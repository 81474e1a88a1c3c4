// Command-line scanning in real mode: the decompressor's scanners, reading every byte through
// a segment register from the command line's 16-byte-aligned start to the end of that 64 KiB
// segment.
#include "arch/x86/boot/setup_cmdline.h"

#include "arch/x86/boot/compressed/cmdline_scan.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_hw.h"

namespace {

// Reads index i of the command line (counted from its first byte).
struct segment_reader {
    uint16_t segment;
    uint32_t start;  // offset of the first byte in the segment (0 to 15)
    uint8_t operator()(uint32_t i) const { return far_read8(segment, start + i); }
};

segment_reader reader_for(uint64_t address)
{
    return segment_reader{uint16_t(address >> 4), uint32_t(address & 0xf)};
}

// Bytes from the first one up to the segment's end.
uint32_t scan_limit(uint64_t address)
{
    return uint32_t(CMDLINE_SCAN_WINDOW) - uint32_t(address & 0xf);
}

uint32_t cmd_line_ptr() { return setup_boot_params.boot_header.cmd_line_ptr; }

}  // namespace

int cmdline_value_at(uint64_t address, const char* name, char* buf, int size)
{
    if (address == 0)
        return -1;
    return cmdline_scan_value(reader_for(address), scan_limit(address), name, buf, size);
}

int cmdline_flag_at(uint64_t address, const char* name)
{
    if (address == 0)
        return -1;
    return cmdline_scan_flag(reader_for(address), scan_limit(address), name);
}

int cmdline_value(const char* name, char* buf, int size)
{
    if (cmd_line_ptr() >= SETUP_CMDLINE_REACH)
        return -1;
    return cmdline_value_at(cmd_line_ptr(), name, buf, size);
}

bool setup_cmdline_flag(const char* name)
{
    if (cmd_line_ptr() >= SETUP_CMDLINE_REACH)
        return true;
    return cmdline_flag_at(cmd_line_ptr(), name) != 0;
}
