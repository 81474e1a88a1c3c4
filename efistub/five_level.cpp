// Paging-depth switch on the firmware road.
#include "efistub/five_level.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/cpu_ops.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/kernel_placement.h"
#include "efistub/memory_map.h"
#include "efistub/stub_options.h"

extern "C" {
uint64_t la57_toggle;
}

const uint64_t stub_gdt[3] = {
    0,
    0x00cf9b000000ffff,  // 32-bit code: base 0, 4 GiB, ring 0, execute/read
    0x00af9b000000ffff,  // 64-bit code: the same with L set and D clear
};

namespace {
constexpr uint32_t CPUID_LEAF_FEATURES7 = 7;
constexpr uint32_t CPUID_7_ECX_LA57 = 1u << 16;
constexpr uint64_t CR4_LA57 = 1u << 12;
constexpr uint64_t TABLE_ADDRESS_MASK = 0x000ffffffffff000;
// present, writable, user, accessed, dirty
constexpr uint64_t NEW_TOP_LEVEL_FLAGS = 0x67;
constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;
}  // namespace

efi_status efi_setup_5level_paging() {
    // On 32-bit firmware the stub never changes the paging depth.
    if (!firmware_is_64bit) return EFI_SUCCESS;
    if (cpu_cpuid(0, 0).eax < CPUID_LEAF_FEATURES7) return EFI_SUCCESS;
    if (!(cpu_cpuid(CPUID_LEAF_FEATURES7, 0).ecx & CPUID_7_ECX_LA57)) return EFI_SUCCESS;

    uint64_t copy = 0;
    efi_status status = alloc_pages_below(LA57_COPY_SIZE, &copy, LA57_COPY_LIMIT);
    if (status != EFI_SUCCESS) return status;

    uint8_t* code = phys_as<uint8_t>(copy);
    memcpy(code, la57_trampoline, LA57_TRAMPOLINE_CODE_SIZE);
    la57_toggle = copy;
    memset(code + LA57_TRAMPOLINE_CODE_SIZE, X86_NOP, PAGE - LA57_TRAMPOLINE_CODE_SIZE);

    // The far jump back to 64-bit mode holds an offset inside the template: make it absolute.
    uint32_t target;
    memcpy(&target, code + la57_trampoline_patch_offset, sizeof target);
    target += uint32_t(copy);
    memcpy(code + la57_trampoline_patch_offset, &target, sizeof target);

    // Read-only and executable where the firmware can do it; the switch works without.
    set_kernel_range_protection(copy, PAGE);
    return EFI_SUCCESS;
}

void efi_apply_paging_level() {
    const bool current = (cpu_read_cr4() & CR4_LA57) != 0;
    const bool wanted = !stub_opt_no5lvl;
    if (wanted == current || !la57_toggle) return;

    const uint64_t top = cpu_read_cr3() & TABLE_ADDRESS_MASK;
    const uint64_t scratch = la57_toggle + PAGE;
    uint64_t table;
    if (wanted) {
        // The whole 4-level hierarchy becomes the first 256 TiB of the 5-level one.
        uint64_t* entries = phys_as<uint64_t>(scratch);
        memset(entries, 0, PAGE);
        entries[0] = top | NEW_TOP_LEVEL_FLAGS;
        table = scratch;
    } else {
        // The 4-level table under the first 5-level entry; the trampoline loads CR3 in 32-bit
        // mode, so it must lie below 4 GiB.
        table = *phys_as<const uint64_t>(top) & TABLE_ADDRESS_MASK;
        if (table >= FOUR_GIB) {
            memcpy(phys_to_ptr(scratch), phys_to_ptr(table), PAGE);
            table = scratch;
        }
    }
    load_descriptor_table(stub_gdt, STUB_GDT_LIMIT);
    run_la57_trampoline(la57_toggle, table);
}
