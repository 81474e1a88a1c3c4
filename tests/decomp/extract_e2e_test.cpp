// extract_kernel end to end on the real demo payload, with a placement that moves the kernel
// physically and relocates it virtually. The result is compared byte for byte with the same
// kernel objects linked by the linker at the shifted virtual base.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/extract_kernel.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/decomp/decomp_test_support.h"
#include "tests/fakes/fake_port_io.h"

namespace {

struct placement_record {
    int calls = 0;
    const uint8_t* input = nullptr;
    uint64_t input_len = 0, output = 0, needed_size = 0, virt_base = 0;
} placement_seen;

uint64_t placement_output, placement_virt_base;

}  // namespace

// This test's placement: records what extract_kernel offers and answers with the test's choice.
void randomize_kernel_location(const uint8_t* input, uint64_t len, uint64_t* output,
                               uint64_t needed_size, uint64_t* virt_base) {
    placement_seen.calls++;
    placement_seen.input = input;
    placement_seen.input_len = len;
    placement_seen.output = *output;
    placement_seen.needed_size = needed_size;
    placement_seen.virt_base = *virt_base;
    *output = placement_output;
    *virt_base = placement_virt_base;
}

namespace {

constexpr uint64_t LOADER_OUTPUT = 0x1000000;
constexpr uint64_t RELOCATED_VIRT_BASE = LOAD_PHYSICAL_ADDR + DEMO_KERNEL_SHIFT;

TEST(ExtractKernelEndToEnd, RelocatedKernelMatchesTheKernelLinkedAtItsVirtualBase) {
    const reference_kernel unshifted = read_reference_kernel(DEMO_KERNEL_ELF);
    const reference_kernel shifted = read_reference_kernel(DEMO_KERNEL_SHIFTED_ELF);
    const std::vector<uint8_t> expected = expected_output(shifted);
    ASSERT_EQ(expected.size(), output_len);
    // The shift really changes bytes: otherwise this test would prove nothing.
    ASSERT_NE(expected, expected_output(unshifted));
    const uint64_t entry_offset = unshifted.entry - LOAD_PHYSICAL_ADDR;

    struct {
        const char* name;
        uint64_t output;  // where placement puts the kernel physically
    } cases[] = {{"at the loader's output", LOADER_OUTPUT}, {"moved up", 0x6000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_boot_state();
        fake_port_io.model_uart(COM1);
        placement_seen = {};
        placement_output = c.output;
        placement_virt_base = RELOCATED_VIRT_BASE;
        boot_params* bp = make_boot_params("earlyprintk=serial,ttyS0,115200");

        EXPECT_EQ(extract_kernel(bp, LOADER_OUTPUT), c.output + entry_offset);

        const uint64_t needed = needed_size_for(output_len, kernel_total_size);
        EXPECT_EQ(placement_seen.calls, 1);
        EXPECT_EQ(placement_seen.input, input_data);
        EXPECT_EQ(placement_seen.input_len, input_len);
        EXPECT_EQ(placement_seen.output, LOADER_OUTPUT);
        EXPECT_EQ(placement_seen.needed_size, needed);
        EXPECT_EQ(placement_seen.virt_base, LOAD_PHYSICAL_ADDR);

        EXPECT_EQ(std::memcmp(phys_to_ptr(c.output), expected.data(), expected.size()), 0);

        const std::string transcript =
            transcript_head(LOADER_OUTPUT) +
            "\nDecompressing Orvex... Parsing ELF... Performing relocations... done.\n"
            "Booting the kernel (entry_offset: 0x" + hex16(entry_offset) + ").\n";
        EXPECT_EQ(serial_text(), on_serial(transcript));
    }
}

}  // namespace
