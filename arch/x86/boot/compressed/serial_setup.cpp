// Choice and programming of the early UART. Shared with the 16-bit setup: no 64-bit division,
// only <stdint.h>, command line through cmdline_value, ports through port_io_table.
#include "arch/x86/boot/compressed/serial.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/number_parse.h"
#include "arch/x86/boot/compressed/port_io.h"

extern "C" const uint32_t legacy_serial_ports[2] = {0x3f8, 0x2f8};

namespace {

// 16550 registers as offsets from the base.
constexpr uint16_t UART_DLL = 0;  // divisor latch low, while LCR_DLAB is set
constexpr uint16_t UART_IER = 1;  // also divisor latch high, while LCR_DLAB is set
constexpr uint16_t UART_DLM = 1;
constexpr uint16_t UART_FCR = 2;
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR_RTS = 0x03;

uint8_t uart_in(uint32_t port, uint16_t reg)
{
    return port_io_table.in_byte(static_cast<uint16_t>(port + reg));
}

void uart_out(uint32_t port, uint16_t reg, uint8_t value)
{
    port_io_table.out_byte(value, static_cast<uint16_t>(port + reg));
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A rate parsed at s with base detection; its low 32 bits, or 9600 when they are 0 or no
// character was consumed. Text after the digits ("n8") is ignored.
int parse_baud(const char *s)
{
    char *end;
    const uint32_t baud = static_cast<uint32_t>(parse_unsigned(s, &end, 0));
    if (baud == 0 || end == s)
        return SERIAL_DEFAULT_BAUD;
    return static_cast<int>(baud);
}

// "earlyprintk=[serial[,0x<port>|,ttyS<n>]|ttyS<n>|,ttyS<n>][,<baud>]"
serial_choice choose_from_earlyprintk(const char *v)
{
    serial_choice c = {0, SERIAL_DEFAULT_BAUD};
    unsigned pos = 0;
    bool test_ttys = true;

    if (starts_with(v, "serial")) {
        c.port = legacy_serial_ports[0];
        pos = 6;
        if (v[6] == ',') {
            pos = 7;
            if (starts_with(v + 7, "0x")) {
                test_ttys = false;
                char *end;
                const uint64_t port = parse_unsigned(v + 7, &end, 16);
                if (port != 0 && end != v + 7) {
                    c.port = static_cast<uint32_t>(port);
                    pos = static_cast<unsigned>(end - v);
                }
            }
        }
    } else if (v[0] == ',') {
        pos = 1;
    }

    if (test_ttys && starts_with(v + pos, "ttyS")) {
        c.port = legacy_serial_ports[v[pos + 4] == '1' ? 1 : 0];
        // Over "ttyS" and the digit, but never past the value's NUL.
        pos += v[pos + 4] ? 5 : 4;
    }

    if (v[pos] == ',')
        pos++;
    c.baud = parse_baud(v + pos);
    return c;
}

// "console=uart8250,io,<port>[,<baud>]" or "console=uart,io,<port>[,<baud>]"
serial_choice choose_from_console(const char *v)
{
    serial_choice c = {0, SERIAL_DEFAULT_BAUD};
    const char *p;
    if (starts_with(v, "uart8250,io,"))
        p = v + 12;
    else if (starts_with(v, "uart,io,"))
        p = v + 8;
    else
        return c;

    char *end;
    const uint32_t port = static_cast<uint32_t>(parse_unsigned(p, &end, 0));
    if (port == 0)
        return c;
    c.port = port;
    c.baud = *end == ',' ? parse_baud(end + 1) : serial_read_baud(port);
    return c;
}

}  // namespace

void serial_program_uart(uint32_t port, int baud)
{
    uart_out(port, UART_LCR, LCR_8N1);
    uart_out(port, UART_IER, 0);
    uart_out(port, UART_FCR, 0);
    uart_out(port, UART_MCR, MCR_DTR_RTS);
    // Signed 32-bit division: a rate above 115200 gives a divisor of 0.
    const int divisor = SERIAL_DIVISOR_BASE / baud;
    const uint8_t c = uart_in(port, UART_LCR);
    uart_out(port, UART_LCR, static_cast<uint8_t>(c | LCR_DLAB));
    uart_out(port, UART_DLL, static_cast<uint8_t>(divisor & 0xff));
    uart_out(port, UART_DLM, static_cast<uint8_t>((divisor >> 8) & 0xff));
    uart_out(port, UART_LCR, static_cast<uint8_t>(c & ~LCR_DLAB));
}

int serial_read_baud(uint32_t port)
{
    const uint8_t c = uart_in(port, UART_LCR);
    uart_out(port, UART_LCR, static_cast<uint8_t>(c | LCR_DLAB));
    const uint8_t lo = uart_in(port, UART_DLL);
    const uint8_t hi = uart_in(port, UART_DLM);
    uart_out(port, UART_LCR, c);
    const unsigned divisor = hi * 256u + lo;
    if (divisor == 0)
        return SERIAL_DEFAULT_BAUD;
    return static_cast<int>(static_cast<unsigned>(SERIAL_DIVISOR_BASE) / divisor);
}

serial_choice early_serial_from_earlyprintk()
{
    char buf[EARLYPRINTK_BUFFER];
    if (cmdline_value("earlyprintk", buf, sizeof(buf)) > 0)
        return choose_from_earlyprintk(buf);
    return serial_choice{0, SERIAL_DEFAULT_BAUD};
}

serial_choice early_serial_from_console()
{
    char buf[CONSOLE_OPTION_BUFFER];
    if (cmdline_value("console", buf, sizeof(buf)) > 0)
        return choose_from_console(buf);
    return serial_choice{0, SERIAL_DEFAULT_BAUD};
}

serial_choice early_serial_choose()
{
    const serial_choice c = early_serial_from_earlyprintk();
    return c.port ? c : early_serial_from_console();
}
