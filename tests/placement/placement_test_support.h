// A clean machine for the placement tests: simulated memory with a boot_params page, a processor
// whose random draws are repeatable (time-stamp counter only, no RDRAND), a serial console whose
// text the test reads back, an empty heap and zeroed placement tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/slot_areas.h"

inline constexpr uint64_t TEST_BOOT_PARAMS = 0x10000;
inline constexpr uint64_t TEST_CMDLINE = 0x20000;
inline constexpr uint64_t MiB = 0x100000;
inline constexpr uint64_t GiB = 0x40000000;

class PlacementTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    boot_params* bp = nullptr;

    // Puts text at TEST_CMDLINE and points the page at it; null leaves no command line.
    void set_cmdline(const char* text);
    void add_e820(uint64_t start, uint64_t size, uint32_t type = E820_TYPE_RAM);
    // Appends a setup_data node at address (header plus len payload bytes) to the chain.
    void add_setup_data(uint64_t address, uint32_t type, const void* payload, uint32_t len);
    // The console's text so far, without the carriage returns the UART adds.
    std::string console_text() const;
    // The value draw_random_long gives in this state (stateless, so equal to the code's draw).
    uint64_t next_draw() const;

private:
    uint64_t last_setup_data_ = 0;
};

// The slot areas stored so far, for comparison with a table's expectation.
std::vector<slot_area> stored_areas();
bool operator==(const slot_area& a, const slot_area& b);
std::ostream& operator<<(std::ostream& os, const slot_area& a);
bool operator==(const mem_range& a, const mem_range& b);
std::ostream& operator<<(std::ostream& os, const mem_range& r);

// True when step stopped the processor (boot_fatal).
bool halts(const std::function<void()>& step);
