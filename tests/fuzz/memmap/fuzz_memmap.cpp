// The conversion of the firmware's memory map into the E820 table (with its overflow record in
// the setup_data chain), and the walk to the chain's tail that links the record; or the whole
// step that leaves boot services, with the map read from fake firmware of either width.
//
// Input: 1 byte mode (bit 0: the step through the firmware; bit 1: 32-bit firmware; bit 2:
// ExitBootServices refuses the first map key, and the map grows before the retry), 4 bytes
// descriptor size, 2 bytes room of the overflow record in entries (0: none; in the step through
// the firmware: the number of descriptors the map grows by before the retry), 1 byte number of
// setup_data nodes already in the chain (at most 8), for each node 1 byte link (0: last; 1-8:
// that node; above: an address inside the node area, misaligned nodes included) and 4 bytes
// type and length, then the memory map.
//
// Conversion alone: the map and the overflow record sit in simulated memory between poisoned
// bytes, so a read past the map or a store past the record is reported; the setup_data nodes
// share one guarded area. Through the firmware: GetMemoryMap answers with the map at the
// descriptor size given (4-byte UINTNs on 32-bit firmware) into the stub's guarded pool
// buffers, and the page, the nodes and the overflow record are the stub's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/mman.h>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/exit_boot.h"
#include "efistub/pci_rom.h"
#include "tests/efi/fake_firmware.h"
#include "tests/fuzz/common/fuzz_firmware.h"
#include "tests/fuzz/common/fuzz_input.h"
#include "tests/fuzz/common/fuzz_memory.h"

namespace {

constexpr uint64_t MAP_AT = 0x100000;
constexpr uint64_t RECORD_AT = 0x400000;
constexpr uint64_t NODES_AT = 0x600000;
constexpr uint64_t NODE_STRIDE = 32;
constexpr unsigned NODES_MAX = 8;
constexpr uint64_t KEY = 0x77;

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

struct node_input {
    uint8_t link;
    uint32_t type, len;
};

// The nodes of the loader's chain in an area at `at`.
std::vector<uint8_t> node_area(const std::vector<node_input>& nodes, uint64_t at) {
    std::vector<uint8_t> area(NODES_MAX * NODE_STRIDE);
    for (size_t i = 0; i < nodes.size(); i++) {
        const uint8_t link = nodes[i].link;
        setup_data node{};
        node.next = link == 0 ? 0
                    : link <= NODES_MAX ? at + (link - 1) * NODE_STRIDE
                                        : at + link % (NODES_MAX * NODE_STRIDE - 15);
        node.type = nodes[i].type;
        node.len = nodes[i].len;
        std::memcpy(area.data() + i * NODE_STRIDE, &node, sizeof node);
    }
    return area;
}

void convert_alone(uint32_t descriptor_size, uint16_t record_entries,
                   const std::vector<node_input>& nodes, const std::vector<uint8_t>& map_bytes) {
    fuzz::sim_bytes map(MAP_AT, map_bytes);
    fuzz::sim_bytes chain(NODES_AT, node_area(nodes, NODES_AT));
    const uint64_t record_size =
        record_entries ? E820_EXTENSION_HEADER + E820_RECORD_SIZE * uint64_t(record_entries) : 0;
    fuzz::sim_bytes record(RECORD_AT, std::vector<uint8_t>(record_size, 0xee));

    auto bp = std::make_unique<boot_params>();
    bp->firmware_info.descriptor_size = descriptor_size;
    bp->firmware_info.memory_map_low = uint32_t(MAP_AT);
    bp->firmware_info.memory_map_size = uint32_t(map_bytes.size());
    bp->boot_header.setup_data = nodes.empty() ? 0 : NODES_AT;
    auto* ext = record_size ? static_cast<setup_data*>(phys_to_ptr(RECORD_AT)) : nullptr;

    try {
        const efi_status s = convert_memory_map_to_e820(bp.get(), ext, record_size);
        if (s == EFI_SUCCESS && bp->e820_count > E820_LIST_MAX) abort();
    } catch (const sim_memory_fault&) {
        // A node whose bytes make a link out of the simulated memory: the loader's chain leads
        // nowhere, which no walk can check.
    }
}

// ---- the step through the firmware ----

struct firmware_map {
    std::vector<uint8_t> bytes;
    uint64_t descriptor_size = 0;
    size_t short_len = 0;  // what GetMemoryMap reports until ExitBootServices refuses
    bool refuse_first = false;
    bool refused = false, exited = false;
};
firmware_map fmap;

efi_status get_map(uint64_t* size, void* map, uint64_t* key, uint64_t* desc_size,
                   uint32_t* version) {
    if (fmap.exited) abort();  // boot services have ended
    const size_t len = fmap.refused ? fmap.bytes.size() : fmap.short_len;
    *desc_size = fmap.descriptor_size;
    *version = 1;
    if (*size < len) {
        *size = len;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (len) std::memcpy(map, fmap.bytes.data(), len);
    *size = len;
    *key = fmap.refused ? KEY + 1 : KEY;
    return EFI_SUCCESS;
}

efi_status exit_services(uint64_t key) {
    if (fmap.exited) abort();
    if (fmap.refuse_first && !fmap.refused) {
        fmap.refused = true;
        return EFI_INVALID_PARAMETER;
    }
    if (key != (fmap.refused ? KEY + 1 : KEY)) return EFI_INVALID_PARAMETER;
    fmap.exited = true;
    return EFI_SUCCESS;
}

EFIAPI efi_status get_map64(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                            uint64_t* desc_size, uint32_t* version) {
    return get_map(size, map, key, desc_size, version);
}
EFIAPI efi_status exit_services64(efi_handle, uint64_t key) { return exit_services(key); }

void install_map_services(fake_firmware& fw) {
    if (fw.is_64bit()) {
        auto* bs = static_cast<efi_system_table64*>(fw.system_table())->boot_services;
        bs->get_memory_map = get_map64;
        bs->exit_boot_services = exit_services64;
        return;
    }
    auto* bs = phys_as<efi_boot_services32>(static_cast<efi_system_table32*>(fw.system_table())
                                                ->boot_services);
    // UINTN in-out size and UINTN outs: four bytes each.
    bs->get_memory_map = fw.add_fn32([](const uint32_t* w) {
        auto* size32 = static_cast<uint32_t*>(efi32_ptr(w[0]));
        uint64_t size = *size32, key = 0, desc_size = 0;
        const efi_status s = get_map(&size, efi32_ptr(w[1]), &key, &desc_size,
                                     static_cast<uint32_t*>(efi32_ptr(w[4])));
        *size32 = uint32_t(size);
        std::memcpy(efi32_ptr(w[2]), &key, 4);
        std::memcpy(efi32_ptr(w[3]), &desc_size, 4);
        return efi_status_narrow(s);
    });
    bs->exit_boot_services =
        fw.add_fn32([](const uint32_t* w) { return efi_status_narrow(exit_services(w[1])); });
}

void step_through_firmware(bool is_64bit, bool refuse_first, uint32_t descriptor_size,
                           uint16_t grow, const std::vector<node_input>& nodes,
                           std::vector<uint8_t> map_bytes) {
    fmap = {};
    fmap.descriptor_size = descriptor_size;
    fmap.refuse_first = refuse_first;
    const uint64_t grown = descriptor_size ? uint64_t(grow) * descriptor_size : 0;
    fmap.short_len = refuse_first && grown < map_bytes.size() ? map_bytes.size() - grown
                                                              : map_bytes.size();
    fmap.bytes = std::move(map_bytes);
    {
        // 256 MiB of memory: a descriptor size that asks for more room is refused quickly, and
        // what a run touches stays well within the fuzzer's memory limit.
        fake_firmware_config config = firmware_of_width(is_64bit);
        config.conventional = {{0x1000, 0x9f000}, {0x100000, 0x10000000}};
        fake_firmware fw(config);
        fuzz::pool_guard guard(fw);
        install_map_services(fw);
        auto* bp = phys_as<boot_params>(fw.place(sizeof(boot_params), 4096));
        fuzz::guarded_bytes chain(fw, std::vector<uint8_t>(NODES_MAX * NODE_STRIDE));
        const std::vector<uint8_t> area = node_area(nodes, chain.address());
        std::memcpy(chain.pointer(), area.data(), area.size());
        bp->boot_header.setup_data = nodes.empty() ? 0 : chain.address();

        try {
            const efi_status s = exit_boot(bp, reinterpret_cast<efi_handle>(uintptr_t(0x1234)));
            if (s == EFI_SUCCESS) {
                const firmware_info& fi = bp->firmware_info;
                if (!fmap.exited || bp->e820_count > E820_LIST_MAX) abort();
                // What the kernel is told is the map the firmware last gave.
                if (fi.descriptor_size != descriptor_size ||
                    fi.memory_map_size != (fmap.refused ? fmap.bytes.size() : fmap.short_len) ||
                    fi.loader_signature !=
                        (is_64bit ? FIRMWARE_SIGNATURE_EL64 : FIRMWARE_SIGNATURE_EL32))
                    abort();
            }
        } catch (const sim_memory_fault&) {
            // The walk to the chain's tail, which links the overflow record, followed a link out
            // of the simulated memory, as in the conversion alone: the loader's chain leads
            // nowhere, which no walk can check. That walk comes after ExitBootServices; a fault
            // before it is the stub's own.
            if (!fmap.exited) throw;
        }
    }
    if (fuzz::firmware_failed()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    map_page_past_memory();
    fuzz::input in(data, size);
    const uint8_t mode = in.take<uint8_t>();
    const uint32_t descriptor_size = in.take<uint32_t>();
    const uint16_t record_entries = in.take<uint16_t>();
    std::vector<node_input> nodes(in.take<uint8_t>() % (NODES_MAX + 1));
    for (node_input& n : nodes) {
        n.link = in.take<uint8_t>();
        n.type = in.take<uint32_t>();
        n.len = in.take<uint32_t>();
    }
    std::vector<uint8_t> map_bytes = in.rest();
    if (mode & 1)
        step_through_firmware(!(mode & 2), mode & 4, descriptor_size, record_entries, nodes,
                              std::move(map_bytes));
    else
        convert_alone(descriptor_size, record_entries, nodes, map_bytes);
    return 0;
}
