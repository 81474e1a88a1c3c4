// Paging-level switch at start-up. Runs in the image as the loader placed it, before the image
// copies itself; only the four globals below outlive that copy.
#include "arch/x86/boot/compressed/paging_switch.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "arch/x86/boot/cpu_ops.h"
#include "arch/x86/boot/phys_mem.h"

namespace {
constexpr uint64_t CR4_LA57 = 1u << 12;
constexpr uint32_t CPUID_7_ECX_LA57 = 1u << 16;
constexpr uint64_t PAGE_MASK_4K = ~uint64_t(0xfff);
constexpr uint64_t PTE_ADDRESS_MASK = 0x000ffffffffff000;
// present, writable, user, accessed, dirty
constexpr uint64_t NEW_TOP_LEVEL_FLAGS = 0x67;
constexpr uint64_t PAGE_SIZE_4K = 0x1000;

// Contents of the borrowed low memory while the trampoline runs. Zero-filled storage is free to
// use before the image copy clears it.
uint8_t trampoline_save_area[TRAMPOLINE_AREA_SIZE];

uint16_t read_bda16(uint64_t addr) {
    const uint8_t* p = phys_as<const uint8_t>(addr);
    return uint16_t(p[0] | p[1] << 8);
}
}  // namespace

extern "C" {
__attribute__((section(".data"))) uint32_t pgtable_l5_enabled = 0;
__attribute__((section(".data"))) uint32_t pgdir_shift = 39;
__attribute__((section(".data"))) uint32_t ptrs_per_p4d = 1;
__attribute__((section(".data"))) uint64_t trampoline_32bit = 0;
}

bool want_5level_paging() {
    if (cmdline_flag("no5lvl") != 0) return false;  // -1 (no command line) counts as given
    if (cpu_cpuid(0, 0).eax < 7) return false;
    return (cpu_cpuid(7, 0).ecx & CPUID_7_ECX_LA57) != 0;
}

uint64_t find_trampoline_placement(const boot_params* bp) {
    uint64_t limit = TRAMPOLINE_LIMIT_MAX;
    const uint32_t sig = bp->firmware_info.loader_signature;
    if (sig != FIRMWARE_SIGNATURE_EL32 && sig != FIRMWARE_SIGNATURE_EL64) {
        limit = uint64_t(read_bda16(BDA_BASE_MEMORY_KIB)) * 1024;
        if (limit < TRAMPOLINE_LIMIT_MIN || limit > TRAMPOLINE_LIMIT_MAX)
            limit = TRAMPOLINE_LIMIT_MAX;
        const uint64_t ebda = uint64_t(read_bda16(BDA_EBDA_SEGMENT)) * 16;
        if (ebda > TRAMPOLINE_LIMIT_MIN && ebda < limit) limit = ebda;
    }
    limit &= PAGE_MASK_4K;

    // A loader's count above the list's size must not walk past the page.
    unsigned count = bp->e820_count;
    if (count > E820_LIST_MAX) count = E820_LIST_MAX;
    for (unsigned i = count; i-- > 0;) {
        const e820_record& e = bp->e820_list[i];
        if (e.start >= limit || e.type != E820_TYPE_RAM) continue;
        uint64_t end = e.start + e.size;
        uint64_t top = (end < limit ? end : limit) & PAGE_MASK_4K;
        if (top - TRAMPOLINE_AREA_SIZE < e.start) continue;  // too small (unsigned: see below)
        if (top - TRAMPOLINE_AREA_SIZE > limit) break;        // top below 8 KiB: wrapped
        limit = top;
        break;
    }
    return limit - TRAMPOLINE_AREA_SIZE;
}

void build_switched_top_level(void* table, uint64_t cr3, bool to_5level) {
    memset(table, 0, PAGE_SIZE_4K);
    const uint64_t current = cr3 & PTE_ADDRESS_MASK;
    if (to_5level) {
        static_cast<uint64_t*>(table)[0] = current | NEW_TOP_LEVEL_FLAGS;
        return;
    }
    const uint64_t entry0 = *phys_as<const uint64_t>(current);
    memcpy(table, phys_to_ptr(entry0 & PTE_ADDRESS_MASK), PAGE_SIZE_4K);
}

extern "C" void switch_paging_levels(boot_params* bp, void* spare_top_level_page) {
    scrub_boot_params(bp);
    current_boot_params = bp;

    const bool l5 = want_5level_paging();
    if (l5) {
        pgtable_l5_enabled = 1;
        pgdir_shift = 48;
        ptrs_per_p4d = 512;
    }
    if (((cpu_read_cr4() & CR4_LA57) != 0) == l5) return;

    const uint64_t area = find_trampoline_placement(bp);
    trampoline_32bit = area;
    uint8_t* low = phys_as<uint8_t>(area);
    memcpy(trampoline_save_area, low, TRAMPOLINE_AREA_SIZE);
    memset(low, 0, TRAMPOLINE_AREA_SIZE);

    const uint64_t code = area + TRAMPOLINE_CODE_OFFSET;
    memcpy(low + TRAMPOLINE_CODE_OFFSET, la57_trampoline, LA57_TRAMPOLINE_SIZE);
    uint8_t* target = low + TRAMPOLINE_CODE_OFFSET + la57_trampoline_patch_offset;
    uint32_t jump;
    memcpy(&jump, target, sizeof jump);
    jump += uint32_t(code);
    memcpy(target, &jump, sizeof jump);

    build_switched_top_level(low, cpu_read_cr3(), l5);
    run_la57_trampoline(code, area);

    memcpy(spare_top_level_page, low, PAGE_SIZE_4K);
    cpu_write_cr3(ptr_to_phys(spare_top_level_page));
    memcpy(low, trampoline_save_area, TRAMPOLINE_AREA_SIZE);
}
