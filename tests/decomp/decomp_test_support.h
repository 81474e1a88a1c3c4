// Shared set-up of the decompressor tests: a clean machine (simulated memory, CPU, ports, and
// every global the decompressor keeps), the serial transcript as the UART received it, and the
// demo kernel's files.
#pragma once
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/running_image.h"

inline constexpr uint64_t DEFAULT_RUNNING_IMAGE_BASE = 0x100000000;
extern uint64_t fake_running_image_base;

inline constexpr uint16_t COM1 = 0x3f8;

// Everything back to power-on: memory zero, no console, empty heap and port table, no NMIs.
void reset_boot_state();

// The console writes to COM1 from now on (as after early_console_init), through a modelled UART.
void attach_serial_console();

// Bytes the program sent to the UART's data register at `base` while its divisor latch was not
// selected, reconstructed from the port log (so the divisor bytes of the set-up do not count).
std::string serial_text(uint16_t base = COM1);

// The serial form of a text: every "\n" sent as "\r\n".
std::string on_serial(const std::string& text);

// Runs `step` and succeeds when it halted through boot_fatal with `message`: the serial output
// of the step ends with the fatal report (whatever it printed before).
::testing::AssertionResult halts_with(const std::function<void()>& step, const char* message);

// The boot_params page of the tests, at a fixed physical address, with an optional command line.
inline constexpr uint64_t TEST_BOOT_PARAMS = 0x10000;
inline constexpr uint64_t TEST_CMDLINE = 0x20000;
boot_params* make_boot_params(const char* cmdline);

std::vector<uint8_t> read_file(const std::string& path);

// The demo kernel as linked (entry point, LOAD segments), read from the ELF file itself.
struct reference_segment {
    uint64_t offset, paddr, filesz;
};
struct reference_kernel {
    std::vector<uint8_t> file;
    uint64_t entry = 0;
    std::vector<reference_segment> loads;
};
reference_kernel read_reference_kernel(const std::string& elf_path);

// What the output region must hold after unpacking: the decompressed image (as the build made
// it, before compression) with the LOAD segments of `reference` copied to their link offsets.
// With the payload's own kernel that is the unrelocated result; with the kernel linked at a
// shifted virtual base it is the result of relocating by that shift.
std::vector<uint8_t> expected_output(const reference_kernel& reference);

// What extract_kernel prints on a BIOS boot up to its layout lines, for a loader's `output`:
// the firmware-table lookup's note that there is no EFI hand-off, "early console in
// extract_kernel" and the seven layout lines.
std::string transcript_head(uint64_t output);

// "label" + 16 lower-case hexadecimal digits + "\n", as the layout lines print.
std::string hex_line(const char* label, uint64_t value);
std::string hex16(uint64_t value);
