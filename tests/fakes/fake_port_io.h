// Host side of the port I/O table: port_in8/port_out8/port_out16 talk to this fake.
//
// A test primes the exact accesses it expects, in order (a read with the value it returns);
// anything else fails the test. A test that cares only about what a UART received can instead
// model one: its status register always reads "transmitter empty" and bytes written to its
// data register collect in uart_output. Accesses to a modelled UART bypass the script.
//
// Install the fake into the table with port_io_install_defaults(), as the decompressor does.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct port_access {
    enum class kind : uint8_t { in8, out8, out16 };
    kind k;
    uint16_t port;
    uint16_t value;  // returned by a read, expected of a write
    bool operator==(const port_access &) const = default;
};

std::string describe(const port_access &a);

struct fake_port_io_state {
    struct step {
        port_access access;
        unsigned times;
    };
    std::deque<step> script;
    std::vector<port_access> log;  // every access, in order

    int uart_base = -1;  // -1: no modelled UART
    std::string uart_output;

    void expect_in(uint16_t port, uint8_t value, unsigned times = 1);
    void expect_out(uint16_t port, uint8_t value);
    void expect_out16(uint16_t port, uint16_t value);
    // A UART that is ready at once: one status read answering 0x20, then the byte written.
    void expect_serial_byte(uint16_t base, uint8_t c);
    void expect_serial_bytes(uint16_t base, const std::string &bytes);
    // Model a ready UART at base (ports base..base+7 leave the script).
    void model_uart(uint16_t base);

    // Primed accesses that have not happened yet.
    size_t pending() const;
};

extern fake_port_io_state fake_port_io;

void fake_port_io_reset();
