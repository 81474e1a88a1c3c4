/*
 * Gives the placement tests a simulated machine: memory, CPU and serial port are fakes, and the
 * boot parameters live in the simulated memory. SetUp resets all of it and the placement globals,
 * after which the helpers fill in the command line, memory map and setup data through bp.
 * Placement then runs on this state, and tests read the results from its globals and from the
 * captured serial output. SetUp must run before the helpers, since it sets bp.
 */
#include "tests/placement/placement_test_support.h"

#include <cstring>
#include <ostream>

#include "arch/x86/boot/compressed/acpi_tables.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/cpuflags.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/compressed/random.h"
#include "arch/x86/boot/compressed/running_image.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"
#include "tests/placement/placement_reset.h"

namespace {
constexpr uint16_t COM1 = 0x3f8;
}

// The tests hand placement the payload's address itself as the pointer: placement only records
// it, never reads through it.
uint64_t running_image_address(const void* location) {
    return reinterpret_cast<uintptr_t>(location);
}

void PlacementTest::SetUp() {
    sim_memory_reset();
    fake_cpu_reset();
    // A fixed counter makes draws repeatable, so a test can work out the expected slot after the
    // run.
    fake_cpu.tsc = 0x123456789abcdefull;
    cpu_capabilities = {};
    cpu_capabilities.probed = 1;
    // The time stamp counter is the one feature reported, which is why the expected console lines
    // name RDTSC.
    cpu_capabilities.feature_words[CPU_WORD_LEAF1_EDX] = 1u << X86_FEATURE_TSC;

    fake_port_io_reset();
    port_io_table = {};
    port_io_install_defaults();
    fake_port_io.model_uart(COM1);
    console_columns = console_lines = 0;
    vga_text_base = nullptr;
    serial_port_base = COM1;

    reset_placement_state();
    // reset_placement_state leaves the paging depth alone, so it is set here.
    pgtable_l5_enabled = 0;

    bp = phys_as<boot_params>(TEST_BOOT_PARAMS);
    current_boot_params = bp;
    last_setup_data_ = 0;
}

void PlacementTest::TearDown() {
    serial_port_base = 0;
    current_boot_params = nullptr;
}

void PlacementTest::set_cmdline(const char* text) {
    if (!text) {
        bp->boot_header.cmd_line_ptr = 0;
        return;
    }
    // Copies the terminator too, as the length is not passed on anywhere.
    sim_memory_write(TEST_CMDLINE, text, std::strlen(text) + 1);
    bp->boot_header.cmd_line_ptr = TEST_CMDLINE;
}

void PlacementTest::add_e820(uint64_t start, uint64_t size, uint32_t type) {
    bp->e820_list[bp->e820_count++] = {start, size, type};
}

void PlacementTest::add_setup_data(uint64_t address, uint32_t type, const void* payload,
                                   uint32_t len) {
    const setup_data node{0, type, len};
    sim_memory_write(address, &node, sizeof node);
    if (len)
        sim_memory_write(address + sizeof node, payload, len);
    // Appends to the linked list so that nodes keep the order of the calls. A last address of 0
    // means the list is empty, and the header then gets the first node.
    if (last_setup_data_)
        phys_as<setup_data>(last_setup_data_)->next = address;
    else
        bp->boot_header.setup_data = address;
    last_setup_data_ = address;
}

std::string PlacementTest::console_text() const {
    std::string text;
    for (char c : fake_port_io.uart_output)
        if (c != '\r')
            text.push_back(c);
    return text;
}

// Passing nullptr draws without announcing it, so calling this before console_text() does not
// disturb the expected output.
uint64_t PlacementTest::next_draw() const { return draw_random_long(nullptr); }

std::vector<slot_area> stored_areas() {
    return std::vector<slot_area>(slot_areas, slot_areas + slot_area_count);
}

bool operator==(const slot_area& a, const slot_area& b) {
    return a.start == b.start && a.slot_count == b.slot_count;
}

std::ostream& operator<<(std::ostream& os, const slot_area& a) {
    return os << std::hex << "{0x" << a.start << ", " << std::dec << a.slot_count << "}";
}

bool operator==(const mem_range& a, const mem_range& b) {
    return a.start == b.start && a.size == b.size;
}

// Switches back to decimal at the end, because the base set on a stream would otherwise stick for
// later numbers.
std::ostream& operator<<(std::ostream& os, const mem_range& r) {
    return os << std::hex << "{0x" << r.start << ", 0x" << r.size << "}" << std::dec;
}

// Catches the halt exception alone; anything else thrown by the step passes through and fails the
// test.
bool halts(const std::function<void()>& step) {
    try {
        step();
    } catch (const cpu_halted&) {
        return true;
    }
    return false;
}
