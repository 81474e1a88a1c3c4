/*
 * Puts the simulated machine and the decompressor's globals into a known state, then judges a run
 * by what reached the serial port. The port log in fake_port_io is the shared record: the printed
 * text is rebuilt from it, and the halt check looks only at the part one step added. Reset comes
 * first, since it wipes both an attached console and prepared boot parameters. The remaining
 * helpers read the demo kernel from disk and work out the memory and text a correct run should
 * leave.
 */
#include "tests/decomp/decomp_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/efi_tables.h"
#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/extract_kernel.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/idt.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"

// These globals outlive a single test, so any new one the decompressor keeps must be reset here
// too, or its value leaks into the next test. The heap is left with zero bounds; a test that calls
// an allocating step directly sets them afterwards.
void reset_boot_state() {
    sim_memory_reset();
    fake_cpu_reset();
    fake_port_io_reset();
    port_io_table = {};
    console_columns = console_lines = serial_port_base = 0;
    vga_text_base = nullptr;
    vga_index_port = 0;
    heap_start = heap_end = heap_next = 0;
    heap_live_count = 0;
    early_nmi_count = 0;
    current_boot_params = nullptr;
    fake_running_image_base = DEFAULT_RUNNING_IMAGE_BASE;
}

// The port table is filled again because a reset empties it. The console base is set directly,
// without parsing a command line.
void attach_serial_console() {
    fake_port_io.model_uart(COM1);
    port_io_install_defaults();
    serial_port_base = COM1;
}

std::string serial_text(uint16_t base) {
    constexpr unsigned THR = 0, LCR = 3;
    constexpr uint16_t DLAB = 0x80;
    bool latch_selected = false;
    std::string text;
    for (const port_access& a : fake_port_io.log) {
        if (a.k != port_access::kind::out8) continue;
        // Bit 7 of the line control register switches offset 0 between data and the low divisor
        // byte. After 0x83 here, a 0x01 sent to offset 0 is skipped; after 0x03, a byte sent there
        // counts as text.
        if (a.port == base + LCR) latch_selected = a.value & DLAB;
        if (a.port == base + THR && !latch_selected) text.push_back(static_cast<char>(a.value));
    }
    return text;
}

std::string on_serial(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

::testing::AssertionResult halts_with(const std::function<void()>& step, const char* message) {
    // Marks where the step's own output starts. The step must not reset the port log, or this
    // position no longer fits the text.
    const size_t before = serial_text().size();
    const int halts_before = fake_cpu.halts;
    try {
        step();
    } catch (const cpu_halted&) {
        const std::string printed = serial_text().substr(before);
        // The report passes through the same newline conversion as the output, and nothing may
        // follow "System halted".
        const std::string report = on_serial(std::string("\n\n") + message + "\n\n -- System halted");
        if (fake_cpu.halts != halts_before + 1)
            return ::testing::AssertionFailure() << "the processor was not halted once";
        // The length is tested first because the unsigned subtraction below would wrap for output
        // shorter than the report.
        if (printed.size() >= report.size() &&
            printed.compare(printed.size() - report.size(), report.size(), report) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "halted after printing \"" << printed
                                             << "\", expected it to end in \"" << report << "\"";
    }
    return ::testing::AssertionFailure() << "did not halt; expected \"" << message << "\"";
}

boot_params* make_boot_params(const char* cmdline) {
    auto* bp = phys_as<boot_params>(TEST_BOOT_PARAMS);
    std::memset(bp, 0, sizeof *bp);
    // Without a command line the pointer stays zero from the memset. With one, the extra byte
    // copied is the terminator.
    if (cmdline) {
        sim_memory_write(TEST_CMDLINE, cmdline, std::strlen(cmdline) + 1);
        bp->boot_header.cmd_line_ptr = TEST_CMDLINE;
    }
    return bp;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

reference_kernel read_reference_kernel(const std::string& elf_path) {
    reference_kernel k;
    k.file = read_file(elf_path);
    // Copies the low bytes into a zeroed value, which is right for a little-endian file on a
    // little-endian host: bytes 02 00 read as 2.
    auto field = [&k](uint64_t at, unsigned bytes) {
        uint64_t v = 0;
        std::memcpy(&v, k.file.data() + at, bytes);
        return v;
    };
    // Uses literal ELF64 offsets, not the constants of elf_place.h, so a wrong offset there shows
    // up as a mismatch.
    k.entry = field(0x18, 8);
    const uint64_t phoff = field(0x20, 8), phnum = field(0x38, 2);
    for (uint64_t i = 0; i < phnum; i++) {
        // 56 bytes is the size of an ELF64 program header; type 1 below is a LOAD segment.
        const uint64_t ph = phoff + i * 56;
        if (field(ph, 4) == 1) k.loads.push_back({field(ph + 8, 8), field(ph + 0x18, 8), field(ph + 0x20, 8)});
    }
    return k;
}

std::vector<uint8_t> expected_output(const reference_kernel& reference) {
    std::vector<uint8_t> image = read_file(DEMO_KERNEL_IMAGE);
    // A segment at physical 0x1200000 lands at offset 0x200000. Only filesz bytes are copied, so
    // everything else keeps the image's content.
    for (const reference_segment& s : reference.loads)
        std::memcpy(image.data() + (s.paddr - 0x1000000), reference.file.data() + s.offset, s.filesz);
    return image;
}

std::string hex16(uint64_t value) {
    // Sixteen digits and the terminator.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
    return buf;
}

std::string hex_line(const char* label, uint64_t value) {
    return label + hex16(value) + "\n";
}

// Values come from the program's own symbols, so the text follows a changed payload; the
// trampoline line is expected to be zero.
std::string transcript_head(uint64_t output) {
    return std::string(MSG_NO_EFI) + "early console in extract_kernel\n" +
           hex_line("input_data: 0x", running_image_address(input_data)) +
           hex_line("input_len: 0x", input_len) + hex_line("output: 0x", output) +
           hex_line("output_len: 0x", output_len) +
           hex_line("kernel_total_size: 0x", kernel_total_size) +
           hex_line("needed_size: 0x", needed_size_for(output_len, kernel_total_size)) +
           hex_line("trampoline_32bit: 0x", 0);
}
