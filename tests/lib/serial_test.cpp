/*
 * Checks which serial port and divisor early_console_init takes from the kernel command line, and
 * the exact port accesses that program the UART. The fixture writes the command line into
 * simulated memory and points zeroed boot parameters at it. Expected accesses are primed in order
 * before the code runs; afterwards serial_port_base must hold the chosen port and no primed access
 * may be left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/compressed/serial.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"

namespace {

// Differs from the 0x03 written just before, so the sequence shows that the value read back is
// what gets written, with bit 7 set and later cleared.
constexpr uint8_t LCR_AS_FOUND = 0x1b;  // what the UART's line control holds before we touch it

class EarlySerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_memory_reset();
        fake_port_io_reset();
        port_io_install_defaults();
        // Zeroed parameters leave cmd_line_ptr at 0, which stands for no command line until
        // command_line() sets it. That call must therefore come after SetUp.
        std::memset(&bp_, 0, sizeof bp_);
        current_boot_params = &bp_;
        serial_port_base = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_port_io.pending(), 0u) << "primed port accesses that never happened";
        serial_port_base = 0;
        current_boot_params = nullptr;
    }

    void command_line(const std::string &text)
    {
        // The extra byte stores the terminating NUL.
        sim_memory_write(0x20000, text.c_str(), text.size() + 1);
        bp_.boot_header.cmd_line_ptr = 0x20000;
    }

    // The UART's own sequence for 8N1 at the divisor, no interrupts, FIFOs off, DTR/RTS on.
    static void expect_programming(uint16_t port, int divisor)
    {
        fake_port_io.expect_out(port + 3, 0x03);
        fake_port_io.expect_out(port + 1, 0x00);
        fake_port_io.expect_out(port + 2, 0x00);
        fake_port_io.expect_out(port + 4, 0x03);
        // Bit 7 of line control turns offsets 0 and 1 into the divisor latch, so the second write
        // to port + 1 is the divisor's high byte, not the interrupt enable. Divisor 0x180 goes out
        // as 0x80, then 0x01. Clearing the bit brings the data register back.
        fake_port_io.expect_in(port + 3, LCR_AS_FOUND);
        fake_port_io.expect_out(port + 3, LCR_AS_FOUND | 0x80);
        fake_port_io.expect_out(port + 0, static_cast<uint8_t>(divisor & 0xff));
        fake_port_io.expect_out(port + 1, static_cast<uint8_t>((divisor >> 8) & 0xff));
        fake_port_io.expect_out(port + 3, LCR_AS_FOUND & 0x7f);
    }

    // Reading back the divisor latch a UART was left with.
    static void expect_latch_read(uint16_t port, uint8_t lo, uint8_t hi)
    {
        fake_port_io.expect_in(port + 3, 0x03);
        fake_port_io.expect_out(port + 3, 0x83);
        fake_port_io.expect_in(port + 0, lo);
        fake_port_io.expect_in(port + 1, hi);
        fake_port_io.expect_out(port + 3, 0x03);
    }

    boot_params bp_;
};

struct latch {
    uint8_t lo, hi;
};

struct choice_case {
    const char *cmdline;
    uint16_t port;  // 0: no serial console
    // 115200 divided by the rate, rounded down: 9600 gives 12, 57600 gives 2, and 230400 gives 0.
    int divisor;
    // Set for the rows where the rate comes from the UART itself; empty means that the latch must
    // not be read.
    std::optional<latch> latch_read;
};

TEST_F(EarlySerialTest, ChoosesPortAndRateFromTheCommandLine)
{
    // A uart address with nothing after it keeps the rate found in the latch, while a comma
    // followed by no usable number gives 9600. In the row cut to 31 bytes, "serial,ttyS1," takes
    // 13 and leaves room for 18 digits, all zeros.
    const choice_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 12, {}},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1, {}},
        {"earlyprintk=ttyS0,115200", 0x3f8, 1, {}},
        {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2, {}},
        {"earlyprintk=ttyS1", 0x2f8, 12, {}},
        {"earlyprintk=ttyS2", 0x3f8, 12, {}},  // only the digit 1 picks the second port
        {"earlyprintk=ttyS", 0x3f8, 12, {}},
        {"earlyprintk=,ttyS1", 0x2f8, 12, {}},
        {"earlyprintk=serial,0x", 0x3f8, 12, {}},
        // Port 0 keeps 0x3f8 and the rate is read where the port stood: "0x0" gives 9600.
        {"earlyprintk=serial,0x0,38400", 0x3f8, 12, {}},
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 0, {}},
        {"earlyprintk=serial,ttyS1,115200n8", 0x2f8, 1, {}},
        {"earlyprintk=ttyS1,0x4b00", 0x2f8, 6, {}},  // 19200 in hexadecimal
        // The value is cut to 31 bytes: the "57600" after the zeros is never seen.
        {"earlyprintk=serial,ttyS1,00000000000000000057600", 0x2f8, 12, {}},
        {"earlyprintk=vga", 0, 0, {}},
        {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2, {}},
        {"earlyprintk= console=uart8250,io,0x3f8,115200n8", 0x3f8, 1, {}},
        {"earlyprintk console=uart8250,io,0x3f8,115200n8", 0x3f8, 1, {}},
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1, {}},
        {"console=uart8250,io,0x3f8,0", 0x3f8, 12, {}},
        {"console=uart8250,io,0x3f8,abc", 0x3f8, 12, {}},
        {"console=uart8250,io,0x3f8,", 0x3f8, 12, {}},
        {"console=uart,io,0x2f8", 0x2f8, 3, latch{3, 0}},      // keeps the UART's 38400
        {"console=uart,io,0x2f8", 0x2f8, 0x180, latch{0x80, 1}},  // 300 baud
        // A latch never programmed reads 0: 9600 instead of a division by zero.
        {"console=uart,io,0x2f8", 0x2f8, 12, latch{0, 0}},
        {"console=uart,io,0", 0, 0, {}},
        {"console=uart,io,", 0, 0, {}},
        {"console=ttyS0,115200", 0, 0, {}},
        {"earlyprintk=ttyS1 console=uart,io,0x3e8", 0x2f8, 12, {}},  // console not read
        {"quiet", 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        command_line(c.cmdline);
        // The latch read is primed first because the old divisor has to be read before programming
        // overwrites it.
        if (c.latch_read)
            expect_latch_read(c.port, c.latch_read->lo, c.latch_read->hi);
        if (c.port)
            expect_programming(c.port, c.divisor);
        early_console_init();
        EXPECT_EQ(serial_port_base, c.port);
        // Checked for each case, since the next SetUp resets the fake ports and TearDown runs
        // once, after the last case.
        EXPECT_EQ(fake_port_io.pending(), 0u);
    }
}

TEST_F(EarlySerialTest, NoCommandLineMeansNoSerialConsole)
{
    early_console_init();
    EXPECT_EQ(serial_port_base, 0u);
    EXPECT_TRUE(fake_port_io.log.empty());
}

TEST_F(EarlySerialTest, ConsoleOptionIsOnlyReadWhileNoPortIsSet)
{
    command_line("console=uart8250,io,0x3f8,115200");
    serial_port_base = 0x2f8;  // already chosen: nothing is probed or programmed
    early_console_init();
    EXPECT_EQ(serial_port_base, 0x2f8u);
    EXPECT_TRUE(fake_port_io.log.empty());
}

TEST_F(EarlySerialTest, InitPortKeepsAllThirtyTwoBitsOfTheBase)
{
    // Port addresses are 16 bits wide, so the accesses go to 0x03f8 while the stored base keeps
    // its upper bits.
    expect_programming(0x03f8, 1);
    serial_init_port(0x100003f8, 115200);
    EXPECT_EQ(serial_port_base, 0x100003f8u);
}

TEST_F(EarlySerialTest, LegacyPortTable)
{
    // The index is the ttyS digit: the cases above expect 0x3f8 for ttyS0 and 0x2f8 for ttyS1.
    EXPECT_EQ(legacy_serial_ports[0], 0x3f8u);
    EXPECT_EQ(legacy_serial_ports[1], 0x2f8u);
}

}  // namespace
