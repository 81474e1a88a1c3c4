// The decompressor's command-line option parsers on an arbitrary command line: the early
// console's "earlyprintk=" and "console=", "mem_encrypt=", and the scanners themselves with an
// arbitrary option name and value buffer size. ("acpi_rsdp=" and "acpi=" are read on the way to
// the SRAT, which the placement target feeds.)
//
// Input: the header of common/fuzz_cmdline.h, then the command line. The value buffer is an
// exact-size heap block; the command line's surroundings are poisoned.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/acpi_tables.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/extract_kernel.h"
#include "arch/x86/boot/compressed/serial.h"
#include "tests/fuzz/common/fuzz_cmdline.h"
#include "tests/fuzz/common/fuzz_input.h"

// The image's own symbols, which the decompressor's main routine (linked in, never called here)
// refers to.
extern "C" {
extern const uint8_t input_data[1] = {0};
extern const uint32_t input_len = 0;
extern const uint32_t output_len = 0;
extern const uint64_t kernel_total_size = 0;
extern const uint64_t kernel_data_end = 0;
}
uint64_t running_image_address(const void* location) { return reinterpret_cast<uintptr_t>(location); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    fuzz::cmdline_input header(in);
    if (!header.usable) return -1;
    fuzz::placed_cmdline cmdline(header.address(), in.rest(), header.unterminated());

    auto bp = std::make_unique<boot_params>();
    bp->boot_header.cmd_line_ptr = uint32_t(header.address());
    current_boot_params = bp.get();
    serial_port_base = 0;

    early_console_init();
    console_write("console\n");
    serial_port_base = 0;

    find_rsdp_address();
    apply_mem_encrypt_option(bp.get());

    header.check_value(cmdline_value);
    cmdline_flag(header.option());
    current_boot_params = nullptr;
    return 0;
}
