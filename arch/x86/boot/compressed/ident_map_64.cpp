#include "arch/x86/boot/compressed/ident_map_64.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/idt.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/cpu_ops.h"
#include "arch/x86/boot/phys_mem.h"

// Print-and-halt reporting of the decompressor (misc.cpp).
[[noreturn]] void boot_fatal(const char* message);

// Zero-initialised: set up by setup_identity_map after the image has cleared its storage.
ident_map_config boot_ident_map;
page_table_pool_t page_table_pool;
uint64_t ident_map_top_table;

namespace {

const char kMapFailed[] = "Error: kernel_ident_mapping_init() failed\n";

uint64_t* table_at(uint64_t phys) { return phys_as<uint64_t>(phys); }

// The next multiple of `size` above addr, or end when that is not below end. Written so that a
// boundary that wraps past 2^64 counts as beyond end.
uint64_t next_boundary(uint64_t addr, uint64_t size, uint64_t end) {
    const uint64_t next = (addr & ~(size - 1)) + size;
    return next - 1 < end - 1 ? next : end;
}

void map_pd_range(ident_map_config* cfg, uint64_t table, uint64_t addr, uint64_t end) {
    uint64_t* pmd = table_at(table);
    for (addr &= ~(PMD_SIZE - 1); addr < end; addr += PMD_SIZE) {
        uint64_t& entry = pmd[(addr >> 21) & (TABLE_ENTRIES - 1)];
        if (!(entry & PMD_KEEP_MASK))
            entry = (addr - cfg->virtual_offset) | cfg->leaf_flags;
        if (addr + PMD_SIZE < addr)
            break;  // the last 2 MiB of the address space: the step would wrap to 0
    }
}

int map_pdpt_range(ident_map_config* cfg, uint64_t table, uint64_t addr, uint64_t end) {
    uint64_t* pud = table_at(table);
    for (; addr < end;) {
        uint64_t& entry = pud[(addr >> 30) & (TABLE_ENTRIES - 1)];
        uint64_t next = (addr & ~(PUD_SIZE - 1)) + PUD_SIZE;
        if (next - 1 < end - 1) {
            if (entry & PTE_LARGE) {  // a 1 GiB leaf covers this slot already
                addr = next;
                continue;
            }
        } else {
            if (entry & PTE_LARGE)
                return 0;
            next = end;
        }
        if (!(entry & PTE_PRESENT) && cfg->gigabyte_leaves && !(addr & (PUD_SIZE - 1)) &&
            !(next & (PUD_SIZE - 1))) {
            entry = (addr - cfg->virtual_offset) | cfg->leaf_flags;
        } else if (entry & PTE_PRESENT) {
            map_pd_range(cfg, entry & PTE_ADDRESS_MASK, addr, next);
        } else {
            const uint64_t page = cfg->alloc_table_page(cfg->alloc_context);
            if (!page)
                return IDENT_MAP_ENOMEM;
            map_pd_range(cfg, page, addr, next);
            entry = page | cfg->table_flags;
        }
        addr = next;
    }
    return 0;
}

using table_filler = int (*)(ident_map_config*, uint64_t table, uint64_t addr, uint64_t end);

// Fills the lower table that entry points to for [addr, end); when entry is not present, fills a
// new table page first and then links it into entry with table_flags and bit 58. -12 when a page
// cannot be had.
int fill_lower_table(ident_map_config* cfg, uint64_t& entry, table_filler fill, uint64_t addr,
                     uint64_t end) {
    if (entry & PTE_PRESENT)
        return fill(cfg, entry & PTE_ADDRESS_MASK, addr, end) ? IDENT_MAP_ENOMEM : 0;
    const uint64_t page = cfg->alloc_table_page(cfg->alloc_context);
    if (!page || fill(cfg, page, addr, end))
        return IDENT_MAP_ENOMEM;
    entry = page | cfg->table_flags | PTE_SOFTWARE_58;
    return 0;
}

int map_pml4_range(ident_map_config* cfg, uint64_t table, uint64_t addr, uint64_t end) {
    uint64_t* p4d = table_at(table);
    for (; addr < end;) {
        uint64_t& entry = p4d[(addr >> P4D_SHIFT) & (ptrs_per_p4d - 1)];
        const uint64_t next = next_boundary(addr, uint64_t{1} << P4D_SHIFT, end);
        if (fill_lower_table(cfg, entry, map_pdpt_range, addr, next))
            return IDENT_MAP_ENOMEM;
        addr = next;
    }
    return 0;
}

void write_pool_values(const page_table_pool_t* pages) {
    console_write("pages->pgt_buf_offset: 0x");
    console_write_hex(pages->pgt_buf_offset);
    console_write("\n");
    console_write("pages->pgt_buf_size: 0x");
    console_write_hex(pages->pgt_buf_size);
    console_write("\n");
}

// Walks to the PMD entry for address; null when a level on the way is missing or is a leaf.
uint64_t* pmd_entry_for(uint64_t address) {
    uint64_t* top = table_at(ident_map_top_table);
    uint64_t entry = top[(address >> pgdir_shift) & (TABLE_ENTRIES - 1)];
    if (pgtable_l5_enabled) {
        if (!(entry & PTE_PRESENT))
            return nullptr;
        entry = table_at(entry & PTE_ADDRESS_MASK)[(address >> P4D_SHIFT) & (TABLE_ENTRIES - 1)];
    }
    if (!(entry & PTE_PRESENT))
        return nullptr;
    entry = table_at(entry & PTE_ADDRESS_MASK)[(address >> 30) & (TABLE_ENTRIES - 1)];
    if (!(entry & PTE_PRESENT) || (entry & PTE_LARGE))
        return nullptr;
    return &table_at(entry & PTE_ADDRESS_MASK)[(address >> 21) & (TABLE_ENTRIES - 1)];
}

void free_pud_tree(ident_map_config* cfg, uint64_t pud_table) {
    uint64_t* pud = table_at(pud_table);
    for (unsigned i = 0; i < TABLE_ENTRIES; i++) {
        if (!(pud[i] & PTE_PRESENT) || (pud[i] & PTE_LARGE))
            continue;
        const uint64_t pmd_table = pud[i] & PTE_ADDRESS_MASK;
        uint64_t* pmd = table_at(pmd_table);
        for (unsigned j = 0; j < TABLE_ENTRIES; j++)
            if ((pmd[j] & PTE_PRESENT) && !(pmd[j] & PTE_LARGE))
                cfg->free_table_page(pmd[j] & PTE_ADDRESS_MASK, cfg->alloc_context);
        cfg->free_table_page(pmd_table, cfg->alloc_context);
    }
    cfg->free_table_page(pud_table, cfg->alloc_context);
}

}  // namespace

int kernel_ident_mapping_init(ident_map_config* cfg, uint64_t top, uint64_t pstart,
                              uint64_t pend) {
    if (!cfg->table_flags)
        cfg->table_flags = BOOT_TABLE_FLAGS;
    uint64_t addr = pstart + cfg->virtual_offset;
    const uint64_t end = pend + cfg->virtual_offset;
    if (addr >= end)
        return 0;
    const uint64_t top_span = uint64_t{1} << pgdir_shift;
    uint64_t* top_table = table_at(top);
    for (; addr < end;) {
        const unsigned index = (addr >> pgdir_shift) & (TABLE_ENTRIES - 1);
        const uint64_t next = next_boundary(addr, top_span, end);
        uint64_t& entry = top_table[index];
        if (pgtable_l5_enabled) {
            if (fill_lower_table(cfg, entry, map_pml4_range, addr, next))
                return IDENT_MAP_ENOMEM;
        } else {
            // With four levels the top-level entry is the P4D level's single entry.
            if (map_pml4_range(cfg, top + index * sizeof(uint64_t), addr, next))
                return IDENT_MAP_ENOMEM;
        }
        addr = next;
    }
    return 0;
}

uint64_t pgt_buf_alloc_page(void* context) {
    page_table_pool_t* pages = static_cast<page_table_pool_t*>(context);
    if (pages->pgt_buf_offset >= pages->pgt_buf_size) {
        console_write("out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n");
        write_pool_values(pages);
        return 0;
    }
    if (pages->pgt_buf_offset == PGT_BUF_LOW_MARK) {
        console_write("pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n");
        console_write("Need to raise BOOT_PGT_SIZE?\n");
        write_pool_values(pages);
    }
    const uint64_t page = pages->pgt_buf + pages->pgt_buf_offset;
    pages->pgt_buf_offset += TABLE_PAGE_SIZE;
    return page;
}

void add_identity_range(uint64_t start, uint64_t end) {
    // The tables translate addresses below 2^(pgdir_shift + 9) only: the indices of a range a
    // loader names beyond that (a command line or setup_data node at 2^48 on 4-level paging)
    // would wrap onto the entries of low memory and map it elsewhere. Nor is anything at or
    // above 2^52 physical memory: an entry holds address bits 12-51 only, so with 5 levels such a
    // range would be mapped onto the memory 2^52 below it.
    const uint64_t reach =
        pgdir_shift + 9 < 52 ? uint64_t{1} << (pgdir_shift + 9) : PHYS_ADDRESS_LIMIT;
    if (end > reach)
        end = reach;
    start &= ~(PMD_SIZE - 1);
    end = (end + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&boot_ident_map, ident_map_top_table, start, end))
        boot_fatal(kMapFailed);
}

void setup_identity_map(boot_params* bp) {
    boot_ident_map = ident_map_config{};
    boot_ident_map.alloc_table_page = pgt_buf_alloc_page;
    boot_ident_map.alloc_context = &page_table_pool;
    boot_ident_map.leaf_flags = BOOT_LEAF_FLAGS;
    boot_ident_map.table_flags = BOOT_TABLE_FLAGS;
    page_table_pool.pgt_buf_offset = 0;

    ident_map_top_table = cpu_read_cr3() & PTE_ADDRESS_MASK;

    // Still on the 32-bit entry's tables? Then extend them, and the pool is what they left.
    const running_image_span image = boot_image_span();
    uint64_t in_use = ident_map_top_table;
    if (pgtable_l5_enabled)
        in_use = table_at(ident_map_top_table)[0] & PTE_ADDRESS_MASK;
    const bool own_tables = in_use == image.page_table_area;
    if (own_tables) {
        page_table_pool.pgt_buf = image.page_table_area + EARLY_IDENT_MAP_BYTES;
        page_table_pool.pgt_buf_size = BOOT_PGT_BYTES - EARLY_IDENT_MAP_BYTES;
    } else {
        page_table_pool.pgt_buf = image.page_table_area;
        page_table_pool.pgt_buf_size = BOOT_PGT_BYTES;
    }
    uint8_t* pool = phys_as<uint8_t>(page_table_pool.pgt_buf);
    for (uint64_t i = 0; i < page_table_pool.pgt_buf_size; i++) pool[i] = 0;
    if (!own_tables)
        ident_map_top_table = pgt_buf_alloc_page(&page_table_pool);

    add_identity_range(image.head, image.end);

    current_boot_params = bp;
    const uint64_t bp_phys = ptr_to_phys(bp);
    add_identity_range(bp_phys, bp_phys + BOOT_PARAMS_MAP_BYTES);

    const uint64_t cmdline = cmdline_address();
    add_identity_range(cmdline, cmdline + CMDLINE_MAP_BYTES);

    // On fresh tables, make them live before the setup_data walk: a node header outside the
    // loader's map faults on its read, and the handler maps into ident_map_top_table, which
    // must then be the table in use, or the retried read faults again for ever.
    if (!own_tables)
        cpu_write_cr3(ident_map_top_table);

    // The node's header is read before its range is mapped; that read may fault and be served.
    walk_setup_data(bp, [](uint64_t node, const setup_data& sd) {
        add_identity_range(node, node + sizeof(setup_data) + sd.len);
        return false;
    });

    cpu_write_cr3(ident_map_top_table);
}

extern "C" void handle_boot_page_fault(boot_trap_frame* frame, uint64_t error_code) {
    const uint64_t address = cpu_read_cr2() & ~(PMD_SIZE - 1);
    if (error_code & PF_UNEXPECTED_MASK) {
        console_write("Unexpected page-fault:");
        console_write("\nError Code: ");
        console_write_hex(error_code);
        console_write("\nCR2: 0x");
        console_write_hex(address);
        console_write("\nRIP relative to _head: 0x");
        console_write_hex(frame->rip - boot_image_span().head);
        console_write("\n");
        boot_fatal("Stopping.\n");
    }
    // With five levels, addresses from 2^52 up to 2^56 are canonical and fault like any other,
    // but no memory lies there: an identity entry for one would keep only bits 12-51 and map the
    // memory 2^52 below it (a touch of 2^52 + 1 GiB would reach physical 1 GiB). The upper half
    // is no identity address either.
    if (address >= PHYS_ADDRESS_LIMIT ||
        kernel_ident_mapping_init(&boot_ident_map, ident_map_top_table, address,
                                  address + PMD_SIZE))
        boot_fatal(kMapFailed);
}

int clear_page_entry_flags(uint64_t address, uint64_t mask) {
    // Touch the address first, so that the fault handler maps it when it is not mapped yet.
    (void)*static_cast<volatile uint64_t*>(phys_to_ptr(address & ~uint64_t{7}));
    uint64_t* pmd = pmd_entry_for(address);
    if (!pmd)
        return IDENT_MAP_ENOMEM;
    if (*pmd & PTE_LARGE) {
        const uint64_t page = boot_ident_map.alloc_table_page(boot_ident_map.alloc_context);
        if (!page)
            return IDENT_MAP_ENOMEM;
        const uint64_t base = *pmd & PTE_ADDRESS_MASK & ~(PMD_SIZE - 1);
        uint64_t* pte = table_at(page);
        for (unsigned i = 0; i < TABLE_ENTRIES; i++)
            pte[i] = (base + i * TABLE_PAGE_SIZE) | (boot_ident_map.leaf_flags & 0x7f);
        *pmd = page | boot_ident_map.table_flags;
        cpu_write_cr3(cpu_read_cr3());
    }
    uint64_t* pte = table_at(*pmd & PTE_ADDRESS_MASK);
    pte[(address >> 12) & (TABLE_ENTRIES - 1)] &= ~mask;
    cpu_write_cr3(cpu_read_cr3());
    return 0;
}

int refresh_page_entry(uint64_t address) { return clear_page_entry_flags(address, 0); }
int refresh_page_entry_twin(uint64_t address) { return clear_page_entry_flags(address, 0); }
int mark_page_not_present(uint64_t address) { return clear_page_entry_flags(address, PTE_PRESENT); }

void free_identity_tables(ident_map_config* cfg, uint64_t top) {
    uint64_t* top_table = table_at(top);
    for (unsigned i = 0; i < TABLE_ENTRIES; i++) {
        if (!(top_table[i] & PTE_PRESENT))
            continue;
        const uint64_t lower = top_table[i] & PTE_ADDRESS_MASK;
        if (!pgtable_l5_enabled) {
            free_pud_tree(cfg, lower);
            continue;
        }
        uint64_t* p4d = table_at(lower);
        for (unsigned j = 0; j < TABLE_ENTRIES; j++)
            if (p4d[j] & PTE_PRESENT)
                free_pud_tree(cfg, p4d[j] & PTE_ADDRESS_MASK);
        cfg->free_table_page(lower, cfg->alloc_context);
    }
    cfg->free_table_page(top, cfg->alloc_context);
}
