// The E820 table received against the kernel's own conversion of the firmware memory map.
#include "platform/payload/e820_check.h"

#include "platform/payload/efi_e820.h"
#include "platform/payload/report_out.h"

namespace {

// Entries the kernel converts for comparison; a map giving more is reported as too large.
constexpr uint64_t CONVERTED_MAX = 1024;
e820_record converted[CONVERTED_MAX];

// The E820 extension record's entries, or null when the chain has none.
const e820_record* extension(const boot_params* bp, uint64_t* entries) {
    uint64_t node = bp->boot_header.setup_data;
    for (unsigned i = 0; node && i < SETUP_DATA_MAX_NODES && reachable(node, sizeof(setup_data));
         i++) {
        const setup_data* sd = at<setup_data>(node);
        if (sd->type == setup_type::e820_extension_record &&
            reachable(node + sizeof(setup_data), sd->len)) {
            *entries = sd->len / sizeof(e820_record);
            return at<e820_record>(node + sizeof(setup_data));
        }
        node = sd->next;
    }
    *entries = 0;
    return nullptr;
}

bool same(const e820_record& a, const e820_record& b) {
    return a.start == b.start && a.size == b.size && a.type == b.type;
}

}  // namespace

bool e820_matches_firmware_map(const boot_params* bp) {
    const firmware_info& f = bp->firmware_info;
    const uint64_t map = join_halves(f.memory_map_low, f.memory_map_high);
    if (f.descriptor_size < efi_e820::DESCRIPTOR_MIN || !reachable(map, f.memory_map_size)) {
        text_line("e820_from_firmware_map", "unreadable");
        return false;
    }
    const uint64_t count = f.memory_map_size / f.descriptor_size;
    const uint64_t expected =
        efi_e820::convert(at<uint8_t>(map), count, f.descriptor_size, converted, CONVERTED_MAX);
    line("e820_from_firmware_map", expected);
    if (expected > CONVERTED_MAX) return false;

    // The extension record continues the list only once the list is full.
    const uint64_t in_list = bp->e820_count < E820_LIST_MAX ? bp->e820_count : E820_LIST_MAX;
    uint64_t in_extension = 0;
    const e820_record* ext = extension(bp, &in_extension);
    if (in_list < E820_LIST_MAX) in_extension = 0;
    line("e820_extension_entries", in_extension);
    const uint64_t received = in_list + in_extension;
    uint64_t i = 0;
    while (i < expected && i < received &&
           same(i < in_list ? bp->e820_list[i] : ext[i - in_list], converted[i]))
        i++;
    if (i < expected || received != expected) {
        line("e820_first_difference", i);
        return false;
    }
    return true;
}
