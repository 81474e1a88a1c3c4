// Identity map and on-demand mapping of the boot-loader road: x86-64 page tables with 2 MiB
// leaves, built from a fixed pool of pages inside the image. setup_identity_map maps what the
// decompressor needs from the start; the boot page-fault handler maps every other 2 MiB region
// the first time it is touched.
#pragma once
#include <cstdint>

struct boot_params;
struct boot_trap_frame;

// Paging-entry bits.
inline constexpr uint64_t PTE_PRESENT = 0x1;
inline constexpr uint64_t PTE_WRITABLE = 0x2;
inline constexpr uint64_t PTE_ACCESSED = 0x20;
inline constexpr uint64_t PTE_DIRTY = 0x40;
inline constexpr uint64_t PTE_LARGE = 0x80;   // a leaf at the PUD or PMD level
inline constexpr uint64_t PTE_GLOBAL = 0x100;
inline constexpr uint64_t PTE_SOFTWARE_58 = uint64_t{1} << 58;  // ignored by the processor
inline constexpr uint64_t PTE_ADDRESS_MASK = 0x000ffffffffff000ull;
// An entry holds physical address bits 12-51: no physical memory lies at or above 2^52.
inline constexpr uint64_t PHYS_ADDRESS_LIMIT = uint64_t{1} << 52;

// Entries that point at a lower table, and the boot map's 2 MiB leaves.
inline constexpr uint64_t BOOT_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY;
inline constexpr uint64_t BOOT_LEAF_FLAGS = BOOT_TABLE_FLAGS | PTE_LARGE | PTE_GLOBAL;
static_assert(BOOT_TABLE_FLAGS == 0x63 && BOOT_LEAF_FLAGS == 0x1e3);
// A PMD entry with any of these bits set is left as it is.
inline constexpr uint64_t PMD_KEEP_MASK = PTE_PRESENT | PTE_LARGE | PTE_GLOBAL;

inline constexpr uint64_t TABLE_PAGE_SIZE = 0x1000;
inline constexpr unsigned TABLE_ENTRIES = 512;
inline constexpr uint64_t PMD_SIZE = uint64_t{1} << 21;  // 2 MiB
inline constexpr uint64_t PUD_SIZE = uint64_t{1} << 30;  // 1 GiB
inline constexpr unsigned P4D_SHIFT = 39;

inline constexpr uint64_t BOOT_PGT_BYTES = 0x20000;  // 32 pages
// The 32-bit entry's map of the first 4 GiB uses the area's first six pages.
inline constexpr uint64_t EARLY_IDENT_MAP_BYTES = 0x6000;
// When this much of the pool has been handed out, a warning says the area is nearly full.
inline constexpr uint64_t PGT_BUF_LOW_MARK = 0x1c000;

inline constexpr uint64_t BOOT_PARAMS_MAP_BYTES = 0x1000;
inline constexpr uint64_t CMDLINE_MAP_BYTES = 2048;
// A loader's setup_data chain holds a handful of nodes (one per option ROM, memory-map overflow,
// device properties...). Walking at most this many keeps a cyclic chain from hanging the boot;
// nodes beyond it are still mapped on first touch by the page-fault handler.
inline constexpr unsigned SETUP_DATA_WALK_MAX = 256;

inline constexpr int IDENT_MAP_ENOMEM = -12;
// Page-fault error-code bits that make a fault unexpected: page present, user mode, reserved bit.
inline constexpr uint64_t PF_UNEXPECTED_MASK = 0x0d;

struct ident_map_config {
    uint64_t (*alloc_table_page)(void* context);  // zeroed 4 KiB page, 0 when none is left
    void (*free_table_page)(uint64_t page, void* context);
    void* alloc_context;
    uint64_t leaf_flags;
    uint64_t virtual_offset;  // virtual = physical + this
    bool gigabyte_leaves;
    uint64_t table_flags;     // 0 means BOOT_TABLE_FLAGS
};

// The pool the boot map takes its table pages from ("pages" in its messages).
struct page_table_pool_t {
    uint64_t pgt_buf;
    uint64_t pgt_buf_size;
    uint64_t pgt_buf_offset;
};

// Where the running image lies; linker symbols in the image, a settable fake on the host.
struct running_image_span {
    uint64_t head;             // _head
    uint64_t end;              // image_end
    uint64_t page_table_area;  // BOOT_PGT_BYTES of zero-filled, page-aligned storage
};
running_image_span boot_image_span();

extern ident_map_config boot_ident_map;
extern page_table_pool_t page_table_pool;
extern uint64_t ident_map_top_table;

extern "C" {
void setup_identity_map(boot_params* bp);
void handle_boot_page_fault(boot_trap_frame* frame, uint64_t error_code);
}

// Maps [pstart, pend) at [pstart + virtual_offset, pend + virtual_offset) under the top-level
// table at physical address `top`; existing mappings stay. 0, or -12 when no page is left.
int kernel_ident_mapping_init(ident_map_config* config, uint64_t top, uint64_t pstart,
                              uint64_t pend);
uint64_t pgt_buf_alloc_page(void* pool);

// Widens [start, end) to 2 MiB boundaries and maps it in the boot map; halts on failure.
void add_identity_range(uint64_t start, uint64_t end);

// Splits the 2 MiB page holding `address` into 4 KiB pages and clears `mask` in the one for
// `address`. 0, or -12 when no page is left.
int clear_page_entry_flags(uint64_t address, uint64_t mask);
int refresh_page_entry(uint64_t address);
int refresh_page_entry_twin(uint64_t address);
int mark_page_not_present(uint64_t address);
// Hands every table page under `top`, and then `top` itself, to the config's free function.
void free_identity_tables(ident_map_config* config, uint64_t top);
