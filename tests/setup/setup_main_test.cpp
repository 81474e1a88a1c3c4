// The setup's main sequence against a machine that answers like QEMU's PC on SeaBIOS.
#include "arch/x86/boot/setup_cmdline.h"
#include "tests/setup/setup_test.h"

namespace {

// Runs setup_main on fakes, from the loader's header in the setup segment to the jump or the halt,
// both of which the fakes raise as exceptions. SetUp primes a working machine, a test changes
// single inputs, and run() then turns the outcome into a bool; the command line test calls
// copy_boot_header alone. Results are read from the screen text, the log of BIOS calls,
// setup_boot_params and setup_heap_end. All of these are shared state, so the table loops call
// SetUp again before each case.
constexpr uint32_t SMAP = 0x534d4150;

class SetupMain : public SetupTest {
protected:
    void SetUp() override
    {
        // Has to come first: the base resets every fake and would wipe whatever was primed before
        // it.
        SetupTest::SetUp();
        // A 64-bit processor with every required feature.
        cpuid_regs v{0xd, 0, 0, 0};
        // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX, so the pieces join to
        // "GenuineIntel".
        memcpy(&v.ebx, "Genu", 4);
        memcpy(&v.edx, "ineI", 4);
        memcpy(&v.ecx, "ntel", 4);
        fake_cpu_set_cpuid(0, 0, v);
        fake_cpu_set_cpuid(1, 0, {0x000906ea, 0, 0, 0x07008161});
        // EAX names the highest extended leaf; it must reach 0x80000001 for the long mode bit, EDX
        // bit 29 below, to count.
        fake_cpu_set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
        fake_cpu_set_cpuid(0x80000001, 0, {0, 0, 0, 1u << 29});
        fake_port_io.model_uart(0x3f8);

        fake_bios.on(0x15, 0xec, [](bios_regs&) {});
        // Handlers are chosen by AH, so E820h and E801h both arrive here and AX tells them apart.
        fake_bios.on(0x15, 0xe8, [](bios_regs& r) {
            if (r.ax() != 0xe820)
                return;  // no E801h
            *static_cast<e820_record*>(seg_ptr(r.edi)) = {0, 0x9fc00, 1};
            // E820h answers with the signature in EAX, and EBX = 0 says no record follows, hence
            // e820_count 1.
            r.eax = SMAP;
            r.ebx = 0;
            bios_ok(r);
        });
        // KiB above 1 MiB: 0xfc00 is 64512 KiB, or 63 MiB.
        fake_bios.on(0x15, 0x88, [](bios_regs& r) { r.set_ax(0xfc00); });
        fake_bios.on(0x16, 0x02, [](bios_regs& r) { r.set_al(0); });
        fake_bios.on(0x16, 0x03, [](bios_regs&) {});
        fake_bios.on(0x15, 0xe9, [](bios_regs&) {});
        // With both disk services failing, the EDD probe finds no drive, yet its message still
        // ends in "ok".
        fake_bios.on(0x13, 0x41, [](bios_regs& r) { bios_fail(r); });
        fake_bios.on(0x13, 0x02, [](bios_regs& r) { bios_fail(r); });
        // DH is the row and DL the column: row 10, column 0.
        fake_bios.on(0x10, 0x03, [](bios_regs& r) { r.set_dx(0x0a00); });
        // AH holds the columns, 0x50 = 80, and AL the current mode, 3.
        fake_bios.on(0x10, 0x0f, [](bios_regs& r) { r.set_ax(0x5003); });
        // A VGA without VESA extensions: mode 3 is set again and the cursor put back.
        fake_bios.on(0x10, 0x00, [](bios_regs&) {});
        fake_bios.on(0x10, 0x02, [](bios_regs&) {});
        // A changed BL tells an EGA or later from a CGA, which leaves 0x10 there; AL = 0x1a from
        // the next service then tells a VGA from an EGA.
        fake_bios.on(0x10, 0x12, [](bios_regs& r) { r.set_bx(0x0003); });
        fake_bios.on(0x10, 0x1a, [](bios_regs& r) { r.set_al(0x1a); });
        fake_bios.on(0x10, 0x4f, [](bios_regs&) {});

        // The loader's header in the boot sector, as QEMU fills it.
        boot_header hdr{};
        hdr.setup_sects = 0x27;
        hdr.vid_mode = 0xffff;
        hdr.boot_flag = 0xaa55;
        hdr.header = HEADER_MAGIC_HDRS;
        hdr.version = BOOT_PROTOCOL_VERSION;
        hdr.type_of_loader = 0xb0;
        hdr.loadflags = LOADED_HIGH | CAN_USE_HEAP;
        // The bound for an old-protocol command line offset: 0x1000 lies inside it, 0x8000 no
        // longer does.
        hdr.setup_move_size = 0x8000;
        hdr.code32_start = 0x100000;
        hdr.heap_end_ptr = 0xfe00;
        // Must match the default address of put_cmdline.
        hdr.cmd_line_ptr = 0x20000;
        loader_header(hdr);
        put_cmdline("");
        fake_setup.stack_pointer = 0xfff0;
        a20_seen_on();
        // BIOS data area: 80 columns, 16-line font.
        const uint16_t columns = 80, font = 16;
        sim_memory_write(0x44a, &columns, 2);
        sim_memory_write(0x485, &font, 2);
    }

    void loader_header(const boot_header& hdr)
    {
        memcpy(fake_setup_segment + BOOT_HEADER_OFFSET, &hdr, sizeof hdr);
    }
    // The loader's copy, unlike header(), which is the one in setup_boot_params. Change this one
    // before the run, since copying it overwrites the other.
    boot_header* loader() { return reinterpret_cast<boot_header*>(fake_setup_segment + 0x1f1); }
    // Writes the text and its NUL but leaves cmd_line_ptr alone, so a test using another address
    // must set that in loader() too.
    void put_cmdline(const std::string& s, uint32_t at = 0x20000)
    {
        sim_memory_write(at, s.c_str(), s.size() + 1);
    }
    void a20_seen_on() { fake_setup.a20_on = [] { return true; }; }

    // Runs setup_main to its end: the jump, or a halt (then returns false). A run that is
    // to reach the jump expects the switch's port writes, each followed by a bus delay (one
    // more in the A20 test, which finds the line on at once).
    bool run(bool to_the_jump = true)
    {
        if (to_the_jump) {
            const uint16_t writes[][2] = {{0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff},
                                          {0x21, 0xfb}};
            for (const auto& w : writes) {
                fake_port_io.expect_out(w[0], uint8_t(w[1]));
                fake_port_io.expect_out(0x80, 0);
                if (w[0] == 0x70)
                    fake_port_io.expect_out(0x80, 0);  // the A20 test's one pass
            }
        }
        try {
            setup_main();
        } catch (const setup_jumped& j) {
            jump = j;
            return true;
        } catch (const setup_halted&) {
            return false;
        }
        // Must fail by itself, because the false below would satisfy a test that expects a halt.
        ADD_FAILURE() << "setup_main returned";
        return false;
    }

    setup_jumped jump{0, 0};
};

TEST_F(SetupMain, FillsBootParamsAndJumpsToTheEntry)
{
    put_cmdline("earlyprintk=serial,ttyS0,115200 debug");
    ASSERT_TRUE(run());

    const boot_params& bp = setup_boot_params;
    EXPECT_EQ(jump.entry, 0x100000u);
    // The setup segment starts at linear 0x10000, so an offset in it becomes linear by adding
    // that.
    EXPECT_EQ(jump.boot_params_linear, 0x10000 + seg_offset(&bp));
    // Equal byte for byte because cmd_line_ptr is already set; the old protocol would have filled
    // it in.
    EXPECT_EQ(memcmp(&bp.boot_header, loader(), sizeof(boot_header)), 0) << "header copied";
    EXPECT_EQ(bp.e820_count, 1);
    EXPECT_EQ(bp.e820_list[0].size, 0x9fc00u);
    EXPECT_EQ(bp.display_info.legacy_ext_mem_kib, 0xfc00);
    EXPECT_EQ(bp.display_info.text_columns, 80);
    EXPECT_EQ(bp.display_info.text_lines, 25);
    EXPECT_EQ(bp.display_info.video_mode, 3);
    EXPECT_EQ(bp.display_info.cursor_y, 10);

    const std::string text =
        "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n";
    EXPECT_EQ(fake_bios.screen, text);
    // The modelled UART also collects the divisor's low byte (1) written while DLAB was set.
    EXPECT_EQ(fake_port_io.uart_output, "\x01" + text);
    EXPECT_EQ(setup_heap_end, 0xfbf0u) << "stack pointer 0xfff0 - 1 KiB";

    // The BIOS hears of long mode after the CPU check and before the memory queries.
    ASSERT_GE(fake_bios.calls.size(), 2u);
    EXPECT_EQ(fake_bios.calls[0].in.eax, 0xec00u);
    EXPECT_EQ(fake_bios.calls[0].in.ebx, 2u);
    EXPECT_EQ(fake_bios.calls[1].in.eax, 0xe820u);
}

TEST_F(SetupMain, EarlyConsoleLineFollowsDebugAndTheCommandLinesReach)
{
    struct debug_case {
        const char* name;
        uint32_t cmd_line_ptr;
        const char* text;
        bool printed;
    };
    // A command line out of reach counts as debug, whether the pointer is 0 or at 1 MiB. A
    // readable one needs the whole word, so "nodebug" prints nothing.
    const debug_case cases[] = {
        {"debug", 0x20000, "quiet debug", true},
        {"no debug", 0x20000, "quiet nodebug", false},
        {"no command line", 0, "", true},
        {"command line above 1 MiB", 0x100000, "", true},
    };
    for (const debug_case& c : cases) {
        SetUp();
        loader()->cmd_line_ptr = c.cmd_line_ptr;
        if (c.cmd_line_ptr)
            put_cmdline(c.text, c.cmd_line_ptr);
        ASSERT_TRUE(run()) << c.name;
        const bool printed =
            fake_bios.screen.find("early console in setup code\r\n") == 0;
        EXPECT_EQ(printed, c.printed) << c.name << ": " << fake_bios.screen;
    }
}

TEST_F(SetupMain, HeapEndsBelowTheStackOrAtTheLoadersEnd)
{
    struct heap_case {
        const char* name;
        uint8_t loadflags;
        uint16_t heap_end_ptr;
        uint32_t sp;
        uint32_t heap_end;
        bool warned;
    };
    // The end is the lower of heap_end_ptr + 0x200 and the stack pointer - 0x400. First case:
    // 0x9200 against 0xfbf0; second: 0x10000 against 0x8c00. Without the flag neither value
    // counts.
    const heap_case cases[] = {
        {"loader's end below the stack reserve", CAN_USE_HEAP, 0x9000, 0xfff0, 0x9200, false},
        {"stack reserve below the loader's end", CAN_USE_HEAP, 0xfe00, 0x9000, 0x8c00, false},
        {"no heap flag", 0, 0xfe00, 0xfff0, 0x6200, true},
    };
    for (const heap_case& c : cases) {
        SetUp();
        loader()->loadflags = uint8_t(LOADED_HIGH | c.loadflags);
        loader()->heap_end_ptr = c.heap_end_ptr;
        fake_setup.stack_pointer = c.sp;
        ASSERT_TRUE(run()) << c.name;
        EXPECT_EQ(setup_heap_end, c.heap_end) << c.name;
        const bool warned =
            fake_bios.screen.find(
                "WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
            std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.name;
    }
}

TEST_F(SetupMain, OldCommandLineProtocol)
{
    struct old_case {
        const char* name;
        uint32_t cmd_line_ptr;
        uint16_t magic;
        uint16_t offset;
        uint32_t result;
    };
    // An offset below setup_move_size (0x8000) is added to 0x10000, giving 0x11000. 0x8000 itself
    // is the first one outside and is added to 0x90000, giving 0x98000.
    const old_case cases[] = {
        {"offset inside setup_move_size: setup segment", 0, 0xa33f, 0x1000, 0x11000},
        {"offset beyond setup_move_size: segment 0x9000", 0, 0xa33f, 0x8000, 0x98000},
        {"no magic", 0, 0x1234, 0x1000, 0},
        {"new protocol pointer wins", 0x20000, 0xa33f, 0x1000, 0x20000},
    };
    for (const old_case& c : cases) {
        SetUp();
        loader()->cmd_line_ptr = c.cmd_line_ptr;
        memcpy(fake_setup_segment + 0x20, &c.magic, 2);
        memcpy(fake_setup_segment + 0x22, &c.offset, 2);
        // Called directly, so there is no jump to catch and no port write to prime.
        copy_boot_header();
        EXPECT_EQ(header().cmd_line_ptr, c.result) << c.name;
    }
}

TEST_F(SetupMain, UnfitProcessorStopsBeforeAnyQuery)
{
    fake_cpu_set_cpuid(0x80000001, 0, {0, 0, 0, 0});  // no long mode
    put_cmdline("quiet");
    // No port writes are primed, as the halt comes before the switch and TearDown would report
    // them as pending.
    EXPECT_FALSE(run(false));
    EXPECT_EQ(fake_bios.screen,
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_TRUE(fake_bios.calls.empty()) << "no BIOS query after a failed check";
}

}  // namespace
