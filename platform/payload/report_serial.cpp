// The demo kernel's report on COM1: one key=value line for everything the boot image handed
// over, so that a boot test can compare it with what the emulator was given. The kernel judges
// only what it can know by itself (its relocation, its placement, the hand-over state of the
// road it came by); the test compares the rest.
//
// Runs on the kernel's own page tables: the first 64 GiB identity-mapped, so a physical address
// from boot_params is a pointer.
#include <cstddef>
#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "platform/payload/demo_kernel.h"
#include "platform/payload/e820_check.h"
#include "platform/payload/efi_tables.h"
#include "platform/payload/report_out.h"
#include "platform/payload/road_verdict.h"
#include "platform/payload/sha256.h"

namespace {

constexpr uint64_t RFLAGS_IF = 1u << 9;
constexpr uint64_t CR4_LA57 = 1u << 12;
constexpr uint64_t PTE_PRESENT = 0x1, PTE_LARGE = 0x80;
constexpr uint64_t PTE_ADDR = 0x000ffffffffff000;
constexpr size_t CMDLINE_MAX = 4096;

// Table-driven: a large kernel's bulk data is tens of MiB, checked under emulation.
uint32_t crc32(const uint8_t* p, uint64_t n) {
    static uint32_t table[256];
    if (table[1] == 0) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
            table[i] = c;
        }
    }
    uint32_t crc = ~0u;
    while (n--) crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint64_t read_cr3() {
    uint64_t v;
    asm volatile("movq %%cr3, %0" : "=r"(v));
    return v;
}
uint64_t read_cr4() {
    uint64_t v;
    asm volatile("movq %%cr4, %0" : "=r"(v));
    return v;
}
struct __attribute__((packed)) descriptor_register {
    uint16_t limit;
    uint64_t base;
};

// Physical address behind a virtual one, through the tables CR3 names; ~0 when unmapped.
uint64_t virt_to_phys(uint64_t va, bool five_level) {
    uint64_t table = read_cr3() & PTE_ADDR;
    int level = five_level ? 5 : 4;
    for (; level >= 1; level--) {
        const unsigned shift = 12 + 9 * unsigned(level - 1);
        const uint64_t e = at<uint64_t>(table)[(va >> shift) & 511];
        if (!(e & PTE_PRESENT)) return ~uint64_t(0);
        if (level == 1 || ((level == 2 || level == 3) && (e & PTE_LARGE))) {
            const uint64_t mask = (uint64_t(1) << shift) - 1;
            return ((e & PTE_ADDR) & ~mask) | (va & mask);
        }
        table = e & PTE_ADDR;
    }
    return ~uint64_t(0);
}

void report_cmdline(const boot_params* bp) {
    const uint64_t addr = join_halves(bp->boot_header.cmd_line_ptr, bp->cmd_line_ptr_high);
    line("cmdline_addr", addr);
    if (!reachable(addr, CMDLINE_MAX)) return;
    put("cmdline=");
    const char* s = at<char>(addr);
    for (size_t i = 0; i < CMDLINE_MAX && s[i]; i++) put_char(s[i]);
    put_char('\n');
}

void report_ramdisk(const boot_params* bp) {
    const uint64_t addr = join_halves(bp->boot_header.ramdisk_image, bp->ramdisk_image_high);
    const uint64_t size = join_halves(bp->boot_header.ramdisk_size, bp->ramdisk_size_high);
    line("ramdisk_addr", addr);
    line("ramdisk_size", size);
    if (!size || !reachable(addr, size)) return;
    line("ramdisk_crc32", crc32(at<uint8_t>(addr), size));
    uint8_t digest[SHA256_BYTES];
    sha256(at<uint8_t>(addr), size, digest);
    bytes_line("ramdisk_sha256", digest, SHA256_BYTES);
}

void report_e820(const boot_params* bp) {
    line("e820_count", bp->e820_count);
    uint64_t usable = 0;
    const unsigned n = bp->e820_count < E820_LIST_MAX ? bp->e820_count : E820_LIST_MAX;
    for (unsigned i = 0; i < n; i++) {
        const e820_record& e = bp->e820_list[i];
        indexed("e820", i, "start", e.start);
        indexed("e820", i, "size", e.size);
        indexed("e820", i, "type", e.type);
        if (e.type == E820_TYPE_RAM) usable += e.size;
    }
    line("e820_usable_bytes", usable);
}

void report_display(const boot_params* bp) {
    const display_info& d = bp->display_info;
    line("display.cursor_x", d.cursor_x);
    line("display.cursor_y", d.cursor_y);
    line("display.video_mode", d.video_mode);
    line("display.text_columns", d.text_columns);
    line("display.text_lines", d.text_lines);
    line("display.video_type", d.video_type);
    line("display.ega_info", d.ega_info);
    line("display.font_height", d.font_height);
    line("display.legacy_ext_mem_kib", d.legacy_ext_mem_kib);
    line("display.fb_width", d.fb_width);
    line("display.fb_height", d.fb_height);
    line("display.fb_depth", d.fb_depth);
    line("display.fb_line_length", d.fb_line_length);
    line("display.fb_size", d.fb_size);
    line("edid_crc32", crc32(bp->edid_info, sizeof bp->edid_info));
    // The first 8 bytes of an EDID block are its fixed header 00 ff ff ff ff ff ff 00.
    uint64_t edid_header = 0;
    for (int i = 7; i >= 0; i--) edid_header = edid_header << 8 | bp->edid_info[i];
    line("edid_header", edid_header);
}

void report_disks(const boot_params* bp) {
    line("disk_info_count", bp->disk_info_count);
    const unsigned n = bp->disk_info_count < DISK_INFO_MAX ? bp->disk_info_count : DISK_INFO_MAX;
    for (unsigned i = 0; i < n; i++) {
        indexed("disk", i, "drive", bp->disk_info[i].drive_number);
        indexed("disk", i, "edd_version", bp->disk_info[i].edd_version);
    }
    line("mbr_signature_count", bp->mbr_signature_count);
    const unsigned m =
        bp->mbr_signature_count < MBR_SIGNATURE_MAX ? bp->mbr_signature_count : MBR_SIGNATURE_MAX;
    for (unsigned i = 0; i < m; i++) indexed("mbr", i, "signature", bp->mbr_signatures[i]);
}

void report_setup_data(const boot_params* bp) {
    uint64_t node = bp->boot_header.setup_data;
    unsigned i = 0;
    for (; node && i < SETUP_DATA_MAX_NODES && reachable(node, sizeof(setup_data)); i++) {
        const setup_data* sd = at<setup_data>(node);
        indexed("setup_data", i, "type", sd->type);
        indexed("setup_data", i, "len", sd->len);
        node = sd->next;
    }
    line("setup_data_count", i);
}

void report_header(const boot_params* bp) {
    const boot_header& h = bp->boot_header;
    line("header_magic", h.header);
    line("version", h.version);
    line("setup_sects", h.setup_sects);
    line("type_of_loader", h.type_of_loader);
    line("loadflags", h.loadflags);
    line("xloadflags", h.xloadflags);
    line("code32_start", h.code32_start);
    line("kernel_alignment", h.kernel_alignment);
    line("init_size", h.init_size);
    line("heap_end_ptr", h.heap_end_ptr);
    line("vid_mode", h.vid_mode);
    line("hardware_subarch", h.hardware_subarch);
    line("ext_memory_kib", bp->extended_memory_kib);
    line("rsdp_address", bp->rsdp_address);
    line("loader_signature", bp->firmware_info.loader_signature);
    line("secure_boot_mode", bp->secure_boot_mode);
    line("sentinel_byte", bp->sentinel_byte);
    line("keyboard_flags", bp->keyboard_flags);
}

}  // namespace

extern "C" char _text[];
// A kernel built with bulk data (the large-kernel boot test) reports its CRC-32, which proves
// that every byte came through the in-place decompression. Without bulk data these weak
// definitions (one address, no bytes) stand in, so the kernel has no undefined reference.
extern "C" const uint8_t demo_bulk_start[];
extern "C" const uint8_t demo_bulk_end[];
asm(".pushsection .rodata.demo_bulk_none, \"a\"\n"
    ".weak demo_bulk_start, demo_bulk_end\n"
    "demo_bulk_start:\n"
    "demo_bulk_end:\n"
    ".popsection");

uint8_t kernel_report(boot_params* bp, unsigned bad_relocations, uint64_t entry_rflags) {
    const uint64_t cr4 = read_cr4();
    const bool la57 = (cr4 & CR4_LA57) != 0;
    const uint64_t virt = reinterpret_cast<uint64_t>(_text);
    const uint64_t phys = virt_to_phys(virt, la57);
    descriptor_register idtr{};
    asm volatile("sidt %0" : "=m"(idtr));

    put("\n=== demo kernel report ===\n");
    line("rsi", reinterpret_cast<uint64_t>(bp));
    line("phys_load", phys);
    line("virt_load", virt);
    line("bad_relocations", bad_relocations);
    line("cr4", cr4);
    line("la57", la57);
    line("idtr_base", idtr.base);
    line("idtr_limit", idtr.limit);
    line("interrupts_enabled", (entry_rflags & RFLAGS_IF) != 0);

    // The kernel judges what it can know by itself, with the expectations of the road that
    // boot_params says it came by (road_verdict.h); the boot tests compare the rest.
    bool pass = false;
    const bool bp_reachable = reachable(reinterpret_cast<uint64_t>(bp), sizeof(boot_params));
    if (bp_reachable) {
        report_header(bp);
        report_cmdline(bp);
        report_ramdisk(bp);
        report_e820(bp);
        report_display(bp);
        report_disks(bp);
        report_setup_data(bp);
        report_efi_tables(bp);
        const uint64_t bulk_start = reinterpret_cast<uint64_t>(demo_bulk_start);
        const uint64_t bulk_end = reinterpret_cast<uint64_t>(demo_bulk_end);
        if (bulk_start && bulk_end > bulk_start) {
            line("bulk_size", bulk_end - bulk_start);
            line("bulk_crc32", crc32(demo_bulk_start, bulk_end - bulk_start));
        }
        const hand_over_state state{phys, virt, bad_relocations, entry_rflags, idtr.limit,
                                    idtr.base};
        road_verdict verdict = judge_hand_over(*bp, state);
        // When the stub left boot services, the E820 table must be the firmware's final memory
        // map in E820 form. The stub jumps to the kernel with the firmware's interrupt table in
        // force; a loader that leaves boot services itself (and fills the E820 table by its own
        // rules) enters the image's start-up code, which unloads its table before the jump.
        const bool stub_left_boot_services =
            verdict.road != boot_road::boot_loader && (idtr.limit != 0 || idtr.base != 0);
        if (!verdict.failed && stub_left_boot_services && !e820_matches_firmware_map(bp))
            verdict.failed = "e820_differs_from_firmware_map";
        text_line("road", road_name(verdict.road));
        if (verdict.failed) text_line("verdict_failed", verdict.failed);
        pass = verdict.failed == nullptr;
    } else {
        text_line("verdict_failed", "boot_params_unreachable");
    }
    line("verdict_pass", pass);
    put("=== end of report ===\n");
    return pass ? DEMO_EXIT_PASS : DEMO_EXIT_FAIL;
}
