// extract_kernel on the real demo payload with the library's placement, and its steps.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/extract_kernel.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/idt.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/misc.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/decomp/decomp_test_support.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"

namespace {

// "nokaslr": these tests need the kernel where the start-up code put it, whichever placement is
// linked (the stand-in behaves as if the option were always given).
constexpr const char* SERIAL_CMDLINE = "earlyprintk=serial,ttyS0,115200 nokaslr";
constexpr uint64_t OUTPUT = 0x1000000;

class ExtractKernelTest : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_boot_state();
        fake_port_io.model_uart(COM1);
    }
};

// Everything extract_kernel prints on a boot at `output` that needs no relocation, with the
// placement's "nokaslr" warning.
std::string transcript_without_relocation(uint64_t output, uint64_t entry_offset) {
    return transcript_head(output) + "\n\n" + KASLR_DISABLED_WARNING + "\n\n" +
           "\nDecompressing Orvex... Parsing ELF... No relocation needed... done.\n"
           "Booting the kernel (entry_offset: 0x" + hex16(entry_offset) + ").\n";
}

TEST_F(ExtractKernelTest, UnpacksThePayloadInPlaceAndReturnsTheEntry) {
    const reference_kernel kernel = read_reference_kernel(DEMO_KERNEL_ELF);
    boot_params* bp = make_boot_params(SERIAL_CMDLINE);

    const uint64_t entry = extract_kernel(bp, OUTPUT);

    const uint64_t entry_offset = kernel.entry - LOAD_PHYSICAL_ADDR;
    EXPECT_EQ(entry, OUTPUT + entry_offset);
    const std::vector<uint8_t> expected = expected_output(kernel);
    ASSERT_EQ(expected.size(), output_len);
    EXPECT_EQ(std::memcmp(phys_to_ptr(OUTPUT), expected.data(), expected.size()), 0);
    // Each "\n" reaches the serial line as "\r\n".
    EXPECT_EQ(serial_text(), on_serial(transcript_without_relocation(OUTPUT, entry_offset)));
    // The heap is empty again and the interrupt table is gone.
    EXPECT_EQ(heap_live_count, 0);
    ASSERT_FALSE(fake_cpu.writes.empty());
    EXPECT_EQ(fake_cpu.writes.back(), "lidt limit=0x0 base=0x0");
}

TEST_F(ExtractKernelTest, PreparesBootParams) {
    boot_params* bp = make_boot_params(SERIAL_CMDLINE);
    bp->boot_header.loadflags = LOADED_HIGH | KASLR_FLAG;
    bp->sentinel_byte = 0xff;       // stale loader data: scrubbed
    bp->edid_info[0] = 0x5a;        // not preserved by the scrub
    bp->e820_count = 3;             // preserved
    bp->rsdp_address = 0x1234;      // overwritten by the lookup, which finds none

    extract_kernel(bp, OUTPUT);

    EXPECT_EQ(bp->boot_header.loadflags, LOADED_HIGH);  // "nokaslr" leaves it clear
    EXPECT_EQ(bp->sentinel_byte, 0);
    EXPECT_EQ(bp->edid_info[0], 0);
    EXPECT_EQ(bp->e820_count, 3);
    EXPECT_EQ(bp->rsdp_address, 0u);
    EXPECT_EQ(bp->boot_header.cmd_line_ptr, TEST_CMDLINE);
    EXPECT_EQ(current_boot_params, bp);
}

// The root pointer is looked up after the page is scrubbed: a stale loader value goes with the
// scrub and the BIOS scan's find is what the kernel receives; a page that is not scrubbed keeps
// the loader's value.
TEST_F(ExtractKernelTest, RootPointerIsLookedUpAfterTheScrub) {
    constexpr uint64_t BIOS_RSDP = 0xe0000;
    struct {
        uint8_t sentinel;
        uint64_t expected;
    } cases[] = {{0, 0x1234}, {0xff, BIOS_RSDP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.sentinel});
        reset_boot_state();
        fake_port_io.model_uart(COM1);
        uint8_t rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};  // revision 0
        uint8_t sum = 0;
        for (uint8_t b : rsdp) sum = static_cast<uint8_t>(sum + b);
        rsdp[8] = static_cast<uint8_t>(-sum);
        sim_memory_write(BIOS_RSDP, rsdp, sizeof rsdp);
        boot_params* bp = make_boot_params(SERIAL_CMDLINE);
        bp->sentinel_byte = c.sentinel;
        bp->rsdp_address = 0x1234;
        extract_kernel(bp, OUTPUT);
        EXPECT_EQ(bp->rsdp_address, c.expected);
    }
}

TEST_F(ExtractKernelTest, WithoutCommandLineBootsSilentlyAndKeepsTheEncryptionBit) {
    const reference_kernel kernel = read_reference_kernel(DEMO_KERNEL_ELF);
    for (uint16_t preset : {uint16_t{0}, XLF_MEM_ENCRYPTION}) {
        SCOPED_TRACE(preset);
        reset_boot_state();
        boot_params* bp = make_boot_params(nullptr);
        bp->boot_header.xloadflags = preset;
        EXPECT_EQ(extract_kernel(bp, OUTPUT), OUTPUT + kernel.entry - LOAD_PHYSICAL_ADDR);
        EXPECT_EQ(bp->boot_header.xloadflags, preset);
        EXPECT_TRUE(fake_port_io.log.empty());  // no serial port chosen, no screen
    }
}

TEST_F(ExtractKernelTest, ReportsSpuriousNmisAfterUnloadingTheTable) {
    early_nmi_count = 3;
    extract_kernel(make_boot_params(SERIAL_CMDLINE), OUTPUT);
    const std::string text = serial_text();
    const std::string tail = on_serial(").\nSpurious early NMIs ignored: 3\n");
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ExtractKernelTest, ChecksTheDestinationBeforeDecompressing) {
    struct {
        const char* name;
        uint64_t output;
        uint64_t image_base;  // where the running image (and its heap) lies
        const char* message;
    } cases[] = {
        {"output off a 2 MiB boundary", OUTPUT + 0x100000, DEFAULT_RUNNING_IMAGE_BASE,
         MSG_PHYS_MISALIGNED},
        {"image at 64 TiB", OUTPUT, uint64_t{1} << 46, MSG_ADDRESS_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_boot_state();
        fake_port_io.model_uart(COM1);
        fake_running_image_base = c.image_base;
        boot_params* bp = make_boot_params(SERIAL_CMDLINE);
        EXPECT_TRUE(halts_with([&] { extract_kernel(bp, c.output); }, c.message));
        EXPECT_EQ(serial_text().find("Decompressing"), std::string::npos);
    }
}

// Only the probability model could fail to find heap room; that must not become an entry offset.
TEST_F(ExtractKernelTest, UnpackFailureHalts) {
    heap_next = reinterpret_cast<uintptr_t>(heap_area) + HEAP_AREA_SIZE;  // heap used up
    heap_live_count = 1;
    boot_params* bp = make_boot_params(SERIAL_CMDLINE);
    EXPECT_TRUE(halts_with([&] { extract_kernel(bp, OUTPUT); }, MSG_UNPACK_FAILED));
}

TEST_F(ExtractKernelTest, VideoModeChoosesTextMemoryAndCrtPorts) {
    struct {
        uint8_t mode;
        uint64_t text_base;
        uint32_t index_port;
    } cases[] = {{7, 0xb0000, 0x3b4}, {3, 0xb8000, 0x3d4}, {0, 0xb8000, 0x3d4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.mode});
        reset_boot_state();
        boot_params* bp = make_boot_params(nullptr);
        bp->display_info.video_mode = c.mode;  // no lines or columns: nothing reaches the screen
        extract_kernel(bp, OUTPUT);
        EXPECT_EQ(vga_text_base, phys_as<uint8_t>(c.text_base));
        EXPECT_EQ(vga_index_port, c.index_port);
        EXPECT_EQ(console_lines, 0u);
    }
}

// ---- unpack_kernel as the firmware road calls it ----------------------------------------------

std::vector<std::string> decode_errors;
void record_decode_error(const char* message) { decode_errors.emplace_back(message); }

TEST_F(ExtractKernelTest, UnpackKernelSetsTheHeapBoundsWhenNobodyDid) {
    const reference_kernel kernel = read_reference_kernel(DEMO_KERNEL_ELF);
    decode_errors.clear();
    ASSERT_EQ(heap_start, 0u);
    EXPECT_EQ(unpack_kernel(OUTPUT, LOAD_PHYSICAL_ADDR, record_decode_error),
              kernel.entry - LOAD_PHYSICAL_ADDR);
    EXPECT_EQ(heap_start, reinterpret_cast<uintptr_t>(heap_area));
    EXPECT_EQ(heap_end, heap_start + HEAP_AREA_SIZE);
    EXPECT_TRUE(decode_errors.empty());
    const std::vector<uint8_t> expected = expected_output(kernel);
    EXPECT_EQ(std::memcmp(phys_to_ptr(OUTPUT), expected.data(), expected.size()), 0);
}

// With a callback that returns, a failed decoding comes back as all ones, before any placement.
TEST_F(ExtractKernelTest, UnpackKernelReturnsAllOnesWhenDecodingFails) {
    decode_errors.clear();
    heap_start = reinterpret_cast<uintptr_t>(heap_area);
    heap_end = heap_start + HEAP_AREA_SIZE;
    heap_next = heap_end;  // no room for the probability model
    heap_live_count = 1;
    attach_serial_console();
    EXPECT_EQ(unpack_kernel(OUTPUT, 0x1200000, record_decode_error), UNPACK_FAILED);
    EXPECT_EQ(serial_text(), "");  // no "Parsing ELF... "
    const std::vector<uint8_t> untouched(0x1000, 0);
    EXPECT_EQ(std::memcmp(phys_to_ptr(OUTPUT), untouched.data(), untouched.size()), 0);
}

// ---- steps ----------------------------------------------------------------------------------

TEST(MemEncryptOption, SetsTheBitOnlyWhenOnComesAfterOff) {
    struct {
        const char* cmdline;  // null: no command-line address
        uint16_t preset, expected;
    } cases[] = {
        {nullptr, 0, 0},
        {nullptr, XLF_MEM_ENCRYPTION, XLF_MEM_ENCRYPTION},
        {"", 0, 0},
        {"mem_encrypt=on", 0, XLF_MEM_ENCRYPTION},
        {"mem_encrypt=off", 0, 0},
        {"quiet mem_encrypt=off mem_encrypt=on", 0, XLF_MEM_ENCRYPTION},
        {"mem_encrypt=on mem_encrypt=off", 0, 0},
        {"xmem_encrypt=on", 0, 0},
        {"mem_encrypt=off", XLF_MEM_ENCRYPTION, XLF_MEM_ENCRYPTION},  // never cleared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
        reset_boot_state();
        boot_params* bp = make_boot_params(c.cmdline);
        current_boot_params = bp;
        bp->boot_header.xloadflags = c.preset | XLF_KERNEL_64;
        apply_mem_encrypt_option(bp);
        EXPECT_EQ(bp->boot_header.xloadflags, c.expected | XLF_KERNEL_64);
    }
}

TEST(NeededSize, LargerOfImageAndKernelRaisedTo2MiB) {
    struct {
        uint64_t image_len, kernel_memory, expected;
    } cases[] = {
        {0x211b7bc, 0x2030000, 0x2200000},
        {0x400000, 0x24b000, 0x400000},  // already a multiple
        {0x1000, 0x200001, 0x400000},
        {0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(needed_size_for(c.image_len, c.kernel_memory), c.expected)
            << std::hex << c.image_len << " " << c.kernel_memory;
}

TEST(DestinationChecks, FirstFailingCheckHalts) {
    constexpr uint64_t MAP = KERNEL_MAPPING_SIZE, NEEDED = 0x2200000, LOW = 0x100000000;
    struct {
        uint64_t output, virt_base, needed, heap;
        const char* message;  // null: passes
    } cases[] = {
        {0x1000000, 0x1000000, NEEDED, LOW, nullptr},
        {0x1100000, 0x1000000, NEEDED, LOW, MSG_PHYS_MISALIGNED},
        {0x1000000, 0x1100000, NEEDED, LOW, MSG_VIRT_MISALIGNED},
        {0x1000001, 0x1000001, NEEDED, LOW, MSG_PHYS_MISALIGNED},
        {0x1000000, 0x1000000, NEEDED, (uint64_t{1} << 46) - 1, nullptr},
        {0x1000000, 0x1000000, NEEDED, uint64_t{1} << 46, MSG_ADDRESS_TOO_LARGE},
        {0x1000000, MAP - NEEDED, NEEDED, LOW, nullptr},  // ends exactly at 1 GiB
        {0x1000000, MAP - NEEDED, NEEDED + 1, LOW, MSG_BEYOND_MAPPING},
        {0x1000000, MAP, NEEDED, uint64_t{1} << 46, MSG_ADDRESS_TOO_LARGE},
        // Both a misaligned virtual base and a heap at 2^46: the alignment is told first.
        {0x1000000, 0x1100000, NEEDED, uint64_t{1} << 46, MSG_VIRT_MISALIGNED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.output << " " << c.virt_base << " "
                                          << c.needed << " " << c.heap);
        reset_boot_state();
        attach_serial_console();
        auto check = [&] { check_destination(c.output, c.virt_base, c.needed, c.heap); };
        if (c.message) {
            EXPECT_TRUE(halts_with(check, c.message));
        } else {
            check();
            EXPECT_EQ(serial_text(), "");
        }
    }
}

TEST(Reporting, WarnAndFatalFrameTheirMessage) {
    reset_boot_state();
    attach_serial_console();
    boot_warn("A");
    EXPECT_EQ(serial_text(), "\r\n\r\nA\r\n\r\n");
    EXPECT_EQ(fake_cpu.halts, 0);
    EXPECT_TRUE(halts_with([] { boot_fatal("B"); }, "B"));
    EXPECT_EQ(serial_text(), "\r\n\r\nA\r\n\r\n\r\n\r\nB\r\n\r\n -- System halted");
}

TEST(Reporting, FatalWithoutConsoleHaltsSilently) {
    reset_boot_state();
    EXPECT_THROW(boot_fatal("nobody hears this"), cpu_halted);
    EXPECT_EQ(fake_cpu.halts, 1);
    EXPECT_TRUE(fake_port_io.log.empty());
}

// The firmware road reaches boot_fatal with the firmware's interrupts enabled; the halt leaves
// them so (an interrupt that wakes the processor goes straight back to the halt), and the
// boot-loader road's disabled interrupts stay disabled.
TEST(Reporting, FatalHaltsWithTheInterruptFlagAsItWas) {
    constexpr uint64_t IF = 0x200;
    for (const uint64_t flags : {uint64_t{0x2}, 0x2 | IF}) {
        SCOPED_TRACE(flags);
        reset_boot_state();
        fake_cpu.flags = flags;
        EXPECT_THROW(boot_fatal("stop"), cpu_halted);
        EXPECT_EQ(fake_cpu.halts, 1);
        EXPECT_EQ(fake_cpu.flags, flags);
    }
}

}  // namespace
