// Slots for the kernel proper: 16 MiB-aligned physical addresses at which the whole unpacked
// kernel fits in usable RAM without touching anything still in use. The placement tables live
// here; randomised placement (kaslr.h) fills the avoided ranges and the limits, the memory walk
// turns the loader's or firmware's memory map into slot areas, and one slot is drawn at random.
#pragma once

#include <cstddef>
#include <cstdint>

// The physical range [start, start + size).
struct mem_range {
    uint64_t start;
    uint64_t size;
};

// slot_count slots at start, start + 16 MiB, ...
struct slot_area {
    uint64_t start;
    uint64_t slot_count;
};

inline constexpr uint64_t SLOT_SIZE = 0x1000000;  // slot size and alignment, 16 MiB
inline constexpr uint64_t GIGABYTE_PAGE = 0x40000000;
inline constexpr unsigned AVOIDED_RANGE_COUNT = 8;
inline constexpr unsigned SLOT_AREA_MAX = 100;
inline constexpr unsigned IMMOVABLE_REGION_MAX = 2048;

// Memory-map sources.
inline constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7;
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;

// One descriptor of the firmware's memory map; descriptor_size in firmware_info may be larger.
struct efi_memory_descriptor {
    uint32_t type;
    uint32_t pad;
    uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);

inline constexpr const char MSG_SLOT_AREAS_FULL[] =
    "Aborted e820/efi memmap scan (slot_areas full)!\n";
inline constexpr const char MSG_SLOT_AREAS_FULL_IMMOVABLE[] =
    "Aborted e820/efi memmap scan when walking immovable regions(slot_areas full)!\n";

// Zero-filled storage, cleared by the start-up code; filled once per boot.
extern mem_range avoided_ranges[AVOIDED_RANGE_COUNT];
extern uint64_t memory_limit;          // exclusive upper end of every slot
extern uint64_t gigabyte_page_budget;  // whole 1 GiB pages still to keep out of the slot areas
extern int32_t immovable_count;        // entries of immovable_regions in force; 0: no restriction
extern mem_range immovable_regions[IMMOVABLE_REGION_MAX];
extern slot_area slot_areas[SLOT_AREA_MAX];
extern uint32_t slot_area_count;
extern uint64_t slot_total;

// Walks the first memory source present (kexec scratch list, EFI memory map, E820 list of
// current_boot_params) and fills slot_areas with the slots at or above minimum for image_size
// bytes.
void collect_slot_areas(uint64_t minimum, uint64_t image_size);
// One usable range of the walk; true when slot_areas is full and the walk must stop.
bool scan_memory_region(mem_range range, uint64_t minimum, uint64_t image_size);
// Cuts one usable range around every avoided range and setup_data node.
void clip_region_to_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// Records one clean range (range.size >= image_size) as slot areas, leaving budgeted 1 GiB pages
// out.
void store_region_slots(mem_range range, uint64_t image_size);
// A slot drawn uniformly over all slot areas; 0, without a draw, when there is none.
uint64_t slots_fetch_random();
