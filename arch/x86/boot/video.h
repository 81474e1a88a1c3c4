// Video in the real-mode setup: the mode lists of three video cards (drivers), the mode
// numbers a loader or the user passes, and what the kernel learns about the display.
//
// Mode lists live in the setup's heap (VBE and BIOS cards) or in fixed tables (VGA card); an
// entry is addressed by a pointer, which in the image is its offset in the setup segment.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/boot_params.h"

struct video_mode_entry {
    uint16_t mode;    // 0: none
    uint16_t width;   // text columns, or pixels
    uint16_t height;  // text rows, or pixels
    uint16_t depth;   // bits per pixel; 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
    const char* card_name;
    int (*set_mode)(video_mode_entry* entry);
    int (*probe_modes)();  // may be absent
    video_mode_entry* mode_list;
    uint32_t mode_count;
    uint32_t probe_only_on_scan;  // 1: probing switches the display, so only after "scan"
    uint16_t extra_first;         // numbers accepted without a list entry
    uint16_t extra_count;
};

enum : unsigned { VGA_CARD, VBE_CARD, BIOS_CARD, VIDEO_CARD_COUNT };
extern video_card video_card_table[VIDEO_CARD_COUNT];

// Mode numbers.
inline constexpr uint16_t MODE_NORMAL = 0xffff;    // standard text mode
inline constexpr uint16_t MODE_EXTENDED = 0xfffe;  // 8-point font text mode
inline constexpr uint16_t MODE_ASK = 0xfffd;       // show the menu
inline constexpr uint16_t MODE_CURRENT = 0x0f04;   // keep the current mode
inline constexpr uint16_t MODE_RECALC_BIT = 0x8000;
inline constexpr uint32_t MODE_SCAN = 0x1ccb7;  // "scan" read as a number by the menu
inline constexpr uint16_t VGA_MODE_80X25 = 0x0f00;
inline constexpr uint16_t VGA_MODE_8POINT = 0x0f01;
inline constexpr uint16_t VGA_MODE_80X43 = 0x0f02;
inline constexpr uint16_t VGA_MODE_80X28 = 0x0f03;
inline constexpr uint16_t VGA_MODE_80X30 = 0x0f05;
inline constexpr uint16_t VGA_MODE_80X34 = 0x0f06;
inline constexpr uint16_t VGA_MODE_80X60 = 0x0f07;
inline constexpr uint16_t BIOS_MODE_FIRST = 0x100;
inline constexpr uint16_t VBE_MODE_FIRST = 0x200;

enum : uint8_t { ADAPTER_CGA, ADAPTER_EGA, ADAPTER_VGA };

// The state of the video step, in the zero-initialised storage.
struct saved_text_screen {
    uint32_t columns;
    uint32_t rows;
    uint32_t cursor_column;
    uint32_t cursor_row;
    uint32_t cells;  // heap offset of the copy; 0 = none
};

struct video_state_record {
    uint8_t video_is_graphic;
    uint8_t screen_restore_needed;
    uint8_t video_adapter;
    uint8_t cards_probed[2];  // one per value of probe_only_on_scan
    uint16_t forced_columns;  // 0: ask the BIOS data area
    uint16_t forced_rows;
    uint16_t text_segment;
    saved_text_screen saved_screen;
};
extern video_state_record video_state;

// The published VBE controller and mode information blocks (only the fields used are named).
struct vbe_controller_block {
    char signature[4];
    uint16_t version;
    uint32_t oem_string;
    uint32_t capabilities;
    uint16_t mode_list_offset;
    uint16_t mode_list_segment;
    uint16_t total_memory;  // 64 KiB units
    uint8_t rest[236];
} __attribute__((packed));
static_assert(sizeof(vbe_controller_block) == 256);
static_assert(offsetof(vbe_controller_block, version) == 4);
static_assert(offsetof(vbe_controller_block, capabilities) == 10);
static_assert(offsetof(vbe_controller_block, mode_list_offset) == 14);
static_assert(offsetof(vbe_controller_block, mode_list_segment) == 16);
static_assert(offsetof(vbe_controller_block, total_memory) == 18);

struct vbe_mode_block {
    uint16_t attributes;
    uint8_t window_fields[14];
    uint16_t bytes_per_line;
    uint16_t x_resolution;
    uint16_t y_resolution;
    uint8_t char_width;
    uint8_t char_height;
    uint8_t planes;
    uint8_t bits_per_pixel;
    uint8_t banks;
    uint8_t memory_model;
    uint8_t bank_size;
    uint8_t image_pages;
    uint8_t reserved_1e;
    uint8_t field_layout[8];  // red size, red position, ... reserved size, reserved position
    uint8_t direct_colour_info;
    uint32_t phys_base;
    uint8_t rest[212];
} __attribute__((packed));
static_assert(sizeof(vbe_mode_block) == 256);
static_assert(offsetof(vbe_mode_block, bytes_per_line) == 16);
static_assert(offsetof(vbe_mode_block, x_resolution) == 18);
static_assert(offsetof(vbe_mode_block, y_resolution) == 20);
static_assert(offsetof(vbe_mode_block, planes) == 24);
static_assert(offsetof(vbe_mode_block, bits_per_pixel) == 25);
static_assert(offsetof(vbe_mode_block, memory_model) == 27);
static_assert(offsetof(vbe_mode_block, image_pages) == 29);
static_assert(offsetof(vbe_mode_block, field_layout) == 31);
static_assert(offsetof(vbe_mode_block, phys_base) == 40);

extern vbe_controller_block vbe_controller_info;
extern vbe_mode_block vbe_mode_info;

// Mode selection.
int set_mode_by_number(uint16_t mode);
void probe_video_cards(unsigned group);
int mode_already_listed(uint16_t mode);
void record_text_mode();
void record_cursor();
void save_text_screen();
void restore_text_screen();
void store_edid();
void recalc_vertical_timing();

// The menu and its keyboard and clock.
uint16_t video_mode_menu();
void list_video_modes();
uint32_t read_mode_entry();
int key_waiting();
uint8_t read_key();
void flush_keys();
uint8_t rtc_seconds();
uint8_t read_key_timeout();

// The cards.
int vga_adapter_probe();
int vga_mode_set(video_mode_entry* entry);
int vbe_mode_probe();
int vbe_mode_set(video_mode_entry* entry);
void record_frame_buffer();
int bios_mode_probe();
int bios_mode_set(video_mode_entry* entry);
int bios_set_video_mode(uint8_t mode);

// VGA registers.
uint16_t vga_crt_port();
uint8_t read_indexed_register(uint16_t port, uint8_t index);
void write_indexed_register(uint8_t value, uint16_t port, uint8_t index);

// Shared by the cards: INT 10h on one record, in and out.
void video_bios(bios_regs* r);
// Starts a mode list at the heap's top (aligned to 2), and appends one entry when the heap
// has room for it (false when it has not).
video_mode_entry* heap_list_start();
bool heap_list_append(uint16_t mode, uint16_t width, uint16_t height, uint16_t depth);
