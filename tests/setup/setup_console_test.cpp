// The setup's character sink and its command-line access.
#include "arch/x86/boot/compressed/serial.h"
#include "arch/x86/boot/setup_cmdline.h"
#include "tests/setup/setup_test.h"

namespace {

class SetupConsole : public SetupTest {};

TEST_F(SetupConsole, NewlineReachesBothSinksAsCarriageReturnAndNewline)
{
    setup_serial_base = 0x3f8;
    fake_port_io.expect_serial_bytes(0x3f8, "a\r\nb");
    setup_puts("a\nb");
    EXPECT_EQ(fake_bios.screen, "a\r\nb");
}

TEST_F(SetupConsole, TeletypeCallCarriesPageColourAndCount)
{
    fake_setup.fs = 0x1234;
    setup_putchar('Z');
    EXPECT_EQ(fake_bios.screen, "Z");
    const bios_regs& r = fake_bios.last_teletype;
    EXPECT_EQ(r.eax, 0x0e5au);
    EXPECT_EQ(r.ebx, 0x0007u);  // page 0, colour 7
    EXPECT_EQ(r.ecx, 1u);
    EXPECT_EQ(r.eflags, 1u) << "carry preset, interrupts disabled";
    EXPECT_EQ(r.ds, 0x1000);
    EXPECT_EQ(r.es, 0x1000);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_TRUE(fake_port_io.log.empty()) << "no serial port chosen, no port access";
}

TEST_F(SetupConsole, SerialWaitIsBoundedAndTheCharacterIsWrittenAnyway)
{
    setup_serial_base = 0x2f8;
    fake_port_io.expect_in(0x2fd, 0x00, 0xffff);  // never "transmitter empty"
    fake_port_io.expect_out(0x2f8, 'x');
    setup_putchar('x');
    EXPECT_EQ(fake_setup.pauses, 0xffffu);
}

// The setup reaches the command line only below 1 MiB: beyond, values are absent and flags
// present; at address 0 the scanner's -1 makes every flag present too.
TEST_F(SetupConsole, CommandLineReachRules)
{
    struct reach_case {
        uint32_t address;
        const char* text;
        int value;          // cmdline_value("edd")
        bool quiet;         // setup_cmdline_flag("quiet")
    };
    const reach_case cases[] = {
        {0x20000, "edd=off", 3, false},
        {0x20000, "quiet edd=skip", 4, true},
        {0x9f000, "xquiet", -1, false},
        {0x100000, "quiet edd=off", -1, true},
        {0x100000, "", -1, true},
        {0, "", -1, true},
    };
    for (const reach_case& c : cases) {
        sim_memory_reset();
        if (c.address)
            set_cmdline(c.text, c.address);
        else
            header().cmd_line_ptr = 0;
        char buf[8] = "unset";
        EXPECT_EQ(cmdline_value("edd", buf, sizeof buf), c.value) << c.address << " " << c.text;
        EXPECT_EQ(setup_cmdline_flag("quiet"), c.quiet) << c.address << " " << c.text;
    }
}

TEST_F(SetupConsole, ScanStopsAtTheEndOfTheCommandLinesSegment)
{
    // Starting 8 bytes past a 16-byte boundary leaves 65528 readable bytes: a word that ends
    // exactly at the segment's end is not ended, so it is not found.
    const uint32_t address = 0x30008;
    std::string text(65528 - 6, ' ');
    text += " debug";
    sim_memory_write(address, text.data(), text.size());  // no NUL inside the window
    EXPECT_EQ(cmdline_flag_at(address, "debug"), 0);
    sim_memory_write(address + 65528 - 8, "debug  ", 7);
    EXPECT_EQ(cmdline_flag_at(address, "debug"), 65528 - 8 + 1);
    // Nothing at or beyond 0x40000 was read.
    sim_memory_write(0x40000, "x", 1);
    char buf[4];
    EXPECT_EQ(cmdline_value_at(address, "debug", buf, sizeof buf), -1);
}

class SetupSerial : public SetupTest {};

// The UART programming sequence for a port and divisor.
void expect_uart_setup(uint16_t port, uint16_t divisor)
{
    fake_port_io.expect_out(port + 3, 0x03);
    fake_port_io.expect_out(port + 1, 0x00);
    fake_port_io.expect_out(port + 2, 0x00);
    fake_port_io.expect_out(port + 4, 0x03);
    fake_port_io.expect_in(port + 3, 0x03);
    fake_port_io.expect_out(port + 3, 0x83);
    fake_port_io.expect_out(port + 0, uint8_t(divisor & 0xff));
    fake_port_io.expect_out(port + 1, uint8_t(divisor >> 8));
    fake_port_io.expect_out(port + 3, 0x03);
}

void expect_divisor_read(uint16_t port, uint8_t lo, uint8_t hi)
{
    fake_port_io.expect_in(port + 3, 0x03);
    fake_port_io.expect_out(port + 3, 0x83);
    fake_port_io.expect_in(port + 0, lo);
    fake_port_io.expect_in(port + 1, hi);
    fake_port_io.expect_out(port + 3, 0x03);
}

TEST_F(SetupSerial, EarlyprintkChoosesThePortAndRate)
{
    set_cmdline("earlyprintk=ttyS1,115200");
    expect_uart_setup(0x2f8, 1);
    early_console_init();
    EXPECT_EQ(setup_serial_base, 0x2f8u);
}

TEST_F(SetupSerial, ConsoleWithoutRateKeepsTheUartsRate)
{
    set_cmdline("console=uart8250,io,0x2f8");
    expect_divisor_read(0x2f8, 0x03, 0x00);  // 38400 baud
    expect_uart_setup(0x2f8, 3);
    early_console_init();
    EXPECT_EQ(setup_serial_base, 0x2f8u);
}

TEST_F(SetupSerial, UnprogrammedDivisorLatchGives9600Baud)
{
    set_cmdline("console=uart,io,0x3f8");
    expect_divisor_read(0x3f8, 0, 0);
    expect_uart_setup(0x3f8, 12);
    early_console_init();
    EXPECT_EQ(setup_serial_base, 0x3f8u);
}

TEST_F(SetupSerial, CommandLineOutOfReachChoosesNothing)
{
    set_cmdline("earlyprintk=serial console=uart,io,0x3f8", 0x100000);
    early_console_init();
    EXPECT_EQ(setup_serial_base, 0u);
    EXPECT_TRUE(fake_port_io.log.empty());
}

}  // namespace
