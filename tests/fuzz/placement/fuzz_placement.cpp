// Randomised placement on arbitrary loader and firmware data: a boot_params page, a command line
// and a simulated physical memory, all from the input. The placement tables are fixed-size
// globals and the option pass works in a heap block, so the address sanitizer catches any write
// past a table or the copy. Physical addresses wrap into the simulated memory; a budget of
// physical reads ends inputs whose firmware-declared lengths would make one run very long.
//
// Input: 8 bytes random value, 1 byte flags (bit 0: 5-level paging), 2 bytes the BIOS data
// area's EBDA segment word (physical 0x40e: an EBDA that the RSDP scan reads, in the input's
// memory once it lies at 0x20000 or above), then the boot_params page, 4 bytes length L, L bytes
// of memory from physical 0x20000 (the command line's place) on, then memory from physical
// 0xe0000 (the BIOS area that the RSDP scan reads) on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/acpi_tables.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/slot_areas.h"
#include "tests/placement/placement_reset.h"

namespace {

struct halted {};
struct read_budget_spent {};

constexpr uint64_t MEMORY_SIZE = 0x100000;
// Room past the end for the widest read the code makes at one address (a 40-byte descriptor,
// a 36-byte checksum, a 2047-byte command line).
constexpr uint64_t MEMORY_SLACK = 0x1000;
constexpr uint64_t BOOT_PARAMS_AT = 0x10000;
constexpr uint64_t CMDLINE_AT = 0x20000;
constexpr uint64_t BIOS_AREA_AT = 0xe0000;
constexpr uint64_t EBDA_SEGMENT_WORD_AT = 0x40e;
constexpr unsigned READ_BUDGET = 1u << 20;

uint8_t memory[MEMORY_SIZE + MEMORY_SLACK];
unsigned reads;
uint64_t random_value;

}  // namespace

extern "C" uint32_t pgtable_l5_enabled;
uint32_t pgtable_l5_enabled;

void* phys_to_ptr(uint64_t addr) {
    if (++reads > READ_BUDGET) throw read_budget_spent{};
    return memory + addr % MEMORY_SIZE;
}
uint64_t ptr_to_phys(const void* ptr) {
    return static_cast<uint64_t>(static_cast<const uint8_t*>(ptr) - memory);
}
uint64_t running_image_address(const void* location) { return reinterpret_cast<uintptr_t>(location); }
void console_write(const char*) {}
void boot_warn(const char*) {}
[[noreturn]] void boot_fatal(const char*) { throw halted{}; }
uint64_t draw_random_long(const char*) { return random_value; }
extern "C" int bytes_differ(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) != 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t HEADER = 11;
    if (size < HEADER + BOOT_PARAMS_SIZE) return 0;
    std::memcpy(&random_value, data, 8);
    pgtable_l5_enabled = data[8] & 1;

    std::memset(memory, 0, sizeof memory);
    std::memcpy(memory + EBDA_SEGMENT_WORD_AT, data + 9, 2);
    std::memcpy(memory + BOOT_PARAMS_AT, data + HEADER, BOOT_PARAMS_SIZE);
    const uint8_t* rest = data + HEADER + BOOT_PARAMS_SIZE;
    size_t left = size - HEADER - BOOT_PARAMS_SIZE;
    uint32_t low_len = 0;
    std::memcpy(&low_len, rest, left < 4 ? left : 4);
    rest += left < 4 ? left : 4;
    left -= left < 4 ? left : 4;
    const size_t low = std::min<size_t>({low_len, left, BIOS_AREA_AT - CMDLINE_AT});
    std::memcpy(memory + CMDLINE_AT, rest, low);
    const size_t bios = std::min<size_t>(left - low, MEMORY_SIZE - BIOS_AREA_AT);
    std::memcpy(memory + BIOS_AREA_AT, rest + low, bios);

    auto* bp = reinterpret_cast<boot_params*>(memory + BOOT_PARAMS_AT);
    current_boot_params = bp;
    reset_placement_state();
    reads = 0;

    uint64_t output = bp->boot_header.pref_address, virt_base = 0x1000000;
    const uint64_t needed = (uint64_t{bp->boot_header.init_size} + 0x1fffff) & ~uint64_t{0x1fffff};
    try {
        find_rsdp_address();
        randomize_kernel_location(reinterpret_cast<const uint8_t*>(uintptr_t{0x1400000}), 0,
                                  &output, needed ? needed : 0x200000, &virt_base);
    } catch (const halted&) {
    } catch (const read_budget_spent&) {
    }
    return 0;
}
