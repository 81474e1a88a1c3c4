// efi_stub_entry from the system-table check to the jump, on both firmware widths, through the
// PE road (no boot_params) and the hand-over road (a loader's page).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/phys_mem.h"
#include "arch/x86/boot/compressed/heap.h"
#include "efistub/efi_call.h"
#include "efistub/kernel_placement.h"
#include "efistub/service_guids.h"
#include "efistub/memory_map.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/stub_state.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi_road/decompressor_options.h"
#include "tests/efi_road/stub_road_support.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/port_io.h"

namespace {

constexpr uint64_t LOADER_PAGE = 0x90000;
constexpr uint64_t LOADER_CMDLINE = 0x98000;
const std::string FAILED = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

class StubEntryTest : public ::testing::Test {
protected:
    void SetUp() override { reset_stub_state(); }
};

bool called(const fake_firmware& fw, const std::string& name) {
    return std::find(fw.calls.begin(), fw.calls.end(), name) != fw.calls.end();
}

// The i8254 read-back of draw_random_long on a processor with neither RDRAND nor a TSC.
void expect_timer_draw() {
    fake_port_io.expect_out(0x43, 0xc2);
    fake_port_io.expect_in(0x40, 0x00);
    fake_port_io.expect_in(0x40, 0x34);
    fake_port_io.expect_in(0x40, 0x12);
}

uint64_t cmdline_address(const boot_params* bp) {
    return uint64_t(bp->cmd_line_ptr_high) << 32 | bp->boot_header.cmd_line_ptr;
}

TEST_F(StubEntryTest, WrongSystemTableSignatureExitsSilently) {
    road_firmware fw;
    auto* st = static_cast<efi_table_header*>(fw.system_table());
    st->signature ^= 1;
    road_end end = run_stub(fw.new_handle(), fw.system_table(), nullptr);
    ASSERT_EQ(end.how, road_end::how::exited);
    EXPECT_EQ(end.exit_status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls, std::vector<std::string>{"Exit"});
    EXPECT_EQ(console_utf8(fw), "");
}

TEST_F(StubEntryTest, ExitThatReturnsHaltsTheProcessor) {
    road_firmware fw;
    static_cast<efi_table_header*>(fw.system_table())->signature = 0;
    fw.exit_returns = EFI_SUCCESS;
    road_end end = run_stub(fw.new_handle(), fw.system_table(), nullptr);
    EXPECT_EQ(end.how, road_end::how::halted);
    EXPECT_EQ(fw.exit_statuses, std::vector<efi_status>{EFI_INVALID_PARAMETER});
}

TEST_F(StubEntryTest, ExitOn32BitFirmwareGetsTheNarrowedStatus) {
    road_firmware fw(firmware_of_width(false));
    uint32_t seen = 0;
    uint32_t exit_fn = fw.add_fn32([&](const uint32_t* w) -> uint32_t {
        seen = w[1];
        return 0;
    });
    efi_bs32()->exit = exit_fn;
    static_cast<efi_table_header*>(fw.system_table())->signature = 0;
    road_end end = run_stub(fw.new_handle(), fw.system_table(), nullptr);
    EXPECT_EQ(end.how, road_end::how::halted);
    EXPECT_EQ(seen, 0x80000002u);
}

// Failures before boot_params exists: only the loaded-image look-up prints.
TEST_F(StubEntryTest, PeRoadEarlyFailures) {
    struct early_case {
        const char* name;
        bool with_loaded_image;
        const char* failing_service;
        efi_status expected;
        std::string console;
    } cases[] = {
        {"no loaded image", false, nullptr, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        {"no page for boot_params", true, "AllocatePages", EFI_OUT_OF_RESOURCES, ""},
        {"no command line", true, "AllocatePool", EFI_OUT_OF_RESOURCES, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        efi_handle image = c.with_loaded_image ? install_loaded_image(fw, "quiet")
                                               : fw.new_handle();
        if (c.failing_service) fw.fail_next(c.failing_service, EFI_OUT_OF_RESOURCES);
        road_end end = run_stub(image, fw.system_table(), nullptr);
        ASSERT_EQ(end.how, road_end::how::exited);
        EXPECT_EQ(end.exit_status, c.expected);
        EXPECT_EQ(console_utf8(fw), c.console);
        // The page is released when the command line cannot be built.
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

TEST_F(StubEntryTest, PeRoadBuildsBootParamsAndReachesTheKernel) {
    for (bool is_64bit : {true, false}) {
        SCOPED_TRACE(is_64bit ? "64-bit" : "32-bit");
        reset_stub_state();
        road_firmware fw(firmware_of_width(is_64bit));
        efi_handle image = install_loaded_image(fw, "nokaslr console=ttyS0");
        road_end end = run_stub(image, fw.system_table(), nullptr);
        ASSERT_EQ(end.how, road_end::how::jumped) << console_utf8(fw);
        boot_params* bp = end.bp;
        EXPECT_EQ(current_boot_params, bp);
        EXPECT_EQ(bp->boot_header.root_flags, 1);
        EXPECT_EQ(bp->boot_header.vid_mode, 0xffff);
        EXPECT_EQ(bp->boot_header.type_of_loader, 0x21);
        EXPECT_EQ(bp->boot_header.initrd_addr_max, 0x7fffffffu);
        EXPECT_STREQ(phys_as<const char>(cmdline_address(bp)), "nokaslr console=ttyS0");
        EXPECT_EQ(bp->boot_header.loadflags & KASLR_FLAG, 0);
        // "nokaslr": the first 16 MiB-aligned place at or above 16 MiB.
        EXPECT_GE(end.entry, 0x1000000u);
        EXPECT_LT(end.entry, 0x1000000u + kernel_total_size);
        EXPECT_EQ(bp->firmware_info.loader_signature,
                  is_64bit ? FIRMWARE_SIGNATURE_EL64 : FIRMWARE_SIGNATURE_EL32);
        EXPECT_GT(bp->e820_count, 0);
        EXPECT_TRUE(fw.exited_boot_services());
        EXPECT_EQ(console_utf8(fw), "");
        EXPECT_NE(stub_loaded_image, nullptr);
        EXPECT_TRUE(fw.config_table(BOOT_MEMORY_MAP_GUID).has_value());
    }
}

TEST_F(StubEntryTest, HandOverRoadUsesTheLoadersPageAsItIs) {
    road_firmware fw;
    boot_params* bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
    bp->secure_boot_mode = SECURE_BOOT_ENABLED;
    bp->boot_header.initrd_addr_max = 0x1234567;
    std::memset(&bp->display_info, 0x77, sizeof bp->display_info);
    road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
    ASSERT_EQ(end.how, road_end::how::jumped) << console_utf8(fw);
    EXPECT_EQ(end.bp, bp);
    EXPECT_FALSE(called(fw, "HandleProtocol") &&
                 std::find(fw.calls.begin(), fw.calls.end(), "HandleProtocol") <
                     std::find(fw.calls.begin(), fw.calls.end(), "AllocatePages"));
    EXPECT_EQ(stub_loaded_image, nullptr);
    EXPECT_EQ(cmdline_address(bp), LOADER_CMDLINE);
    EXPECT_EQ(bp->boot_header.initrd_addr_max, 0x1234567u);
    EXPECT_EQ(bp->secure_boot_mode, SECURE_BOOT_ENABLED);
    EXPECT_EQ(bp->boot_header.type_of_loader, 0);
    // The display record is cleared before graphics set-up (the fake has no graphics).
    const display_info zero{};
    EXPECT_EQ(std::memcmp(&bp->display_info, &zero, sizeof zero), 0);
}

TEST_F(StubEntryTest, HandOverWithoutCommandLineReadsNone) {
    road_firmware fw;
    boot_params* bp = handover_boot_params(LOADER_PAGE, nullptr, 0);
    expect_timer_draw();
    road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
    ASSERT_EQ(end.how, road_end::how::jumped) << console_utf8(fw);
    EXPECT_EQ(memory_option_found, nullptr);
    EXPECT_NE(bp->boot_header.loadflags & KASLR_FLAG, 0);
}

TEST_F(StubEntryTest, MemoryEncryptionRequestSetsTheFlag) {
    struct encrypt_case {
        const char* cmdline;
        bool flag;
    } cases[] = {
        {"nokaslr mem_encrypt=on", true},
        {"nokaslr mem_encrypt=off", false},
        {"nokaslr", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        reset_stub_state();
        road_firmware fw;
        boot_params* bp = handover_boot_params(LOADER_PAGE, c.cmdline, LOADER_CMDLINE);
        road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
        ASSERT_EQ(end.how, road_end::how::jumped);
        EXPECT_EQ((bp->boot_header.xloadflags & XLF_MEM_ENCRYPTION) != 0, c.flag);
    }
}

// The stub turns its physical randomisation off when the line names a memory option, since the
// decompressor would have honoured one on the loader road. Its check is a plain text search, so
// it may find an option where the decompressor's token reader would act on none (after "--",
// inside a quoted value, "hugepages" without a 1 GiB page size), but never the reverse: a line
// that changes the decompressor's placement always stops the stub's.
TEST_F(StubEntryTest, MemoryOptionCountsOnlyAtAWordStart) {
    struct option_case {
        const char* cmdline;
        int word;            // index into memory_option_words, -1 for none
        bool decompressor;   // the decompressor's option pass acts on a memory option
    } cases[] = {
        {"mem=4G", 0, true},
        {"nomem=1", -1, false},
        {"quiet memmap=1G!4G", 1, true},
        {"hugepages=2 mem=1G", 0, true},  // table order, not text order
        // An occurrence that does not count leaves the later ones to be examined.
        {"nomem=1 mem=4G", 0, true},
        {"efi_fake_mem=1G@4G:0x10000 mem=2G", 0, true},
        {"efi_fake_mem=1G@4G:0x10000", -1, false},
        {"xmemmap=1 ymemmap=2 memmap=1G$2G", 1, true},
        {"nomem=1 hugepages=2", 2, false},
        {"quiet\tmem=4G", 0, true},
        {"hugepages=16", 2, false},
        {"hugepagesz=1G hugepages=16", 2, true},
        {"", -1, false},
        // The decompressor steps over the double quote that opens a token: a whole token in
        // quotes is the option too, at the line's start or after any white space.
        {"\"memmap=1G$64M\"", 1, true},
        {"quiet \"memmap=1G$64M\"", 1, true},
        {"quiet\t\"mem=4G\"", 0, true},
        {"quiet\xa0\"hugepages=2\"", 2, false},
        {"hugepagesz=1G\xa0\"hugepages=2\"", 2, true},
        {"\"nomem=1\" \"mem=4G\"", 0, true},
        {"memmap=\"1G$64M\"", 1, true},
        // A quote inside a word, or a second one, leaves the quote in the option's name.
        {"x\"mem=4G\"", -1, false},
        {"quiet \"\"mem=4G", -1, false},
        {"quiet\x85\"mem=4G\"", -1, false},
        // Where the two part: the decompressor reads nothing after a bare "--", and a quoted
        // value is one token to it, white space and all; the stub's search sees the words.
        {"-- memmap=1G$2G", 1, false},
        {"quiet -- mem=4G", 0, false},
        {"foo=\"x memmap=1G$2G\"", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        const char* found = find_memory_option(c.cmdline);
        if (c.word < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, memory_option_words[c.word]);
        const bool acts = decompressor_acts_on_memory_option(c.cmdline, LOADER_CMDLINE);
        EXPECT_EQ(acts, c.decompressor);
        if (acts) {
            EXPECT_NE(found, nullptr) << "the decompressor honours an option the stub misses";
        }
    }
    EXPECT_EQ(find_memory_option(nullptr), nullptr);
}

TEST_F(StubEntryTest, DxeServicesTableNeedsItsSignature) {
    struct dxe_case {
        uint64_t signature;
        bool kept;
        std::string console;
    } cases[] = {
        {0x565245535f455844, true, ""},
        {0x565245535f455845, false,
         "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"},
    };
    for (const auto& c : cases) {
        reset_stub_state();
        road_firmware fw;
        uint64_t at = 0;
        fw.place_object<efi_dxe_services64>(&at)->hdr.signature = c.signature;
        fw.add_config_table(DXE_SERVICES_TABLE_GUID, at);
        find_dxe_services();
        EXPECT_EQ(dxe_services_table, c.kept ? phys_to_ptr(at) : nullptr);
        EXPECT_EQ(console_utf8(fw), c.console);
    }
}

TEST_F(StubEntryTest, RamDiskFieldsOnlyForANonEmptyRecord) {
    struct ramdisk_case {
        uint64_t base, size;
        uint32_t image, image_high, size_low, size_high;
    } cases[] = {
        {0x1'2345'6000, 0x2'0000'1000, 0x23456000, 1, 0x1000, 2},
        {0x7000000, 0x5000, 0x7000000, 0, 0x5000, 0},
        {0x7000000, 0, 0xaaaaaaaa, 0xbbbbbbbb, 0xcccccccc, 0xdddddddd},
    };
    for (const auto& c : cases) {
        boot_params bp{};
        bp.boot_header.ramdisk_image = 0xaaaaaaaa;
        bp.ramdisk_image_high = 0xbbbbbbbb;
        bp.boot_header.ramdisk_size = 0xcccccccc;
        bp.ramdisk_size_high = 0xdddddddd;
        store_ramdisk(&bp, c.base, c.size);
        EXPECT_EQ(bp.boot_header.ramdisk_image, c.image);
        EXPECT_EQ(bp.ramdisk_image_high, c.image_high);
        EXPECT_EQ(bp.boot_header.ramdisk_size, c.size_low);
        EXPECT_EQ(bp.ramdisk_size_high, c.size_high);
    }
}

EFIAPI efi_status device_path_error(const efi_guid*, efi_device_path**, efi_handle*) {
    return EFI_DEVICE_ERROR;
}

// Every failure after boot_params exists prints its own line, then the common one, then Exit.
TEST_F(StubEntryTest, LaterFailuresTakeTheCommonPath) {
    struct fail_case {
        const char* name;
        std::function<void(fake_firmware&)> arrange;
        std::vector<std::pair<const char*, efi_status>> failures;
        std::string message;
        efi_status expected;
    } cases[] = {
        {"paging trampoline cannot be allocated",
         [](fake_firmware&) {
             fake_cpu_set_cpuid(0, 0, {7, 0, 0, 0});
             fake_cpu_set_cpuid(7, 0, {0, 0, 1u << 16, 0});
         },
         {{"AllocatePages", EFI_OUT_OF_RESOURCES}},
         "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n", EFI_OUT_OF_RESOURCES},
        {"no slot for the kernel", [](fake_firmware&) {},
         {{"AllocatePages", EFI_NOT_FOUND}},
         "EFI stub: ERROR: Failed to decompress kernel\r\n", EFI_NOT_FOUND},
        {"boot services refuse to end", [](fake_firmware&) {},
         {{"ExitBootServices", EFI_DEVICE_ERROR}},
         "EFI stub: ERROR: exit_boot() failed!\r\n", EFI_DEVICE_ERROR},
        // On the hand-over road the option parser's working copy is the first pool request.
        {"options cannot be parsed", [](fake_firmware&) {},
         {{"AllocatePool", EFI_OUT_OF_RESOURCES}},
         "EFI stub: ERROR: Failed to parse options\r\n", EFI_OUT_OF_RESOURCES},
        // The RAM disk step prints its own line; the road adds only the common one.
        {"RAM disk cannot be looked up",
         [](fake_firmware&) { efi_bs64()->locate_device_path = device_path_error; },
         {}, "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n",
         EFI_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        c.arrange(fw);
        for (auto [s, st] : c.failures) fw.fail_next(s, st);
        boot_params* bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
        road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
        ASSERT_EQ(end.how, road_end::how::exited) << console_utf8(fw);
        EXPECT_EQ(end.exit_status, c.expected);
        EXPECT_EQ(console_utf8(fw), c.message + FAILED);
    }
}

// A payload that cannot be decoded (here: no heap room for the decoder's tables) gives up the
// reservation made for the kernel and fails with EFI_LOAD_ERROR; the decoder's own messages go
// through the warning callback.
TEST_F(StubEntryTest, UnpackFailureReleasesTheKernelsReservation) {
    road_firmware fw;
    heap_start = 0x1000;
    heap_end = heap_start + 16;
    boot_params* bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
    road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
    ASSERT_EQ(end.how, road_end::how::exited);
    EXPECT_EQ(end.exit_status, EFI_LOAD_ERROR);
    EXPECT_EQ(console_utf8(fw), "EFI stub: ERROR: Failed to decompress kernel\r\n" + FAILED);
    EXPECT_TRUE(called(fw, "FreePages"));
    for (const auto& r : fw.live_allocations()) EXPECT_NE(r.type, EFI_LOADER_CODE) << r.base;

    fw.console_writes.clear();
    report_decompress_error("LZMA data is corrupt");
    EXPECT_EQ(console_utf8(fw), "EFI stub: WARNING: Decompression failed: LZMA data is corrupt\r\n");
}

// The firmware's Secure Boot state fills the field only when the loader left it unset, or set
// it to none of the known states.
TEST_F(StubEntryTest, SecureBootModeFromTheFirmwareOnlyWhenUnset) {
    struct secure_case {
        uint8_t loader_value;
        bool firmware_enforces;
        uint8_t expected;
    } cases[] = {
        {SECURE_BOOT_UNSET, true, SECURE_BOOT_ENABLED},
        {SECURE_BOOT_UNSET, false, SECURE_BOOT_DISABLED},
        {SECURE_BOOT_DISABLED, true, SECURE_BOOT_DISABLED},
        {SECURE_BOOT_ENABLED, false, SECURE_BOOT_ENABLED},
        // Outside the known states: not a loader's answer, so the firmware is asked.
        {4, true, SECURE_BOOT_ENABLED},
        {0xff, false, SECURE_BOOT_DISABLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.loader_value) << (c.firmware_enforces ? " enforced" : ""));
        reset_stub_state();
        road_firmware fw;
        if (c.firmware_enforces) {
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0});
        }
        boot_params* bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
        bp->secure_boot_mode = c.loader_value;
        road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
        ASSERT_EQ(end.how, road_end::how::jumped) << console_utf8(fw);
        EXPECT_EQ(bp->secure_boot_mode, c.expected);
    }
}

TEST_F(StubEntryTest, FreePoolIfSetLeavesTheSlotAlone) {
    road_firmware fw;
    void* slot = nullptr;
    free_pool_if_set(&slot);
    EXPECT_FALSE(called(fw, "FreePool"));

    ASSERT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 64, &slot), EFI_SUCCESS);
    void* const held = slot;
    free_pool_if_set(&slot);
    EXPECT_TRUE(called(fw, "FreePool"));
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(slot, held);
}

TEST_F(StubEntryTest, NoSlotWhenAllMemoryIsBelow16MiB) {
    fake_firmware_config cfg;
    cfg.conventional = {{0x100000, 0xf00000}};
    road_firmware fw(cfg);
    boot_params* bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
    road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
    ASSERT_EQ(end.how, road_end::how::exited);
    EXPECT_EQ(end.exit_status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_utf8(fw),
              "EFI stub: ERROR: Failed to decompress kernel\r\n" + FAILED);
}

// fatal_printf formats into its buffer and drops one trailing newline before boot_fatal, whose
// report the boot console (here a serial port) shows.
TEST_F(StubEntryTest, FatalPrintfDropsOneTrailingNewline) {
    struct fatal_case {
        const char* format;
        std::string shown;
    } cases[] = {
        {"bad %s at %d\n", "bad thing at 7"},
        {"bad %s at %d\n\n", "bad thing at 7\r\n"},
        {"bad %s at %d", "bad thing at 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        reset_stub_state();
        fake_port_io.model_uart(0x3f8);
        port_io_install_defaults();
        serial_port_base = 0x3f8;
        EXPECT_THROW(fatal_printf(c.format, "thing", 7), cpu_halted);
        serial_port_base = 0;
        EXPECT_EQ(fake_port_io.uart_output,
                  "\r\n\r\n" + c.shown + "\r\n\r\n -- System halted");
    }
}

// The final memory map, read after the first one sized the E820 overflow record, has grown
// far beyond the spare room: the conversion fails after ExitBootServices, when neither a
// message nor Exit may reach the firmware. The processor halts.
fake_firmware* grown_map_firmware;
int map_reads;
decltype(efi_boot_services64::get_memory_map) fakes_get_memory_map;

EFIAPI efi_status grown_map(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                            uint64_t* desc_size, uint32_t* version) {
    // exit_boot's own map (size query and fill) comes from the fake; the final one grows.
    if (++map_reads <= 2) return fakes_get_memory_map(size, map, key, desc_size, version);
    constexpr uint64_t count = 300;
    *desc_size = sizeof(efi_memory_descriptor);
    *version = 1;
    if (*size < count * sizeof(efi_memory_descriptor)) {
        *size = count * sizeof(efi_memory_descriptor);
        return EFI_BUFFER_TOO_SMALL;
    }
    for (uint64_t i = 0; i < count; i++)
        map[i] = {i % 2 ? EFI_ACPI_RECLAIM_MEMORY : EFI_CONVENTIONAL_MEMORY, 0, i * 0x1000, 0, 1,
                  0};
    *size = count * sizeof(efi_memory_descriptor);
    *key = grown_map_firmware->map_key();
    return EFI_SUCCESS;
}

TEST_F(StubEntryTest, E820OverflowAfterExitBootServicesHalts) {
    road_firmware fw;
    boot_params* bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
    grown_map_firmware = &fw;
    fakes_get_memory_map = efi_bs64()->get_memory_map;
    efi_bs64()->get_memory_map = grown_map;
    // Placement reads the map twice (size and fill) before exit_boot; count from there on. Should
    // another step start reading the map, the grown one comes too early, the extension is sized
    // for it and the road reaches the kernel: the test fails rather than passes.
    map_reads = -2;
    road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
    EXPECT_EQ(end.how, road_end::how::halted) << console_utf8(fw);
    EXPECT_TRUE(fw.exited_boot_services());
    EXPECT_TRUE(fw.exit_statuses.empty());
    EXPECT_EQ(console_utf8(fw), "");
}

}  // namespace

namespace {

// Both halts of the road (Exit returned; the E820 conversion failed after ExitBootServices) stop
// the processor with the interrupt flag as the firmware left it: a 64-bit firmware's enabled
// interrupts stay enabled, and no halt site disables them on its own.
TEST_F(StubEntryTest, HaltsLeaveTheInterruptFlagAlone) {
    constexpr uint64_t IF = 0x200;
    struct halt_case {
        const char* name;
        bool is_64bit;
        bool e820_overflow;  // else: a bad signature, and Exit returns
    } cases[] = {
        {"Exit returns on 64-bit firmware", true, false},
        {"Exit returns on 32-bit firmware", false, false},
        {"E820 overflow after ExitBootServices", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw(firmware_of_width(c.is_64bit));
        boot_params* bp = nullptr;
        if (c.e820_overflow) {
            bp = handover_boot_params(LOADER_PAGE, "nokaslr", LOADER_CMDLINE);
            grown_map_firmware = &fw;
            fakes_get_memory_map = efi_bs64()->get_memory_map;
            efi_bs64()->get_memory_map = grown_map;
            map_reads = -2;
        } else {
            static_cast<efi_table_header*>(fw.system_table())->signature = 0;
            fw.exit_returns = EFI_SUCCESS;
        }
        fake_cpu.flags = 0x2 | IF;
        road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
        ASSERT_EQ(end.how, road_end::how::halted) << console_utf8(fw);
        EXPECT_EQ(fake_cpu.halts, 1);
        EXPECT_EQ(fake_cpu.flags & IF, IF);
    }
}

}  // namespace
