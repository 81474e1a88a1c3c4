/*
 * Finds the places in physical memory where an image of a given size can start, and picks one at
 * random. collect_slot_areas takes ranges from the first memory source that applies; each range is
 * cut to the immovable regions, if there are any, then to the limits and around avoided memory,
 * and whole gigabyte pages are held back before the rest is recorded. Results accumulate in
 * slot_areas, slot_area_count and slot_total, which nothing here resets. The avoided ranges,
 * memory limit, page budget and immovable regions must be set before collecting, and
 * slots_fetch_random comes last.
 */
#include "arch/x86/boot/compressed/slot_areas.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/compressed/random.h"

mem_range avoided_ranges[AVOIDED_RANGE_COUNT];
// Exclusive upper bound for the image's end; left at 0, it rules out every slot.
uint64_t memory_limit;
// Gigabyte pages still to be held back. store_region_slots lowers it as regions arrive, so the
// scan order decides which pages are kept.
uint64_t gigabyte_page_budget;
// Zero means that no immovable regions restrict the scan.
int32_t immovable_count;
mem_range immovable_regions[IMMOVABLE_REGION_MAX];
slot_area slot_areas[SLOT_AREA_MAX];
uint32_t slot_area_count;
uint64_t slot_total;

namespace {

// Works for powers of two only, and wraps to a low address when value is near 2^64.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

uint64_t align_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// Needs len >= image_size, or the subtraction wraps into a huge count. A len equal to image_size
// gives 1 slot, and one SLOT_SIZE more gives 2. When the table is full the area is dropped, and
// slot_total stays the sum of the recorded counts.
void store_area(uint64_t start, uint64_t len, uint64_t image_size) {
    if (slot_area_count >= SLOT_AREA_MAX)
        return;
    const uint64_t count = 1 + (len - image_size) / SLOT_SIZE;
    slot_areas[slot_area_count++] = {start, count};
    slot_total += count;
}

// The lowest-starting range among the avoided ranges and the setup_data chain that overlaps
// [cur, end); the first one found wins a tie. False when none does.
struct lowest_overlap {
    uint64_t cur, end;
    bool found = false;
    mem_range piece{};

    // An entry with zero start and size never matches, because its end is not above cur.
    void offer(uint64_t start, uint64_t size) {
        const uint64_t lowest = found ? piece.start : end;
        if (start < end && cur < range_end(start, size) && start < lowest) {
            piece = {start, size};
            found = true;
        }
    }
};

bool find_avoided_piece(uint64_t cur, uint64_t end, mem_range* piece) {
    lowest_overlap search{cur, end};
    for (const mem_range& r : avoided_ranges)
        search.offer(r.start, r.size);
    walk_setup_data(current_boot_params, [&search](uint64_t node, const setup_data& sd) {
        search.offer(node, sizeof(setup_data) + uint64_t{sd.len});
        // Both the node and the buffer it points at must be avoided.
        if (sd.type == setup_type::indirect_setup_data) {
            const auto* payload =
                phys_as<const indirect_setup_data_payload>(node + sizeof(setup_data));
            if (payload->type != setup_type::indirect_setup_data)
                search.offer(payload->addr, payload->len);
        }
        // The walk goes on to the end of the chain, as a later node may start lower.
        return false;
    });
    *piece = search.piece;
    return search.found;
}

// Source 1: the areas a previous kernel left as scratch space. True when the list is present:
// then its areas are the only ones walked, even when they hold no slot.
bool walk_kexec_scratch(uint64_t minimum, uint64_t image_size) {
    uint64_t payload = 0;
    walk_setup_data(current_boot_params, [&payload](uint64_t node, const setup_data& sd) {
        if (sd.type != setup_type::kexec_scratch_list)
            return false;
        payload = node + sizeof(setup_data);
        return true;
    });
    if (!payload)
        return false;
    const auto* list = phys_as<const kexec_scratch_list_payload>(payload);
    const int32_t count = static_cast<int32_t>(list->areas_size / sizeof(mem_range));
    // An empty list counts as absent, so the next source gets its turn.
    if (count == 0)
        return false;
    for (int32_t i = 0; i < count; i++) {
        const uint64_t at = list->areas_address + static_cast<uint64_t>(i) * sizeof(mem_range);
        const mem_range r{phys_read64(at), phys_read64(at + 8)};
        if (scan_memory_region(r, minimum, image_size))
            break;
    }
    return true;
}

// Source 2: the firmware's memory map, when the loader described one.
bool walk_efi_memory_map(uint64_t minimum, uint64_t image_size) {
    const firmware_info& fi = current_boot_params->firmware_info;
    if (fi.loader_signature != FIRMWARE_SIGNATURE_EL64 &&
        fi.loader_signature != FIRMWARE_SIGNATURE_EL32)
        return false;
    const uint64_t map = join_halves(fi.memory_map_low, fi.memory_map_high);
    // A descriptor size of 0 gives no entries instead of a division by zero. The function still
    // returns true, so E820 is not consulted.
    const uint32_t count = fi.descriptor_size ? fi.memory_map_size / fi.descriptor_size : 0;
    auto descriptor = [&](uint32_t i) {
        // Steps by the firmware's descriptor size, which may be larger than the struct.
        return phys_read<efi_memory_descriptor>(map + uint64_t{i} * fi.descriptor_size);
    };

    // Where the firmware offers mirrored memory, the kernel goes only there.
    bool mirrored = false;
    // This needs its own pass: one mirrored descriptor anywhere changes which entries the second
    // loop accepts.
    for (uint32_t i = 0; i < count && !mirrored; i++)
        mirrored = descriptor(i).attribute & EFI_MEMORY_MORE_RELIABLE;

    for (uint32_t i = 0; i < count; i++) {
        const efi_memory_descriptor d = descriptor(i);
        if (d.type != EFI_CONVENTIONAL_MEMORY)
            continue;
        if (mirrored && !(d.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        if (scan_memory_region({d.physical_start, d.number_of_pages * 4096}, minimum, image_size))
            break;
    }
    return true;
}

// Source 3: the E820 list of the page. e820_list holds 128 records; a larger count from a loader
// is read as 128 rather than past the page.
void walk_e820(uint64_t minimum, uint64_t image_size) {
    unsigned count = current_boot_params->e820_count;
    if (count > E820_LIST_MAX)
        count = E820_LIST_MAX;
    for (unsigned i = 0; i < count; i++) {
        const e820_record& e = current_boot_params->e820_list[i];
        if (e.type != E820_TYPE_RAM)
            continue;
        if (scan_memory_region({e.start, e.size}, minimum, image_size))
            break;
    }
}

}  // namespace

// Expects a range of at least image_size bytes, as clip_region_to_slots ensures. With 1 GiB pages,
// a budget of 1 and a range from 0.5 to 3.5 GiB, the whole pages span 1 to 3 GiB; only 1 to 2 GiB
// is held back, and 0.5 to 1 and 2 to 3.5 GiB are stored if the image fits in them.
void store_region_slots(mem_range range, uint64_t image_size) {
    if (gigabyte_page_budget == 0) {
        store_area(range.start, range.size, image_size);
        return;
    }
    const uint64_t end = range.start + range.size;
    const uint64_t gb_start = align_up(range.start, GIGABYTE_PAGE);
    uint64_t gb_end = align_down(end, GIGABYTE_PAGE);
    // No whole gigabyte page fits, so the range is stored in full and the budget is not touched.
    if (gb_start >= gb_end) {
        store_area(range.start, range.size, image_size);
        return;
    }
    if (gb_start >= range.start + image_size)
        store_area(range.start, gb_start - range.start, image_size);

    const uint64_t pages = (gb_end - gb_start) / GIGABYTE_PAGE;
    if (pages > gigabyte_page_budget) {
        // Keeps the lowest pages; those above the budget join the tail stored below.
        gb_end = gb_start + gigabyte_page_budget * GIGABYTE_PAGE;
        gigabyte_page_budget = 0;
    } else {
        gigabyte_page_budget -= pages;
    }

    if (end >= gb_end + image_size)
        store_area(gb_end, end - gb_end, image_size);
}

void clip_region_to_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
    if (slot_area_count >= SLOT_AREA_MAX)
        return;
    uint64_t cur = start > minimum ? start : minimum;
    const uint64_t region_end = range_end(start, size);
    const uint64_t end = region_end < memory_limit ? region_end : memory_limit;

    while (slot_area_count < SLOT_AREA_MAX) {
        // Tested before the alignment too, so that a start near the top of the address space
        // cannot wrap to a low address.
        if (cur > end)
            return;
        cur = align_up(cur, SLOT_SIZE);
        // Aligning may have moved cur past end, so that is tested first; otherwise end - cur would
        // wrap and seem large enough.
        if (cur > end || end - cur < image_size)
            return;

        mem_range piece;
        if (!find_avoided_piece(cur, end, &piece)) {
            store_region_slots({cur, end - cur}, image_size);
            return;
        }
        // The piece may begin below cur, leaving no gap in front of it. Comparing against a sum
        // avoids a wrapped difference in that case.
        if (piece.start >= cur + image_size)
            store_region_slots({cur, piece.start - cur}, image_size);
        // An overlapping piece ends above cur, so each round moves forward. The new cur may be
        // unaligned until the next round rounds it up.
        cur = range_end(piece.start, piece.size);
    }
}

// Returns true once the table is full, which tells the source walkers to stop.
bool scan_memory_region(mem_range range, uint64_t minimum, uint64_t image_size) {
    if (immovable_count == 0) {
        clip_region_to_slots(range.start, range.size, minimum, image_size);
        if (slot_area_count == SLOT_AREA_MAX) {
            console_write(MSG_SLOT_AREAS_FULL);
            return true;
        }
        return false;
    }

    const uint64_t end = range_end(range.start, range.size);
    const int32_t count =
        immovable_count < int32_t{IMMOVABLE_REGION_MAX} ? immovable_count : IMMOVABLE_REGION_MAX;
    for (int32_t i = 0; i < count; i++) {
        const mem_range& region = immovable_regions[i];
        const uint64_t region_end = range_end(region.start, region.size);
        // Both ranges exclude their end, so regions that merely touch do not overlap.
        if (!(region.start < end && range.start < region_end))
            continue;
        const uint64_t start = region.start > range.start ? region.start : range.start;
        const uint64_t stop = region_end < end ? region_end : end;
        clip_region_to_slots(start, stop - start, minimum, image_size);
        if (slot_area_count == SLOT_AREA_MAX) {
            console_write(MSG_SLOT_AREAS_FULL_IMMOVABLE);
            return true;
        }
    }
    return false;
}

void collect_slot_areas(uint64_t minimum, uint64_t image_size) {
    if (walk_kexec_scratch(minimum, image_size))
        return;
    if (walk_efi_memory_map(minimum, image_size))
        return;
    walk_e820(minimum, image_size);
}

// Treats all areas as one numbered row of slots. With areas of 3 and 5 slots, a draw of 4 skips
// the first area, leaving 1, and yields the second area's start plus SLOT_SIZE. A result of 0
// means that no slot was found.
uint64_t slots_fetch_random() {
    if (slot_total == 0)
        return 0;
    uint64_t slot = draw_random_long("Physical") % slot_total;
    for (uint32_t i = 0; i < slot_area_count; i++) {
        if (slot < slot_areas[i].slot_count)
            return slot_areas[i].start + slot * SLOT_SIZE;
        slot -= slot_areas[i].slot_count;
    }
    return 0;
}
