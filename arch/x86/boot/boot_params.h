// The boot parameters page and the records inside it and chained from it.
//
// One 4 KiB page carries what the boot environment knows from the loader (or the EFI stub)
// through the real-mode setup and the decompressor to the kernel proper. Every layout here is
// byte-exact and little-endian; each struct is followed by checks of its size and of the offset
// of every named field, so a slip in a pad shows up at compile time, in every environment that
// includes this header (the 16-bit setup, the entry code, the decompressor and the EFI stub).
//
// Only the compiler's freestanding <stdint.h>/<stddef.h> are used: the 16-bit setup compiles
// this with -m16 -march=i386, where the C++ wrappers <cstdint>/<cstddef> are not installed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- loadflags bits (boot_header::loadflags) -------------------------------------------------
inline constexpr uint8_t LOADED_HIGH = 0x01;    // protected-mode image loaded at 0x100000
inline constexpr uint8_t KASLR_FLAG = 0x02;     // randomised placement is enabled
inline constexpr uint8_t QUIET_FLAG = 0x20;     // loader asks for quiet early output
inline constexpr uint8_t KEEP_SEGMENTS = 0x40;  // obsolete
inline constexpr uint8_t CAN_USE_HEAP = 0x80;   // heap_end_ptr is valid

// --- xloadflags bits (boot_header::xloadflags) -----------------------------------------------
inline constexpr uint16_t XLF_KERNEL_64 = 0x01;
inline constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 0x02;
inline constexpr uint16_t XLF_EFI_HANDOVER_32 = 0x04;
inline constexpr uint16_t XLF_EFI_HANDOVER_64 = 0x08;
inline constexpr uint16_t XLF_EFI_KEXEC = 0x10;
inline constexpr uint16_t XLF_5LEVEL = 0x20;
inline constexpr uint16_t XLF_5LEVEL_ENABLED = 0x40;
inline constexpr uint16_t XLF_MEM_ENCRYPTION = 0x80;  // set at run time only

// --- display_info values ---------------------------------------------------------------------
inline constexpr uint8_t VIDEO_MODE_MONOCHROME_TEXT = 7;
inline constexpr uint8_t VIDEO_FLAG_CURSOR_HIDDEN = 0x01;
inline constexpr uint8_t VIDEO_TYPE_VGA_TEXT = 0x01;
inline constexpr uint8_t VIDEO_TYPE_VESA_LFB = 0x23;
inline constexpr uint8_t VIDEO_TYPE_EFI_FB = 0x70;
inline constexpr uint32_t FB_CAPABILITY_EFI_FB = 0x01;     // set by the EFI stub for its buffer
inline constexpr uint32_t FB_CAPABILITY_64BIT_BASE = 0x02; // fb_base_high is valid

// --- firmware_info signatures (little-endian "EL64" / "EL32") --------------------------------
inline constexpr uint32_t FIRMWARE_SIGNATURE_EL64 = 0x34364c45;
inline constexpr uint32_t FIRMWARE_SIGNATURE_EL32 = 0x32334c45;

// --- boot_header magic values ----------------------------------------------------------------
inline constexpr uint16_t BOOT_FLAG_MAGIC = 0xaa55;
inline constexpr uint32_t HEADER_MAGIC_HDRS = 0x53726448;  // "HdrS" read as a little-endian word
inline constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020f;
inline constexpr uint16_t VID_MODE_NORMAL = 0xffff;

// --- secure_boot_mode values -----------------------------------------------------------------
inline constexpr uint8_t SECURE_BOOT_UNSET = 0;
inline constexpr uint8_t SECURE_BOOT_INDETERMINATE = 1;
inline constexpr uint8_t SECURE_BOOT_DISABLED = 2;
inline constexpr uint8_t SECURE_BOOT_ENABLED = 3;

// --- e820 record types (the numbers of the published E820 interface) -------------------------
inline constexpr uint32_t E820_TYPE_RAM = 1;
inline constexpr uint32_t E820_TYPE_RESERVED = 2;
inline constexpr uint32_t E820_TYPE_ACPI = 3;
inline constexpr uint32_t E820_TYPE_NVS = 4;
inline constexpr uint32_t E820_TYPE_UNUSABLE = 5;
inline constexpr uint32_t E820_TYPE_PMEM = 7;
inline constexpr unsigned E820_LIST_MAX = 128;  // records that fit in boot_params::e820_list

inline constexpr unsigned DISK_INFO_MAX = 6;
inline constexpr unsigned MBR_SIGNATURE_MAX = 16;
inline constexpr size_t BOOT_PARAMS_SIZE = 4096;

// display_info: console and frame-buffer description, offset 0x000 of the page.
struct display_info {
    uint8_t cursor_x;
    uint8_t cursor_y;
    uint16_t legacy_ext_mem_kib;
    uint16_t video_page;
    uint8_t video_mode;
    uint8_t text_columns;
    uint8_t video_flags;
    uint8_t unused_09;
    uint16_t ega_info;
    uint8_t unused_0c[2];
    uint8_t text_lines;
    uint8_t video_type;
    uint16_t font_height;
    uint16_t fb_width;
    uint16_t fb_height;
    uint16_t fb_depth;
    uint32_t fb_base_low;
    uint32_t fb_size;
    uint8_t unused_20[4];
    uint16_t fb_line_length;
    uint8_t red_mask_size;
    uint8_t red_field_position;
    uint8_t green_mask_size;
    uint8_t green_field_position;
    uint8_t blue_mask_size;
    uint8_t blue_field_position;
    uint8_t reserved_mask_size;
    uint8_t reserved_field_position;
    uint16_t vesa_pm_segment;
    uint16_t vesa_pm_offset;
    uint16_t fb_pages;
    uint16_t vbe_mode_attributes;
    uint32_t fb_capabilities;
    uint32_t fb_base_high;
    uint8_t unused_3e[2];
} __attribute__((packed));

static_assert(sizeof(display_info) == 64);
static_assert(offsetof(display_info, cursor_x) == 0x00);
static_assert(offsetof(display_info, cursor_y) == 0x01);
static_assert(offsetof(display_info, legacy_ext_mem_kib) == 0x02);
static_assert(offsetof(display_info, video_page) == 0x04);
static_assert(offsetof(display_info, video_mode) == 0x06);
static_assert(offsetof(display_info, text_columns) == 0x07);
static_assert(offsetof(display_info, video_flags) == 0x08);
static_assert(offsetof(display_info, ega_info) == 0x0a);
static_assert(offsetof(display_info, text_lines) == 0x0e);
static_assert(offsetof(display_info, video_type) == 0x0f);
static_assert(offsetof(display_info, font_height) == 0x10);
static_assert(offsetof(display_info, fb_width) == 0x12);
static_assert(offsetof(display_info, fb_height) == 0x14);
static_assert(offsetof(display_info, fb_depth) == 0x16);
static_assert(offsetof(display_info, fb_base_low) == 0x18);
static_assert(offsetof(display_info, fb_size) == 0x1c);
static_assert(offsetof(display_info, fb_line_length) == 0x24);
static_assert(offsetof(display_info, red_mask_size) == 0x26);
static_assert(offsetof(display_info, red_field_position) == 0x27);
static_assert(offsetof(display_info, green_mask_size) == 0x28);
static_assert(offsetof(display_info, green_field_position) == 0x29);
static_assert(offsetof(display_info, blue_mask_size) == 0x2a);
static_assert(offsetof(display_info, blue_field_position) == 0x2b);
static_assert(offsetof(display_info, reserved_mask_size) == 0x2c);
static_assert(offsetof(display_info, reserved_field_position) == 0x2d);
static_assert(offsetof(display_info, vesa_pm_segment) == 0x2e);
static_assert(offsetof(display_info, vesa_pm_offset) == 0x30);
static_assert(offsetof(display_info, fb_pages) == 0x32);
static_assert(offsetof(display_info, vbe_mode_attributes) == 0x34);
static_assert(offsetof(display_info, fb_capabilities) == 0x36);
static_assert(offsetof(display_info, fb_base_high) == 0x3a);

// firmware_info: the UEFI hand-off record, offset 0x1c0 of the page.
struct firmware_info {
    uint32_t loader_signature;
    uint32_t system_table_low;
    uint32_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t memory_map_low;
    uint32_t memory_map_size;
    uint32_t system_table_high;
    uint32_t memory_map_high;
} __attribute__((packed));

static_assert(sizeof(firmware_info) == 32);
static_assert(offsetof(firmware_info, loader_signature) == 0x00);
static_assert(offsetof(firmware_info, system_table_low) == 0x04);
static_assert(offsetof(firmware_info, descriptor_size) == 0x08);
static_assert(offsetof(firmware_info, descriptor_version) == 0x0c);
static_assert(offsetof(firmware_info, memory_map_low) == 0x10);
static_assert(offsetof(firmware_info, memory_map_size) == 0x14);
static_assert(offsetof(firmware_info, system_table_high) == 0x18);
static_assert(offsetof(firmware_info, memory_map_high) == 0x1c);

// boot_header: the image header, at offset 0x1f1 both in the image file and in the page.
// Field names follow the published x86 boot protocol (version 2.15).
struct boot_header {
    uint8_t setup_sects;
    uint16_t root_flags;
    uint32_t syssize;
    uint16_t ram_size;
    uint16_t vid_mode;
    uint16_t root_dev;
    uint16_t boot_flag;
    uint8_t jump[2];
    uint32_t header;
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    uint16_t kernel_version;
    uint8_t type_of_loader;
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    uint8_t min_alignment;
    uint16_t xloadflags;
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;
    uint32_t payload_length;
    uint64_t setup_data;
    uint64_t pref_address;
    uint32_t init_size;
    uint32_t handover_offset;
    uint32_t kernel_info_offset;
} __attribute__((packed));

// Offsets of the header fields as seen from the start of the page (and of the image file).
inline constexpr size_t BOOT_HEADER_OFFSET = 0x1f1;
#define BOOT_HEADER_AT(field, page_offset) \
    static_assert(BOOT_HEADER_OFFSET + offsetof(boot_header, field) == (page_offset))
static_assert(sizeof(boot_header) == 123);
BOOT_HEADER_AT(setup_sects, 0x1f1);
BOOT_HEADER_AT(root_flags, 0x1f2);
BOOT_HEADER_AT(syssize, 0x1f4);
BOOT_HEADER_AT(ram_size, 0x1f8);
BOOT_HEADER_AT(vid_mode, 0x1fa);
BOOT_HEADER_AT(root_dev, 0x1fc);
BOOT_HEADER_AT(boot_flag, 0x1fe);
BOOT_HEADER_AT(jump, 0x200);
BOOT_HEADER_AT(header, 0x202);
BOOT_HEADER_AT(version, 0x206);
BOOT_HEADER_AT(realmode_swtch, 0x208);
BOOT_HEADER_AT(start_sys_seg, 0x20c);
BOOT_HEADER_AT(kernel_version, 0x20e);
BOOT_HEADER_AT(type_of_loader, 0x210);
BOOT_HEADER_AT(loadflags, 0x211);
BOOT_HEADER_AT(setup_move_size, 0x212);
BOOT_HEADER_AT(code32_start, 0x214);
BOOT_HEADER_AT(ramdisk_image, 0x218);
BOOT_HEADER_AT(ramdisk_size, 0x21c);
BOOT_HEADER_AT(bootsect_kludge, 0x220);
BOOT_HEADER_AT(heap_end_ptr, 0x224);
BOOT_HEADER_AT(ext_loader_ver, 0x226);
BOOT_HEADER_AT(ext_loader_type, 0x227);
BOOT_HEADER_AT(cmd_line_ptr, 0x228);
BOOT_HEADER_AT(initrd_addr_max, 0x22c);
BOOT_HEADER_AT(kernel_alignment, 0x230);
BOOT_HEADER_AT(relocatable_kernel, 0x234);
BOOT_HEADER_AT(min_alignment, 0x235);
BOOT_HEADER_AT(xloadflags, 0x236);
BOOT_HEADER_AT(cmdline_size, 0x238);
BOOT_HEADER_AT(hardware_subarch, 0x23c);
BOOT_HEADER_AT(hardware_subarch_data, 0x240);
BOOT_HEADER_AT(payload_offset, 0x248);
BOOT_HEADER_AT(payload_length, 0x24c);
BOOT_HEADER_AT(setup_data, 0x250);
BOOT_HEADER_AT(pref_address, 0x258);
BOOT_HEADER_AT(init_size, 0x260);
BOOT_HEADER_AT(handover_offset, 0x264);
BOOT_HEADER_AT(kernel_info_offset, 0x268);
#undef BOOT_HEADER_AT

// e820_record: one memory-map entry, 20 bytes, packed back to back in e820_list.
struct e820_record {
    uint64_t start;
    uint64_t size;
    uint32_t type;
} __attribute__((packed));

static_assert(sizeof(e820_record) == 20);
static_assert(offsetof(e820_record, start) == 0);
static_assert(offsetof(e820_record, size) == 8);
static_assert(offsetof(e820_record, type) == 16);

// disk_info_record: one EDD-capable BIOS drive, 82 bytes, six back to back in disk_info.
struct disk_info_record {
    uint8_t drive_number;
    uint8_t edd_version;
    uint16_t edd_interface_bits;
    uint16_t max_cylinder;
    uint8_t max_head;
    uint8_t sectors_per_track;
    uint8_t drive_parameters[74];
} __attribute__((packed));

static_assert(sizeof(disk_info_record) == 82);
static_assert(offsetof(disk_info_record, drive_number) == 0);
static_assert(offsetof(disk_info_record, edd_version) == 1);
static_assert(offsetof(disk_info_record, edd_interface_bits) == 2);
static_assert(offsetof(disk_info_record, max_cylinder) == 4);
static_assert(offsetof(disk_info_record, max_head) == 6);
static_assert(offsetof(disk_info_record, sectors_per_track) == 7);
static_assert(offsetof(disk_info_record, drive_parameters) == 8);

// The page itself. Gaps the system neither reads nor writes are named unused_<offset>; the
// ranges that are kept across scrub_boot_params but otherwise only passed through are named
// preserved_<offset>.
struct boot_params {
    struct display_info display_info;      // 0x000
    uint8_t preserved_040[20];             // 0x040
    uint8_t unused_054[4];                 // 0x054
    uint8_t preserved_058[8];              // 0x058
    uint32_t speedstep_info[4];            // 0x060
    uint64_t rsdp_address;                 // 0x070
    uint8_t unused_078[8];                 // 0x078
    uint8_t preserved_080[4][16];          // 0x080, 0x090, 0x0a0, 0x0b0
    uint32_t ramdisk_image_high;           // 0x0c0
    uint32_t ramdisk_size_high;            // 0x0c4
    uint32_t cmd_line_ptr_high;            // 0x0c8
    uint8_t unused_0cc[0x13c - 0x0cc];     // 0x0cc
    uint8_t preserved_13c[4];              // 0x13c
    uint8_t edid_info[128];                // 0x140
    struct firmware_info firmware_info;    // 0x1c0
    uint32_t extended_memory_kib;          // 0x1e0
    uint32_t scratch_word;                 // 0x1e4
    uint8_t e820_count;                    // 0x1e8
    uint8_t disk_info_count;               // 0x1e9
    uint8_t mbr_signature_count;           // 0x1ea
    uint8_t keyboard_flags;                // 0x1eb
    uint8_t secure_boot_mode;              // 0x1ec
    uint8_t unused_1ed[2];                 // 0x1ed
    uint8_t sentinel_byte;                 // 0x1ef
    uint8_t unused_1f0;                    // 0x1f0
    struct boot_header boot_header;        // 0x1f1
    uint8_t unused_26c[0x290 - 0x26c];     // 0x26c
    uint32_t mbr_signatures[MBR_SIGNATURE_MAX];        // 0x290
    struct e820_record e820_list[E820_LIST_MAX];       // 0x2d0
    uint8_t unused_cd0[0xd00 - 0xcd0];                 // 0xcd0
    struct disk_info_record disk_info[DISK_INFO_MAX];  // 0xd00
    uint8_t unused_eec[0x1000 - 0xeec];                // 0xeec
} __attribute__((packed));

static_assert(sizeof(boot_params) == BOOT_PARAMS_SIZE);
static_assert(offsetof(boot_params, display_info) == 0x000);
static_assert(offsetof(boot_params, preserved_040) == 0x040);
static_assert(offsetof(boot_params, preserved_058) == 0x058);
static_assert(offsetof(boot_params, speedstep_info) == 0x060);
static_assert(offsetof(boot_params, rsdp_address) == 0x070);
static_assert(offsetof(boot_params, preserved_080) == 0x080);
static_assert(offsetof(boot_params, ramdisk_image_high) == 0x0c0);
static_assert(offsetof(boot_params, ramdisk_size_high) == 0x0c4);
static_assert(offsetof(boot_params, cmd_line_ptr_high) == 0x0c8);
static_assert(offsetof(boot_params, preserved_13c) == 0x13c);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, firmware_info) == 0x1c0);
static_assert(offsetof(boot_params, extended_memory_kib) == 0x1e0);
static_assert(offsetof(boot_params, scratch_word) == 0x1e4);
static_assert(offsetof(boot_params, e820_count) == 0x1e8);
static_assert(offsetof(boot_params, disk_info_count) == 0x1e9);
static_assert(offsetof(boot_params, mbr_signature_count) == 0x1ea);
static_assert(offsetof(boot_params, keyboard_flags) == 0x1eb);
static_assert(offsetof(boot_params, secure_boot_mode) == 0x1ec);
static_assert(offsetof(boot_params, sentinel_byte) == 0x1ef);
static_assert(offsetof(boot_params, boot_header) == BOOT_HEADER_OFFSET);
static_assert(offsetof(boot_params, mbr_signatures) == 0x290);
static_assert(offsetof(boot_params, e820_list) == 0x2d0);
static_assert(offsetof(boot_params, disk_info) == 0xd00);

// --- setup_data chain ------------------------------------------------------------------------
// Each node is this 16-byte header followed by `len` payload bytes; it occupies 16 + len bytes.
struct setup_data {
    uint64_t next;  // physical address of the next node, 0 = last
    uint32_t type;
    uint32_t len;
} __attribute__((packed));

static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_data, next) == 0x00);
static_assert(offsetof(setup_data, type) == 0x08);
static_assert(offsetof(setup_data, len) == 0x0c);

// Node types carried in setup_data::type.
namespace setup_type {
inline constexpr uint32_t e820_extension_record = 1;
inline constexpr uint32_t pci_rom_record = 3;
inline constexpr uint32_t kexec_firmware_info = 4;
inline constexpr uint32_t apple_properties_record = 5;
inline constexpr uint32_t kexec_scratch_list = 10;
inline constexpr uint32_t indirect_setup_data = 0x80000000u;
}  // namespace setup_type

// Payload of a pci_rom_record node: this fixed part, then rom_size bytes of ROM image.
struct pci_rom_record_header {
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t reserved[4];
    uint64_t rom_size;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
} __attribute__((packed));

static_assert(sizeof(pci_rom_record_header) == 0x30);
static_assert(offsetof(pci_rom_record_header, vendor_id) == 0x00);
static_assert(offsetof(pci_rom_record_header, device_id) == 0x02);
static_assert(offsetof(pci_rom_record_header, rom_size) == 0x08);
static_assert(offsetof(pci_rom_record_header, segment) == 0x10);
static_assert(offsetof(pci_rom_record_header, bus) == 0x18);
static_assert(offsetof(pci_rom_record_header, device) == 0x20);
static_assert(offsetof(pci_rom_record_header, function) == 0x28);

// Payload offset of the configuration-table address in a kexec_firmware_info node.
inline constexpr size_t KEXEC_FIRMWARE_INFO_TABLES_OFFSET = 0x10;

// Payload of a kexec_scratch_list node (only the two words the system reads).
struct kexec_scratch_list_payload {
    uint8_t unused_00[0x10];
    uint64_t areas_address;  // table of {64-bit start, 64-bit size}
    uint64_t areas_size;     // size of that table in bytes
} __attribute__((packed));

static_assert(offsetof(kexec_scratch_list_payload, areas_address) == 0x10);
static_assert(offsetof(kexec_scratch_list_payload, areas_size) == 0x18);

// Payload of an indirect_setup_data node: it names data that lies elsewhere.
struct indirect_setup_data_payload {
    uint32_t type;
    uint32_t reserved;
    uint64_t len;
    uint64_t addr;
} __attribute__((packed));

static_assert(sizeof(indirect_setup_data_payload) == 24);
static_assert(offsetof(indirect_setup_data_payload, type) == 0x00);
static_assert(offsetof(indirect_setup_data_payload, reserved) == 0x04);
static_assert(offsetof(indirect_setup_data_payload, len) == 0x08);
static_assert(offsetof(indirect_setup_data_payload, addr) == 0x10);

// --- helpers for the split 64-bit addresses --------------------------------------------------
// A 64-bit address split into two 32-bit halves is always high << 32 | low.
inline uint64_t join_halves(uint32_t low, uint32_t high)
{
    return (uint64_t{high} << 32) | low;
}

// Command line address; 0 only when both halves are 0 (no command line).
inline uint64_t boot_cmdline_address(const boot_params *bp)
{
    return join_halves(bp->boot_header.cmd_line_ptr, bp->cmd_line_ptr_high);
}

// The page in use: set first thing by each stage that receives one (extract_kernel, the identity
// map set-up, the paging-level switch, the EFI stub); read by the console (cursor), the
// command-line access and the random-value hash.
extern boot_params *current_boot_params;

// --- scrub_boot_params -----------------------------------------------------------------------
// {offset, length} ranges of the page kept by scrub_boot_params; everything else is zeroed.
struct boot_params_range {
    uint32_t offset;
    uint32_t length;
};

inline constexpr unsigned PRESERVED_BOOT_RANGE_COUNT = 20;

extern "C" {
// The table of preserved ranges, in the order the scrub copies them.
extern const boot_params_range preserved_boot_ranges[PRESERVED_BOOT_RANGE_COUNT];

// When sentinel_byte is non-zero, zeroes every byte of *bp outside preserved_boot_ranges;
// otherwise leaves the page alone. The sentinel is itself cleared, so a second call is a no-op.
void scrub_boot_params(boot_params *bp);
}
