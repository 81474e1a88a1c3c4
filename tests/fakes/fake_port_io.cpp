/*
 * Checks port accesses made by code under test against a primed script. The three port functions
 * turn each call into a port_access, which is logged first and then goes either to the modelled
 * UART or to the front of the script. All of this works on the global fake_port_io, so a test
 * resets and primes it before the code runs.
 */
#include "tests/fakes/fake_port_io.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "arch/x86/boot/compressed/port_io.h"

fake_port_io_state fake_port_io;

void fake_port_io_reset() { fake_port_io = fake_port_io_state{}; }

std::string describe(const port_access &a)
{
    // Indexed by the numeric value of kind, so the order here must follow the enum.
    static const char *const names[] = {"in8", "out8", "out16"};
    char buf[64];
    snprintf(buf, sizeof buf, "%s(port 0x%x, value 0x%x)", names[static_cast<int>(a.k)], a.port,
             a.value);
    return buf;
}

void fake_port_io_state::expect_in(uint16_t port, uint8_t value, unsigned times)
{
    script.push_back({{port_access::kind::in8, port, value}, times});
}

void fake_port_io_state::expect_out(uint16_t port, uint8_t value)
{
    script.push_back({{port_access::kind::out8, port, value}, 1});
}

void fake_port_io_state::expect_out16(uint16_t port, uint16_t value)
{
    script.push_back({{port_access::kind::out16, port, value}, 1});
}

void fake_port_io_state::expect_serial_byte(uint16_t base, uint8_t c)
{
    expect_in(static_cast<uint16_t>(base + 5), 0x20);
    expect_out(base, c);
}

void fake_port_io_state::expect_serial_bytes(uint16_t base, const std::string &bytes)
{
    for (char c : bytes)
        expect_serial_byte(base, static_cast<uint8_t>(c));
}

void fake_port_io_state::model_uart(uint16_t base) { uart_base = base; }

size_t fake_port_io_state::pending() const
{
    size_t n = 0;
    // A step counts once per repeat still due: a read primed with times 3 and used once adds 2.
    for (const step &s : script)
        n += s.times;
    return n;
}

namespace {

bool in_modelled_uart(uint16_t port)
{
    // With base 0x3f8 this covers ports 0x3f8 to 0x3ff.
    return fake_port_io.uart_base >= 0 && port >= fake_port_io.uart_base &&
           port < fake_port_io.uart_base + 8;
}

// The modelled UART: always ready, bytes to the data register collected, the rest ignored.
uint16_t uart_model(const port_access &a)
{
    const unsigned reg = a.port - static_cast<unsigned>(fake_port_io.uart_base);
    if (a.k == port_access::kind::in8)
        return reg == 5 ? 0x20 : 0;
    if (reg == 0)
        fake_port_io.uart_output.push_back(static_cast<char>(a.value));
    return 0;
}

uint16_t access(port_access a)
{
    fake_port_io.log.push_back(a);
    if (in_modelled_uart(a.port))
        return uart_model(a);

    auto &script = fake_port_io.script;
    if (script.empty()) {
        ADD_FAILURE() << "unexpected port access " << describe(a);
        return 0xff;
    }
    fake_port_io_state::step &next = script.front();
    const bool is_read = a.k == port_access::kind::in8;
    // Copied, because pop_front below destroys the step before want.value is returned.
    const port_access want = next.access;
    // A read is matched by kind and port only; its primed value is the answer, and port_in8 passes
    // 0.
    const bool match =
        want.k == a.k && want.port == a.port && (is_read || want.value == a.value);
    if (!match) {
        ADD_FAILURE() << "port access " << describe(a) << " where the test expected "
                      << describe(want) << " (" << fake_port_io.log.size()
                      << " accesses so far)";
        // ADD_FAILURE does not stop the test, so the code under test runs on. With the script
        // emptied, pending() gives 0 and later accesses outside the UART are reported as
        // unexpected.
        script.clear();
        return 0xff;
    }
    if (--next.times == 0)
        script.pop_front();
    return is_read ? want.value : 0;
}

}  // namespace

uint8_t port_in8(uint16_t port)
{
    return static_cast<uint8_t>(access({port_access::kind::in8, port, 0}));
}

void port_out8(uint8_t value, uint16_t port)
{
    access({port_access::kind::out8, port, value});
}

void port_out16(uint16_t value, uint16_t port)
{
    access({port_access::kind::out16, port, value});
}
