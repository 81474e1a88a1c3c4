// The demo kernel's verdict on what it was handed, for the road it came by.
//
// Two roads reach the kernel and they hand over different things. The boot-loader road runs the
// image's own start-up code: it enters with interrupts off, unloads its boot interrupt table just
// before the jump and passes the loader's boot_params, whose header carries "HdrS". The firmware
// road (the EFI stub) signs the firmware_info record "EL64" or "EL32" just before it leaves boot
// services and describes the firmware's final memory map there; it leaves the firmware's
// interrupt table in place. On 64-bit firmware it keeps the interrupt state the firmware gave it,
// on 32-bit firmware it runs with interrupts off throughout. Started through a PE entry, the stub
// builds boot_params itself from a zeroed page (no header magic, loader type 0x21); started by a
// hand-over loader, it passes that loader's page on.
//
// Header only, so that the kernel and a host test compile the same rules.
#pragma once

#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "platform/payload/demo_kernel.h"

enum class boot_road : uint8_t { boot_loader, firmware_pe, firmware_handover };

// What the kernel observed about itself at entry.
struct hand_over_state {
    uint64_t phys_load;         // physical address of its first byte
    uint64_t virt_load;         // virtual address of its first byte
    unsigned bad_relocations;   // relocated references that do not match where it runs
    uint64_t entry_rflags;      // RFLAGS as the boot image jumped in
    uint16_t idt_limit;         // interrupt table in force at entry
    uint64_t idt_base;
};

struct road_verdict {
    boot_road road;
    const char* failed;  // the first expectation not met; null when every one held
};

namespace road_rules {

inline constexpr uint64_t RFLAGS_IF = 1u << 9;
inline constexpr uint8_t LOADER_TYPE_STUB = 0x21;       // what the stub writes on its PE roads
inline constexpr uint16_t ROOT_FLAGS_STUB = 1;
inline constexpr uint32_t INITRD_ADDR_MAX_STUB = 0x7fffffff;
inline constexpr uint32_t EXTENDED_MEMORY_KIB_STUB = 0x8000;
inline constexpr unsigned E820_LIST_ENTRIES = 128;

inline bool is_firmware_signature(uint32_t s) {
    return s == FIRMWARE_SIGNATURE_EL64 || s == FIRMWARE_SIGNATURE_EL32;
}

inline uint64_t halves(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

// The final firmware memory map the stub described: present, a whole number of descriptors, and
// on 32-bit firmware every address below 4 GiB.
inline bool firmware_map_described(const firmware_info& f) {
    if (f.descriptor_size == 0 || f.memory_map_size == 0) return false;
    if (f.memory_map_size % f.descriptor_size != 0) return false;
    if (halves(f.system_table_low, f.system_table_high) == 0) return false;
    if (halves(f.memory_map_low, f.memory_map_high) == 0) return false;
    if (f.loader_signature == FIRMWARE_SIGNATURE_EL32 &&
        (f.system_table_high != 0 || f.memory_map_high != 0))
        return false;
    return true;
}

inline const char* judge_boot_loader_road(const boot_params& bp, const hand_over_state& s) {
    if (bp.boot_header.header != HEADER_MAGIC_HDRS) return "header_magic";
    if (s.entry_rflags & RFLAGS_IF) return "interrupts_enabled";
    if (s.idt_limit != 0 || s.idt_base != 0) return "interrupt_table_left";
    return nullptr;
}

inline const char* judge_firmware_road(const boot_params& bp, const hand_over_state& s,
                                       boot_road road) {
    const firmware_info& f = bp.firmware_info;
    if (f.loader_signature == FIRMWARE_SIGNATURE_EL32 && (s.entry_rflags & RFLAGS_IF))
        return "interrupts_enabled";
    if (!firmware_map_described(f)) return "firmware_info";
    if (bp.extended_memory_kib != EXTENDED_MEMORY_KIB_STUB) return "extended_memory_kib";
    if (bp.e820_count == 0 || bp.e820_count > E820_LIST_ENTRIES) return "e820_count";
    // Without randomisation the stub relocates the kernel for its link address.
    if (!(bp.boot_header.loadflags & KASLR_FLAG) && s.virt_load != KERNEL_VIRT_TEXT)
        return "virt_load_without_kaslr";
    if (road == boot_road::firmware_pe) {
        const boot_header& h = bp.boot_header;
        if (h.type_of_loader != LOADER_TYPE_STUB || h.root_flags != ROOT_FLAGS_STUB ||
            h.vid_mode != VID_MODE_NORMAL || h.initrd_addr_max != INITRD_ADDR_MAX_STUB)
            return "stub_header_fields";
        if (halves(h.cmd_line_ptr, bp.cmd_line_ptr_high) == 0) return "cmdline_addr";
    }
    return nullptr;
}

}  // namespace road_rules

inline boot_road road_of(const boot_params& bp) {
    if (!road_rules::is_firmware_signature(bp.firmware_info.loader_signature))
        return boot_road::boot_loader;
    return bp.boot_header.header == HEADER_MAGIC_HDRS ? boot_road::firmware_handover
                                                      : boot_road::firmware_pe;
}

inline const char* road_name(boot_road road) {
    switch (road) {
    case boot_road::boot_loader: return "boot_loader";
    case boot_road::firmware_pe: return "firmware_pe";
    case boot_road::firmware_handover: return "firmware_handover";
    }
    return "unknown";
}

inline road_verdict judge_hand_over(const boot_params& bp, const hand_over_state& s) {
    const boot_road road = road_of(bp);
    if (s.bad_relocations != 0) return {road, "bad_relocations"};
    if ((s.phys_load & (KERNEL_ALIGN - 1)) != 0 || (s.virt_load & (KERNEL_ALIGN - 1)) != 0)
        return {road, "load_alignment"};
    const char* failed = road == boot_road::boot_loader
                             ? road_rules::judge_boot_loader_road(bp, s)
                             : road_rules::judge_firmware_road(bp, s, road);
    return {road, failed};
}
