// Randomised placement of the kernel proper on the boot-loader road: a random physical load
// address among the slots of usable RAM and a random virtual base in the kernel mapping area,
// unless the command line says "nokaslr".
#pragma once

#include <cstdint>

// input_data: the compressed payload in the running image (start of the decompressor's range).
// input_len is not read. *output: in, the start-up code's address (at least 16 MiB); out, the
// randomised address, or unchanged when none was found. needed_size: bytes the unpacked kernel
// needs, a multiple of 2 MiB. *virt_base: in, the default base 0x1000000; out, the randomised
// base, unchanged only with "nokaslr".
void randomize_kernel_location(const uint8_t* input_data, uint64_t input_len, uint64_t* output,
                               uint64_t needed_size, uint64_t* virt_base);

// Entries of avoided_ranges (slot_areas.h) and what they keep free.
inline constexpr unsigned AVOID_DECOMPRESSOR = 0;  // payload to the end of the output buffer
inline constexpr unsigned AVOID_RAMDISK = 1;
inline constexpr unsigned AVOID_CMDLINE = 2;
inline constexpr unsigned AVOID_BOOT_PARAMS = 3;
inline constexpr unsigned AVOID_MEMMAP_FIRST = 4;  // up to MEMMAP_RANGE_MAX "memmap" ranges
inline constexpr int MEMMAP_RANGE_MAX = 4;

// Physical memory the kernel may use at most: 64 TiB with 4-level paging, 4 PiB with 5-level.
inline constexpr uint64_t MEMORY_LIMIT_4LEVEL = uint64_t{1} << 46;
inline constexpr uint64_t MEMORY_LIMIT_5LEVEL = uint64_t{1} << 52;
// The lowest slot is never asked to lie above 512 MiB, however high the start-up code loaded us.
inline constexpr uint64_t MINIMUM_ADDRESS_CAP = 0x20000000;
// Virtual bases run from 16 MiB in 16 MiB steps; a base b is allowed while b + needed_size fits
// the 1 GiB kernel mapping area, i.e. b - 16 MiB <= 0x3F000000 - needed_size.
inline constexpr uint64_t VIRTUAL_CHOICE_END = 0x3F000000;
inline constexpr uint64_t CMDLINE_READ_MAX = 2047;

// Option state of the last call, kept in zero-filled storage.
extern int32_t memmap_range_count;
extern bool memmap_overflow;    // a "memmap" item left over after the fourth stored range
extern bool memmap_exactmap;    // "memmap=exactmap": the memory map is the command line's
extern bool memmap_unreadable;  // a "memmap" item without a size, with items after it
extern bool gigabyte_page_size_set;
extern char* tmp_cmdline;

// Reads "memmap", "mem", "hugepagesz" and "hugepages" from a copy of the command line at
// cmdline (physical), updating memory_limit, avoided_ranges 4-7 and the 1 GiB page budget.
void parse_placement_options(uint64_t cmdline);

inline constexpr const char KASLR_DISABLED_WARNING[] = "KASLR disabled: 'nokaslr' on cmdline.";
inline constexpr const char MSG_TMP_CMDLINE_ALLOC[] = "Failed to allocate space for tmp_cmdline";
inline constexpr const char MSG_HUGEPAGE_REPEATED[] = "Repeatedly set hugeTLB page size of 1G!\n";
inline constexpr const char MSG_MEMMAP_OVERFLOW[] =
    "Aborted memory entries scan (more than 4 memmap= args)!\n";
inline constexpr const char MSG_MEMMAP_EXACTMAP[] =
    "Aborted memory entries scan (memmap=exactmap replaces the memory map)!\n";
inline constexpr const char MSG_MEMMAP_UNREADABLE[] =
    "Aborted memory entries scan (unreadable memmap= item)!\n";
inline constexpr const char MSG_INVALID_PHYSICAL[] = "Invalid physical address chosen!\n";
inline constexpr const char MSG_PHYSICAL_DISABLED[] =
    "Physical KASLR disabled: no suitable memory region!";
