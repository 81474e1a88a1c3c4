// The setup's command-line option parsers on an arbitrary command line, read as the setup
// reads it (through a segment, within 1 MiB): "earlyprintk=" and "console=" for its serial
// port, "edd=" and "quiet" for the disk probe, and the scanners with an arbitrary option name
// and value buffer size.
//
// Input: the header of common/fuzz_cmdline.h (flags bit 2: the command line's address is out
// of the setup's reach), then the command line. Every disk service of the BIOS fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "arch/x86/boot/compressed/serial.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_cmdline.h"
#include "arch/x86/boot/setup_console.h"
#include "tests/fuzz/common/fuzz_cmdline.h"
#include "tests/fuzz/common/fuzz_input.h"
#include "tests/setup/fake_bios.h"
#include "tests/setup/fake_setup_hw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    fuzz::cmdline_input header(in);
    if (!header.usable) return -1;
    fuzz::placed_cmdline cmdline(header.address(), in.rest(), header.unterminated());
    const bool out_of_reach = header.flags & 4;

    fake_setup_reset();
    fake_bios_reset();
    for (unsigned ah = 0; ah < 0x100; ah++) fake_bios.on(0x13, uint8_t(ah), bios_fail);
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    setup_boot_params.boot_header.cmd_line_ptr =
        out_of_reach ? SETUP_CMDLINE_REACH : uint32_t(header.address());
    setup_serial_base = 0;

    early_console_init();
    setup_printf("console\n");
    setup_serial_base = 0;
    query_disks();

    // Out of reach nothing is read and nothing stored.
    if (!out_of_reach) header.check_value(cmdline_value);
    setup_cmdline_flag(header.option());
    return 0;
}
