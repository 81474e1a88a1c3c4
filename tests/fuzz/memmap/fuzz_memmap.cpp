// The conversion of the firmware's memory map into the E820 table (with its overflow record in
// the setup_data chain), and the walk to the chain's tail that links the record.
//
// Input: 4 bytes descriptor size, 2 bytes room of the overflow record in entries (0: none),
// 1 byte number of setup_data nodes already in the chain (at most 8), for each node 1 byte
// link (0: last; 1-8: that node; above: an address inside the node area, misaligned nodes
// included) and 4 bytes type and length, then the memory map. The map and the overflow
// record sit in simulated memory between poisoned bytes, so a read past the map or a store
// past the record is reported; the setup_data nodes share one guarded area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/mman.h>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/exit_boot.h"
#include "efistub/pci_rom.h"
#include "tests/fuzz/common/fuzz_input.h"
#include "tests/fuzz/common/fuzz_memory.h"

namespace {

constexpr uint64_t MAP_AT = 0x100000;
constexpr uint64_t RECORD_AT = 0x400000;
constexpr uint64_t NODES_AT = 0x600000;
constexpr uint64_t NODE_STRIDE = 32;
constexpr unsigned NODES_MAX = 8;

// A node that the chain places in the last bytes of simulated memory is read (and linked) whole:
// a zero page follows the mapping (the fake checks only where an access starts).
void map_page_past_memory() {
    static const bool mapped = [] {
        void* end = sim_memory_base() + SIM_MEMORY_SIZE;
        return mmap(end, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
                    0) == end;
    }();
    if (!mapped) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    map_page_past_memory();
    fuzz::input in(data, size);
    const uint32_t descriptor_size = in.take<uint32_t>();
    const uint16_t record_entries = in.take<uint16_t>();
    const unsigned nodes = in.take<uint8_t>() % (NODES_MAX + 1);
    std::vector<uint8_t> area(NODES_MAX * NODE_STRIDE);
    for (unsigned i = 0; i < nodes; i++) {
        const uint8_t link = in.take<uint8_t>();
        setup_data node{};
        node.next = link == 0 ? 0
                    : link <= NODES_MAX ? NODES_AT + (link - 1) * NODE_STRIDE
                                        : NODES_AT + link % (NODES_MAX * NODE_STRIDE - 15);
        node.type = in.take<uint32_t>();
        node.len = in.take<uint32_t>();
        std::memcpy(area.data() + i * NODE_STRIDE, &node, sizeof node);
    }
    const std::vector<uint8_t> map_bytes = in.rest();

    fuzz::sim_bytes map(MAP_AT, map_bytes);
    fuzz::sim_bytes chain(NODES_AT, area);
    const uint64_t record_size =
        record_entries ? E820_EXTENSION_HEADER + E820_RECORD_SIZE * uint64_t(record_entries) : 0;
    fuzz::sim_bytes record(RECORD_AT, std::vector<uint8_t>(record_size, 0xee));

    auto bp = std::make_unique<boot_params>();
    bp->firmware_info.descriptor_size = descriptor_size;
    bp->firmware_info.memory_map_low = uint32_t(MAP_AT);
    bp->firmware_info.memory_map_size = uint32_t(map_bytes.size());
    bp->boot_header.setup_data = nodes ? NODES_AT : 0;
    auto* ext = record_size ? static_cast<setup_data*>(phys_to_ptr(RECORD_AT)) : nullptr;

    try {
        const efi_status s = convert_memory_map_to_e820(bp.get(), ext, record_size);
        if (s == EFI_SUCCESS && bp->e820_count > E820_LIST_MAX) abort();
    } catch (const sim_memory_fault&) {
        // A node whose bytes make a link out of the simulated memory: the loader's chain leads
        // nowhere, which no walk can check.
    }
    return 0;
}
