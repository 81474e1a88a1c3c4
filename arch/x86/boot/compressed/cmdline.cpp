// The decompressor's side of the command-line scanners: the command line sits at a physical
// address taken from boot_params and is read in place.
#include "arch/x86/boot/compressed/cmdline.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/cmdline_scan.h"
#include "arch/x86/boot/phys_mem.h"

namespace {

struct phys_reader {
    const uint8_t *base;
    uint8_t operator()(uint32_t i) const { return base[i]; }
};

// The result is an index limit relative to the command line, not an address, because the scanners
// count from 0. Address 0x20005 gives 0x20000 + 0x10000 - 0x20005 = 0xfffb, so the last byte that
// may be read is 0x2ffff.
uint32_t scan_limit(uint64_t address)
{
    return static_cast<uint32_t>((address & ~uint64_t{0xf}) + CMDLINE_SCAN_WINDOW - address);
}

}  // namespace

uint64_t cmdline_address()
{
    return boot_cmdline_address(current_boot_params);
}

int cmdline_value_at(uint64_t address, const char *name, char *buf, int size)
{
    // Without an address the scan is skipped and buf stays untouched, not even NUL-terminated.
    // Callers must check for -1 before they read buf.
    if (address == 0)
        return -1;
    return cmdline_scan_value(phys_reader{phys_as<const uint8_t>(address)}, scan_limit(address),
                              name, buf, size);
}

int cmdline_flag_at(uint64_t address, const char *name)
{
    if (address == 0)
        return -1;
    return cmdline_scan_flag(phys_reader{phys_as<const uint8_t>(address)}, scan_limit(address),
                             name);
}

int cmdline_value(const char *name, char *buf, int size)
{
    return cmdline_value_at(cmdline_address(), name, buf, size);
}

int cmdline_flag(const char *name)
{
    return cmdline_flag_at(cmdline_address(), name);
}
