// The decompressor's reads of loader data outside the command line: the trampoline placement
// (the loader's E820 list and the BIOS data area's base memory and EBDA words) and the identity
// map of the setup_data chain (each node's header and length). Simulated physical memory stands
// for the machine, the fake processor for CR3.
//
// Input: 1 byte flags (bit 0: 5-level paging; bit 1: the processor still runs on the image's
// own early tables, the 32-bit entry's map of the first 4 GiB, 4-level), 2 bytes the BIOS data
// area's base memory in KiB (0x413), 2 bytes its EBDA segment (0x40e), 4 bytes the loader
// signature, 8 bytes the command line's address, 1 byte e820_count and as many 20-byte records
// (at most 128; zeros past the input's end), 1 byte node count N, 1 byte the node the last one
// leads back to (N or more: none), then N setup_data nodes of 8 bytes address (taken modulo the
// simulated memory), 4 bytes type, 4 bytes length; each node leads to the next (unless a later
// node's header, written over it, says otherwise).
//
// The placement must give an 8 KiB, page-aligned area below the 0x9f000 limit; the identity map
// must end with every node's header and payload mapped one to one, unless it stopped for want of
// table pages (the boot's fatal report, which the fake processor's halt ends here).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/ident_map_64.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_image_span.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"
#include "tests/fuzz/common/fuzz_input.h"
#include "tests/paging/page_walk.h"

namespace {

constexpr uint64_t BOOT_PARAMS_AT = 0x7f00000;
constexpr uint64_t IMAGE_HEAD = 0x3000000, IMAGE_END = 0x3a00000, TABLE_AREA = 0x39c0000;
constexpr uint64_t LOADER_TOP_TABLE = 0x9000;

// A page of zeros just past the simulated machine, so that a node header straddling its last
// bytes reads zeros there instead of leaving the reservation (a real machine would go on).
[[maybe_unused]] const bool end_page = [] {
    void* past = sim_memory_base() + SIM_MEMORY_SIZE;
    return mmap(past, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) ==
           past;
}();

// An independent walk of the tables: true when va maps to itself.
bool identity_mapped(uint64_t top, uint64_t va, bool five_level) {
    const auto m = page_walk::translate(top, va, five_level);
    return m && m->phys == va;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    const bool own_tables = flags & 2, five_level = (flags & 1) && !own_tables;
    const uint16_t base_kib = in.take<uint16_t>();
    const uint16_t ebda_segment = in.take<uint16_t>();

    sim_memory_reset();
    fake_cpu_reset();
    fake_port_io_reset();
    port_io_install_defaults();
    serial_port_base = 0;
    console_columns = console_lines = 0;
    page_walk::set_paging_depth(five_level);
    fake_image_span = {IMAGE_HEAD, IMAGE_END, TABLE_AREA};
    boot_ident_map = {};
    page_table_pool = {};
    ident_map_top_table = 0;

    sim_memory_write(0x413, &base_kib, 2);
    sim_memory_write(0x40e, &ebda_segment, 2);
    auto* bp = reinterpret_cast<boot_params*>(sim_memory_base() + BOOT_PARAMS_AT);
    bp->firmware_info.loader_signature = in.take<uint32_t>();
    const uint64_t cmdline = in.take<uint64_t>();
    bp->boot_header.cmd_line_ptr = uint32_t(cmdline);
    bp->cmd_line_ptr_high = uint32_t(cmdline >> 32);
    bp->e820_count = in.take<uint8_t>();
    for (unsigned i = 0; i < bp->e820_count && i < E820_LIST_MAX; i++) {
        const std::vector<uint8_t> r = in.bytes(sizeof(e820_record));
        if (!r.empty()) std::memcpy(&bp->e820_list[i], r.data(), r.size());
    }

    const uint64_t area = find_trampoline_placement(bp);
    if (area % 0x1000 != 0 || area > TRAMPOLINE_LIMIT_MAX - TRAMPOLINE_AREA_SIZE) abort();

    const unsigned count = in.take<uint8_t>();
    const unsigned back_to = in.take<uint8_t>();
    std::vector<uint64_t> nodes;
    for (unsigned i = 0; i < count; i++)
        nodes.push_back(in.take<uint64_t>() % (SIM_MEMORY_SIZE - sizeof(setup_data)));
    for (unsigned i = 0; i < count; i++) {
        setup_data sd{};
        sd.next = i + 1 < count ? nodes[i + 1] : back_to < count ? nodes[back_to] : 0;
        sd.type = in.take<uint32_t>();
        sd.len = in.take<uint32_t>();
        sim_memory_write(nodes[i], &sd, sizeof sd);
    }
    bp->boot_header.setup_data = count ? nodes[0] : 0;

    if (own_tables) {
        page_walk::build_early_map(TABLE_AREA);
        fake_cpu.cr3 = TABLE_AREA;
    } else {
        fake_cpu.cr3 = LOADER_TOP_TABLE;
    }
    try {
        setup_identity_map(bp);
    } catch (const cpu_halted&) {
        return 0;  // out of table pages: the boot stops with its report
    } catch (const sim_memory_fault&) {
        return 0;  // nodes overlap, and one's header names a next node beyond the machine
    }

    // Every node the walk reached (as memory holds it now: the code's tables may have been
    // written over a node that lay in the table area) is mapped, header and payload.
    uint64_t node = bp->boot_header.setup_data;
    for (unsigned walked = 0; node && walked < SETUP_DATA_WALK_MAX; walked++) {
        if (node + sizeof(setup_data) > TABLE_AREA && node < TABLE_AREA + BOOT_PGT_BYTES) break;
        setup_data sd;
        std::memcpy(&sd, sim_memory_base() + node, sizeof sd);
        const uint64_t last = node + sizeof(setup_data) + sd.len - 1;
        if (!identity_mapped(ident_map_top_table, node, five_level) ||
            !identity_mapped(ident_map_top_table, last, five_level))
            abort();
        node = sd.next;
        if (node >= SIM_MEMORY_SIZE - sizeof(setup_data)) break;
    }
    page_walk::set_paging_depth(false);
    return 0;
}
